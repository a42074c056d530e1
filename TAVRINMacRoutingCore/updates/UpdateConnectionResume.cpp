/*
 * Stores a connection record in the settings, reads it back, and judges whether it still applies.
 * save writes the JSON of encoded as Base64; load undoes both steps in reverse, and a failure at
 * either one gives nothing. matches and versionChanged work purely on what they are given, so the
 * caller supplies the current and previous values.
 */
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {

namespace {

// The order is that of the struct's members, since decoded fills them by index. encoded spells the
// same names itself, so a rename must be made in both places.
constexpr std::string_view fieldNames[] = {"nodeID", "mode", "scene", "account", "apiBase"};

}  // namespace

bool UpdateConnectionResume::matches(std::string_view currentAccount,
                                     std::string_view currentAPIBase) const {
    if (nodeID.empty() || apiBase != currentAPIBase) return false;
    // Only the current account is normalised; the stored one must already be trimmed and
    // lower-case to match.
    return account == text::lowercased(text::trimmed(currentAccount));
}

// Versions are compared as text, so a downgrade counts as a change and "1.2" differs from "1.2.0".
// With version 1.2 unchanged, build 10 to 11 gives true, while an absent previous build gives
// false.
bool UpdateConnectionResume::versionChanged(const std::optional<std::string>& previousVersion,
                                            const std::optional<std::string>& previousBuild,
                                            std::string_view version, std::string_view build) {
    if (!previousVersion || previousVersion->empty()) return false;
    if (*previousVersion != version) return true;
    return previousBuild && !previousBuild->empty() && *previousBuild != build;
}

std::string UpdateConnectionResume::encoded() const {
    const boost::json::object object{{"nodeID", nodeID},
                                     {"mode", mode},
                                     {"scene", scene},
                                     {"account", account},
                                     {"apiBase", apiBase}};
    return boost::json::serialize(object);
}

std::optional<UpdateConnectionResume> UpdateConnectionResume::decoded(std::string_view json) {
    const auto parsed = json::parseJSON(json, 4);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    std::string fields[5];
    for (std::size_t i = 0; i < 5; ++i) {
        const auto* field = object.if_contains(fieldNames[i]);
        // One missing or non-text field voids the record; extra keys are ignored.
        if (!field || !field->is_string()) return std::nullopt;
        fields[i] = std::string(field->get_string());
    }
    return UpdateConnectionResume{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                                  std::move(fields[3]), std::move(fields[4])};
}

std::optional<UpdateConnectionResume> UpdateConnectionResume::load(const SettingsStore& store) {
    const auto stored = store.optionalString(preferenceKey);
    if (!stored) return std::nullopt;
    const auto bytes = base64::decode(*stored);
    if (!bytes) return std::nullopt;
    return decoded(*bytes);
}

void UpdateConnectionResume::save(SettingsStore& store) const {
    store.set(preferenceKey, boost::json::value(base64::encode(encoded())));
}

}  // namespace tavrin
