/*
 * Answers HTTP requests with Asio coroutines, passing them to a handler and writing back what it
 * returns: a plain response, a deliberately cut-off one, or an open-ended stream. start() binds
 * the listener and spawns acceptLoop(), which spawns a serve() per connection; serve() reads
 * requests in turn and hands streaming replies to streamWebSocket() or streamChunked(). Both put a
 * StreamQueue between the feed, which pushes, and a writer, which waits. The coroutines share
 * Impl, whose closers let stop() reach open sockets. No state is locked, so stop() and the feeds
 * must run on the io_context's thread.
 */
#include "standins/core/ControllerServer.hpp"

#include "standins/core/ListenError.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <unordered_map>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Failures come back as the first element of a tuple instead of as exceptions, so each call site
// has to look at its error code.
constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);
// The real core keeps this many events per subscriber and drops the rest while the client lags.
constexpr std::size_t kStreamBacklog = 1024;
// A request with a body over 16 MiB makes the read in serve() fail, which ends the connection
// without an answer.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// Messages waiting for one streaming connection, and a timer that wakes its writer.
struct StreamQueue {
    explicit StreamQueue(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    std::deque<std::string> messages;
    asio::steady_timer wake;
    bool closed = false;

    // A full queue drops the new message and keeps the old ones: with 1024 waiting, the next push
    // is lost. Cancelling the timer is the wake-up signal; if the writer is not waiting, it finds
    // the message at its next check.
    void push(std::string message) {
        if (closed || messages.size() >= kStreamBacklog) return;
        messages.push_back(std::move(message));
        wake.cancel();
    }
    // Gives the oldest message, waiting while there is none. Messages left in a closed queue are
    // still handed out; nullopt comes once it is closed and empty, or when the waiting coroutine
    // is cancelled.
    asio::awaitable<std::optional<std::string>> next() {
        while (messages.empty() && !closed) {
            wake.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await wake.async_wait(tokenNoThrow);
            (void)ec;
            // A push and a cancellation of the whole coroutine both end the wait with an aborted
            // timer, so the error code cannot tell them apart; the coroutine's own cancellation
            // state can.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
        if (messages.empty()) co_return std::nullopt;
        auto message = std::move(messages.front());
        messages.pop_front();
        co_return message;
    }
};

ControllerRequest toControllerRequest(const http::request<http::string_body>& request,
                                      const std::string& peer) {
    ControllerRequest out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    out.body = request.body();
    out.websocketUpgrade = websocket::is_upgrade(request);
    out.peerAddress = peer;
    for (const auto& field : request) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto parsed = boost::urls::parse_origin_form(out.target)) {
        for (auto segment : parsed->segments()) out.segments.push_back(std::string(segment));
        for (auto param : parsed->params()) {
            // emplace() does not overwrite, so "?a=1&a=2" leaves "1" under "a".
            out.query.emplace(std::string(param.key), std::string(param.value));
        }
    }
    return out;
}

// set() replaces a field of the same name, so a name repeated in the source ends up with its last
// value only.
template <class Response>
void applyHeaders(Response& response, const ControllerResponse& source) {
    for (const auto& [name, value] : source.headers) response.set(name, value);
}

}  // namespace

