#include "TAVRINMacRoutingCore/routing/ApplicationCatalog.hpp"

#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <unordered_map>

namespace tavrin {

namespace {

void add(std::unordered_map<std::string, MacApplicationInfo>& byKey,
         const DiscoveredApplication& found) {
    const std::string processName = text::trimmed(found.processName);
    if (!ApplicationRoutingPolicy::isValidProcessName(processName)) return;
    std::string displayName = text::trimmed(found.displayName);
    if (displayName.empty()) displayName = text::trimmed(found.fallbackName);
    if (displayName.empty()) displayName = processName;
    MacApplicationInfo entry =
        MacApplicationInfo::make(displayName, found.bundleIdentifier, processName, found.running);
    const std::string key = entry.id();
    auto held = byKey.find(key);
    if (held != byKey.end() && held->second.running && !entry.running) return;
    byKey.insert_or_assign(key, std::move(entry));
}

}  // namespace

std::vector<MacApplicationInfo> buildApplicationCatalog(
    const std::vector<DiscoveredApplication>& running,
    const std::vector<DiscoveredApplication>& installed) {
    std::unordered_map<std::string, MacApplicationInfo> byKey;
    for (const auto& found : running) add(byKey, found);
    for (const auto& found : installed) add(byKey, found);
    std::vector<MacApplicationInfo> catalog;
    catalog.reserve(byKey.size());
    for (auto& [key, entry] : byKey) catalog.push_back(std::move(entry));
    // Each name's key made once: thousands of entries are sorted in one go.
    std::vector<std::string_view> names;
    names.reserve(catalog.size());
    std::vector<std::string> lowered;
    lowered.reserve(catalog.size());
    for (const auto& entry : catalog) lowered.push_back(text::lowercased(entry.displayName));
    for (const auto& name : lowered) names.push_back(name);
    const text::SortKeys keys = text::localizedStandardSortKeys(names);
    std::vector<std::size_t> order(catalog.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (catalog[a].running != catalog[b].running) return catalog[a].running;
        const int byKeyOrder = keys[a].compare(keys[b]);
        if (byKeyOrder != 0) return byKeyOrder < 0;
        if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
        return catalog[a].id() < catalog[b].id();
    });
    std::vector<MacApplicationInfo> sorted;
    sorted.reserve(catalog.size());
    for (std::size_t index : order) sorted.push_back(std::move(catalog[index]));
    return sorted;
}

}  // namespace tavrin
