// The controller front's HTTP server: the accept loop and the lifetime of its threads. The
// sessions on the event loop and on threads of their own, and what they share, are in the front's
// other sources; Beast stays inside them.
#include "tavrin-service/front/ControllerServer.hpp"

#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/front/LoopSession.hpp"
#include "tavrin-service/front/ServerState.hpp"
#include "tavrin-service/front/ThreadSession.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::service {

namespace {

using namespace front;

// These errors pass with time: descriptors or memory ran short, or the client left before it was
// accepted. The category is compared too, since the same number means something else in another
// one.
bool temporaryAcceptError(const beast::error_code& error) {
    const int value = error.value();
    return error.category() == asio::error::get_system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM ||
            value == ECONNABORTED || value == EINTR || value == EAGAIN);
}

// Runs as a coroutine on the first context and holds a bare pointer. The server's destructor calls
// shutdown, which stops the threads, before it lets go of the Impl.
asio::awaitable<void> acceptLoop(ControllerServer::Impl* impl) {
    std::chrono::milliseconds backoff{0};
    while (true) {
        tcp::socket socket(impl->acceptor->get_executor());
        auto [error] = co_await impl->acceptor->async_accept(socket, kTuple);
        if (error) {
            // shutdown sets `stopping` before it closes the acceptor, so the error this causes
            // ends the loop without a call to onFailure.
            if (impl->stopping.load() || error == asio::error::operation_aborted) co_return;
            if (temporaryAcceptError(error)) {
                // The waits run 5, 10, 20 and so on to 640, then stay at 1000 ms; a successful
                // accept starts them over. Without a wait, a lack of descriptors would make the
                // loop spin.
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
        // The address is read before release(), after which the socket object no longer has a
        // connection to ask about.
        std::string address = socket.remote_endpoint(ignored).address().to_string();
        // From here the descriptor is a bare number that no object closes: a session must take it
        // over or this loop must close it.
        const int fd = socket.release(ignored);
        if (ignored) {
            socket.close(ignored);
            continue;
        }
        // The thread of its own sleeps in the socket calls.
        const int flags = ::fcntl(fd, F_GETFL);
        // Only the O_NONBLOCK bit is cleared; left set, a blocking-style recv would return EAGAIN
        // instead of sleeping.
        if (flags >= 0 && (flags & O_NONBLOCK) != 0)
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // A thread of its own is tried first, then the event loop. `address` may have been moved
        // from after the first call, so it must not be used again.
        if (!startDirect(*impl, fd, std::move(address)) && !serveOnLoop(*impl, fd)) {
            // No thread to serve it (the server stops, or the system has none to give).
            ::close(fd);
        }
    }
}

// Turns "host:port" into an endpoint without any name lookup: the host must be an IP literal, so
// "localhost" is an invalid address. `action` only words the error.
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
        // Checking before the multiplication keeps `port` at 655359 or less, so it cannot wrap.
        // "70000" gets through the loop and is refused after it.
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

// No grace: requests still in progress are cut off. Call shutdown with a grace first to let them
// finish.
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
    // Both addresses are parsed before a socket is opened, so a bad setting fails without touching
    // the network.
    auto core = endpointFor(impl->settings.coreControllerAddr, "dial");
    if (!core) return core.takeError();
    impl->coreEndpoint = *core;
    auto listen = endpointFor(impl->settings.listenAddress, "listen");
    if (!listen) return listen.takeError();
    impl->listenProtocol = listen->protocol();

    std::size_t threads = impl->settings.threads;
    // Four cores give 8 threads and 24 give the upper limit of 32. hardware_concurrency may return
    // 0, which the lower limit turns into 2. A count from the settings is taken as it is.
    if (threads == 0) {
        // A proxied request spends most of its time waiting for the core and the client to be
        // scheduled, not on a processor of the front; on a busy machine the front keeps pace
        // with its peers only with about as many threads as they run, so two per core.
        threads = std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 2, 32);
    }
    for (std::size_t i = 0; i < threads; ++i) {
        // The hint 1 tells Asio to expect a single thread per context; `threads` below gets one
        // slot for each.
        impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    impl->acceptor.emplace(*impl->contexts.front());
    auto& acceptor = *impl->acceptor;
    const std::string prefix = "listen tcp " + impl->settings.listenAddress + ": ";
    beast::error_code error;
    acceptor.open(listen->protocol(), error);
    if (error) return serviceError(prefix + "socket: " + errnoText(error.value()));
    // Has to come before bind to have an effect; it lets a restarted service bind while old
    // connections are still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(*listen, error);
    if (error) return serviceError(prefix + "bind: " + errnoText(error.value()));
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return serviceError(prefix + "listen: " + errnoText(error.value()));
    // Read back from the socket, because a configured port 0 makes the system choose one.
    impl->port = acceptor.local_endpoint().port();

    // The guards keep a context's run() from returning while it has nothing to do.
    for (auto& context : impl->contexts) impl->work.push_back(asio::make_work_guard(*context));
    // This only queues the loop, which starts to accept once context 0 runs. Clients that connect
    // earlier wait in the kernel's backlog.
    asio::co_spawn(acceptor.get_executor(), acceptLoop(impl.get()), asio::detached);
    impl->threads.resize(impl->contexts.size());
    if (!impl->runContext(0)) return serviceError(prefix + "no thread to serve connections");
    return std::unique_ptr<ControllerServer>(new ControllerServer(std::move(impl)));
}

bool ControllerServer::shutdown(std::chrono::milliseconds grace) {
    Impl& impl = *impl_;
    // Once stopped, the answer is true without any wait, whatever an earlier call returned.
    if (impl.stopped) return true;
    impl.stopping.store(true);
    std::vector<std::pair<std::uint64_t, asio::any_io_executor>> idle;
    {
        std::lock_guard lock(impl.mutex);
        // Set under the same lock as the walk over the sessions, so code holding the mutex sees
        // the flag and the walk as one step.
        impl.shuttingDown.store(true);
        for (const auto& [id, entry] : impl.sessions) {
            if (!entry.idle->load()) continue;
            // A session with a stream belongs to an event loop and is closed there, after the lock
            // is released. The id is carried over, not the entry, which may be gone by then.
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
        // An Asio acceptor must not be used from two threads at once, so it is closed on its own
        // executor, which also ends the pending accept.
        asio::post(impl.acceptor->get_executor(), closeAcceptor);
    }
    for (const auto& [id, executor] : idle) {
        auto close = [&impl, id = id] { impl.closeIdle(id); };
        asio::post(executor, close);
    }
    bool finished = true;
    {
        std::unique_lock lock(impl.mutex);
        // With no sessions, or only upgraded ones, this returns at once. With a grace of 0 it just
        // tells how things stand.
        finished = impl.changed.wait_for(lock, grace, [&impl] {
            return std::all_of(impl.sessions.begin(), impl.sessions.end(),
                               [](const auto& session) { return session.second.upgraded; });
        });
    }
    // Comes last because the closings posted above run on these threads.
    impl.stopThreads();
    return finished;
}

}  // namespace tavrin::service
