// The protocol scene of the selected node: stored while disconnected, switched on the running
// core while connected, with a rollback and a safe disconnect.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin {

namespace {

constexpr std::string_view kProtocolSceneKey = "tavrin.protocol_scene";

// A type as the server wrote it: a text stays as it is, anything else becomes its JSON text.
std::string typeText(const boost::json::value* value) {
    if (!value) return {};
    if (value->is_string()) return std::string(value->as_string());
    return boost::json::serialize(*value);
}

}  // namespace

bool ConnectionArea::nodeSupportsScene(const std::optional<ProxyNode>& node, ProtocolScene scene) {
    if (!node) return false;
    const auto& raw = node->raw;
    if (const auto* eligible = raw.if_contains("sceneEligible"); eligible) {
        if (!json::boolValue(eligible)) return scene == ProtocolScene::automatic;
    }
    std::vector<std::string> types;
    for (const auto& entry : json::asArray(raw.if_contains("protocols")))
        types.push_back(typeText(json::asObject(entry).if_contains("type")));
    const auto available =
        ProtocolScenePolicy::availability(types, typeText(raw.if_contains("type")));
    switch (scene) {
        case ProtocolScene::automatic:
            return available.hasVLESSReality || available.hasHysteria2;
        case ProtocolScene::dedicated:
            return available.hasVLESSReality;
        case ProtocolScene::game:
            return available.hasHysteria2;
    }
    return false;
}

std::string ConnectionArea::localizedSceneLabel(ProtocolScene scene) const {
    const auto& language = model_.state().language;
    switch (scene) {
        case ProtocolScene::automatic:
            return localizedText(language, UserText::sceneLabelAutomatic);
        case ProtocolScene::dedicated:
            return localizedText(language, UserText::sceneLabelDedicated);
        case ProtocolScene::game:
            return localizedText(language, UserText::sceneLabelGame);
    }
    return {};
}

Task ConnectionArea::switchScene(ProtocolScene scene) {
    const AppState& state = model_.state();
    if (state.loading || scene == state.selectedScene) co_return;
    const auto node = model_.nodes().selectedRuntimeNode();
    if (!node || node->name.empty() || !nodeSupportsScene(node, scene)) {
        model_.showToast("err",
                         localizedText(state.language, UserText::runtimeNodeLacksSceneProtocol));
        co_return;
    }
    const std::string nodeName = node->name;
    const auto store = [this, &nodeName](ProtocolScene chosen) {
        model_.set(&AppState::selectedScene, chosen);
        model_.settings().set(kProtocolSceneKey, boost::json::value(std::string(rawValue(chosen))));
        model_.nodes().lastAutomaticPhysicalProxy =
            ProtocolScenePolicy::automaticMonitoringBaseline(chosen, nodeName)
                .value_or(std::string());
    };

    if (!state.connected) {
        dropPendingConnectionIntents();
        store(scene);
        const auto& language = model_.state().language;
        model_.addLog("info", localizedText(language, UserText::sceneSelectedPrefix) +
                                  localizedSceneLabel(scene) +
                                  localizedText(language, UserText::sceneSelectedSuffix));
        co_return;
    }
    if (!runtimeManager_) {
        notAvailable();
        co_return;
    }

    const auto alive = alive_;
    const auto scope = runtimeSessionScope();
    const std::string generation = invalidateRuntimeHealthCheck();
    model_.set(&AppState::loading, true);
    Status switched = co_await runtimeManager_->switchProtocolSceneAsync(scene, nodeName);
    if (!*alive) co_return;
    const std::string language = model_.state().language;
    if (switched && isCurrentRuntimeConnection(generation, scope)) {
        const ProtocolScene previous = model_.state().selectedScene;
        store(scene);
        model_.addLog("ok", localizedText(language, UserText::scenePrefix) +
                                localizedSceneLabel(previous) + " \u2192 " +
                                localizedSceneLabel(scene) +
                                localizedText(language, UserText::sceneCoreSwitchSucceededSuffix));
        model_.showToast("ok", localizedText(language, UserText::sceneSwitchedToPrefix) +
                                   localizedSceneLabel(scene) +
                                   localizedText(language, UserText::sceneSwitchedToSuffix));
    } else if (switched) {
        // Overtaken, but the core may still run the scene it switched to: the stored scene
        // follows whatever the running core has, so that the page shows what runs.
        const auto running = co_await runtimeManager_->snapshotAsync();
        if (!*alive) co_return;
        if (running.processRunning || running.usesPrivilegedHelper)
            store(running.activeProtocolScene);
    } else if (isCurrentRuntimeConnection(generation, scope)) {
        const Error& error = switched.error();
        if (error.domain != "RuntimeSceneRollbackFatal") {
            model_.showToast("err",
                             localizedText(language, UserText::sceneSwitchFailedContinuingPrefix) +
                                 localizedSceneLabel(model_.state().selectedScene) + ": " +
                                 error.localizedDescription);
        } else {
            Status stopped =
                co_await stopRuntimeUsingActualPrivilege(runtimeSessionScope(), std::nullopt);
            if (!*alive) co_return;
            if (stopped) {
                markStopped();
                model_.showToast(
                    "err",
                    localizedText(language, UserText::sceneAndRollbackFailedDisconnectedPrefix) +
                        error.localizedDescription);
            } else {
                const bool running = co_await isRuntimeRunning();
                if (!*alive) co_return;
                model_.set(&AppState::connected, running);
                // A stop that failed half-way must not leave the settings on a dead port.
                co_await cleanupSystemProxy(model_.state().mixedPort);
                if (!*alive) co_return;
                model_.showToast("err",
                                 localizedText(language, UserText::sceneRollbackStopFailedPrefix) +
                                     stopped.error().localizedDescription);
            }
        }
    }
    model_.set(&AppState::loading, false);
    if (model_.state().connected && isCurrentRuntimeConnection(generation, scope))
        restartBackgroundVerification(model_.state().selectedMode, scope);
}

}  // namespace tavrin
