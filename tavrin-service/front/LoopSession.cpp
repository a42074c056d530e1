#include "tavrin-service/front/LoopSession.hpp"

#include "tavrin-service/front/AnswerHead.hpp"
#include "tavrin-service/front/Forwarding.hpp"
#include "tavrin-service/front/ReloadTimeline.hpp"
#include "tavrin-service/front/RequestPath.hpp"
#include "tavrin-service/front/Splice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <variant>

namespace tavrin::service::front {

namespace {

using namespace asio::experimental::awaitable_operators;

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
            if (const auto& file = ReloadTimeline::destination()) timeline_.emplace(*file);
            struct TimelineEnd {
                std::optional<ReloadTimeline>& timeline;
                ~TimelineEnd() { timeline.reset(); }
            } timelineEnd{timeline_};
            mark("header");
            auto read = co_await readBody(parser, kReloadBodyLimit);
            if (read.error) {
                co_await writePlain(400, "invalid config reload request", false);
                co_return false;
            }
            mark("body");
            ReloadContext context = impl_.settings.reload;
            context.coreControllerAddr = impl_.settings.coreControllerAddr;
            auto plan = planConfigReload(read.bytes, read.tooLong, context);
            mark("planned");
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
            const bool open = co_await proxy(parser, std::move(forward.body));
            mark("relayed");
            co_return open;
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
                mark("sent");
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
                mark("answered");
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
    // Set while a reload runs with the time marks switched on.
    std::optional<ReloadTimeline> timeline_;

    void mark(const char* name) {
        if (timeline_) timeline_->mark(name);
    }
};

asio::awaitable<void> runHandedOver(std::shared_ptr<Session> session) {
    co_await session->run();
}

asio::awaitable<void> runSession(ControllerServer::Impl* impl, tcp::socket socket) {
    Session session(*impl, std::move(socket));
    co_await session.run();
}

}  // namespace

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

void continueOnLoop(ControllerServer::Impl& impl, asio::io_context& context, tcp::socket client,
                    Handover handover, const std::function<void()>& registered) {
    auto session = std::make_shared<Session>(impl, std::move(client), std::move(handover));
    registered();
    asio::co_spawn(context, runHandedOver(std::move(session)), asio::detached);
}

}  // namespace tavrin::service::front
