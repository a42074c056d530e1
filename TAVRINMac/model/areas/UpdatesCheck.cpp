// The release check and what its decision does: the published decision, its cache, the
// recommended banner and a required update's hold on connecting.
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateCheckFeedback.hpp"
#include "platform/system/OSVersion.hpp"

#include <array>
#include <chrono>

namespace tavrin {

namespace {

constexpr std::array<std::string_view, 7> busyPhases = {"downloading", "verifying",  "extracting",
                                                        "validating",  "installing", "restarting",
                                                        "cancelling"};

boost::json::object idleUpdateState() {
    return {{"phase", "idle"}, {"progress", 0}, {"receivedBytes", 0}, {"totalBytes", 0}};
}

std::string phaseOf(const boost::json::object& state) {
    return json::text(state.if_contains("phase"));
}

std::string osVersionText() {
    const auto version = platform::currentOSVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

double secondsSince1970(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

bool UpdatesArea::isUpdatePhaseBusy() const {
    const std::string phase = phaseOf(model_.state().updateState);
    return std::find(busyPhases.begin(), busyPhases.end(), phase) != busyPhases.end();
}

std::string UpdatesArea::releaseCheckRoot(std::string_view apiBase) {
    for (const std::string_view suffix :
         {std::string_view("/api/v1/"), std::string_view("/api/v1")}) {
        if (apiBase.size() >= suffix.size() &&
            apiBase.substr(apiBase.size() - suffix.size()) == suffix)
            return std::string(apiBase.substr(0, apiBase.size() - suffix.size())) + "/api";
    }
    return std::string(apiBase);
}

void UpdatesArea::cacheUpdateDecision(const ReleaseUpdateDecision& decision) {
    auto& store = model_.settings();
    const auto& connection = model_.connection();
    store.set(updateDecisionCacheKey, boost::json::string(base64::encode(decision.encoded())));
    store.set(updateDecisionCheckedAtKey, secondsSince1970(model_.clock().now()));
    store.set(updateDecisionVersionKey, boost::json::string(connection.appVersion()));
    store.set(updateDecisionBuildKey, boost::json::string(connection.appBuild()));
}

Task UpdatesArea::checkUpdate(bool silent, std::optional<bool> presentRecommended) {
    if (isUpdateInProgress() || updateCheckInFlight) co_return;
    updateCheckInFlight = true;
    struct InFlight {
        bool& flag;
        ~InFlight() { flag = false; }
    } inFlight{updateCheckInFlight};

    const AppState& s = model_.state();
    const std::string language = s.language;
    const APIClient base = model_.api();
    const APIClient client(releaseCheckRoot(s.apiBase), "", s.deviceId, language, base.session());
    auto& connection = model_.connection();
    const std::string path = ReleaseUpdateRequest::path(
        "linux", ClientReleaseArchitecture::current(), connection.appVersion(),
        connection.appBuild(), s.deviceId, osVersionText());
    const std::string method = "GET";
    Result<boost::json::object> answer = co_await client.request(path, method);
    Result<ReleaseUpdateDecision> decision = answer ? ReleaseUpdateDecision::fromPayload(*answer)
                                                    : Result<ReleaseUpdateDecision>(answer.error());

    if (!decision) {
        const std::string description = decision.error().localizedDescription;
        model_.set(&AppState::updateCheckFailure, description);
        const bool cachedRequired =
            model_.state().releaseDecision && model_.state().releaseDecision->isRequired();
        writePersistentLog("Release update check failed cachedRequired=" +
                           std::string(cachedRequired ? "true" : "false") + ": " + description);
        const std::string line =
            localizedText(language, UserText::updateCheckFailed) + ": " + description;
        model_.addLog("err", line);
        if (!silent) model_.showToast("err", line);
        co_return;
    }

    model_.set(&AppState::releaseInfo, normalizedReleaseInfo(*answer, *decision));
    model_.set(&AppState::releaseDecision, std::optional<ReleaseUpdateDecision>(*decision));
    model_.set(&AppState::updateCheckFailure, std::string());
    cacheUpdateDecision(*decision);

    const std::string target = decision->targetVersion;
    switch (decision->level) {
        case ReleaseUpdateLevel::required:
            model_.set(&AppState::recommendedUpdateVisible, false);
            connection.cancelRuntimeConnectionIntent();
            if (model_.state().connected) {
                // A required update ends the connection; the stop's outcome is its own to report.
                (void)co_await connection.stopProxy();
            }
            writePersistentLog("Release update decision=required target=" + target);
            break;
        case ReleaseUpdateLevel::recommended: {
            const bool show = presentRecommended.value_or(!silent);
            model_.set(&AppState::recommendedUpdateVisible, show);
            if (show) lastRecommendedPresentationAt = model_.clock().now();
            writePersistentLog("Release update decision=recommended target=" + target);
            break;
        }
        case ReleaseUpdateLevel::none:
            model_.set(&AppState::recommendedUpdateVisible, false);
            writePersistentLog("Release update decision=none");
            model_.set(&AppState::updateState, idleUpdateState());
            break;
    }
    if (decision->hasUpdate() && phaseOf(model_.state().updateState) == "failed")
        model_.set(&AppState::updateState, idleUpdateState());

    // A required update has just ended the connection: its toast says why, not "available".
    const bool required = decision->isRequired();
    const std::string available = localizedText(language, UserText::updateAvailablePrefix);
    const std::string notice = localizedText(language, UserText::updateRequiredNotice);
    const auto feedback = UpdateCheckFeedback::make(
        decision->hasUpdate(), target, silent,
        [&](std::string_view version) {
            return required ? notice + " (" + std::string(version) + ")"
                            : available + std::string(version);
        },
        localizedText(language, UserText::updateAlreadyLatest));
    if (feedback) model_.showToast(feedback->level, feedback->message);
}

void UpdatesArea::dismissRecommendedUpdate() {
    model_.set(&AppState::recommendedUpdateVisible, false);
    lastRecommendedPresentationAt = model_.clock().now();
}

}  // namespace tavrin
