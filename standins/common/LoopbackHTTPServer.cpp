/*
 * Serves scripted HTTP or HTTPS answers to tests from a single background thread and can misbehave
 * on request. The accept loop spawns a coroutine per connection, which does the TLS handshake if
 * configured and then, for each request, logs it, applies the active fault or looks up a route,
 * waits at the gate and writes the answer. The test's thread changes routes, faults and gate
 * settings under a mutex; anything touching the listener, timers or connections is posted to the
 * server's thread through `runOnServer`. Shutdown closes the connections first and then lets the
 * event loop run out of work.
 */
#include "standins/common/LoopbackHTTPServer.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "standins/common/GzipCompression.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tavrin::standins {

namespace {

bool namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::asciiLowercased(a) == text::asciiLowercased(b);
}

constexpr auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Names are compared without regard to ASCII case, and the first of several equal fields wins.
std::optional<std::string> StandinRequest::header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers) {
        if (namesEqual(fieldName, name)) return value;
    }
    return std::nullopt;
}

// Returns the first match as it stands, with no percent-decoding. In "ab=2&a=1" the name "a" skips
// the first pair, because the character after the name must be "=", and yields "1". A missing name
// and an empty value both give an empty string.
std::string StandinRequest::queryValue(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

StandinResponse StandinResponse::text(unsigned status, std::string body, std::string contentType) {
    return StandinResponse{status, {{"Content-Type", std::move(contentType)}}, std::move(body)};
}

StandinResponse StandinResponse::json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
}

StandinResponse StandinResponse::redirect(unsigned status, std::string location) {
    return StandinResponse{status, {{"Location", std::move(location)}}, {}};
}

// A method of "*" fits any method, and a path ending in "*" fits by prefix; see `respond`.
struct Route {
    std::string method;
    std::string path;
    RouteHandler handler;
};

struct LoopbackHTTPServer::Impl {
    // Declared first and so destroyed last, after the acceptor and timer that depend on it.
    asio::io_context io;
    // Keeps `run()` from returning while nothing is pending, as when the listener is closed and no
    // client is connected. Without it the thread would end and the next `runOnServer` would wait
    // for ever.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<asio::ssl::context> ssl;
    tcp::acceptor acceptor{io};
    // After the first `listen()` this holds the port actually bound, so reopening the listener
    // returns to the same port and addresses given out earlier stay valid.
    tcp::endpoint endpoint;
    asio::steady_timer gate{io};
    std::thread thread;

    // On the server's thread only.
    std::unordered_map<std::uint64_t, std::function<void()>> closers;
    std::uint64_t lastConnection = 0;
    bool listening = false;
    bool stopping = false;
    // Answers currently held at the gate.
    std::size_t gateWaiting = 0;
    bool gateOpen = true;

    // Shared with the test's thread.
    mutable std::mutex mutex;
    std::vector<Route> routes;
    ServerFault fault = ServerFault::none;
    std::size_t gateCount = 0;
    std::chrono::milliseconds gateTimeout{0};
    std::vector<StandinRequest> log;
    // The counters are atomic so that the test's thread can read them without the mutex.
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> inFlight{0};
    std::atomic<std::size_t> mostInFlight{0};

    ServerFault currentFault() const {
        std::lock_guard lock(mutex);
        return fault;
    }

    // Runs `fn` on the server's thread and waits for it.
    void runOnServer(std::function<void()> fn) {
        // Must not be called from the server's own thread, route handlers included: the posted
        // work could not run while that thread waits for it. Because of the wait, capturing the
        // promise and `fn` by reference is sound.
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    boost::system::error_code listen() {
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        // Lets the port be bound again while earlier connections on it are still in the system's
        // closing states, which matters when the listener is reopened.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            // A half-prepared acceptor is closed so that a later attempt can open it again.
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return ec;
        }
        endpoint = acceptor.local_endpoint();
        listening = true;
        auto loop = acceptLoop();
        asio::co_spawn(io, std::move(loop), asio::detached);
        return ec;
    }

