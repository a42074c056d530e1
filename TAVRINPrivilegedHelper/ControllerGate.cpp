#include "TAVRINPrivilegedHelper/ControllerGate.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINPrivilegedHelper/ControllerGatePolicy.hpp"
#include "TAVRINPrivilegedHelper/ControllerGateResponse.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin::helper {

struct ControllerGate::State {
    int listenFd = -1;
    std::uint16_t upstreamPort = 0;
    std::string publicAuthorization;
    std::string upstreamSecret;
    UpstreamCheck upstreamCheck;
    std::mutex lock;
    // Client sockets and upstream connections in use, each kept upstream connection included;
    // a few dozen at most, so a plain list.
    std::vector<int> active;
    // Client threads in accept() or about to call it outside the lock; the listening socket is
    // closed when none is left and the accept thread does not poll it, so its number is never
    // reused under them. A client's thread handles one client at a time and then waits in
    // accept() for the next, so the kernel hands each new client straight to an idle thread:
    // there are as many threads as clients at once, so a long WebSocket relay never holds
    // another client up, without a new thread for every request. The accept thread takes a
    // client only while no client's thread waits for one, and starts a thread for it.
    int acceptors = 0;
    bool acceptThreadPolls = false;
    // Upstream connections kept by client threads for their next request.
    std::atomic<int> keptUpstreams{0};
    std::condition_variable noAcceptor;
    bool listenClosed = false;
    bool closed = false;

    // Under the lock.
    void forget(int fd) {
        const auto found = std::find(active.begin(), active.end(), fd);
        if (found == active.end()) return;
        *found = active.back();
        active.pop_back();
    }
    bool track(int fd) {
        std::lock_guard guard(lock);
        if (closed) return false;
        active.push_back(fd);
        return true;
    }
    // Forgotten under the lock before it is closed, so close() never shuts down a reused
    // number.
    void release(int fd) {
        {
            std::lock_guard guard(lock);
            forget(fd);
        }
        ::close(fd);
    }
};

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET",  "PUT",  "PATCH",  "DELETE",
                                                      "POST", "HEAD", "OPTIONS"};
constexpr std::array<std::string_view, 10> kNeverForwarded = {
    "authorization",       "connection", "keep-alive", "proxy-connection",
    "proxy-authorization", "te",         "trailer",    "upgrade",
    "content-length",      "expect"};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

void respond(int fd, int status, std::string_view reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)writeAll(fd, text);
}

// Compares every byte, so the time taken tells nothing of where a guess went wrong.
bool sameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectUpstream(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

constexpr int kGateClosed = -2;

void dropKept(ControllerGate::State& state, int& kept) {
    state.release(kept);
    kept = -1;
    --state.keptUpstreams;
}

struct UpstreamConnection {
    int fd = -1;  // -1: none could be had (502); kGateClosed: the gate is closing
    bool reused = false;
};

// The thread's kept connection while it is still open, when one may be used; otherwise a new
// one, made only after the listener passed the session check. A kept connection stays in
// `active`, so close() ends it even while its thread waits for a client.
UpstreamConnection takeUpstream(ControllerGate::State& state, int& kept, bool mayReuse) {
    if (mayReuse && kept >= 0) {
        // Anything to read on a kept connection means the controller (or close()) ended it.
        pollfd pfd{kept, POLLIN | POLLRDHUP, 0};
        if (::poll(&pfd, 1, 0) == 0) return {kept, true};
        dropKept(state, kept);
    }
    if (state.upstreamCheck && !state.upstreamCheck(state.upstreamPort)) return {};
    const int fd = connectUpstream(state.upstreamPort);
    if (fd < 0) return {};
    if (!state.track(fd)) {
        ::close(fd);
        return {kGateClosed};
    }
    return {fd, false};
}

constexpr int kMaxKeptUpstreams = 64;

// After a response: a connection that may carry the next request becomes the thread's kept
// one (when it has none and fewer than kMaxKeptUpstreams are kept), any other is closed.
void keepOrRelease(ControllerGate::State& state, int& kept, int fd, bool reusable) {
    if (fd == kept) {
        if (!reusable) dropKept(state, kept);
        return;
    }
    if (reusable && kept < 0) {
        if (++state.keptUpstreams <= kMaxKeptUpstreams) {
            kept = fd;
            return;
        }
        --state.keptUpstreams;
    }
    state.release(fd);
}

enum class Exchange { reusable, finished, unanswered };

// Sends the request and passes the response on byte for byte, up to its end.
Exchange exchange(int client, int upstream, std::string_view request, bool headRequest,
                  std::array<char, 8192>& buffer) {
    if (!writeAll(upstream, request)) return Exchange::unanswered;
    ControllerGateResponse response(headRequest);
    bool answered = false;
    while (!response.complete()) {
        const ssize_t got = readSome(upstream, buffer.data(), buffer.size());
        if (got <= 0) return answered ? Exchange::finished : Exchange::unanswered;
        answered = true;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t take = response.feed(bytes);
        if (!writeAll(client, bytes.substr(0, take)) || response.broken())
            return Exchange::finished;
    }
    return response.reusable() ? Exchange::reusable : Exchange::finished;
}

bool isIdempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
           method == "DELETE";
}