// Held by shared_ptr because running coroutines keep their own reference through
// shared_from_this() and may finish after the ControllerServer is gone. The io_context is only
// referenced and has to outlive them.
struct ControllerServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& context, ControllerHandler requestHandler, bool hangRequests)
        : io(context), acceptor(context), handler(std::move(requestHandler)), hang(hangRequests) {}

    asio::io_context& io;
    tcp::acceptor acceptor;
    ControllerHandler handler;
    bool hang;
    ControllerAddress address;
    bool stopped = false;
    // How stop() reaches each open connection, by id. The entries capture references to streams in
    // coroutine frames, so each must be erased before its stream is destroyed; the Registration
    // objects see to that.
    std::unordered_map<std::uint64_t, std::function<void()>> closers;
    std::uint64_t lastConnection = 0;

    // Closing the acceptor and the sockets makes pending operations complete with errors, and the
    // coroutines then return by themselves. The flag makes a second call harmless and stops
    // coroutines that resume later from carrying on.
    void stop() {
        if (stopped) return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Walking a copy keeps the iteration valid even if an entry is erased from closers
        // meanwhile.
        auto all = closers;
        for (auto& [id, close] : all) close();
    }

    asio::awaitable<void> acceptLoop() {
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tokenNoThrow);
            if (ec || stopped) co_return;
            auto session = serve(std::move(socket));
            asio::co_spawn(io, std::move(session), asio::detached);
        }
    }

    // Reads and discards until the client disconnects or the socket is closed. It keeps an
    // unanswered request open when hang is set, and tells streamChunked() that its client has
    // left.
    asio::awaitable<void> drain(beast::tcp_stream& stream) {
        std::array<char, 4096> sink;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tokenNoThrow);
            if (ec) co_return;
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto self = shared_from_this();
        const auto id = ++lastConnection;
        boost::system::error_code peerError;
        // The client may already be gone, in which case the lookup fails and the handler sees an
        // empty peer address.
        const auto peerEndpoint = socket.remote_endpoint(peerError);
        const std::string peer = peerError ? std::string() : peerEndpoint.address().to_string();
        beast::tcp_stream stream(std::move(socket));
        closers[id] = [&stream] {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream.socket().close(ignored);
        };
        // Declared after the stream and therefore destroyed before it, so no closer is left
        // pointing at a dead stream, whichever co_return is taken.
        struct Registration {
            Impl& impl;
            std::uint64_t id;
            ~Registration() { impl.closers.erase(id); }
        } registration{*this, id};

        // Lives across requests because a read may take in bytes of the following request; the
        // parser, in contrast, serves a single message and is made anew each time.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, tokenNoThrow);
            if (ec) co_return;
            if (hang) {
                co_await drain(stream);
                co_return;
            }
            auto request = parser.release();
            const bool keepAlive = request.keep_alive();
            auto reply = co_await handler(toControllerRequest(request, peer));
            // stop() may have run while the handler was suspended, and the socket is then already
            // closed.
            if (stopped) co_return;
            if (reply.stream) {
                if (websocket::is_upgrade(request)) {
                    co_await streamWebSocket(std::move(stream), request, reply);
                } else {
                    co_await streamChunked(stream, request, reply);
                }
                co_return;
            }
            // Written by hand because prepare_payload() would announce the real length. An 11-byte
            // body is announced as 11 bytes but only 11 / 2 = 5 are sent before the shutdown.
            if (reply.response.truncated) {
                const std::string& body = reply.response.body;
                const std::string head = "HTTP/1.1 " + std::to_string(reply.response.status) +
                                         " OK\r\nContent-Type: " + reply.response.contentType +
                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body.substr(0, body.size() / 2);
                co_await asio::async_write(stream.socket(), asio::buffer(head), tokenNoThrow);
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            http::response<http::string_body> response{
                static_cast<http::status>(reply.response.status), request.version()};
            applyHeaders(response, reply.response);
            // Only an empty 204 goes out without a content type. Being set after applyHeaders(),
            // this value wins over a Content-Type among the reply's headers.
            if (!reply.response.body.empty() || reply.response.status != 204) {
                response.set(http::field::content_type, reply.response.contentType);
            }
            response.body() = reply.response.body;
            response.keep_alive(keepAlive);
            // Derives Content-Length from the body, so the body has to be in place first.
            response.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, response, tokenNoThrow);
            // Runs after the write attempt whether or not it succeeded, and before the next
            // request is read.
            if (reply.afterResponse) reply.afterResponse();
            if (writeError || !keepAlive) {
                boost::system::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
        }
    }

    asio::awaitable<void> streamChunked(beast::tcp_stream& stream,
                                        const http::request<http::string_body>& request,
                                        const ControllerReply& reply) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        auto queue = std::make_shared<StreamQueue>(executor);
        http::response<http::empty_body> response{http::status::ok, request.version()};
        applyHeaders(response, reply.response);
        response.set(http::field::content_type, reply.response.contentType);
        response.chunked(true);
        http::response_serializer<http::empty_body> serializer(response);
        // Sends the header alone; the chunks are framed separately by the writer. The feed starts
        // only after this succeeds, so an early return has no feed to stop.
        auto [headerError, headerBytes] =
            co_await http::async_write_header(stream, serializer, tokenNoThrow);
        if (headerError) co_return;
        auto stopFeed =
            reply.stream([queue](std::string message) { queue->push(std::move(message)); });
        // The lambda must be a named local: the coroutine reaches its captures through the lambda
        // object, which has to live until the coroutine ends.
        auto writer = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto message = co_await queue->next();
                if (!message) co_return;
                *message += "\n";
                // The message stays in this frame until the write completes, as the chunk only
                // refers to its bytes. With the newline added, `{"up":1}` goes out as a chunk of 9
                // bytes.
                auto [ec, written] = co_await asio::async_write(
                    stream.socket(), http::make_chunk(asio::buffer(*message)), tokenNoThrow);
                if (ec) co_return;
            }
        };
        auto reader = [&]() -> asio::awaitable<void> { co_await drain(stream); };
        auto writing = writer();
        auto reading = reader();
        // Whichever side ends first cancels the other, and both have finished before this resumes,
        // so their references to locals stay valid.
        co_await (std::move(writing) || std::move(reading));
        // Closed before the feed is stopped, so late messages are ignored. The sink shares
        // ownership of the queue and may still be called after this function returns.
        queue->closed = true;
        if (stopFeed) stopFeed();
    }

    asio::awaitable<void> streamWebSocket(beast::tcp_stream stream,
                                          const http::request<http::string_body>& request,
                                          const ControllerReply& reply) {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        websocket::stream<beast::tcp_stream> socket(std::move(stream));
        const auto id = ++lastConnection;
        // The stream was moved into this frame, so the closer registered by serve() no longer
        // reaches the socket. A second entry under a new id does.
        closers[id] = [&socket] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(socket).socket().close(ignored);
        };
        struct Registration {
            Impl& impl;
            std::uint64_t id;
            ~Registration() { impl.closers.erase(id); }
        } registration{*this, id};
        const ControllerHeaders extra = reply.response.headers;
        auto decorate = [extra](websocket::response_type& response) {
            for (const auto& [name, value] : extra) response.set(name, value);
        };
        // Has to be set before async_accept(), which writes the handshake response carrying these
        // headers.
        socket.set_option(websocket::stream_base::decorator(decorate));
        auto [acceptError] = co_await socket.async_accept(request, tokenNoThrow);
        if (acceptError) co_return;
        socket.text(true);
        auto queue = std::make_shared<StreamQueue>(executor);
        auto stopFeed =
            reply.stream([queue](std::string message) { queue->push(std::move(message)); });
        auto writer = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto message = co_await queue->next();
                if (!message) co_return;
                auto [ec, written] =
                    co_await socket.async_write(asio::buffer(*message), tokenNoThrow);
                if (ec) co_return;
            }
        };
        // Incoming messages are thrown away, but reading must go on: Beast handles pings and close
        // frames during reads, and a failed read is how a departed client is noticed.
        auto reader = [&]() -> asio::awaitable<void> {
            beast::flat_buffer incoming;
            for (;;) {
                auto [ec, n] = co_await socket.async_read(incoming, tokenNoThrow);
                if (ec) co_return;
                incoming.consume(incoming.size());
            }
        };
        auto writing = writer();
        auto reading = reader();
        co_await (std::move(writing) || std::move(reading));
        queue->closed = true;
        if (stopFeed) stopFeed();
        // Skipped if the client's close or a failure has already ended the WebSocket session.
        if (socket.is_open()) {
            auto [closeError] =
                co_await socket.async_close(websocket::close_code::normal, tokenNoThrow);
            (void)closeError;
        }
    }
};

