#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Domain routing rules and per-application rules.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class RoutingArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    virtual Task updateRoutingDefault(AccountRoutingAction action);
    virtual Task normalizeRoutingDomain(std::string input);
    virtual Task upsertRoutingRule(std::string domain, AccountRoutingAction action);
    virtual Task moveRoutingRule(std::int64_t id, AccountRoutingAction action);
    virtual Task deleteRoutingRule(std::int64_t id);
    virtual void refreshApplicationCatalog();
    virtual Task chooseApplicationForRouting();
    virtual Task addApplicationRoutingRule(std::string displayName, std::string bundleIdentifier,
                                           std::string processName,
                                           ApplicationRoutingAction action);
    virtual Task moveApplicationRoutingRule(std::string processName,
                                            ApplicationRoutingAction action);
    virtual Task deleteApplicationRoutingRule(std::string processName);

    // Every five minutes while signed in: picks up a routing revision changed elsewhere.
    virtual Task pollRoutingRevision();

    // The installed application's icon as a "data:image/png;base64," text, or empty.
    virtual std::string iconDataURL(const std::string& bundleIdentifier);

    // Starts a new routing scope: answers of older routing requests are dropped, the preview
    // and the connection and debug logs are emptied, and with `loadCache` the snapshot cached
    // for the current API base and account is shown.
    virtual void advanceRoutingScope(bool loadCache);
    // The per-application rules kept under applicationRoutingRulesKey.
    virtual std::vector<ApplicationRoutingRule> loadApplicationRoutingRules();

    static constexpr std::string_view applicationRoutingRulesKey =
        "tavrin.macos.application_routing_rules.v1";

    // Moves on with every routing scope.
    std::uint64_t routingEpoch = 0;
    // The highest routing revision accepted in the current scope.
    std::int64_t routingHighestSeenRevision = 0;
};

}  // namespace tavrin