void relay(int first, int second) {
    std::array<char, 16384> buffer{};
    for (;;) {
        pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t got = readSome(fds[i].fd, buffer.data(), buffer.size());
            if (got <= 0) return;
            if (!writeAll(fds[1 - i].fd, {buffer.data(), static_cast<std::size_t>(got)})) return;
        }
    }
}

// The client's socket has the listener's timeouts and no delay (see open()).
void handle(const std::shared_ptr<ControllerGate::State>& state, int client, int& kept) {
    std::string bytes;
    std::array<char, 8192> buffer{};
    std::size_t headEnd = std::string::npos;
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = readSome(client, buffer.data(), buffer.size());
        if (got <= 0) return;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        if (bytes.find("\r\n\r\n") == std::string::npos &&
            bytes.size() >= ControllerGate::maxHeadBytes) {
            return respond(client, 431, "Request Header Fields Too Large");
        }
    }
    const auto request = ControllerGate::parse(std::string_view(bytes).substr(0, headEnd));
    if (!request) return respond(client, 400, "Bad Request");
    if (!request->values("transfer-encoding").empty()) return respond(client, 400, "Bad Request");
    const auto lengths = request->values("content-length");
    if (lengths.size() > 1) return respond(client, 400, "Bad Request");
    std::size_t bodyLength = 0;
    if (lengths.size() == 1) {
        const std::string_view value = text::trimWhitespace(lengths.front());
        std::int64_t parsed = -1;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            parsed < 0 || parsed > static_cast<std::int64_t>(ControllerGate::maxBodyBytes)) {
            return respond(client, 413, "Payload Too Large");
        }
        bodyLength = static_cast<std::size_t>(parsed);
    }
    const auto authorization = request->values("authorization");
    if (authorization.size() != 1 || !sameBytes(authorization.front(), state->publicAuthorization))
        return respond(client, 401, "Unauthorized");
    std::string body = bytes.substr(headEnd + 4);
    if (body.size() > bodyLength) return respond(client, 400, "Bad Request");
    while (body.size() < bodyLength) {
        const std::size_t want = std::min(buffer.size(), bodyLength - body.size());
        const ssize_t got = readSome(client, buffer.data(), want);
        if (got <= 0) return;
        body.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::string_view target = request->target;
    const std::string_view path = target.substr(0, target.find('?'));
    bool webSocket = false;
    for (const auto& value : request->values("upgrade"))
        webSocket = webSocket || text::asciiLowercased(value) == "websocket";
    if (!ControllerGatePolicy::allows(request->method, path, body, webSocket))
        return respond(client, 403, "Forbidden");

    std::string head = request->method + " " + request->target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request->headers) {
        const std::string lower = text::asciiLowercased(name);
        if (std::find(kNeverForwarded.begin(), kNeverForwarded.end(), lower) !=
            kNeverForwarded.end()) {
            continue;
        }
        head += name + ": " + value + "\r\n";
    }
    head += "Authorization: Bearer " + state->upstreamSecret + "\r\n";
    // Other requests leave the upstream connection open for the next one.
    if (webSocket) head += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    if (!lengths.empty() || !body.empty())
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    head += body;

    if (webSocket) {
        const auto upstream = takeUpstream(*state, kept, false);
        if (upstream.fd == kGateClosed) return;
        if (upstream.fd < 0) return respond(client, 502, "Bad Gateway");
        if (writeAll(upstream.fd, head)) {
            setTimeouts(client, 0);
            relay(client, upstream.fd);
        }
        return state->release(upstream.fd);
    }
    // A kept connection serves only requests that may be sent twice: one the controller had
    // closed meanwhile is sent again on a new connection.
    const bool mayReuse = isIdempotent(request->method);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto upstream = takeUpstream(*state, kept, mayReuse && attempt == 0);
        if (upstream.fd == kGateClosed) return;
        if (upstream.fd < 0) return respond(client, 502, "Bad Gateway");
        if (!upstream.reused) setTimeouts(upstream.fd, 60);
        const auto outcome = exchange(client, upstream.fd, head, request->method == "HEAD", buffer);
        keepOrRelease(*state, kept, upstream.fd, outcome == Exchange::reusable);
        if (outcome != Exchange::unanswered || !upstream.reused) return;
    }
}