    // Ends running connections as well as the listener, so a client cannot carry on over a
    // kept-alive connection.
    void stopListening() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        listening = false;
        // A copy, because sessions erase their own entries as they end.
        auto all = closers;
        for (auto& [id, close] : all) close();
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tokenNoThrow);
            // Closing the acceptor makes the pending accept fail, and that ends this loop.
            if (ec) co_return;
            // A reply larger than one segment must not wait for the peer's delayed
            // acknowledgement, as a real web server's does not.
            boost::system::error_code optionError;
            socket.set_option(tcp::no_delay(true), optionError);
            auto session = serveConnection(std::move(socket));
            asio::co_spawn(io, std::move(session), asio::detached);
        }
    }

    asio::awaitable<void> serveConnection(tcp::socket socket) {
        // Catches a connection accepted before shutdown whose coroutine first runs afterwards; the
        // closers have been called by then and would miss it.
        if (stopping) co_return;
        const auto id = ++lastConnection;
        ++open;
        // Undoes the registration and the count on whichever path the coroutine returns.
        struct Registration {
            Impl& impl;
            std::uint64_t id;
            ~Registration() {
                impl.closers.erase(id);
                --impl.open;
            }
        } registration{*this, id};

        if (ssl) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl);
            // Closes the TCP socket under the TLS layer without a TLS goodbye, so pending reads
            // and writes fail and the session unwinds.
            closers[id] = [&stream] { beast::get_lowest_layer(stream).socket().close(); };
            if (currentFault() == ServerFault::hangBeforeHandshake) {
                co_await drain(beast::get_lowest_layer(stream));
                co_return;
            }
            // A client that rejects the certificate ends here, before any request is read, so the
            // log shows nothing of it.
            auto [ec] =
                co_await stream.async_handshake(asio::ssl::stream_base::server, tokenNoThrow);
            if (ec) co_return;
            co_await serveRequests(stream);
        } else {
            beast::tcp_stream stream(std::move(socket));
            closers[id] = [&stream] { stream.socket().close(); };
            // Without TLS there is no handshake, and the same fault means that no request is ever
            // read.
            if (currentFault() == ServerFault::hangBeforeHandshake) {
                co_await drain(stream);
                co_return;
            }
            co_await serveRequests(stream);
        }
    }

    // Reads and throws away until the peer goes.
    template <class Stream>
    asio::awaitable<void> drain(Stream& stream) {
        // Holds the connection open without answering, so the client's own timeout has to act. It
        // also ends when the server closes the socket.
        std::array<char, 4096> sink;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tokenNoThrow);
            if (ec) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> serveRequests(Stream& stream) {
        // Lives across requests because a read can fetch the start of the next one, which must be
        // there for the following pass.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each pass makes a new one. A body beyond 64
            // MiB fails the read and the connection closes without an answer.
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, tokenNoThrow);
            if (ec) co_return;
            auto request = parser.release();
            // Logged before the fault is looked at, so tests see requests that were never properly
            // answered. The fault is read once here, and changing it later does not affect a
            // request already past this point.
            const auto recorded = record(request);
            const auto active = currentFault();

            if (active == ServerFault::hang) {
                co_await drain(stream);
                co_return;
            }
            if (active == ServerFault::garbage) {
                static constexpr std::string_view garbage =
                    "\x16\x03 this is not an answer \x01\x02\xff\r\n\r\n";
                co_await asio::async_write(stream, asio::buffer(garbage), tokenNoThrow);
                co_return;
            }
            if (active == ServerFault::gzipBomb) {
                // Built on the first use and kept for later ones, since producing it takes work.
                // It unpacks to 2^30 bytes, one gibibyte, while Content-Length gives the much
                // smaller packed size.
                static const std::string bomb = gzipOfRepeatedByte(std::size_t{1} << 30);
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(bomb.size()) + "\r\n\r\n";
                co_await asio::async_write(stream, asio::buffer(head), tokenNoThrow);
                co_await asio::async_write(stream, asio::buffer(bomb), tokenNoThrow);
                co_return;
            }
            if (active == ServerFault::closeMidBody) {
                // Announces 2000 bytes and sends 1000 before closing, so the client sees a body
                // that breaks off.
                const std::string body(2000, 'x');
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
                const std::string half = head + body.substr(0, body.size() / 2);
                co_await asio::async_write(stream, asio::buffer(half), tokenNoThrow);
                co_return;
            }

            // Counting starts after the faults above, so those requests are left out. A request
            // counts until its answer is written, waits at the gate and delays included.
            const auto inFlightNow = ++inFlight;
            auto most = mostInFlight.load();
            // A failed exchange reloads `most`, so the loop ends once this value is stored or a
            // value at least as high is already there.
            while (inFlightNow > most && !mostInFlight.compare_exchange_weak(most, inFlightNow)) {
            }
            struct InFlight {
                std::atomic<std::size_t>& count;
                ~InFlight() { --count; }
            } inFlightGuard{inFlight};

            // The handler runs before the gate, so its side effects happen even while the answer
            // is held. The server error bypasses the routes but still passes the gate.
            const auto answer = active == ServerFault::serverError
                                    ? StandinResponse::text(503, "unavailable")
                                    : respond(recorded);
            co_await passGate();
            if (answer.delay.count() > 0) {
                asio::steady_timer pause(stream.get_executor(), answer.delay);
                co_await pause.async_wait(tokenNoThrow);
            }
            // Checked after the gate and the delay, so a dropped connection can be timed like an
            // answer.
            if (answer.closeWithoutAnswer) co_return;
            if (answer.file) {
                co_await streamFile(stream, answer);
                co_return;
            }

            http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                       request.version()};
            // `insert` adds fields instead of replacing them, so a route can send the same name
            // several times, as with Set-Cookie.
            for (const auto& [name, value] : answer.headers) response.insert(name, value);
            response.body() = answer.body;
            response.keep_alive(request.keep_alive());
            // Derives Content-Length from the body and therefore has to follow the assignment of
            // the body.
            response.prepare_payload();
            auto [writeError, written] = co_await http::async_write(stream, response, tokenNoThrow);
            if (writeError || !response.keep_alive()) co_return;
        }
    }

    template <class Stream>
    asio::awaitable<void> streamFile(Stream& stream, const StandinResponse& answer) {
        // Writes the head by hand and sends the file in pieces, so large files are not held in
        // memory and the announced length need not be true. The connection ends afterwards. If the
        // file cannot be opened, it closes with no answer at all.
        const auto& file = *answer.file;
        std::FILE* in = std::fopen(file.path.c_str(), "rb");
        if (!in) co_return;
        struct Closer {
            std::FILE* f;
            ~Closer() { std::fclose(f); }
        } closer{in};
        std::fseek(in, 0, SEEK_END);
        const std::int64_t size = std::ftell(in);
        // For a 1000-byte file, offset 400 with a negative length sends 600 bytes, and so does a
        // length of 800. An offset beyond the end is pulled back to 1000 and sends nothing.
        const std::int64_t offset = std::clamp<std::int64_t>(file.offset, 0, size);
        const std::int64_t length =
            file.length < 0 ? size - offset : std::min(file.length, size - offset);
        std::fseek(in, offset, SEEK_SET);
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " " +
            std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : answer.headers) {
            // An empty Content-Length sends none: the body then ends with the connection.
            if (namesEqual(name, "Content-Length")) {
                hasLength = true;
                if (value.empty()) continue;
            }
            head += name + ": " + value + "\r\n";
        }
        if (!hasLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        auto [headError, headWritten] =
            co_await asio::async_write(stream, asio::buffer(head), tokenNoThrow);
        if (headError) co_return;
        // A paced body goes out in steps of a twentieth of a second: 1,000,000 bytes per second
        // gives chunks of 50,000. The lower bound of 1 keeps very slow rates moving, and the upper
        // bound is 256 KiB, which is also the unpaced size.
        std::vector<char> chunk(file.bytesPerSecond > 0
                                    ? std::clamp<std::size_t>(file.bytesPerSecond / 20, 1, 1 << 18)
                                    : std::size_t{1} << 18);
        std::int64_t sent = 0;
        const auto started = std::chrono::steady_clock::now();
        while (sent < length) {
            std::int64_t want =
                std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), length - sent);
            // With a cut at 500 of 1000 bytes the last chunk is trimmed to end exactly there and
            // the next pass stops, though the head promised 1000. A negative value means no cut.
            if (file.cutAfter >= 0) want = std::min(want, file.cutAfter - sent);
            if (want <= 0) break;
            const auto got = std::fread(chunk.data(), 1, static_cast<std::size_t>(want), in);
            // The file may have become shorter since it was measured; stopping here avoids looping
            // without progress.
            if (got == 0) break;
            auto [writeError, written] =
                co_await asio::async_write(stream, asio::buffer(chunk.data(), got), tokenNoThrow);
            if (writeError) co_return;
            sent += static_cast<std::int64_t>(got);
            // At 1,000,000 bytes per second, 100,000 bytes sent are due 100 ms after the start. A
            // write that took longer finds its time already past and is followed at once by the
            // next.
            if (file.bytesPerSecond > 0) {
                // Paced against the start, so the rate holds over the whole body.
                const auto due =
                    started + std::chrono::microseconds(
                                  sent * 1000000 / static_cast<std::int64_t>(file.bytesPerSecond));
                asio::steady_timer pause(stream.get_executor(), due);
                co_await pause.async_wait(tokenNoThrow);
            }
        }
        // A plain stream has no TLS shutdown to call, so this branch must not be compiled for it.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            // A cut leaves TLS without its close: the peer sees the connection drop.
            if (file.cutAfter < 0 || sent < file.cutAfter)
                co_await stream.async_shutdown(tokenNoThrow);
        }
    }

    // Holds answers until `count` of them wait together or the timeout passes. With a count of 3,
    // the first two wait and the third opens the gate and wakes them. Once open it stays open
    // until `holdAnswersUntilWaiting` closes it again, so later answers pass straight through.
    asio::awaitable<void> passGate() {
        std::size_t count = 0;
        std::chrono::milliseconds timeout{0};
        {
            std::lock_guard lock(mutex);
            count = gateCount;
            timeout = gateTimeout;
        }
        if (count == 0 || gateOpen) co_return;
        ++gateWaiting;
        if (gateWaiting >= count) {
            gateOpen = true;
            gate.cancel();
        } else {
            // The first waiter alone starts the clock: setting a new expiry cancels the waits
            // already pending and would release them early.
            if (gateWaiting == 1) gate.expires_after(timeout);
            co_await gate.async_wait(tokenNoThrow);
            // Reached on timeout as well as on waking; on timeout this is what opens the gate for
            // those arriving later.
            gateOpen = true;
        }
        --gateWaiting;
    }

    StandinRequest record(const http::request<http::string_body>& request) {
        StandinRequest r;
        r.method = std::string(request.method_string());
        r.target = std::string(request.target());
        const auto question = r.target.find('?');
        // "/a?x=1" gives path "/a" and query "x=1". Without a question mark `substr` takes the
        // whole target and the query stays empty.
        r.path = r.target.substr(0, question);
        if (question != std::string::npos) r.query = r.target.substr(question + 1);
        for (const auto& field : request) {
            r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        r.body = request.body();
        // The lock covers just the log; the returned copy is used without it.
        std::lock_guard lock(mutex);
        log.push_back(r);
        return r;
    }

    StandinResponse respond(const StandinRequest& request) {
        // Copied out so that the handler runs without the lock and may itself call `route()` or
        // `requests()`.
        RouteHandler handler;
        {
            std::lock_guard lock(mutex);
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                const bool methodMatches = it->method == "*" || it->method == request.method;
                const bool pathMatches = it->path == request.path ||
                                         (!it->path.empty() && it->path.back() == '*' &&
                                          request.path.compare(0, it->path.size() - 1, it->path, 0,
                                                               it->path.size() - 1) == 0);
                if (methodMatches && pathMatches) {
                    handler = it->handler;
                    break;
                }
            }
        }
        if (!handler) return StandinResponse::text(404, "no route for " + request.path);
        // An exception derived from `std::exception` becomes a 500 with its message, so it does
        // not end the session.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return StandinResponse::text(500, e.what());
        }
    }
};

