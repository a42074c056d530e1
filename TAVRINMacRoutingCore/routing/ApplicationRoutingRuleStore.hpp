#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <string_view>
#include <vector>

namespace tavrin {

class SettingsStore;

// The per-application rules of this user, one normalised list shared by every account and by
// guest use: the bytes of a JSON array of rule objects under preferenceKey.
class ApplicationRoutingRuleStore {
public:
    static constexpr std::string_view preferenceKey = "tavrin.macos.application_routing_rules.v1";

    explicit ApplicationRoutingRuleStore(SettingsStore& defaults) : defaults_(defaults) {}

    // Never fails: nothing stored or an unreadable value gives an empty list; elements that do
    // not read as a rule are left out and the others kept.
    std::vector<ApplicationRoutingRule> load() const;
    // Normalises, then replaces the stored list.
    Status save(const std::vector<ApplicationRoutingRule>& rules);

private:
    SettingsStore& defaults_;
};

}  // namespace tavrin
