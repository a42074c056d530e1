#pragma once
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// One installed application offered for a rule.
struct MacApplicationInfo {
    std::string displayName;
    std::string bundleIdentifier;
    std::string processName;
    bool running = false;

    // The three texts trimmed of white space and line breaks.
    static MacApplicationInfo make(std::string_view displayName, std::string_view bundleIdentifier,
                                   std::string_view processName, bool running);
    // The program it stands for: the process name lower-cased.
    std::string id() const;
    boost::json::object jsonObject() const;

    friend bool operator==(const MacApplicationInfo&, const MacApplicationInfo&) = default;
};

// One per-application rule: traffic of that process goes direct or through the proxy.
struct ApplicationRoutingRule {
    std::string displayName;
    std::string bundleIdentifier;
    std::string processName;
    ApplicationRoutingAction action = ApplicationRoutingAction::proxy;

    // The three texts trimmed of white space and line breaks.
    static ApplicationRoutingRule make(std::string_view displayName,
                                       std::string_view bundleIdentifier,
                                       std::string_view processName,
                                       ApplicationRoutingAction action);
    static ApplicationRoutingRule make(const MacApplicationInfo& application,
                                       ApplicationRoutingAction action);
    // The rule's identity: the process name lower-cased.
    std::string id() const;
    ApplicationRoutingRule withAction(ApplicationRoutingAction newAction) const;

    // {"displayName", "bundleIdentifier", "processName", "action"}; reading needs all four as
    // strings and an action of exactly "DIRECT" or "PROXY", and trims nothing.
    boost::json::object jsonObject() const;
    static std::optional<ApplicationRoutingRule> fromJSON(const boost::json::value& value);

    friend bool operator==(const ApplicationRoutingRule&, const ApplicationRoutingRule&) = default;
};

}  // namespace tavrin
