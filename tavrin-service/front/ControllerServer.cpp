// The controller front's HTTP server and reverse proxy. Beast stays inside this file.
#include "tavrin-service/front/ControllerServer.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/front/AnswerHead.hpp"
#include "tavrin-service/front/BlockingRelay.hpp"
#include "tavrin-service/front/RequestPath.hpp"
#include "tavrin-service/latency/LatencyEndpoint.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tavrin::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 64 * 1024;
// Answer headers are read in small pieces so that the body behind them stays in the socket,
// where it can be spliced instead of copied.
constexpr std::size_t kHeaderRead = 4096;
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::chrono::seconds kDialTimeout{30};
constexpr std::string_view kCoreNotReady = "TAVRINCore controller is not ready";
// A server thread works a few microseconds per wake-up: it asks for turns this short (the
// shortest the scheduler grants), so that on a busy machine it runs soon after its socket
// wakes it instead of queueing behind threads that run long.
constexpr std::chrono::microseconds kServerTurn{100};

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

std::vector<std::string> fieldValues(const http::fields& fields, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& field : fields) {
        if (beast::iequals(field.name_string(), name)) values.emplace_back(field.value());
    }
    return values;
}

std::vector<std::string_view> views(const std::vector<std::string>& values) {
    return {values.begin(), values.end()};
}

// Removes the connection's own headers: those that Connection names and the fixed set.
void removeHopByHopHeaders(http::fields& fields) {
    const auto connection = fieldValues(fields, "connection");
    const auto named = connectionTokens(views(connection));
    for (auto it = fields.begin(); it != fields.end();) {
        const std::string lower = text::asciiLowercased(it->name_string());
        const bool listed = std::find(named.begin(), named.end(), lower) != named.end();
        if (listed || isHopByHopHeader(lower)) {
            it = fields.erase(it);
        } else {
            ++it;
        }
    }
}

// How a client's request was rewritten for the core.
struct ForwardedRequest {
    bool wantsUpgrade = false;
};

// Rewrites a client's request header for the core: without the connection's own headers (an
// upgrade, "TE: trailers" and a replaced body's length kept or set), with the client's address
// appended to X-Forwarded-For, as HTTP/1.1.
ForwardedRequest rewriteForCore(http::request<http::buffer_body>& request, bool clientChunked,
                                const std::string& clientAddress,
                                const std::optional<std::string>& replacedBody) {
    const auto connection = fieldValues(request, "connection");
    const auto tokens = connectionTokens(views(connection));
    ForwardedRequest forwarded;
    forwarded.wantsUpgrade = std::find(tokens.begin(), tokens.end(), "upgrade") != tokens.end() &&
                             request.find(http::field::upgrade) != request.end();
    const std::string upgradeType =
        forwarded.wantsUpgrade ? std::string(request[http::field::upgrade]) : std::string();
    bool keepTrailers = false;
    for (const auto& te : connectionTokens(views(fieldValues(request, "te")))) {
        if (te == "trailers") keepTrailers = true;
    }
    const auto forwardedFor = fieldValues(request, "x-forwarded-for");

    removeHopByHopHeaders(request);
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
        request.erase(http::field::expect);
    }
    if (keepTrailers) request.set(http::field::te, "trailers");
    if (forwarded.wantsUpgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, upgradeType);
    }
    request.erase("X-Forwarded-For");
    request.set("X-Forwarded-For", appendForwardedFor(views(forwardedFor), clientAddress));
    request.version(11);
    if (replacedBody) {
        request.erase(http::field::content_length);
        request.set(http::field::content_length, std::to_string(replacedBody->size()));
    } else if (clientChunked) {
        request.chunked(true);
    }
    return forwarded;
}

// A session's connection to the core, kept between requests.
struct Upstream {
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    void close() {
        if (stream) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->close();
            stream.reset();
        }
        buffer.clear();
    }

    // Open, with nothing unread and not closed by the core while it sat idle.
    bool reusable() {
        if (!stream || !stream->socket().is_open() || buffer.size() != 0) return false;
        char byte = 0;
        const ssize_t n =
            ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

// Reads an answer header, using what is already buffered first.
asio::awaitable<beast::error_code> readResponseHeader(beast::tcp_stream& stream,
                                                      beast::flat_buffer& buffer,
                                                      ResponseParser& parser) {
    while (true) {
        if (buffer.size() > 0) {
            beast::error_code error;
            const std::size_t used = parser.put(buffer.data(), error);
            buffer.consume(used);
            if (error && error != http::error::need_more) co_return error;
            if (parser.is_header_done()) co_return beast::error_code{};
        }
        if (buffer.size() == 0) {
            // The answer is rarely there yet: wait for it instead of a read that finds nothing.
            auto [waitError] = co_await stream.socket().async_wait(tcp::socket::wait_read, kTuple);
            if (waitError) co_return waitError;
        }
        auto [error, count] = co_await stream.async_read_some(buffer.prepare(kHeaderRead), kTuple);
        if (error == asio::error::eof) {
            co_return buffer.size() == 0 ? beast::error_code(http::error::end_of_stream)
                                         : beast::error_code(http::error::partial_message);
        }
        if (error) co_return error;
        buffer.commit(count);
    }
}

// A pipe between the two sockets of a session, for moving known-length bodies with splice(2)
// without copying them through the process.
struct SplicePipe {
    int readEnd = -1;
    int writeEnd = -1;
    std::size_t held = 0;  // bytes in the pipe not yet passed on

    ~SplicePipe() { close(); }

    bool open() {
        if (readEnd >= 0) return true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        readEnd = fds[0];
        writeEnd = fds[1];
        held = 0;
        // A larger pipe takes a whole answer in fewer rounds; the default size does too.
        (void)::fcntl(writeEnd, F_SETPIPE_SZ, kPipeSize);
        return true;
    }

    void close() {
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
        readEnd = writeEnd = -1;
        held = 0;
    }
};

// Holds back partial segments on `socket` while set, so that a header and the body spliced
// behind it leave as full segments and wake the client once.
void setCork(tcp::socket& socket, bool on) {
    const int value = on ? 1 : 0;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Sends what was held back with MSG_MORE now.
void pushPending(tcp::socket& socket) {
    pushHeldBack(socket.native_handle());
}

// How the head of an answer was held back on the client's socket until its body follows.
enum class HeldBack { no, corked, more };

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Moves exactly `length` bytes from `input` to `output` through `pipe`. On failure the pipe is
// closed, since it may still hold bytes of this body. What `output` holds back (corked, or sent
// with MSG_MORE, as every splice of the body but the last is) goes out before waiting for more
// input, so nothing is held back while the core is slow, and at the end.
asio::awaitable<beast::error_code> spliceBody(tcp::socket& input, tcp::socket& output,
                                              SplicePipe& pipe, std::uint64_t length,
                                              HeldBack held) {
    beast::error_code error;
    if (!input.native_non_blocking()) input.native_non_blocking(true, error);
    if (!error && !output.native_non_blocking()) output.native_non_blocking(true, error);
    if (error) {
        pipe.close();
        co_return error;
    }
    const int from = input.native_handle();
    const int to = output.native_handle();
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (length > 0 || pipe.held > 0) {
        if (length > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20));
            const ssize_t moved = ::splice(from, nullptr, pipe.writeEnd, nullptr, want, kFlags);
            if (moved > 0) {
                length -= static_cast<std::uint64_t>(moved);
                pipe.held += static_cast<std::size_t>(moved);
            } else if (moved == 0) {
                pipe.close();
                co_return beast::error_code(http::error::partial_message);
            } else if (errno == EINTR) {
                continue;
            } else if (!wouldBlock(errno)) {
                const int code = errno;
                pipe.close();
                co_return beast::error_code(code, beast::system_category());
            } else if (pipe.held == 0) {
                // Nothing arrived yet and nothing to pass on.
                if (held == HeldBack::corked) {
                    setCork(output, false);
                } else if (held == HeldBack::more) {
                    pushPending(output);
                }
                held = HeldBack::no;
                auto [waitError] = co_await input.async_wait(tcp::socket::wait_read, kTuple);
                if (waitError) {
                    pipe.close();
                    co_return waitError;
                }
                continue;
            }
        }
        while (pipe.held > 0) {
            const unsigned more = held == HeldBack::more && length > 0 ? SPLICE_F_MORE : 0u;
            const ssize_t moved =
                ::splice(pipe.readEnd, nullptr, to, nullptr, pipe.held, kFlags | more);
            if (moved > 0) {
                pipe.held -= static_cast<std::size_t>(moved);
            } else if (moved < 0 && errno == EINTR) {
                continue;
            } else if (moved < 0 && wouldBlock(errno)) {
                auto [waitError] = co_await output.async_wait(tcp::socket::wait_write, kTuple);
                if (waitError) {
                    pipe.close();
                    co_return waitError;
                }
            } else {
                const int code = moved < 0 ? errno : EPIPE;
                pipe.close();
                co_return beast::error_code(code, beast::system_category());
            }
        }
    }
    if (held == HeldBack::corked) setCork(output, false);
    co_return beast::error_code{};
}

