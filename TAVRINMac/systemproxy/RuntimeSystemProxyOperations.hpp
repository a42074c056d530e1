#pragma once
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>

namespace tavrin::systemproxy {

// The runtime manager's system-proxy work items: each runs on the runtime queue, behind any
// start or stop already queued there, and the caller awaits it without blocking its own
// executor (the clean-up too, which may wait up to the lock's 10 s).
class RuntimeSystemProxyOperations {
public:
    using SupportDirectory = std::function<Result<std::filesystem::path>()>;

    RuntimeSystemProxyOperations(MacSystemProxy& proxy, SerialExecutor& runtimeQueue,
                                 SupportDirectory supportDirectory);

    // Enables with the watchdog armed, then checks once that the settings read back as ours;
    // "SystemProxy" 2 when they do not (nothing is undone). onLog runs on the runtime queue.
    boost::asio::awaitable<Status> enableSystemProxyAsync(std::int64_t port,
                                                          MacSystemProxy::LogHandler onLog = {});
    boost::asio::awaitable<bool> hasTAVRINSystemProxy(std::int64_t port);
    boost::asio::awaitable<RuntimeSystemProxyState> verifiedTAVRINSystemProxyStateAsync(
        std::int64_t port);
    // The best-effort clean-up, on the runtime queue.
    boost::asio::awaitable<void> cleanupTAVRINStateAsync(std::int64_t port);

    // Set by a verified enable; never cleared here (the runtime's stop does).
    bool systemProxyActive() const { return systemProxyActive_.load(); }
    void clearSystemProxyActive() { systemProxyActive_.store(false); }

private:
    MacSystemProxy& proxy_;
    SerialExecutor& queue_;
    SupportDirectory supportDirectory_;
    std::atomic<bool> systemProxyActive_{false};
};

}  // namespace tavrin::systemproxy
