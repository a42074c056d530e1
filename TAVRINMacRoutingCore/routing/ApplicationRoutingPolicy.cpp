#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"

#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

namespace tavrin {

bool ApplicationRoutingPolicy::isValidProcessName(std::string_view name) {
    static constexpr std::array<std::string_view, 3> protectedProcessNames{"tavrin", "tavrinmac",
                                                                           "tavrinservice"};
    const std::string_view trimmedName = text::trimWhitespaceAndNewlines(name);
    if (trimmedName.empty() || text::graphemeCount(trimmedName) > maximumProcessNameLength)
        return false;
    if (trimmedName.find_first_of(",\n\r") != std::string_view::npos) return false;
    // The renderer writes the name unquoted; a name it would leave out is refused here already.
    if (!config::isPlainProcessName(trimmedName)) return false;
    const std::string lower = text::lowercased(trimmedName);
    for (std::string_view protectedName : protectedProcessNames) {
        if (lower == protectedName) return false;
    }
    return true;
}

bool ApplicationRoutingPolicy::displayOrder(std::string_view displayNameA,
                                            std::string_view processNameA,
                                            std::string_view displayNameB,
                                            std::string_view processNameB) {
    // Lower-cased first, so that names differing only in case compare equal.
    const int byName = text::localizedStandardCompare(text::lowercased(displayNameA),
                                                      text::lowercased(displayNameB));
    if (byName != 0) return byName < 0;
    return text::lowercased(processNameA) < text::lowercased(processNameB);
}

std::vector<ApplicationRoutingRule> ApplicationRoutingPolicy::normalize(
    const std::vector<ApplicationRoutingRule>& rules) {
    std::map<std::string, ApplicationRoutingRule> byKey;
    for (const ApplicationRoutingRule& rule : rules) {
        if (!isValidProcessName(rule.processName)) continue;
        const std::string_view displayName = text::trimWhitespaceAndNewlines(rule.displayName);
        if (displayName.empty()) continue;
        ApplicationRoutingRule normalized;
        normalized.displayName =
            text::trimmed(text::prefixGraphemes(displayName, maximumDisplayNameLength));
        normalized.bundleIdentifier = text::trimmed(
            text::prefixGraphemes(rule.bundleIdentifier, maximumBundleIdentifierLength));
        normalized.processName = text::trimmed(rule.processName);
        normalized.action = rule.action;
        byKey.insert_or_assign(text::lowercased(normalized.processName), std::move(normalized));
        if (byKey.size() >= maximumRules) break;
    }
    std::vector<ApplicationRoutingRule> sorted;
    sorted.reserve(byKey.size());
    for (auto& [key, rule] : byKey) sorted.push_back(std::move(rule));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ApplicationRoutingRule& a, const ApplicationRoutingRule& b) {
                         return displayOrder(a.displayName, a.processName, b.displayName,
                                             b.processName);
                     });
    return sorted;
}

}  // namespace tavrin
