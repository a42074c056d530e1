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
    if (!runtimeManager_)
        co_return Error("Runtime", 0, localizedText(language, UserText::featureNotAvailableYet));
    // Admitted: the start runs for the connection of this moment.
    const std::string generation = runtimeConnectionGeneration();
    request.scene = model_.state().selectedScene;
    request.routing.applicationRules =
        ApplicationRoutingPolicy::normalize(model_.state().applicationRoutingRules);
    Status started = co_await runtimeManager_->startAsync(std::move(request));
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
