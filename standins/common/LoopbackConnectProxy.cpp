/*
 * Runs a small CONNECT proxy on its own thread with one `io_context`. `start()` binds the
 * listener, spawns the accept loop and starts the thread; each accepted client gets a `serve`
 * coroutine that reads the request head, notes the target, connects to it if it is a loopback
 * address and then copies bytes both ways. Session bookkeeping stays on that thread, while the
 * target list is shared with callers under a mutex. The destructor posts the shutdown to the same
 * thread and joins it once the sessions have ended.
 */
#include "standins/common/LoopbackConnectProxy.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace tavrin::standins {

namespace {

// Errors come back as the first tuple element instead of being thrown, which is why the awaits
// below unpack and test them.
const auto tokenNoThrow = asio::as_tuple(asio::use_awaitable);

// Copies one direction until reading or writing fails; end of stream counts as a read error. It
// then shuts down just the sending side of the target, so the peer learns that no more is coming
// while the opposite direction can still finish.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buffer;
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), tokenNoThrow);
        if (readError) break;
        auto [writeError, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), tokenNoThrow);
        if (writeError) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct LoopbackConnectProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // How to close each running session, by id. This map, `lastId` and `stopping` are touched on
    // the proxy's thread alone and need no lock.
    std::unordered_map<std::uint64_t, std::function<void()>> closers;
    std::uint64_t lastId = 0;
    bool stopping = false;

    mutable std::mutex mutex;
    std::vector<std::string> targets;

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tokenNoThrow);
            if (ec) co_return;
            auto session = serve(std::move(socket));
            asio::co_spawn(io, std::move(session), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket client) {
        // A session spawned just before shutdown may first run after the closers were called;
        // nobody would close it any more, so it leaves at once.
        if (stopping) co_return;
        tcp::socket upstream(io);
        const auto id = ++lastId;
        closers[id] = [&] {
            boost::system::error_code ignored;
            client.close(ignored);
            upstream.close(ignored);
        };
        // Removes the closer on whichever path the coroutine ends. It is declared after both
        // sockets and so destroyed before them, which keeps the closer from outliving what it
        // refers to.
        struct Registration {
            Impl& impl;
            std::uint64_t id;
            ~Registration() { impl.closers.erase(id); }
        } registration{*this, id};

        asio::streambuf head;
        auto [readError, n] =
            co_await asio::async_read_until(client, head, "\r\n\r\n", tokenNoThrow);
        if (readError) co_return;
        // The read may fetch more than the head. `n` is where the head ends; what follows already
        // belongs to the tunnel and is kept in `rest`.
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        const std::string rest = text.substr(n);
        text.resize(n);

        // "CONNECT host:port HTTP/1.1"
        const auto firstSpace = text.find(' ');
        const auto secondSpace = text.find(' ', firstSpace + 1);
        std::string target;
        if (firstSpace != std::string::npos && secondSpace != std::string::npos &&
            text.compare(0, firstSpace, "CONNECT") == 0)
            target = text.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        {
            // Recorded before the checks, so refused targets show up as well. A request that is
            // not a CONNECT is noted by its first line.
            std::lock_guard lock(mutex);
            targets.push_back(target.empty() ? text.substr(0, text.find('\r')) : target);
        }
        const auto colon = target.rfind(':');
        std::uint16_t port = 0;
        boost::system::error_code addressError;
        asio::ip::address address;
        // Splitting at the last colon keeps IPv6 whole: "[::1]:8080" gives "[::1]", then "::1"
        // without brackets, and port 8080. A host name such as "localhost" is no address literal
        // and ends in the 403 below. A port beyond 65535 leaves `port` at 0, which is refused too.
        if (colon != std::string::npos) {
            std::string host = target.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            address = asio::ip::make_address(host, addressError);
            const auto portText = target.substr(colon + 1);
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        }
        if (target.empty() || colon == std::string::npos || addressError ||
            !address.is_loopback() || port == 0) {
            static constexpr std::string_view refused =
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(refused), tokenNoThrow);
            co_return;
        }
        auto [connectError] =
            co_await upstream.async_connect(tcp::endpoint(address, port), tokenNoThrow);
        if (connectError) {
            static constexpr std::string_view failed =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await asio::async_write(client, asio::buffer(failed), tokenNoThrow);
            co_return;
        }
        static constexpr std::string_view established =
            "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [writeError, w] =
            co_await asio::async_write(client, asio::buffer(established), tokenNoThrow);
        if (writeError) co_return;
        // Bytes sent along with the head must reach the target before the pumps start, or the
        // stream would lose its beginning.
        if (!rest.empty()) {
            auto [restError, r] =
                co_await asio::async_write(upstream, asio::buffer(rest), tokenNoThrow);
            if (restError) co_return;
        }
        // Waits for both directions. A pump ends quietly on errors instead of throwing, so one
        // finishing does not cut off the other.
        co_await (pump(client, upstream) && pump(upstream, client));
    }
};

Result<std::unique_ptr<LoopbackConnectProxy>> LoopbackConnectProxy::start() {
    auto impl = std::make_unique<Impl>();
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port; `port()` reads the choice back.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("StandinProxy", 1, "cannot listen: " + ec.message());
    auto loop = impl->acceptLoop();
    asio::co_spawn(impl->io, std::move(loop), asio::detached);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<LoopbackConnectProxy>(new LoopbackConnectProxy(std::move(impl)));
}

LoopbackConnectProxy::LoopbackConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackConnectProxy::~LoopbackConnectProxy() {
    std::promise<void> done;
    // Sockets and the closer map belong to the proxy's thread, so closing happens there. With the
    // acceptor and sessions closed, pending operations fail, the coroutines end, `run()` is left
    // without work and the join returns.
    asio::post(impl_->io, [&] {
        impl_->stopping = true;
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        // A copy, so the walk does not depend on entries that ending sessions erase.
        auto all = impl_->closers;
        for (auto& [id, close] : all) close();
        done.set_value();
    });
    done.get_future().wait();
    impl_->thread.join();
}

std::uint16_t LoopbackConnectProxy::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string LoopbackConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> LoopbackConnectProxy::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

}  // namespace tavrin::standins