constexpr std::chrono::seconds kWorkerIdleTime{30};
constexpr int kAcceptWaitMs = 250;

// Under the lock.
void closeListener(ControllerGate::State& state) {
    if (state.acceptors > 0 || state.acceptThreadPolls || state.listenClosed) return;
    state.listenClosed = true;
    ::close(state.listenFd);
}

// Whether accepting failed only for now: the listener's time-out, a signal, a client gone
// before it was accepted.
bool passingAcceptFailure(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED;
}

// Closes the finished client and waits in accept() for the next one; -1 when the gate closes,
// the thread has had no client for kWorkerIdleTime or accepting fails for good.
int nextClient(ControllerGate::State& state, int finished) {
    std::unique_lock guard(state.lock);
    state.forget(finished);
    const bool open = !state.closed;
    // Counted before the finished client sees its end: the accept thread leaves the client
    // that follows it to this thread.
    if (open) ++state.acceptors;
    guard.unlock();
    ::close(finished);
    if (!open) return -1;
    const auto idleUntil = std::chrono::steady_clock::now() + kWorkerIdleTime;
    for (;;) {
        const int client = ::accept4(state.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const int error = client < 0 ? errno : 0;
        guard.lock();
        if (client < 0 && !state.closed && passingAcceptFailure(error) &&
            std::chrono::steady_clock::now() < idleUntil) {
            guard.unlock();
            continue;
        }
        if (--state.acceptors == 0) state.noAcceptor.notify_one();
        if (state.closed) {
            if (client >= 0) ::close(client);
            closeListener(state);
            return -1;
        }
        if (client >= 0) state.active.push_back(client);
        return client;
    }
}

void work(const std::shared_ptr<ControllerGate::State>& state, int client) {
    int kept = -1;
    while (client >= 0) {
        handle(state, client, kept);
        client = nextClient(*state, client);
    }
    if (kept >= 0) dropKept(*state, kept);
}

// A client already waiting on the listener, taken without blocking.
int acceptPending(int listenFd) {
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    (void)::fcntl(listenFd, F_SETFL, flags);
    errno = error;
    return client;
}

void acceptLoop(std::weak_ptr<ControllerGate::State> weak) {
    ::pthread_setname_np(::pthread_self(), "TAVRIN gate");
    for (;;) {
        auto state = weak.lock();
        if (!state) return;
        std::unique_lock guard(state->lock);
        if (state->closed) return;
        // A client thread waits in accept(): the next client is its.
        if (state->acceptors > 0) {
            state->noAcceptor.wait_for(guard, std::chrono::milliseconds(kAcceptWaitMs),
                                       [&] { return state->closed || state->acceptors == 0; });
            continue;
        }
        state->acceptThreadPolls = true;
        guard.unlock();
        pollfd pfd{state->listenFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, kAcceptWaitMs);
        guard.lock();
        state->acceptThreadPolls = false;
        if (state->closed) {
            closeListener(*state);
            return;
        }
        if (ready <= 0 || state->acceptors > 0) continue;
        // No client thread is in accept(), and none calls it while the lock is held: a pending
        // client is this thread's.
        const int client = (pfd.revents & POLLIN) != 0 ? acceptPending(state->listenFd) : -1;
        if (client < 0) {
            // A listener in error, or no descriptor left: wait before the next try.
            if ((pfd.revents & POLLIN) == 0 || !passingAcceptFailure(errno)) {
                state->noAcceptor.wait_for(guard, std::chrono::milliseconds(kAcceptWaitMs),
                                           [&] { return state->closed; });
            }
            continue;
        }
        state->active.push_back(client);
        guard.unlock();
        try {
            std::thread([state, client] { work(state, client); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this client is closed unanswered, the gate goes on.
            state->release(client);
        }
    }
}

}  // namespace

std::vector<std::string> ControllerGate::Request::values(std::string_view name) const {
    std::vector<std::string> found;
    const std::string lower = text::asciiLowercased(name);
    for (const auto& [headerName, value] : headers) {
        if (text::asciiLowercased(headerName) == lower) found.push_back(value);
    }
    return found;
}

std::optional<ControllerGate::Request> ControllerGate::parse(std::string_view head) {
    if (!text::isValidUTF8(head)) return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    const std::string_view line = lines.front();
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    Request request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    if (std::find(kMethods.begin(), kMethods.end(), request.method) == kMethods.end())
        return std::nullopt;
    if (request.target.empty() || request.target.front() != '/') return std::nullopt;
    // A target is printable ASCII: control bytes, DEL and raw non-ASCII never reach the core.
    for (const char c : request.target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view header = lines[i];
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        if (header.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
        const std::string_view name = header.substr(0, colon);
        for (char c : name) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-';
            if (!ok) return std::nullopt;
        }
        request.headers.emplace_back(std::string(name),
                                     std::string(text::trimWhitespace(header.substr(colon + 1))));
    }
    return request;
}

Result<int> ControllerGate::listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return makeError(TunHelperError::invalidConfiguration);
    const int on = 1;
    const sockaddr_in address = loopback(port);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return makeError(TunHelperError::invalidConfiguration);
    }
    return fd;
}

