/*
 * Decides which nodes may be chosen and picks one without sorting or copying the list.
 * isSelectable reads the markers in a node's raw JSON, and both the check of a given id and the
 * two searches rely on it. automaticNode tries the measured latencies first and falls back to name
 * order. The searches return pointers into the caller's vector, so these hold only while that
 * vector is neither changed nor destroyed.
 */
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <glib.h>

#include <array>
#include <memory>
#include <string>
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
    // isOutOfServiceStatus compares exactly, so " Offline " has to become "offline" here first.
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

namespace {

bool isASCII(std::string_view s) {
    for (const char c : s) {
        if ((static_cast<unsigned>(c) & 0x80U) != 0) return false;
    }
    return true;
}

// Lower-cased, then canonically decomposed, so that canonically equal texts compare equal and
// the rest by scalar value (UTF-8 byte order is scalar order).
std::string orderKey(std::string_view s) {
    std::string lower = text::lowercased(s);
    // Canonical decomposition leaves ASCII unchanged, so the GLib call and its allocation are
    // skipped.
    if (isASCII(lower)) return lower;
    std::unique_ptr<gchar, decltype(&g_free)> nfd(
        g_utf8_normalize(lower.data(), static_cast<gssize>(lower.size()), G_NORMALIZE_NFD),
        &g_free);
    // g_utf8_normalize gives NULL for invalid UTF-8; the lower-cased text then serves as the key.
    return nfd ? std::string(nfd.get()) : lower;
}

// Name, then id; negative, 0 or positive.
int nameOrder(const ProxyNode& a, const ProxyNode& b) {
    if (const int c = orderKey(a.name).compare(orderKey(b.name)); c != 0) return c;
    return orderKey(a.id).compare(orderKey(b.id));
}

}  // namespace

bool InitialNodeSelectionPolicy::hasValidSelection(const std::vector<ProxyNode>& nodes,
                                                   std::string_view selectedNodeID) {
    // Only the given id is trimmed; node ids are compared as they stand, case included.
    const auto id = text::trimWhitespaceAndNewlines(selectedNodeID);
    if (id.empty()) return false;
    for (const auto& node : nodes) {
        if (node.id == id && isSelectable(node)) return true;
    }
    return false;
}

const ProxyNode* InitialNodeSelectionPolicy::fastestMeasuredNode(
    const std::vector<ProxyNode>& nodes) {
    // The first of a stable sort is the earliest minimum: one pass, no sort.
    const ProxyNode* best = nullptr;
    for (const auto& node : nodes) {
        if (node.latencyMs <= 0) continue;
        if (best != nullptr && node.latencyMs > best->latencyMs) continue;
        // With 40 ms each, a node "B" gives way to a later "A"; when name and id tie too, the
        // earlier node stays.
        if (best != nullptr && node.latencyMs == best->latencyMs && nameOrder(node, *best) >= 0)
            continue;
        // Checked last, so the JSON markers are read only for a node that would win. A refused
        // node leaves best as it was.
        if (!isSelectable(node)) continue;
        best = &node;
    }
    return best;
}

const ProxyNode* InitialNodeSelectionPolicy::automaticNode(const std::vector<ProxyNode>& nodes) {
    if (const auto* fastest = fastestMeasuredNode(nodes)) return fastest;
    const ProxyNode* best = nullptr;
    for (const auto& node : nodes) {
        if (best != nullptr && nameOrder(node, *best) >= 0) continue;
        if (!isSelectable(node)) continue;
        best = &node;
    }
    // Still nullptr when the list is empty or no node is selectable.
    return best;
}

}  // namespace tavrin