Result<std::unique_ptr<LoopbackHTTPServer>> LoopbackHTTPServer::start(Options options) {
    auto impl = std::make_unique<Impl>();
    if (options.tls) {
        impl->ssl.emplace(asio::ssl::context::tls_server);
        boost::system::error_code ec;
        impl->ssl->use_certificate_chain(asio::buffer(options.tls->certificateChainPEM), ec);
        if (!ec)
            impl->ssl->use_private_key(asio::buffer(options.tls->privateKeyPEM),
                                       asio::ssl::context::pem, ec);
        if (ec) return Error("StandinServer", 1, "unusable certificate: " + ec.message());
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) return Error("StandinServer", 2, "not an address: " + options.address);
    impl->endpoint = tcp::endpoint(address, options.port);
    // Listening happens before the thread exists, so failures can be returned and the port is
    // known on return. The accept loop spawned there first runs when the thread does.
    if (auto listenError = impl->listen())
        return Error("StandinServer", 3, "cannot listen: " + listenError.message());
    // The pointer stays valid because moving the `unique_ptr` leaves the `Impl` where it is.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<LoopbackHTTPServer>(new LoopbackHTTPServer(std::move(impl)));
}

LoopbackHTTPServer::LoopbackHTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    // Close everything so every session ends on its own, then let the thread run dry.
    impl_->runOnServer([this] {
        // Raised before the sockets close, so connections not yet started leave at once and
        // `setFault` does not reopen the listener.
        impl_->stopping = true;
        impl_->stopListening();
        // Wakes answers held at the gate, which closing their sockets would not do.
        impl_->gate.cancel();
    });
    // Released after the closing, so `run()` returns when the last session has ended. A session
    // inside an answer's delay ends when that timer does, and the join waits for it.
    impl_->work.reset();
    impl_->thread.join();
}

