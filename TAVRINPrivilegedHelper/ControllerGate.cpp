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
#include <deque>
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
    Limits limits;
    // Requests the front thread read in full and passed, each with its client in `active`,
    // waiting for a worker. A worker serves one request at a time and then waits for the next,
    // so a long WebSocket relay never holds another client up; workers are started as needed,
    // up to limits.maxWorkers, and end after a while without work.
    struct Job {
        int client = -1;
        std::string forwarded;  // the head and body for the controller
        bool webSocket = false;
        bool headRequest = false;
        bool mayReuse = false;
    };
    std::deque<Job> jobs;
    std::size_t workers = 0;
    std::size_t idleWorkers = 0;
    std::condition_variable jobReady;
    // Wakes the front thread when the gate closes.
    int wakeRead = -1;
    int wakeWrite = -1;
    // Upstream connections kept by workers for their next request.
    std::atomic<int> keptUpstreams{0};
    bool closed = false;
    // Closed by the front thread once the gate is closed, or here when that thread never saw it.
    bool listenClosed = false;

    ~State() {
        if (!listenClosed && listenFd >= 0) ::close(listenFd);
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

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

using Job = ControllerGate::State::Job;

// What a client's bytes so far come to: more to wait for, a refusal, or a request to forward.
struct Examined {
    bool complete = false;
    int status = 0;  // a refusal's status
    std::string_view reason;
    Job job;
};

Examined refuse(int status, std::string_view reason) {
    Examined out;
    out.complete = true;
    out.status = status;
    out.reason = reason;
    return out;
}

// Checks a request as far as it has arrived: the head's rules and the secret as soon as the
// head is in, the allow-list once the body is too.
Examined examine(const ControllerGate::State& state, const std::string& bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (bytes.size() >= ControllerGate::maxHeadBytes)
            return refuse(431, "Request Header Fields Too Large");
        return {};
    }
    const auto request = ControllerGate::parse(std::string_view(bytes).substr(0, headEnd));
    if (!request) return refuse(400, "Bad Request");
    if (!request->values("transfer-encoding").empty()) return refuse(400, "Bad Request");
    const auto lengths = request->values("content-length");
    if (lengths.size() > 1) return refuse(400, "Bad Request");
    std::size_t bodyLength = 0;
    if (lengths.size() == 1) {
        const std::string_view value = text::trimWhitespace(lengths.front());
        std::int64_t parsed = -1;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            parsed < 0 || parsed > static_cast<std::int64_t>(ControllerGate::maxBodyBytes)) {
            return refuse(413, "Payload Too Large");
        }
        bodyLength = static_cast<std::size_t>(parsed);
    }
    const auto authorization = request->values("authorization");
    if (authorization.size() != 1 || !sameBytes(authorization.front(), state.publicAuthorization))
        return refuse(401, "Unauthorized");
    const std::size_t have = bytes.size() - (headEnd + 4);
    if (have > bodyLength) return refuse(400, "Bad Request");
    if (have < bodyLength) return {};
    const std::string_view body = std::string_view(bytes).substr(headEnd + 4);
    const std::string_view target = request->target;
    const std::string_view path = target.substr(0, target.find('?'));
    bool webSocket = false;
    for (const auto& value : request->values("upgrade"))
        webSocket = webSocket || text::asciiLowercased(value) == "websocket";
    if (!ControllerGatePolicy::allows(request->method, path, body, webSocket))
        return refuse(403, "Forbidden");

    std::string head = request->method + " " + request->target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request->headers) {
        const std::string lower = text::asciiLowercased(name);
        if (std::find(kNeverForwarded.begin(), kNeverForwarded.end(), lower) !=
            kNeverForwarded.end()) {
            continue;
        }
        head += name + ": " + value + "\r\n";
    }
    head += "Authorization: Bearer " + state.upstreamSecret + "\r\n";
    // Other requests leave the upstream connection open for the next one.
    if (webSocket) head += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    if (!lengths.empty() || !body.empty())
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    head += body;
    Examined out;
    out.complete = true;
    out.job.forwarded = std::move(head);
    out.job.webSocket = webSocket;
    out.job.headRequest = request->method == "HEAD";
    // A kept connection serves only requests that may be sent twice: one the controller had
    // closed meanwhile is sent again on a new connection.
    out.job.mayReuse = isIdempotent(request->method);
    return out;
}

