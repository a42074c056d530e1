#include "TAVRINMac/systemproxy/RuntimeSystemProxyOperations.hpp"

#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"

namespace tavrin::systemproxy {

RuntimeSystemProxyOperations::RuntimeSystemProxyOperations(MacSystemProxy& proxy,
                                                           SerialExecutor& runtimeQueue,
                                                           SupportDirectory supportDirectory)
    : proxy_(proxy), queue_(runtimeQueue), supportDirectory_(std::move(supportDirectory)) {}

boost::asio::awaitable<Status> RuntimeSystemProxyOperations::enableSystemProxyAsync(
    std::int64_t port, MacSystemProxy::LogHandler onLog) {
    auto work = [this, port, onLog = std::move(onLog)]() -> Status {
        auto directory = supportDirectory_();
        if (!directory) return directory.takeError();
        if (Status enabled = proxy_.enable(*directory, port); !enabled) return enabled;
        if (proxy_.tavrinState(port) != RuntimeSystemProxyState::enabled) return notAppliedError();
        systemProxyActive_.store(true);
        if (onLog) onLog("ok", systemProxySetMessage(port));
        return {};
    };
    co_return co_await queue_.run(std::move(work));
}

boost::asio::awaitable<bool> RuntimeSystemProxyOperations::hasTAVRINSystemProxy(std::int64_t port) {
    auto work = [this, port] {
        return proxy_.tavrinState(port) == RuntimeSystemProxyState::enabled;
    };
    co_return co_await queue_.run(std::move(work));
}

boost::asio::awaitable<RuntimeSystemProxyState>
RuntimeSystemProxyOperations::verifiedTAVRINSystemProxyStateAsync(std::int64_t port) {
    auto work = [this, port] { return proxy_.tavrinState(port); };
    co_return co_await queue_.run(std::move(work));
}

boost::asio::awaitable<void> RuntimeSystemProxyOperations::cleanupTAVRINStateAsync(
    std::int64_t port) {
    auto work = [this, port] { proxy_.cleanupTAVRINState(port); };
    co_await queue_.run(std::move(work));
}

}  // namespace tavrin::systemproxy
