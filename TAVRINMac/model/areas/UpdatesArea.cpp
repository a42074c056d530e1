#include "TAVRINMac/model/areas/UpdatesArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/logging/AppUpdatePersistentLogger.hpp"

#include <charconv>
#include <utility>

namespace tavrin {

namespace {

// The shortest text that reads back as the same double, always with a fraction or exponent.
std::string shortestDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

boost::json::object UpdatesArea::normalizedReleaseInfo(boost::json::object answer,
                                                       const ReleaseUpdateDecision& decision) {
    boost::json::object info;
    if (const auto* data = answer.if_contains("data");
        data && data->is_object() && !data->get_object().empty()) {
        info = data->get_object();
    } else {
        info = std::move(answer);
    }
    const bool hasUpdate = decision.level != ReleaseUpdateLevel::none;
    info["hasUpdate"] = hasUpdate;
    info["has_update"] = hasUpdate;
    info["updateLevel"] = rawValue(decision.level);
    info["latestVersion"] = decision.targetVersion;
    info["version"] = decision.targetVersion;
    info["latestBuild"] = decision.targetBuild;
    info["downloadUrl"] = decision.downloadURL;
    info["download_url"] = decision.downloadURL;
    info["sha256"] = decision.sha256;
    info["fileSize"] = decision.fileSize;
    info["releaseNotes"] = decision.releaseNotes;
    info["failureReason"] = decision.failureReason;
    return info;
}

void UpdatesArea::restoreCachedUpdateDecision() {
    const auto& store = model_.settings();
    const auto cached = store.optionalString(updateDecisionCacheKey);
    if (!cached) return;
    const auto version = store.optionalString(updateDecisionVersionKey);
    const auto build = store.optionalString(updateDecisionBuildKey);
    const auto& connection = model_.connection();
    if (!version || *version != connection.appVersion() || !build ||
        *build != connection.appBuild()) {
        writePersistentLog("Ignored cached release update decision for a different client version");
        return;
    }
    const auto bytes = base64::decode(*cached);
    if (!bytes) return;
    auto decision = ReleaseUpdateDecision::decoded(*bytes);
    if (!decision) return;
    model_.set(&AppState::releaseInfo, normalizedReleaseInfo({}, *decision));
    model_.set(
        &AppState::recommendedUpdateVisible,
        decision->level == ReleaseUpdateLevel::recommended && model_.state().autoCheckUpdate);
    const ReleaseUpdateLevel level = decision->level;
    model_.set(&AppState::releaseDecision, std::move(decision));
    const double checkedAt = store.contains(updateDecisionCheckedAtKey)
                                 ? store.doubleValue(updateDecisionCheckedAtKey)
                                 : 0;
    writePersistentLog("Restored cached release update decision=" + std::string(rawValue(level)) +
                       " checkedAt=" + shortestDecimal(checkedAt));
}

void UpdatesArea::writePersistentLog(std::string_view line) const {
    if (persistentLog) {
        persistentLog(line);
    } else {
        logging::AppUpdatePersistentLogger::write(line);
    }
}

}  // namespace tavrin
