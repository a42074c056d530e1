// Every start of the runtime, bound to the session and the connection it was made for.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"

namespace tavrin {

boost::asio::awaitable<Status> ConnectionArea::runScopedRuntimeStart(
    UsageReportSessionScope scope, runtime::RuntimeStartRequest request) {
    const std::string& language = model_.state().language;
    if (!usageReportRuntimeGate.beginScopedStart(scope, runtimeSessionScope()))
        co_return Error("RuntimeGate", 1, localizedText(language, UserText::connectionGateBusy));
    const UsageReportSessionScope admitted = scope;
    Status outcome;
    try {
        outcome = co_await startAdmitted(admitted, std::move(request));
    } catch (...) {
        usageReportRuntimeGate.finishScopedStart(admitted);
        throw;
    }
    usageReportRuntimeGate.finishScopedStart(admitted);
    co_return outcome;
}

boost::asio::awaitable<Status> ConnectionArea::startAdmitted(const UsageReportSessionScope& scope,
                                                             runtime::RuntimeStartRequest request) {
    if (!runtimeManager_)
        co_return Error("Runtime", 0,
                        localizedText(model_.state().language, UserText::featureNotAvailableYet));
    // The start runs for the connection of this moment.
    const std::string generation = runtimeConnectionGeneration();
    request.scene = model_.state().selectedScene;
    request.routing.applicationRules =
        ApplicationRoutingPolicy::normalize(model_.state().applicationRoutingRules);
    Status started = co_await runtimeManager_->startAsync(std::move(request));
    if (!started) co_return started;
    if (isCurrentRuntimeConnection(generation, scope)) co_return Status{};
    // Stale: nothing may keep running for a connection or a session that is gone. The gate is
    // still this start's, so the stop goes around it.
    Status stopped = co_await stopRuntimeDirectlyUsingActualPrivilege();
    const std::string& now = model_.state().language;
    if (stopped)
        co_return Error("RuntimeGate", 2, localizedText(now, UserText::startSessionChanged));
    model_.set(&AppState::connected, co_await isRuntimeRunning());
    co_await cleanupSystemProxy(model_.state().mixedPort);
    co_return Error("RuntimeGate", 4,
                    localizedText(now, UserText::startSessionChangedStopFailedPrefix) +
                        stopped.error().localizedDescription);
}

}  // namespace tavrin