Result<std::uint16_t> ControllerGate::reserveLoopbackPort() {
    auto fd = listen(0);
    if (!fd) return fd.takeError();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const bool named = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(*fd);
    if (!named) return makeError(TunHelperError::invalidConfiguration);
    return ntohs(address.sin_port);
}

Result<std::unique_ptr<ControllerGate>> ControllerGate::open(
    const TunControllerIsolation& isolation, UpstreamCheck upstreamCheck) {
    auto fd = listen(isolation.publicPort);
    if (!fd) return fd.takeError();
    // Client threads sleep in accept() itself (the listener's receive time-out bounds each
    // wait, and close() shuts the listener down to wake them); every client socket it gives
    // inherits the client timeouts and no delay, without three calls per client. A client is
    // handed over once its request has begun to arrive, so its thread wakes once, not for the
    // connection and again for the request.
    const timeval clientTimeout{10, 0};
    const int on = 1;
    const int deferSeconds = 10;
    if (::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
        ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &clientTimeout, sizeof clientTimeout) != 0 ||
        ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &clientTimeout, sizeof clientTimeout) != 0 ||
        ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(*fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) != 0) {
        ::close(*fd);
        return makeError(TunHelperError::invalidConfiguration);
    }
    auto state = std::make_shared<State>();
    state->listenFd = *fd;
    state->upstreamPort = isolation.upstreamPort;
    state->publicAuthorization = "Bearer " + isolation.publicSecret;
    state->upstreamSecret = isolation.upstreamSecret;
    state->upstreamCheck = std::move(upstreamCheck);
    std::thread(acceptLoop, std::weak_ptr<State>(state)).detach();
    return std::unique_ptr<ControllerGate>(new ControllerGate(std::move(state)));
}

ControllerGate::~ControllerGate() {
    close();
}

void ControllerGate::close() {
    std::lock_guard guard(state_->lock);
    if (state_->closed) return;
    state_->closed = true;
    // Shutting the listener down wakes every thread in accept() and frees the port now, so
    // the next session can listen on it at once.
    ::shutdown(state_->listenFd, SHUT_RDWR);
    closeListener(*state_);
    // Shut down while the lock is held: no thread can close and reuse a number meanwhile.
    for (int fd : state_->active) ::shutdown(fd, SHUT_RDWR);
    state_->noAcceptor.notify_all();
}

}  // namespace tavrin::helper
