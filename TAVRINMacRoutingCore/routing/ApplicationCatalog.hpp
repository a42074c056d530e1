#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"

#include <string>
#include <vector>

namespace tavrin {

// One program found by the discovery, before it becomes a catalogue entry.
struct DiscoveredApplication {
    // The name to show; empty: the fallback.
    std::string displayName;
    // Shown when there is no display name (a running program's own name, a file name).
    std::string fallbackName;
    std::string bundleIdentifier;
    // The executable's file name; entries without one are left out.
    std::string processName;
    bool running = false;
};

// The catalogue of programs offered for a rule: one entry per lower-cased process name (a
// running entry is kept over an installed one, else the later one wins), names that no rule
// may carry left out, running entries first, then by display name without regard to case,
// then by lower-cased process name.
std::vector<MacApplicationInfo> buildApplicationCatalog(
    const std::vector<DiscoveredApplication>& running,
    const std::vector<DiscoveredApplication>& installed);

}  // namespace tavrin