std::uint16_t LoopbackHTTPServer::port() const {
    return impl_->endpoint.port();
}

bool LoopbackHTTPServer::isTLS() const {
    return impl_->ssl.has_value();
}

// The host is inserted unchanged, so an IPv6 address has to be passed with its brackets.
std::string LoopbackHTTPServer::baseURL(std::string_view host) const {
    return std::string(isTLS() ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(port());
}

void LoopbackHTTPServer::route(std::string method, std::string path, RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// Returns after the server's thread has applied the change, so a connection made next meets the
// new state. Refusing closes the listener and the open connections; any other value opens the
// listener again if it was closed.
void LoopbackHTTPServer::setFault(ServerFault fault) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->fault = fault;
    }
    impl_->runOnServer([this, fault] {
        if (fault == ServerFault::refuse) {
            impl_->stopListening();
        } else if (!impl_->listening && !impl_->stopping) {
            impl_->listen();
        }
    });
}

void LoopbackHTTPServer::holdAnswersUntilWaiting(std::size_t count,
                                                 std::chrono::milliseconds timeout) {
    {
        // Count and timeout are set under the lock, but `gateOpen` and the timer belong to the
        // server's thread and are changed there. A count of 0 removes the gate and frees the
        // answers held so far.
        std::lock_guard lock(impl_->mutex);
        impl_->gateCount = count;
        impl_->gateTimeout = timeout;
    }
    impl_->runOnServer([this, count] {
        impl_->gateOpen = count == 0;
        if (count == 0) impl_->gate.cancel();
    });
}

std::vector<StandinRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Falls when the session's coroutine ends, which can be a little after the client closed;
// `waitUntil` suits such checks.
std::size_t LoopbackHTTPServer::openConnections() const {
    return impl_->open;
}

// The peak since the server started; it is never reset.
std::size_t LoopbackHTTPServer::mostRequestsAtOnce() const {
    return impl_->mostInFlight;
}

// Checks on the caller's thread about every 10 ms. The condition is tested once more at the
// deadline, so a change during the last sleep still counts.
bool LoopbackHTTPServer::waitUntil(const std::function<bool()>& condition,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tavrin::standins
