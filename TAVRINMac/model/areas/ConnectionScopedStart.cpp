// Every start of the runtime, bound to the session and the connection it was made for.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"

namespace tavrin {

boost::asio::awaitable<Status> ConnectionArea::runScopedRuntimeStart(UsageReportSessionScope scope,
                                                                     ScopedStartRequest request) {
    const std::string& language = model_.state().language;
    if (!runtimeManager_)
        co_return Error("Runtime", 0, localizedText(language, UserText::featureNotAvailableYet));
    // Admitted: the start runs for the connection of this moment.
    const std::string generation = runtimeConnectionGeneration();
    runtime::RuntimeStartRequest start;
    start.mode = request.mode;
    start.scene = model_.state().selectedScene;
    start.manifest = std::move(request.manifest);
    start.selectedNode = std::move(request.selectedNode);
    start.mixedPort = request.mixedPort;
    start.lanSharing = request.lanSharing;
    start.routing = std::move(request.routing);
    start.routing.applicationRules =
        ApplicationRoutingPolicy::normalize(model_.state().applicationRoutingRules);
    start.applySystemProxy = request.applySystemProxy;
    start.allowAdministratorPromptForPortCleanup = request.allowAdministratorPromptForPortCleanup;
    start.onLog = std::move(request.onLog);
    Status started = co_await runtimeManager_->startAsync(std::move(start));
    if (!started) co_return started;
    if (isCurrentRuntimeConnection(generation, scope)) co_return Status{};
    // Stale: nothing may keep running for a connection or a session that is gone.
    Status stopped = co_await safeRuntimeStop(scope);
    const std::string& now = model_.state().language;
    if (stopped)
        co_return Error("RuntimeGate", 2, localizedText(now, UserText::startSessionChanged));
    co_return Error("RuntimeGate", 4,
                    localizedText(now, UserText::startSessionChangedStopFailedPrefix) +
                        stopped.error().localizedDescription);
}

}  // namespace tavrin
