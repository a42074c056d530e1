/*
 * Performs one small HTTP exchange with a controller on this machine and reports only the status
 * code. The URL is first parsed into a fixed loopback socket address, a Host value and a path, and
 * anything that does not fit ends the call before a socket exists. Connecting, sending and
 * receiving then run on a non-blocking socket, and each wait draws on one shared deadline. No
 * result means refusal, timeout, a connection failure or an answer that is not HTTP.
 */
#include "platform/proc/LoopbackControllerTransport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// `address` has room for either family, and `length` holds the size of the one filled in, as
// connect needs it.
struct Target {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string hostHeader;
    std::string path;
};

std::optional<Target> parse(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    const std::string rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    Target target;
    target.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host;
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // When the bracket is the last character, the compare sees an empty rest and fails, so the
        // substr for the port below stays within the text.
        if (close == std::string::npos || authority.compare(close + 1, 1, ":") != 0)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        portText = authority.substr(close + 2);
    } else {
        // The port is mandatory; there is no default of 80.
        const std::size_t colon = authority.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    int port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // An empty port text fails in from_chars, and the end check refuses trailing characters as in
    // "80x".
    if (error != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > 65535)
        return std::nullopt;
    // The path goes unescaped into the request line, where a blank would end it early and a line
    // break would begin a header.
    for (const char c : target.path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    // Only the two literal addresses match, so no name is ever looked up; even "localhost" is
    // refused.
    if (host == "127.0.0.1") {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.length = sizeof(sockaddr_in);
    } else if (host == "::1") {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        v6->sin6_addr = in6addr_loopback;
        target.length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    target.hostHeader = authority;
    return target;
}

// Never negative, because poll takes a negative timeout as waiting without end. The cap of 3600 s
// on the deadline keeps the count within an int.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True also when poll reports an error or hang-up, which the socket call that follows then brings
// to light. A signal restarts the wait with only the time still left.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, remainingMs(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::optional<int> sendLoopbackControllerRequest(const ControllerRequest& request) {
    auto target = parse(request.url);
    if (!target) return std::nullopt;
    // A timeout of 2 s gives 2.2 s and a negative one 0.2 s. The cap is applied before the
    // conversion to clock ticks, so a huge timeout cannot overflow it.
    const double wait = std::max(0.0, request.timeoutSeconds) + 0.2;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::min(wait, 3600.0)));
    const int fd =
        ::socket(target->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->address), target->length) != 0) {
        // A non-blocking connect usually reports EINPROGRESS. The socket turns writable on failure
        // as well as on success, so SO_ERROR must be read to tell them apart.
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return std::nullopt;
    }
    std::string head = request.method + " " + target->path +
                       " HTTP/1.1\r\nHost: " + target->hostHeader + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers) {
        // A line break in a value would start another header line; the whole request is dropped
        // before any byte is sent.
        if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        head += name + ": " + value + "\r\n";
    }
    // These methods state a length even for an empty body, so "Content-Length: 0" tells the server
    // not to expect more.
    if (!request.body.empty() || request.method == "PATCH" || request.method == "PUT" ||
        request.method == "POST")
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    head += "\r\n" + request.body;
    for (std::size_t sent = 0; sent < head.size();) {
        if (!waitFor(fd, POLLOUT, deadline)) return std::nullopt;
        // A send may take only part of the data, and the loop goes on from there. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    // Reading stops once the status line is complete; the remaining headers and the body are not
    // awaited. The size limit ends the loop for a peer that never sends a line end.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
        char chunk[1024];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // If the peer closes early, what has arrived is still examined below.
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 204 No Content"
    if (answer.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    const std::size_t space = answer.find(' ');
    // In the example the blank is at index 8, so the digits are at 9 to 11 and at least 12
    // characters are needed.
    if (space == std::string::npos || space + 4 > answer.size()) return std::nullopt;
    int status = 0;
    const auto [end, error] =
        std::from_chars(answer.data() + space + 1, answer.data() + space + 4, status);
    if (error != std::errc() || end != answer.data() + space + 4 || status < 100)
        return std::nullopt;
    return status;
}

}  // namespace tavrin::platform
