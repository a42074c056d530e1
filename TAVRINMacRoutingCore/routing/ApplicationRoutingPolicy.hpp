#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavrin {

// Which per-application rules may exist, and the one cleaning every rule list passes through on
// its way to storage and to the core configuration.
class ApplicationRoutingPolicy {
public:
    ApplicationRoutingPolicy() = delete;

    static constexpr std::size_t maximumRules = 100;
    static constexpr std::size_t maximumDisplayNameLength = 120;
    static constexpr std::size_t maximumBundleIdentifierLength = 255;
    static constexpr std::size_t maximumProcessNameLength = 255;

    // Trimmed of white space and line breaks: not empty, at most 255 scalars, a name the core
    // configuration can carry unquoted (no ",", control or line-break character, " #" or ": "),
    // and not one of the system's own processes ("tavrin", "tavrinmac", "tavrinservice",
    // compared lower-cased).
    static bool isValidProcessName(std::string_view name);

    // Valid process names and non-blank display names only, one rule per lower-cased process
    // name (the later one wins), at most 100 programs (the input's first ones), texts trimmed and
    // cut to 120 (display name) and 255 (bundle identifier) scalars; sorted by display name
    // without regard to case, then by lower-cased process name.
    static std::vector<ApplicationRoutingRule> normalize(
        const std::vector<ApplicationRoutingRule>& rules);

    // The order of normalize's result, also used for catalogue entries: display names compared
    // without regard to case, then lower-cased process names in code-point order.
    static bool displayOrder(std::string_view displayNameA, std::string_view processNameA,
                             std::string_view displayNameB, std::string_view processNameB);
};

}  // namespace tavrin
