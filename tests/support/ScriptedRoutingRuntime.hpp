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

private:
    template <class T>
    static T next(std::deque<T>& script, T fallback) {
        if (script.empty()) return fallback;
        T value = std::move(script.front());
        script.pop_front();
        return value;
    }
};

// The connection area's runtime stop, shutdown check and system-proxy clean-up, scripted and
// recorded; the scoped stops themselves are the real ones.
class ScriptedStopConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;

    std::deque<Status> stops;
    std::deque<Status> shutdownChecks;
    int stopCalls = 0;
    std::vector<bool> administratorPrompts;
    std::vector<std::int64_t> cleanups;
    bool privilegedRuntime = false;

    boost::asio::awaitable<Status> runtimeStop(bool allowAdministratorPrompt) override {
        ++stopCalls;
        administratorPrompts.push_back(allowAdministratorPrompt);
        co_return next(stops);
    }
    boost::asio::awaitable<bool> hasTrackedPrivilegedRuntime() override {
        co_return privilegedRuntime;
    }
    boost::asio::awaitable<Status> verifyCompleteShutdown(std::int64_t,
                                                          std::chrono::milliseconds) override {
        co_return next(shutdownChecks);
    }
    boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t port) override {
        cleanups.push_back(port);
        co_return;
    }

private:
    static Status next(std::deque<Status>& script) {
        if (script.empty()) return Status{};
        Status value = std::move(script.front());
        script.pop_front();
        return value;
    }
};

}  // namespace tavrin::testing