// The worker's half: the checked request to the controller and its answer back.
void forward(ControllerGate::State& state, const Job& job, int& kept,
             std::array<char, 8192>& buffer) {
    const int client = job.client;
    if (job.webSocket) {
        const auto upstream = takeUpstream(state, kept, false);
        if (upstream.fd == kGateClosed) return;
        if (upstream.fd < 0) return respond(client, 502, "Bad Gateway");
        if (writeAll(upstream.fd, job.forwarded)) {
            setTimeouts(client, 0);
            relay(client, upstream.fd);
        }
        return state.release(upstream.fd);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto upstream = takeUpstream(state, kept, job.mayReuse && attempt == 0);
        if (upstream.fd == kGateClosed) return;
        if (upstream.fd < 0) return respond(client, 502, "Bad Gateway");
        if (!upstream.reused) setTimeouts(upstream.fd, 60);
        const auto outcome = exchange(client, upstream.fd, job.forwarded, job.headRequest, buffer);
        keepOrRelease(state, kept, upstream.fd, outcome == Exchange::reusable);
        if (outcome != Exchange::unanswered || !upstream.reused) return;
    }
}

constexpr std::chrono::seconds kWorkerIdleTime{30};
// How long the front thread leaves the listener alone after accept() failed for want of a
// descriptor or memory, rather than trying again at once in a loop.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr int kFrontWaitMs = 250;

