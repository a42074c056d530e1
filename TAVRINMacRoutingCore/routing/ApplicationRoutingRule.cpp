#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

MacApplicationInfo MacApplicationInfo::make(std::string_view displayName,
                                            std::string_view bundleIdentifier,
                                            std::string_view processName, bool running) {
    return {text::trimmed(displayName), text::trimmed(bundleIdentifier), text::trimmed(processName),
            running};
}

std::string MacApplicationInfo::id() const {
    return text::lowercased(processName);
}

boost::json::object MacApplicationInfo::jsonObject() const {
    return {{"displayName", displayName},
            {"bundleIdentifier", bundleIdentifier},
            {"processName", processName},
            {"running", running}};
}

ApplicationRoutingRule ApplicationRoutingRule::make(std::string_view displayName,
                                                    std::string_view bundleIdentifier,
                                                    std::string_view processName,
                                                    ApplicationRoutingAction action) {
    return {text::trimmed(displayName), text::trimmed(bundleIdentifier), text::trimmed(processName),
            action};
}

ApplicationRoutingRule ApplicationRoutingRule::make(const MacApplicationInfo& application,
                                                    ApplicationRoutingAction action) {
    return make(application.displayName, application.bundleIdentifier, application.processName,
                action);
}

std::string ApplicationRoutingRule::id() const {
    return text::lowercased(processName);
}

ApplicationRoutingRule ApplicationRoutingRule::withAction(
    ApplicationRoutingAction newAction) const {
    return make(displayName, bundleIdentifier, processName, newAction);
}

boost::json::object ApplicationRoutingRule::jsonObject() const {
    return {{"displayName", displayName},
            {"bundleIdentifier", bundleIdentifier},
            {"processName", processName},
            {"action", rawValue(action)}};
}

std::optional<ApplicationRoutingRule> ApplicationRoutingRule::fromJSON(
    const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto member = [object](std::string_view key) -> const boost::json::string* {
        const auto* found = object->if_contains(key);
        return found ? found->if_string() : nullptr;
    };
    const auto* displayName = member("displayName");
    const auto* bundleIdentifier = member("bundleIdentifier");
    const auto* processName = member("processName");
    const auto* action = member("action");
    if (!displayName || !bundleIdentifier || !processName || !action) return std::nullopt;
    const auto parsedAction = applicationRoutingActionFromRawValue(*action);
    if (!parsedAction) return std::nullopt;
    return ApplicationRoutingRule{std::string(*displayName), std::string(*bundleIdentifier),
                                  std::string(*processName), *parsedAction};
}

}  // namespace tavrin
