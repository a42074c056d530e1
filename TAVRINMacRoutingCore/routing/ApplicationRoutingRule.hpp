#pragma once
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <string>

namespace tavrin {

// One per-application rule: traffic of that process goes direct or through the proxy.
struct ApplicationRoutingRule {
    std::string displayName;
    std::string bundleIdentifier;
    std::string processName;
    ApplicationRoutingAction action = ApplicationRoutingAction::proxy;

    friend bool operator==(const ApplicationRoutingRule&, const ApplicationRoutingRule&) = default;
};

// One installed application offered for a rule.
struct MacApplicationInfo {
    std::string displayName;
    std::string bundleIdentifier;
    std::string processName;
    bool running = false;

    friend bool operator==(const MacApplicationInfo&, const MacApplicationInfo&) = default;
};

}  // namespace tavrin
