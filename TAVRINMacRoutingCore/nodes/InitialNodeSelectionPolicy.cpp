#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>
#include <string_view>

namespace tavrin {

bool InitialNodeSelectionPolicy::isSelectable(const ProxyNode& node) {
    const auto& raw = node.raw;
    if (json::boolValue(raw.if_contains("locked"))) return false;
    for (const std::string_view key : {"available", "enabled", "active"}) {
        const auto* value = raw.if_contains(key);
        if (value == nullptr) continue;
        // Only Booleans, numbers and texts can say "on"; null, lists and objects cannot.
        if (!value->is_bool() && !value->is_number() && !value->is_string()) return false;
        if (!json::boolValue(value)) return false;
    }
    const auto status =
        text::lowercased(text::trimWhitespaceAndNewlines(json::text(raw.if_contains("status"))));
    return !isOutOfServiceStatus(status);
}

bool InitialNodeSelectionPolicy::isOutOfServiceStatus(std::string_view status) {
    constexpr std::array<std::string_view, 5> outOfService{"offline", "disabled", "unavailable",
                                                           "blocked", "maintenance"};
    for (const auto word : outOfService) {
        if (status == word) return true;
    }
    return false;
}

}  // namespace tavrin