// Sends all of `parts` on `socket` directly while it takes them, waiting for room only when it
// is full. `more`: the rest of the message follows (sent with MSG_MORE).
asio::awaitable<beast::error_code> sendAll(tcp::socket& socket, std::array<iovec, 2> parts,
                                           std::size_t count, bool more) {
    const int fd = socket.native_handle();
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    std::size_t first = 0;
    advanceParts(parts.data(), count, first, 0);
    while (first < count) {
        msghdr message{};
        message.msg_iov = &parts[first];
        message.msg_iovlen = count - first;
        const ssize_t sent = ::sendmsg(fd, &message, flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) co_return beast::error_code(errno, beast::system_category());
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
            if (waitError) co_return waitError;
            continue;
        }
        advanceParts(parts.data(), count, first, static_cast<std::size_t>(sent));
    }
    co_return beast::error_code{};
}

// A request header as it goes to the core, as the HTTP serializer would write it.
std::string requestHead(const http::request_header<>& request) {
    std::size_t size = request.method_string().size() + request.target().size() + 16;
    for (const auto& field : request) size += field.name_string().size() + field.value().size() + 4;
    std::string out;
    out.reserve(size);
    out.append(request.method_string())
        .append(" ")
        .append(request.target())
        .append(" HTTP/1.1\r\n");
    for (const auto& field : request) {
        out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    }
    out.append("\r\n");
    return out;
}

// Copies a message body from a parser to a serializer piece by piece as it arrives, so streams
// of unknown length reach the other side unbuffered.
template <bool isRequest>
asio::awaitable<beast::error_code> relayBody(
    beast::tcp_stream& input, beast::flat_buffer& buffer,
    http::parser<isRequest, http::buffer_body>& parser, beast::tcp_stream& output,
    http::serializer<isRequest, http::buffer_body>& serializer) {
    std::vector<char> chunk(kRelayChunk);
    // The parser reads into whatever room the buffer has; give it room for a whole piece, or a
    // large body trickles through in reads of a few hundred bytes.
    if (buffer.capacity() - buffer.size() < kRelayChunk)
        buffer.reserve(buffer.size() + kRelayChunk);
    auto& body = parser.get().body();
    while (!parser.is_done()) {
        body.data = chunk.data();
        body.size = chunk.size();
        auto [readError, readCount] = co_await http::async_read_some(input, buffer, parser, kTuple);
        (void)readCount;
        if (readError == http::error::need_buffer) readError = {};
        if (readError) co_return readError;
        const std::size_t got = chunk.size() - body.size;
        if (got == 0) continue;
        body.data = chunk.data();
        body.size = got;
        body.more = !parser.is_done();
        auto [writeError, written] = co_await http::async_write(output, serializer, kTuple);
        (void)written;
        if (writeError == http::error::need_buffer) writeError = {};
        if (writeError) co_return writeError;
    }
    if (!serializer.is_done()) {
        body.data = nullptr;
        body.size = 0;
        body.more = false;
        auto [writeError, written] = co_await http::async_write(output, serializer, kTuple);
        (void)written;
        if (writeError == http::error::need_buffer) writeError = {};
        if (writeError) co_return writeError;
    }
    co_return beast::error_code{};
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::vector<char> chunk(16 * 1024);
    while (true) {
        auto [readError, count] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
        if (readError) break;
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(chunk.data(), count), kTuple);
        (void)written;
        if (writeError) break;
    }
}

// Resumes the waiting request once a latency measurement (which may take seconds) is done on a
// thread of its own. Once the server stops, answers are no longer delivered.
struct LatencyGate {
    std::mutex mutex;
    bool open = true;
};

}  // namespace

struct ControllerServer::Impl {
    ControllerFrontSettings settings;
    FailureHandler onFailure;
    // One single-threaded context per server thread: a connection lives on one of them, so its
    // events complete on the thread that polled them, without a hand-off between threads.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextContext{0};
    std::optional<tcp::acceptor> acceptor;
    tcp::endpoint coreEndpoint;
    std::uint16_t port = 0;
    // A context's thread starts with its first connection: an idle service runs one server
    // thread (the acceptor's), not one per core.
    std::vector<std::thread> threads;
    std::mutex threadsMutex;
    bool threadsClosed = false;
    std::shared_ptr<LatencyEndpoint> latency = std::make_shared<LatencyEndpoint>();
    std::shared_ptr<LatencyGate> latencyGate = std::make_shared<LatencyGate>();

    struct Entry {
        beast::tcp_stream* stream = nullptr;  // none for a connection on a thread of its own
        asio::any_io_executor executor;
        // The session's own flag, set without the lock on every request.
        const std::atomic<bool>* idle = nullptr;
        bool upgraded = false;
        // A connection on a thread of its own: its sockets, shut down to wake the thread.
        int clientFd = -1;
        int coreFd = -1;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::uint64_t, Entry> sessions;
    std::uint64_t nextSession = 0;
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> stopping{false};
    bool stopped = false;
    bool directClosed = false;  // under `mutex`: the threads of their own are being stopped
    tcp listenProtocol = tcp::v4();
    // Threads of connections of their own (under threadsMutex), and those that have ended.
    std::vector<std::thread> directThreads;
    std::vector<std::thread::id> directEnded;