// Whether accepting failed only for this client: a signal, a client gone before it was taken.
bool passingAcceptFailure(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

void work(std::shared_ptr<ControllerGate::State> state) {
    ::pthread_setname_np(::pthread_self(), "TAVRIN gate job");
    int kept = -1;
    std::array<char, 8192> buffer{};
    std::unique_lock guard(state->lock);
    for (;;) {
        ++state->idleWorkers;
        const bool woken = state->jobReady.wait_for(
            guard, kWorkerIdleTime, [&] { return state->closed || !state->jobs.empty(); });
        --state->idleWorkers;
        if (state->closed || !woken) break;
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        guard.unlock();
        forward(*state, job, kept, buffer);
        state->release(job.client);
        guard.lock();
    }
    // A closed gate's waiting requests end with it.
    if (state->closed) {
        for (const Job& job : state->jobs) {
            state->forget(job.client);
            ::close(job.client);
        }
        state->jobs.clear();
    }
    --state->workers;
    guard.unlock();
    if (kept >= 0) dropKept(*state, kept);
}

// Passes a checked request to an idle worker, or a new one while there are fewer than the
// limit; with every worker busy (long WebSocket relays) the client is told so.
void dispatch(const std::shared_ptr<ControllerGate::State>& state, Job job) {
    const int client = job.client;
    // Workers read and write with blocking calls under time limits.
    (void)::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
    setTimeouts(client, 10);
    std::unique_lock guard(state->lock);
    if (state->closed) {
        guard.unlock();
        ::close(client);
        return;
    }
    if (state->idleWorkers <= state->jobs.size() && state->workers >= state->limits.maxWorkers) {
        guard.unlock();
        respond(client, 503, "Service Unavailable");
        ::close(client);
        return;
    }
    state->active.push_back(client);
    state->jobs.push_back(std::move(job));
    if (state->idleWorkers >= state->jobs.size()) {
        state->jobReady.notify_one();
        return;
    }
    ++state->workers;
    guard.unlock();
    try {
        std::thread(work, state).detach();
    } catch (const std::system_error&) {
        // No thread to be had: this one client is closed unanswered, the gate goes on.
        guard.lock();
        --state->workers;
        const auto queued = std::find_if(state->jobs.begin(), state->jobs.end(),
                                         [&](const Job& j) { return j.client == client; });
        if (queued == state->jobs.end()) return;  // an idle worker took it meanwhile
        state->jobs.erase(queued);
        state->forget(client);
        guard.unlock();
        ::close(client);
    }
}

// A client whose request is still arriving: it costs a descriptor and its bytes, never a
// thread, and it has one deadline for its whole request from the moment it was accepted.
struct Arriving {
    int fd = -1;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
};

// The one thread that accepts clients and reads their requests, all of them at once with
// poll(): a thousand clients that trickle a byte now and then hold no worker, each leaves at
// its deadline, and past limits.maxArriving the longest-waiting one gives up its place.
void frontLoop(std::weak_ptr<ControllerGate::State> weak) {
    ::pthread_setname_np(::pthread_self(), "TAVRIN gate");
    using Clock = std::chrono::steady_clock;
    std::vector<Arriving> arriving;
    Clock::time_point backoffUntil{};
    std::array<char, 8192> buffer{};
    std::vector<pollfd> fds;
    const auto drop = [&](std::size_t i) {
        ::close(arriving[i].fd);
        arriving.erase(arriving.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        auto state = weak.lock();
        if (!state) break;
        int listenFd = -1;
        int wake = -1;
        {
            std::lock_guard guard(state->lock);
            if (state->closed) {
                ::close(state->listenFd);
                state->listenClosed = true;
                break;
            }
            listenFd = state->listenFd;
            wake = state->wakeRead;
        }
        auto now = Clock::now();
        const bool backingOff = now < backoffUntil;
        fds.clear();
        fds.push_back({wake, POLLIN, 0});
        fds.push_back({backingOff ? -1 : listenFd, POLLIN, 0});
        auto until = now + std::chrono::milliseconds(kFrontWaitMs);
        if (backingOff) until = std::min(until, backoffUntil);
        for (const auto& client : arriving) {
            fds.push_back({client.fd, POLLIN, 0});
            until = std::min(until, client.deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::max<std::int64_t>(0, wait.count())) + 1);
        if (ready < 0 && errno != EINTR) {
            backoffUntil = Clock::now() + kAcceptBackoff;
            continue;
        }
        now = Clock::now();
        // Newest last: a client read below has its slot in fds at its index plus two.
        std::vector<std::size_t> finished;
        for (std::size_t i = 0; i < arriving.size() && ready > 0; ++i) {
            const short events = fds[i + 2].revents;
            if (events == 0) continue;
            auto& client = arriving[i];
            const ssize_t got = ::recv(client.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) {
                finished.push_back(i);
                continue;
            }
            client.bytes.append(buffer.data(), static_cast<std::size_t>(got));
            auto examined = examine(*state, client.bytes);
            if (!examined.complete) continue;
            if (examined.status != 0) {
                respond(client.fd, examined.status, examined.reason);
                finished.push_back(i);
                continue;
            }
            examined.job.client = client.fd;
            client.fd = -1;  // the worker's now
            finished.push_back(i);
            dispatch(state, std::move(examined.job));
        }
        for (std::size_t k = finished.size(); k-- > 0;) {
            const std::size_t i = finished[k];
            if (arriving[i].fd >= 0) ::close(arriving[i].fd);
            arriving.erase(arriving.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // A request not in by its deadline has had its time.
        for (std::size_t i = arriving.size(); i-- > 0;) {
            if (arriving[i].deadline <= now) drop(i);
        }
        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
            for (int taken = 0; taken < 64; ++taken) {
                const int client =
                    ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (passingAcceptFailure(errno)) continue;
                    // No descriptor or memory left, or a listener in error.
                    backoffUntil = now + kAcceptBackoff;
                    break;
                }
                if (arriving.size() >= state->limits.maxArriving) drop(0);
                arriving.push_back({client, {}, now + state->limits.requestDeadline});
            }
        }
    }
    for (const auto& client : arriving) ::close(client.fd);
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
    const TunControllerIsolation& isolation, UpstreamCheck upstreamCheck, Limits limits) {
    auto fd = listen(isolation.publicPort);
    if (!fd) return fd.takeError();
    // Every client socket accept() gives inherits no delay. The listener stays non-blocking:
    // the front thread takes what is waiting and goes back to poll().
    const int on = 1;
    int wake[2];
    if (::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(*fd);
        return makeError(TunHelperError::invalidConfiguration);
    }
    auto state = std::make_shared<State>();
    state->listenFd = *fd;
    state->wakeRead = wake[0];
    state->wakeWrite = wake[1];
    state->limits = limits;
    state->upstreamPort = isolation.upstreamPort;
    state->publicAuthorization = "Bearer " + isolation.publicSecret;
    state->upstreamSecret = isolation.upstreamSecret;
    state->upstreamCheck = std::move(upstreamCheck);
    try {
        std::thread(frontLoop, std::weak_ptr<State>(state)).detach();
    } catch (const std::system_error&) {
        ::close(*fd);
        return makeError(TunHelperError::invalidConfiguration);
    }
    return std::unique_ptr<ControllerGate>(new ControllerGate(std::move(state)));
}

ControllerGate::~ControllerGate() {
    close();
}

void ControllerGate::close() {
    std::lock_guard guard(state_->lock);
    if (state_->closed) return;
    state_->closed = true;
    // Shutting the listener down frees the port now, so the next session can listen on it at
    // once; the front thread closes it when it wakes.
    ::shutdown(state_->listenFd, SHUT_RDWR);
    (void)!::write(state_->wakeWrite, "x", 1);
    // Shut down while the lock is held: no thread can close and reuse a number meanwhile.
    for (int fd : state_->active) ::shutdown(fd, SHUT_RDWR);
    state_->jobReady.notify_all();
}

}  // namespace tavrin::helper
