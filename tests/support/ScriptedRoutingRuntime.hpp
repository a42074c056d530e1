#pragma once
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

// The routing area over a scripted core: each runtime step answers the next outcome of its
// script (success when the script is empty) and is recorded.
class ScriptedRoutingRuntime : public RoutingArea {
public:
    using RoutingArea::RoutingArea;

    std::deque<Result<runtime::RuntimeConfigRollback>> reloads;
    std::deque<Status> trafficChecks;
    std::deque<Status> rollbacks;
    std::deque<Status> shutdownChecks;
    bool tunRunning = false;
    // What each reload was asked to render.
    std::vector<std::pair<ProxyMode, AccountRoutingSnapshot>> reloaded;
    std::vector<std::string> steps;
    // Runs inside every reload, before it answers (other acts may run meanwhile).
    std::function<boost::asio::awaitable<void>()> duringReload;

protected:
    boost::asio::awaitable<Result<runtime::RuntimeConfigRollback>> hotReloadRouting(
        ProxyMode mode, AccountRoutingSnapshot routing) override {
        steps.push_back("reload");
        reloaded.emplace_back(mode, std::move(routing));
        if (duringReload) co_await duringReload();
        co_return next(reloads, Result<runtime::RuntimeConfigRollback>(
                                    runtime::RuntimeConfigRollback{"previous", true}));
    }
    boost::asio::awaitable<Status> verifyMixedPortTraffic(std::chrono::milliseconds) override {
        steps.push_back("traffic");
        co_return next(trafficChecks, Status{});
    }
    boost::asio::awaitable<Status> rollbackHotReload(runtime::RuntimeConfigRollback) override {
        steps.push_back("rollback");
        co_return next(rollbacks, Status{});
    }
    boost::asio::awaitable<bool> isTunRunning() override { co_return tunRunning; }
    boost::asio::awaitable<bool> hasTrackedPrivilegedRuntime() override { co_return false; }
    boost::asio::awaitable<Status> verifyCompleteShutdown(std::int64_t,
                                                          std::chrono::seconds) override {
        steps.push_back("shutdown");
        co_return next(shutdownChecks, Status{});
    }

private:
    template <class T>
    static T next(std::deque<T>& script, T fallback) {
        if (script.empty()) return fallback;
        T value = std::move(script.front());
        script.pop_front();
        return value;
    }
};

// The connection area's stop and system-proxy clean-up, scripted and recorded.
class ScriptedStopConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;

    std::deque<Status> stops;
    int stopCalls = 0;
    std::vector<std::int64_t> cleanups;

    boost::asio::awaitable<Status> stopProxy() override {
        ++stopCalls;
        if (stops.empty()) co_return Status{};
        Status outcome = std::move(stops.front());
        stops.pop_front();
        co_return outcome;
    }
    boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t port) override {
        cleanups.push_back(port);
        co_return;
    }
};

}  // namespace tavrin::testing