    ~Impl() { stopThreads(); }

    std::uint64_t add(beast::tcp_stream& stream, const std::atomic<bool>& idle) {
        std::lock_guard lock(mutex);
        const std::uint64_t id = ++nextSession;
        sessions.emplace(id, Entry{&stream, stream.get_executor(), &idle, false});
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        sessions.erase(id);
        changed.notify_all();
    }

    // Registers a connection served on a thread of its own; 0 once the server stops.
    std::uint64_t addDirect(int clientFd, const std::atomic<bool>& idle) {
        std::lock_guard lock(mutex);
        if (directClosed) return 0;
        const std::uint64_t id = ++nextSession;
        Entry entry;
        entry.idle = &idle;
        entry.clientFd = clientFd;
        sessions.emplace(id, entry);
        return id;
    }

    // Records the socket to the core of a connection on a thread of its own (-1: none); false
    // once the server stops, the socket then shut down.
    bool setDirectCore(std::uint64_t id, int coreFd) {
        std::lock_guard lock(mutex);
        if (directClosed && coreFd >= 0) {
            // Not recorded: the caller closes it, and its number may be reused.
            ::shutdown(coreFd, SHUT_RDWR);
            return false;
        }
        auto found = sessions.find(id);
        if (found != sessions.end()) found->second.coreFd = coreFd;
        return true;
    }

