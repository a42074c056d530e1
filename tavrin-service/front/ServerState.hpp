#pragma once
// The controller front's state that the accept loop, the sessions on the event loop and those on
// threads of their own share, and the lifetime of its threads. Private to the front's sources,
// which alone see Beast.
#include "tavrin-service/front/BlockingRelay.hpp"
#include "tavrin-service/front/ControllerServer.hpp"
#include "tavrin-service/latency/LatencyEndpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrin::service::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kRelayChunk = 64 * 1024;
// Answer headers are read in small pieces so that the body behind them stays in the socket,
// where it can be spliced instead of copied.
inline constexpr std::size_t kHeaderRead = 4096;
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;
inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::string_view kCoreNotReady = "TAVRINCore controller is not ready";
// A server thread works a few microseconds per wake-up: it asks for turns this short (the
// shortest the scheduler grants), so that on a busy machine it runs soon after its socket
// wakes it instead of queueing behind threads that run long.
inline constexpr std::chrono::microseconds kServerTurn{100};

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// Resumes the waiting request once a latency measurement (which may take seconds) is done on a
// thread of its own. Once the server stops, answers are no longer delivered.
struct LatencyGate {
    std::mutex mutex;
    bool open = true;
};

}  // namespace tavrin::service::front

namespace tavrin::service {

struct ControllerServer::Impl {
    ControllerFrontSettings settings;
    FailureHandler onFailure;
    // One single-threaded context per server thread: a connection lives on one of them, so its
    // events complete on the thread that polled them, without a hand-off between threads.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextContext{0};
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    boost::asio::ip::tcp::endpoint coreEndpoint;
    std::uint16_t port = 0;
    // A context's thread starts with its first connection: an idle service runs one server
    // thread (the acceptor's), not one per core.
    std::vector<std::thread> threads;
    std::mutex threadsMutex;
    bool threadsClosed = false;
    std::shared_ptr<LatencyEndpoint> latency = std::make_shared<LatencyEndpoint>();
    std::shared_ptr<front::LatencyGate> latencyGate = std::make_shared<front::LatencyGate>();

    struct Entry {
        boost::beast::tcp_stream* stream = nullptr;  // none for a connection on a thread of its own
        boost::asio::any_io_executor executor;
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
    boost::asio::ip::tcp listenProtocol = boost::asio::ip::tcp::v4();
    // Threads of connections of their own (under threadsMutex), and those that have ended.
    std::vector<std::thread> directThreads;
    std::vector<std::thread::id> directEnded;

    ~Impl() { stopThreads(); }

    std::uint64_t add(boost::beast::tcp_stream& stream, const std::atomic<bool>& idle) {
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
                askForShortTurns(front::kServerTurn);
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

}  // namespace tavrin::service