std::optional<std::string> ControllerRequest::header(std::string_view name) const {
    const auto wanted = text::asciiLowercased(name);
    for (const auto& [fieldName, value] : headers) {
        if (text::asciiLowercased(fieldName) == wanted) return value;
    }
    return std::nullopt;
}

// A missing item and one with an empty value both give "", so callers cannot tell "?a=" from no
// "a" at all.
std::string ControllerRequest::queryItem(const std::string& name) const {
    auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

ControllerServer::ControllerServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControllerServer::~ControllerServer() {
    stop();
}

const ControllerAddress& ControllerServer::address() const {
    return impl_->address;
}

void ControllerServer::stop() {
    impl_->stop();
}

Result<std::unique_ptr<ControllerServer>> ControllerServer::start(asio::io_context& io,
                                                                  const ControllerAddress& address,
                                                                  ControllerHandler handler,
                                                                  bool hang) {
    auto impl = std::make_shared<Impl>(io, std::move(handler), hang);
    boost::system::error_code ec;
    // The host must be an IP literal; no name is resolved here, so "localhost" is refused.
    const tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
    if (ec) return listenError(address.text(), ec);
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if those before it succeeded, leaving the first error in ec. The reuse
    // option has to be set before bind() to have an effect on it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(address.text(), ec);
    impl->address = address;
    // Reads the port back from the socket: if port 0 was asked for, address() reports the one the
    // system picked.
    impl->address.port = acceptor.local_endpoint().port();
    auto loop = impl->acceptLoop();
    asio::co_spawn(io, std::move(loop), asio::detached);
    return std::unique_ptr<ControllerServer>(new ControllerServer(std::move(impl)));
}

}  // namespace tavrin::standins::core