    // The thread of a connection of its own ends. It joins the threads that ended before it, so
    // that at most one ended thread keeps its stack until the next connection or the stop.
    void directThreadEnded() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(threadsMutex);
            if (threadsClosed) return;
            takeEndedDirectThreads(ended);
            directEnded.push_back(std::this_thread::get_id());
        }
        for (auto& thread : ended) thread.join();
    }

    // Moves the ended threads of connections of their own out of the list; under threadsMutex.
    void takeEndedDirectThreads(std::vector<std::thread>& into) {
        for (const auto id : directEnded) {
            auto found =
                std::find_if(directThreads.begin(), directThreads.end(),
                             [id](const std::thread& thread) { return thread.get_id() == id; });
            if (found == directThreads.end()) continue;
            into.push_back(std::move(*found));
            directThreads.erase(found);
        }
        directEnded.clear();
    }

    // Joins the ended threads of connections of their own; under threadsMutex.
    void joinEndedDirectThreads() {
        std::vector<std::thread> ended;
        takeEndedDirectThreads(ended);
        for (auto& thread : ended) thread.join();
    }

    // False when the session should close instead of waiting for another request. Either the
    // session sees the stop here or the stop sees the session idle (both are sequentially
    // consistent), so no idle session is missed.
    bool setIdle(std::atomic<bool>& flag, bool idle) {
        flag.store(idle);
        return !(idle && shuttingDown.load());
    }

    void markUpgraded(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto found = sessions.find(id);
        if (found != sessions.end()) found->second.upgraded = true;
        changed.notify_all();
    }

    void closeIdle(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto found = sessions.find(id);
        if (found != sessions.end() && found->second.idle->load()) found->second.stream->cancel();
    }

    // Whether the context's thread runs (started now if need be).
    bool runContext(std::size_t index) {
        std::lock_guard lock(threadsMutex);
        if (threadsClosed) return false;
        if (threads[index].joinable()) return true;
        try {
            threads[index] = std::thread([context = contexts[index].get()] {
                askForShortTurns(kServerTurn);
                context->run();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void stopThreads() {
        if (stopped) return;
        stopped = true;
        {
            std::lock_guard lock(latencyGate->mutex);
            latencyGate->open = false;
        }
        std::vector<std::thread> direct;
        {
            // No thread starts after this; the accept loop may be starting one right now.
            std::lock_guard lock(threadsMutex);
            threadsClosed = true;
            direct = std::move(directThreads);
        }
        {
            // Wakes the threads of connections of their own from whatever they wait in.
            std::lock_guard lock(mutex);
            directClosed = true;
            for (const auto& [id, entry] : sessions) {
                if (entry.clientFd >= 0) ::shutdown(entry.clientFd, SHUT_RDWR);
                if (entry.coreFd >= 0) ::shutdown(entry.coreFd, SHUT_RDWR);
            }
        }
        for (auto& thread : direct) thread.join();
        work.clear();
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        threads.clear();
        acceptor.reset();
        // Destroys the suspended sessions, which close their sockets.
        contexts.clear();
    }
};

namespace {

// What a connection served on a thread of its own hands on to a session here: the bytes the
// client sent and not yet served (a whole request header first when `answerWaiting`), and the
// connection to the core, on which the answer to that request may be on its way.
struct Handover {
    std::string clientBytes;
    std::string clientAddress;
    std::optional<tcp::socket> core;  // on the client socket's context
    std::string coreBytes;
    bool answerWaiting = false;
};

void fill(beast::flat_buffer& buffer, std::string_view bytes) {
    buffer.commit(
        asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes.data(), bytes.size())));
}

class Session {
public:
    Session(ControllerServer::Impl& impl, tcp::socket socket)
        : impl_(impl), client_(std::move(socket)) {
        beast::error_code ignored;
        const auto remote = client_.socket().remote_endpoint(ignored);
        clientAddress_ = remote.address().to_string();
        id_ = impl_.add(client_, idle_);
    }
    // Takes over a connection in the middle of a request.
    Session(ControllerServer::Impl& impl, tcp::socket socket, Handover handover)
        : impl_(impl),
          client_(std::move(socket)),
          clientAddress_(std::move(handover.clientAddress)),
          idle_(false),
          answerWaiting_(handover.answerWaiting) {
        fill(buffer_, handover.clientBytes);
        if (handover.core) {
            upstream_.stream.emplace(std::move(*handover.core));
            fill(upstream_.buffer, handover.coreBytes);
        }
        first_ = false;
        id_ = impl_.add(client_, idle_);
    }
    ~Session() {
        upstream_.close();
        impl_.remove(id_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<void> run() {
        bool first = first_;
        while (true) {
            if (buffer_.size() == 0) {
                if (!impl_.setIdle(idle_, true)) break;
                // Idle keep-alive connections wait without limit; a new one must send its
                // request header within the limit.
                if (first) {
                    client_.expires_after(impl_.settings.readHeaderTimeout);
                    auto [error, count] =
                        co_await client_.async_read_some(buffer_.prepare(8192), kTuple);
                    if (error) break;
                    buffer_.commit(count);
                } else {
                    // The socket's own read: the reactor waits for the next request without a
                    // read that finds nothing first. Closing idle connections cancels it.
                    auto [error, count] =
                        co_await client_.socket().async_read_some(buffer_.prepare(8192), kTuple);
                    if (error) break;
                    buffer_.commit(count);
                }
            }
            impl_.setIdle(idle_, false);
            RequestParser parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);
            // The whole header is usually here already; it is read on, within the limit, only
            // when it is not.
            beast::error_code error;
            buffer_.consume(parser.put(buffer_.data(), error));
            bool timed = first;
            first = false;
            if (error == http::error::need_more) {
                error = {};
                timed = true;
                client_.expires_after(impl_.settings.readHeaderTimeout);
                auto [readError, count] =
                    co_await http::async_read_header(client_, buffer_, parser, kTuple);
                (void)count;
                error = readError;
            }
            if (timed) client_.expires_never();
            if (error) {
                if (error == http::error::header_limit) {
                    co_await writeRaw(
                        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too "
                        "Large");
                } else if (error != beast::error::timeout && error != http::error::end_of_stream &&
                           error != asio::error::eof && error != asio::error::connection_reset &&
                           error != asio::error::operation_aborted) {
                    co_await writeBadRequest();
                }
                break;
            }
            bool keepAlive = false;
            if (answerWaiting_) {
                answerWaiting_ = false;
                keepAlive = co_await proxy(parser, std::nullopt, true);
            } else {
                keepAlive = co_await serve(parser);
            }
            if (!keepAlive || upgraded_) break;
        }
        if (!upgraded_) {
            beast::error_code ignored;
            client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        client_.close();
    }

private:
    asio::awaitable<void> writeRaw(std::string_view bytes) {
        co_await asio::async_write(client_.socket(), asio::buffer(bytes.data(), bytes.size()),
                                   kTuple);
    }

    asio::awaitable<void> writeBadRequest() {
        co_await writeRaw(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
    }

    // Writes an answer of the front itself; true when the connection stays open.
    asio::awaitable<bool> writeAnswer(http::response<http::string_body>& response, bool keepAlive) {
        response.version(11);
        response.set(http::field::date, httpDate());
        response.keep_alive(keepAlive && !impl_.stopping.load());
        const unsigned status = response.result_int();
        if (status / 100 == 1 || status == 204 || status == 304) {
            // These answers have no body and carry no length.
            response.erase(http::field::content_length);
        } else {
            response.prepare_payload();
        }
        auto [error, count] = co_await http::async_write(client_, response, kTuple);
        (void)count;
        co_return !error && response.keep_alive();
    }

    asio::awaitable<bool> writePlain(unsigned status, std::string_view message, bool keepAlive) {
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set("X-Content-Type-Options", "nosniff");
        response.body() = std::string(message) + "\n";
        co_return co_await writeAnswer(response, keepAlive);
    }

    asio::awaitable<void> sendContinueIfExpected(RequestParser& parser) {
        if (continueSent_ || parser.is_done()) co_return;
        const auto expect = parser.get().find(http::field::expect);
        if (expect == parser.get().end() || !beast::iequals(expect->value(), "100-continue"))
            co_return;
        continueSent_ = true;
        co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }

    struct LimitedBody {
        beast::error_code error;
        std::string bytes;
        bool tooLong = false;
    };

    // Reads at most `limit` bytes of the body; tooLong when there was more.
    asio::awaitable<LimitedBody> readBody(RequestParser& parser, std::size_t limit) {
        co_await sendContinueIfExpected(parser);
        LimitedBody result;
        std::vector<char> chunk(16 * 1024);
        auto& body = parser.get().body();
        while (!parser.is_done()) {
            body.data = chunk.data();
            body.size = chunk.size();
            auto [error, count] = co_await http::async_read_some(client_, buffer_, parser, kTuple);
            (void)count;
            if (error == http::error::need_buffer) error = {};
            if (error) {
                result.error = error;
                co_return result;
            }
            result.bytes.append(chunk.data(), chunk.size() - body.size);
            if (result.bytes.size() > limit) {
                result.bytes.resize(limit);
                result.tooLong = true;
                co_return result;
            }
        }
        co_return result;
    }

    asio::awaitable<LatencyHTTPAnswer> measureLatency(std::string method, bool isAuthorized,
                                                      std::string body) {
        auto endpoint = impl_.latency;
        // Checked here: only a measurement that got one of the endpoint's places gets a thread.
        auto admitted = endpoint->admit(method, isAuthorized, body);
        if (auto* answer = std::get_if<LatencyHTTPAnswer>(&admitted)) co_return std::move(*answer);
        auto measurement =
            std::make_shared<LatencyMeasurement>(std::move(std::get<LatencyMeasurement>(admitted)));
        auto gate = impl_.latencyGate;
        auto initiation = [endpoint, gate, measurement](auto handler) mutable {
            auto executor = asio::get_associated_executor(handler);
            using Handler = decltype(handler);
            std::thread([endpoint, gate, measurement = std::move(measurement),
                         handler = std::move(handler), executor]() mutable {
                LatencyHTTPAnswer answer = endpoint->measure(*measurement);
                measurement.reset();
                std::lock_guard lock(gate->mutex);
                if (!gate->open) {
                    // The server is gone: the request it belonged to is never resumed. Its frame
                    // is released with the process, not destroyed here, off its executor.
                    new Handler(std::move(handler));
                    return;
                }
                auto deliver = [handler = std::move(handler),
                                answer = std::move(answer)]() mutable {
                    std::move(handler)(std::move(answer));
                };
                asio::post(executor, std::move(deliver));
            }).detach();
        };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(LatencyHTTPAnswer)>(initiation,
                                                                         asio::use_awaitable);
    }

    // One request whose header was read; true when the connection stays open.
    asio::awaitable<bool> serve(RequestParser& parser) {
        auto& request = parser.get();
        continueSent_ = false;
        const bool clientKeepAlive = parser.keep_alive();
        const std::string method(request.method_string());
        const std::string rawTarget(request.target());

        auto target = splitRequestTarget(rawTarget);
        if (!target) {
            if (rawTarget == "*" && method == "OPTIONS") {
                http::response<http::string_body> response{http::status::ok, 11};
                co_return co_await writeAnswer(response, clientKeepAlive && parser.is_done());
            }
            co_await writeBadRequest();
            co_return false;
        }
        if (method != "CONNECT") {
            const std::string clean = cleanRequestPath(target->path);
            if (clean != target->path) {
                const std::string location = target->hasQuery ? clean + "?" + target->query : clean;
                http::response<http::string_body> response{http::status::moved_permanently, 11};
                response.set(http::field::location, location);
                if (method == "GET" || method == "HEAD") {
                    response.set(http::field::content_type, "text/html; charset=utf-8");
                    if (method == "GET")
                        response.body() = redirectBody(location, "Moved Permanently");
                }
                co_return co_await writeAnswer(response, clientKeepAlive && parser.is_done());
            }
        }
        const auto decoded = percentDecodePath(target->path);
        if (!decoded) {
            co_await writeBadRequest();
            co_return false;
        }
        const auto authorization = request.find(http::field::authorization);
        const bool isAuthorized =
            authorized(authorization == request.end()
                           ? std::nullopt
                           : std::optional<std::string_view>(authorization->value()),
                       impl_.settings.secret);

        if (*decoded == "/runtime/shutdown") {
            if (method != "POST")
                co_return co_await writePlain(405, "method not allowed",
                                              clientKeepAlive && parser.is_done());
            if (!isAuthorized)
                co_return co_await writePlain(401, "unauthorized",
                                              clientKeepAlive && parser.is_done());
            http::response<http::string_body> response{http::status::no_content, 11};
            const bool open = co_await writeAnswer(response, clientKeepAlive && parser.is_done());
            if (impl_.settings.shutdown) impl_.settings.shutdown();
            co_return open;
        }
        if (*decoded == "/latency/test") {
            std::string body;
            if (method == "POST" && isAuthorized) {
                auto read = co_await readBody(parser, kReloadBodyLimit);
                if (read.error) co_return false;
                body = std::move(read.bytes);
            }
            const LatencyHTTPAnswer answer =
                co_await measureLatency(method, isAuthorized, std::move(body));
            http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                       11};
            response.set(http::field::content_type, answer.contentType);
            if (answer.contentType.rfind("text/plain", 0) == 0) {
                response.set("X-Content-Type-Options", "nosniff");
            }
            response.body() = answer.body;
            co_return co_await writeAnswer(response, clientKeepAlive && parser.is_done());
        }
        if (isConfigReload(method, *decoded)) {
            if (!isAuthorized)
                co_return co_await writePlain(401, "unauthorized",
                                              clientKeepAlive && parser.is_done());
            auto read = co_await readBody(parser, kReloadBodyLimit);
            if (read.error) {
                co_await writePlain(400, "invalid config reload request", false);
                co_return false;
            }
            ReloadContext context = impl_.settings.reload;
            context.coreControllerAddr = impl_.settings.coreControllerAddr;
            auto plan = planConfigReload(read.bytes, read.tooLong, context);
            if (auto* refusal = std::get_if<FrontAnswer>(&plan)) {
                co_return co_await writePlain(refusal->status, refusal->message,
                                              clientKeepAlive && parser.is_done());
            }
            auto& forward = std::get<ReloadForward>(plan);
            struct CopyRemover {
                std::filesystem::path path;
                ~CopyRemover() {
                    std::error_code ignored;
                    std::filesystem::remove(path, ignored);
                }
            } remover{forward.copyPath};
            co_return co_await proxy(parser, std::move(forward.body));
        }
        co_return co_await proxy(parser, std::nullopt);
    }

    asio::awaitable<bool> answerNotReady(RequestParser& parser, bool keepAlive) {
        co_return co_await writePlain(502, kCoreNotReady, keepAlive && parser.is_done());
    }

    // Passes the request to the core and its answer back; `replacedBody` stands in for the
    // client's body (already read). `answerWaiting`: the request went to the core already on
    // the upstream connection, whose buffer holds the answer's first bytes.
    asio::awaitable<bool> proxy(RequestParser& parser, std::optional<std::string> replacedBody,
                                bool answerWaiting = false) {
        auto& request = parser.get();
        const bool clientKeepAlive = parser.keep_alive();
        const unsigned clientVersion = request.version();
        const bool isHead = request.method() == http::verb::head;
        const bool wantsUpgrade =
            rewriteForCore(request, parser.chunked(), clientAddress_, replacedBody).wantsUpgrade;

        // A request that can be sent again is retried once on a fresh connection when a kept
        // connection turns out to be closed by the core.
        const bool replayable = replacedBody.has_value() || parser.is_done();
        std::optional<ResponseParser> response;
        for (int attempt = 0; attempt < 2 && !response; ++attempt) {
            const bool resumed = answerWaiting && attempt == 0;
            const bool reused = !resumed && upstream_.reusable();
            if (!resumed && !reused) {
                upstream_.close();
                upstream_.stream.emplace(client_.get_executor());
                upstream_.stream->expires_after(kDialTimeout);
                auto [error] = co_await upstream_.stream->async_connect(impl_.coreEndpoint, kTuple);
                if (error) {
                    upstream_.close();
                    co_return co_await answerNotReady(parser, clientKeepAlive);
                }
                upstream_.stream->socket().set_option(tcp::no_delay(true));
                upstream_.stream->expires_never();
            }
            const bool retry = reused && replayable && attempt == 0;
            if (!resumed) {
                beast::error_code sendError;
                if (!replacedBody && parser.is_done()) {
                    // No body: the header goes out in one direct write.
                    std::string head = requestHead(request.base());
                    sendError =
                        co_await sendAll(upstream_.stream->socket(),
                                         {iovec{head.data(), head.size()}, iovec{}}, 1, false);
                } else if (replacedBody) {
                    http::request<http::string_body> out(request.base(), *replacedBody);
                    auto [error, count] =
                        co_await http::async_write(*upstream_.stream, out, kTuple);
                    (void)count;
                    sendError = error;
                } else {
                    request.body().data = nullptr;
                    request.body().size = 0;
                    request.body().more = !parser.is_done();
                    http::serializer<true, http::buffer_body> serializer{request};
                    auto [error, count] =
                        co_await http::async_write_header(*upstream_.stream, serializer, kTuple);
                    (void)count;
                    sendError = error;
                    if (!sendError && !parser.is_done()) {
                        co_await sendContinueIfExpected(parser);
                        sendError = co_await relayBody<true>(client_, buffer_, parser,
                                                             *upstream_.stream, serializer);
                    } else if (!sendError && !serializer.is_done()) {
                        auto [finish, finished] =
                            co_await http::async_write(*upstream_.stream, serializer, kTuple);
                        (void)finished;
                        if (finish != http::error::need_buffer) sendError = finish;
                    }
                }
                if (sendError) {
                    upstream_.close();
                    if (retry) continue;
                    co_return co_await answerNotReady(parser, false);
                }
                // The answer's first bytes, read straight from the socket. An answer in the plain
                // form (the core's usual JSON answers) goes on from here; any other is left to the
                // HTTP parser, which takes these bytes first.
                auto [readError, count] = co_await upstream_.stream->socket().async_read_some(
                    upstream_.buffer.prepare(kHeaderRead), kTuple);
                if (readError) {
                    upstream_.close();
                    if (retry) continue;
                    co_return co_await answerNotReady(parser, false);
                }
                upstream_.buffer.commit(count);
            }
            if (!isHead && pipe_.open()) {
                const auto bytes = upstream_.buffer.data();
                const bool closeAfter = !clientKeepAlive || clientVersion < 11 ||
                                        !parser.is_done() || impl_.stopping.load();
                auto head = passThroughAnswerHead(
                    std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                    closeAfter);
                if (head) co_return co_await relayPlainAnswer(*head, closeAfter);
            }
            // Interim answers (100 Continue and the like) are not passed on.
            while (true) {
                response.emplace();
                response->header_limit(kHeaderLimit);
                response->body_limit(boost::none);
                if (isHead) response->skip(true);
                const auto error =
                    co_await readResponseHeader(*upstream_.stream, upstream_.buffer, *response);
                if (error) {
                    response.reset();
                    upstream_.close();
                    if (retry) break;
                    co_return co_await answerNotReady(parser, false);
                }
                const unsigned status = response->get().result_int();
                if (status / 100 != 1 || status == 101) break;
            }
        }
        if (!response) co_return co_await answerNotReady(parser, false);

        auto& answer = response->get();
        const unsigned status = answer.result_int();
        if (status == 101) {
            if (!wantsUpgrade) {
                upstream_.close();
                co_return co_await answerNotReady(parser, false);
            }
            co_await splice(answer.base());
            co_return false;
        }

        removeHopByHopHeaders(answer);
        const bool bodyless = isHead || status == 204 || status == 304;
        bool closeAfter =
            !clientKeepAlive || clientVersion < 11 || !parser.is_done() || impl_.stopping.load();
        if (!bodyless && !response->content_length()) {
            // Unknown length (a stream): chunked to HTTP/1.1 clients, else until the close.
            if (clientVersion >= 11) {
                answer.chunked(true);
            } else {
                closeAfter = true;
            }
        }
        answer.version(11);
        answer.keep_alive(!closeAfter);
        const auto length = response->content_length();
        if (!bodyless && length && pipe_.open()) {
            co_return co_await relayKnownLength(*response, *length, closeAfter);
        }
        answer.body().data = nullptr;
        answer.body().size = 0;
        answer.body().more = !bodyless && !response->is_done();
        http::serializer<false, http::buffer_body> serializer{answer};
        auto [writeError, written] = co_await http::async_write_header(client_, serializer, kTuple);
        (void)written;
        if (writeError) {
            upstream_.close();
            co_return false;
        }
        if (!bodyless) {
            const auto relayError = co_await relayBody<false>(*upstream_.stream, upstream_.buffer,
                                                              *response, client_, serializer);
            if (relayError) {
                upstream_.close();
                co_return false;
            }
        }
        if (!response->keep_alive() || !response->is_done()) upstream_.close();
        co_return !closeAfter;
    }

    // Passes on an answer in the plain form: its rewritten header with whatever of the body was
    // read along with it in one write, the rest spliced from socket to socket.
    asio::awaitable<bool> relayPlainAnswer(const PassedAnswerHead& head, bool closeAfter) {
        auto& buffer = upstream_.buffer;
        const std::size_t buffered = buffer.size() - head.headerSize;
        const std::size_t here =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffered, head.contentLength));
        const std::uint64_t rest = head.contentLength - here;
        char* start = static_cast<char*>(buffer.data().data());
        const std::array<iovec, 2> parts = {
            iovec{const_cast<char*>(head.header.data()), head.header.size()},
            iovec{start + head.headerSize, here}};
        const auto writeError = co_await sendAll(client_.socket(), parts, 2, rest > 0);
        if (writeError) {
            upstream_.close();
            co_return false;
        }
        // Bytes past the body stay; the connection is then not used again.
        buffer.consume(head.headerSize + here);
        if (rest > 0) {
            const auto error = co_await spliceBody(upstream_.stream->socket(), client_.socket(),
                                                   pipe_, rest, HeldBack::more);
            if (error) {
                upstream_.close();
                co_return false;
            }
        }
        if (!head.coreKeepsConnection) upstream_.close();
        co_return !closeAfter;
    }

    // Passes on an answer whose body has a known length: the header with whatever of the body
    // was read along with it in one write, the rest spliced from socket to socket.
    asio::awaitable<bool> relayKnownLength(ResponseParser& response, std::uint64_t length,
                                           bool closeAfter) {
        auto& answer = response.get();
        const std::size_t buffered =
            static_cast<std::size_t>(std::min<std::uint64_t>(upstream_.buffer.size(), length));
        const std::uint64_t rest = length - buffered;
        answer.body().data = buffered > 0 ? upstream_.buffer.data().data() : nullptr;
        answer.body().size = buffered;
        answer.body().more = rest > 0;
        http::serializer<false, http::buffer_body> serializer{answer};
        if (rest > 0) setCork(client_.socket(), true);
        auto [writeError, written] = co_await http::async_write(client_, serializer, kTuple);
        (void)written;
        if (writeError == http::error::need_buffer) writeError = {};
        if (writeError) {
            upstream_.close();
            co_return false;
        }
        upstream_.buffer.consume(buffered);
        if (rest > 0) {
            const auto error = co_await spliceBody(upstream_.stream->socket(), client_.socket(),
                                                   pipe_, rest, HeldBack::corked);
            if (error) {
                upstream_.close();
                co_return false;
            }
        }
        if (!response.keep_alive()) upstream_.close();
        co_return !closeAfter;
    }

    // Passes the core's 101 answer on and joins the two connections until either side ends.
    // The server's graceful stop does not wait for them.
    asio::awaitable<void> splice(const http::response_header<>& header) {
        upgraded_ = true;
        impl_.markUpgraded(id_);
        http::response<http::empty_body> head(header);
        http::serializer<false, http::empty_body> serializer{head};
        auto [writeError, written] = co_await http::async_write_header(client_, serializer, kTuple);
        (void)written;
        if (writeError) {
            upstream_.close();
            co_return;
        }
        auto& core = upstream_.stream->socket();
        auto& client = client_.socket();
        if (upstream_.buffer.size() > 0) {
            auto [error, count] =
                co_await asio::async_write(client, upstream_.buffer.data(), kTuple);
            upstream_.buffer.consume(count);
            if (error) co_return;
        }
        if (buffer_.size() > 0) {
            auto [error, count] = co_await asio::async_write(core, buffer_.data(), kTuple);
            buffer_.consume(count);
            if (error) co_return;
        }
        co_await (pump(client, core) || pump(core, client));
        upstream_.close();
    }

    ControllerServer::Impl& impl_;
    beast::tcp_stream client_;
    beast::flat_buffer buffer_;
    Upstream upstream_;
    SplicePipe pipe_;
    std::string clientAddress_;
    std::uint64_t id_ = 0;
    std::atomic<bool> idle_{true};
    bool upgraded_ = false;
    bool continueSent_ = false;
    bool first_ = true;
    bool answerWaiting_ = false;
};

// The bytes of an answer of the front itself, as the session's writeAnswer would write them.
std::string plainAnswerBytes(unsigned status, std::string_view message, bool keepAlive) {
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::string(message) + "\n";
    response.set(http::field::date, httpDate());
    response.keep_alive(keepAlive);
    response.prepare_payload();
    std::ostringstream out;
    out << response;
    return std::move(out).str();
}

// Waits until `fd` is readable, at most `limit`; false when the time ran out.
bool waitReadable(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports it
    }
}

asio::awaitable<void> runHandedOver(std::shared_ptr<Session> session) {
    co_await session->run();
}

// A connection served on a thread of its own, which sleeps in the socket calls themselves: the
// client's request and the core's answer each wake it directly. It serves requests without a
// body whose answer comes in the plain form; at anything else (a request of the front's own, a
// redirect, an upgrade, a body, an error, a stream, any answer the HTTP parser must read) it
// hands the connection to a session on the event loop, in the middle of the request if need
// be, and ends.
class DirectSession {
public:
    DirectSession(ControllerServer::Impl& impl, int client, std::string clientAddress)
        : impl_(impl), client_(client), clientAddress_(std::move(clientAddress)) {}
    DirectSession(const DirectSession&) = delete;
    DirectSession& operator=(const DirectSession&) = delete;

    void run() {
        id_ = impl_.addDirect(client_, idle_);
        if (id_ == 0) {
            ::close(client_);
            return;
        }
        bool first = true;
        while (true) {
            if (buffer_.size() == 0) {
                if (!impl_.setIdle(idle_, true)) break;
                // A new connection must send its request within the limit; idle keep-alive
                // connections wait without one.
                if (first && !waitReadable(client_, impl_.settings.readHeaderTimeout)) break;
                const auto room = buffer_.prepare(8192);
                const long got = receiveSome(client_, room.data(), room.size());
                if (got <= 0) break;
                buffer_.commit(static_cast<std::size_t>(got));
            }
            first = false;
            impl_.setIdle(idle_, false);
            const Step step = serveOne();
            if (step == Step::next) continue;
            if (step == Step::close) break;
            if (handOver(step == Step::answerWaiting)) return;
            break;
        }
        closeCore();
        impl_.remove(id_);
        ::shutdown(client_, SHUT_WR);
        ::close(client_);
    }

private:
    enum class Step { next, close, handOver, answerWaiting };

    Step serveOne() {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        beast::error_code error;
        const std::size_t used = parser.put(buffer_.data(), error);
        // An incomplete or faulty header, or a body: the session reads and answers it.
        if (error || !parser.is_header_done() || !parser.is_done()) return Step::handOver;
        auto& request = parser.get();
        if (request.method() == http::verb::head || request.method() == http::verb::connect)
            return Step::handOver;
        const auto target = splitRequestTarget(request.target());
        if (!target || cleanRequestPath(target->path) != target->path) return Step::handOver;
        const auto decoded = percentDecodePath(target->path);
        if (!decoded || *decoded == "/runtime/shutdown" || *decoded == "/latency/test" ||
            isConfigReload(request.method_string(), *decoded))
            return Step::handOver;
        const bool clientKeepAlive = parser.keep_alive();
        const unsigned clientVersion = request.version();
        if (rewriteForCore(request, false, clientAddress_, std::nullopt).wantsUpgrade)
            return Step::handOver;
        std::string head = requestHead(request.base());

        // A kept connection the core closed meanwhile fails the send or the read: the request
        // (it has no body) is then sent once more on a fresh connection.
        bool answered = false;
        for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
            const bool reused = core_ >= 0 && coreBuffer_.size() == 0;
            if (!reused) {
                closeCore();
                if (!connectCore()) {
                    buffer_.consume(used);
                    return answerNotReady(clientKeepAlive);
                }
            }
            const bool retry = reused && attempt == 0;
            iovec part{head.data(), head.size()};
            if (sendAllBlocking(core_, &part, 1, false) != 0) {
                closeCore();
                if (retry) continue;
                buffer_.consume(used);
                return answerNotReady(false);
            }
            const auto room = coreBuffer_.prepare(kHeaderRead);
            const long got = receiveSome(core_, room.data(), room.size());
            if (got <= 0) {
                closeCore();
                if (retry) continue;
                buffer_.consume(used);
                return answerNotReady(false);
            }
            coreBuffer_.commit(static_cast<std::size_t>(got));
            answered = true;
        }
        if (!answered) return Step::close;

        const bool closeAfter = !clientKeepAlive || clientVersion < 11 || impl_.stopping.load();
        const auto bytes = coreBuffer_.data();
        const auto answer = passThroughAnswerHead(
            std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), closeAfter);
        // The request stays in the buffer for the session, which reads it again.
        if (!answer) return Step::answerWaiting;
        buffer_.consume(used);

        const std::size_t buffered = coreBuffer_.size() - answer->headerSize;
        const std::size_t here =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffered, answer->contentLength));
        const std::uint64_t rest = answer->contentLength - here;
        char* start = static_cast<char*>(coreBuffer_.data().data());
        std::array<iovec, 2> parts = {
            iovec{const_cast<char*>(answer->header.data()), answer->header.size()},
            iovec{start + answer->headerSize, here}};
        if (sendAllBlocking(client_, parts.data(), parts.size(), rest > 0) != 0) {
            closeCore();
            return Step::close;
        }
        // Bytes past the body stay; the connection is then not used again.
        coreBuffer_.consume(answer->headerSize + here);
        if (rest > 0 && spliceExactly(core_, client_, pipe_, rest) != 0) {
            closeCore();
            return Step::close;
        }
        if (!answer->coreKeepsConnection) closeCore();
        return closeAfter ? Step::close : Step::next;
    }

    Step answerNotReady(bool keepAlive) {
        const bool open = keepAlive && !impl_.stopping.load();
        std::string bytes = plainAnswerBytes(502, kCoreNotReady, open);
        iovec part{bytes.data(), bytes.size()};
        if (sendAllBlocking(client_, &part, 1, false) != 0) return Step::close;
        return open ? Step::next : Step::close;
    }

    bool connectCore() {
        const auto& endpoint = impl_.coreEndpoint;
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (!impl_.setDirectCore(id_, fd)) {
            ::close(fd);
            return false;
        }
        core_ = fd;
        // The dial's limit: a blocking connect ends at the send timeout.
        timeval limit{static_cast<time_t>(kDialTimeout.count()), 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int result = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
        if (result != 0) {
            closeCore();
            return false;
        }
        limit = timeval{0, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }

    void closeCore() {
        coreBuffer_.clear();
        if (core_ < 0) return;
        impl_.setDirectCore(id_, -1);
        ::shutdown(core_, SHUT_RDWR);
        ::close(core_);
        core_ = -1;
    }

    // Gives the connection to a session on the event loop; false when none can take it.
    bool handOver(bool answerWaiting) {
        const std::size_t index = impl_.nextContext.fetch_add(1) % impl_.contexts.size();
        if (!impl_.runContext(index)) return false;
        auto& context = *impl_.contexts[index];
        beast::error_code error;
        tcp::socket client(context);
        client.assign(impl_.listenProtocol, client_, error);
        if (error) return false;
        Handover handover;
        if (core_ >= 0) {
            handover.core.emplace(context);
            handover.core->assign(impl_.coreEndpoint.protocol(), core_, error);
            if (error) {
                handover.core.reset();
                if (answerWaiting) {
                    // The session could not read the answer; the client connection is closed.
                    (void)client.release(error);
                    return false;
                }
                closeCore();
            }
        }
        const auto clientBytes = buffer_.data();
        handover.clientBytes.assign(static_cast<const char*>(clientBytes.data()),
                                    clientBytes.size());
        const auto coreBytes = coreBuffer_.data();
        handover.coreBytes.assign(static_cast<const char*>(coreBytes.data()), coreBytes.size());
        handover.clientAddress = clientAddress_;
        handover.answerWaiting = answerWaiting;
        // The session is registered before this connection's entry goes, so that the stop's
        // wait for requests in progress sees one of the two all along; the entry must no
        // longer name the sockets once the session may close them.
        auto session = std::make_shared<Session>(impl_, std::move(client), std::move(handover));
        impl_.remove(id_);
        asio::co_spawn(context, runHandedOver(std::move(session)), asio::detached);
        return true;
    }

    ControllerServer::Impl& impl_;
    int client_;
    int core_ = -1;
    std::string clientAddress_;
    std::uint64_t id_ = 0;
    std::atomic<bool> idle_{true};
    beast::flat_buffer buffer_;
    beast::flat_buffer coreBuffer_;
    BlockingPipe pipe_;
};

// Serves an accepted connection on a thread of its own; false when no thread can be started or
// as many connections as allowed have one already.
bool startDirect(ControllerServer::Impl& impl, int fd, std::string clientAddress) {
    std::lock_guard lock(impl.threadsMutex);
    if (impl.threadsClosed) return false;
    impl.joinEndedDirectThreads();
    if (impl.directThreads.size() >= impl.settings.ownThreads) return false;
    try {
        impl.directThreads.emplace_back([&impl, fd, address = std::move(clientAddress)]() mutable {
            askForShortTurns(kServerTurn);
            {
                DirectSession session(impl, fd, std::move(address));
                session.run();
            }
            impl.directThreadEnded();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

asio::awaitable<void> runSession(ControllerServer::Impl* impl, tcp::socket socket) {
    Session session(*impl, std::move(socket));
    co_await session.run();
}

// Serves an accepted connection on the event loop, when it can have no thread of its own.
bool serveOnLoop(ControllerServer::Impl& impl, int fd) {
    const std::size_t index = impl.nextContext.fetch_add(1) % impl.contexts.size();
    if (!impl.runContext(index)) return false;
    tcp::socket socket(*impl.contexts[index]);
    beast::error_code error;
    socket.assign(impl.listenProtocol, fd, error);
    if (error) return false;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, runSession(&impl, std::move(socket)), asio::detached);
    return true;
}

bool temporaryAcceptError(const beast::error_code& error) {
    const int value = error.value();
    return error.category() == asio::error::get_system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM ||
            value == ECONNABORTED || value == EINTR || value == EAGAIN);
}

asio::awaitable<void> acceptLoop(ControllerServer::Impl* impl) {
    std::chrono::milliseconds backoff{0};
    while (true) {
        tcp::socket socket(impl->acceptor->get_executor());
        auto [error] = co_await impl->acceptor->async_accept(socket, kTuple);
        if (error) {
            if (impl->stopping.load() || error == asio::error::operation_aborted) co_return;
            if (temporaryAcceptError(error)) {
                backoff = backoff.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(backoff * 2, std::chrono::milliseconds(1000));
                asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
                co_await timer.async_wait(kTuple);
                continue;
            }
            if (impl->onFailure) {
                impl->onFailure(serviceError("accept tcp " + impl->settings.listenAddress + ": " +
                                             errnoText(error.value())));
            }
            co_return;
        }
        backoff = std::chrono::milliseconds(0);
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::string address = socket.remote_endpoint(ignored).address().to_string();
        const int fd = socket.release(ignored);
        if (ignored) {
            socket.close(ignored);
            continue;
        }
        // The thread of its own sleeps in the socket calls.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0)
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (!startDirect(*impl, fd, std::move(address)) && !serveOnLoop(*impl, fd)) {
            // No thread to serve it (the server stops, or the system has none to give).
            ::close(fd);
        }
    }
}

Result<tcp::endpoint> endpointFor(const std::string& address, std::string_view action) {
    auto split = splitHostPort(address);
    if (!split)
        return serviceError(std::string(action) + " tcp " + address + ": " +
                            split.error().localizedDescription);
    beast::error_code error;
    const auto ip = asio::ip::make_address(split->host, error);
    if (error) return serviceError(std::string(action) + " tcp " + address + ": invalid address");
    unsigned port = 0;
    for (const char c : split->port) {
        if (c < '0' || c > '9' || port > 65535)
            return serviceError(std::string(action) + " tcp " + address + ": invalid port");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535)
        return serviceError(std::string(action) + " tcp " + address + ": invalid port");
    return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

ControllerServer::ControllerServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControllerServer::~ControllerServer() {
    shutdown(std::chrono::milliseconds(0));
}

std::uint16_t ControllerServer::port() const {
    return impl_->port;
}

Result<std::unique_ptr<ControllerServer>> ControllerServer::start(ControllerFrontSettings settings,
                                                                  FailureHandler onFailure) {
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->onFailure = std::move(onFailure);
    auto core = endpointFor(impl->settings.coreControllerAddr, "dial");
    if (!core) return core.takeError();
    impl->coreEndpoint = *core;
    auto listen = endpointFor(impl->settings.listenAddress, "listen");
    if (!listen) return listen.takeError();
    impl->listenProtocol = listen->protocol();

    std::size_t threads = impl->settings.threads;
    if (threads == 0) {
        // A proxied request spends most of its time waiting for the core and the client to be
        // scheduled, not on a processor of the front; on a busy machine the front keeps pace
        // with its peers only with about as many threads as they run, so two per core.
        threads = std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 32);
    }
    for (std::size_t i = 0; i < threads; ++i) {
        impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    impl->acceptor.emplace(*impl->contexts.front());
    auto& acceptor = *impl->acceptor;
    const std::string prefix = "listen tcp " + impl->settings.listenAddress + ": ";
    beast::error_code error;
    acceptor.open(listen->protocol(), error);
    if (error) return serviceError(prefix + "socket: " + errnoText(error.value()));
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(*listen, error);
    if (error) return serviceError(prefix + "bind: " + errnoText(error.value()));
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return serviceError(prefix + "listen: " + errnoText(error.value()));
    impl->port = acceptor.local_endpoint().port();

    for (auto& context : impl->contexts) impl->work.push_back(asio::make_work_guard(*context));
    asio::co_spawn(acceptor.get_executor(), acceptLoop(impl.get()), asio::detached);
    impl->threads.resize(impl->contexts.size());
    if (!impl->runContext(0)) return serviceError(prefix + "no thread to serve connections");
    return std::unique_ptr<ControllerServer>(new ControllerServer(std::move(impl)));
}

bool ControllerServer::shutdown(std::chrono::milliseconds grace) {
    Impl& impl = *impl_;
    if (impl.stopped) return true;
    impl.stopping.store(true);
    std::vector<std::pair<std::uint64_t, asio::any_io_executor>> idle;
    {
        std::lock_guard lock(impl.mutex);
        impl.shuttingDown.store(true);
        for (const auto& [id, entry] : impl.sessions) {
            if (!entry.idle->load()) continue;
            if (entry.stream) {
                idle.emplace_back(id, entry.executor);
            } else {
                // Its thread's read ends as at the client's close.
                ::shutdown(entry.clientFd, SHUT_RD);
            }
        }
    }
    if (impl.acceptor) {
        auto closeAcceptor = [&impl] {
            beast::error_code ignored;
            impl.acceptor->close(ignored);
        };
        asio::post(impl.acceptor->get_executor(), closeAcceptor);
    }
    for (const auto& [id, executor] : idle) {
        auto close = [&impl, id = id] { impl.closeIdle(id); };
        asio::post(executor, close);
    }
    bool finished = true;
    {
        std::unique_lock lock(impl.mutex);
        finished = impl.changed.wait_for(lock, grace, [&impl] {
            return std::all_of(impl.sessions.begin(), impl.sessions.end(),
                               [](const auto& session) { return session.second.upgraded; });
        });
    }
    impl.stopThreads();
    return finished;
}

}  // namespace tavrin::service
