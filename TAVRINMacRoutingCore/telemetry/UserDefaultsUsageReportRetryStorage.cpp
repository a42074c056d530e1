/*
 * Carries report bytes through the settings store as base64 strings: set encodes, data decodes,
 * removeObject deletes, with the caller's key unchanged.
 */
#include "TAVRINMacRoutingCore/telemetry/UserDefaultsUsageReportRetryStorage.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

namespace tavrin {

Result<std::optional<std::string>> UserDefaultsUsageReportRetryStorage::data(std::string_view key) {
    const std::optional<std::string> text = defaults_.optionalString(key);
    if (!text) return std::optional<std::string>();
    return base64::decode(*text);
}

Status UserDefaultsUsageReportRetryStorage::set(std::string_view bytes, std::string_view key) {
    // Raw bytes need not be valid UTF-8, which JSON text has to be.
    defaults_.set(key, boost::json::value(base64::encode(bytes)));
    return {};
}

Status UserDefaultsUsageReportRetryStorage::removeObject(std::string_view key) {
    defaults_.remove(key);
    return {};
}

}  // namespace tavrin
