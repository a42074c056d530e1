/*
 * Stores routing snapshots as JSON in the settings store, one entry per API base and account.
 * Saving and loading build the same key, and loading cleans and re-sorts the rules before handing
 * them out.
 */
#include "TAVRINMacRoutingCore/routing/AccountRoutingCache.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingStoredData.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tavrin {

// A base of "/api/" and an account of " Guest-Local " are joined as "api|guest-local" before
// encoding. Changing any step here makes existing entries unreachable.
std::string AccountRoutingCache::routingCacheKey(std::string_view apiBase,
                                                 std::string_view account) {
    const std::string joined =
        routingAPIBase(apiBase) + "|" + text::lowercased(text::trimWhitespaceAndNewlines(account));
    std::string encoded = base64::encode(joined);
    std::replace(encoded.begin(), encoded.end(), '/', '_');
    std::replace(encoded.begin(), encoded.end(), '+', '-');
    return std::string(keyPrefix) + encoded;
}

std::optional<AccountRoutingSnapshot> AccountRoutingCache::load(std::string_view apiBase,
                                                                std::string_view account) const {
    if (account.empty()) return std::nullopt;
    const auto bytes = routing::readDataValue(defaults_, routingCacheKey(apiBase, account));
    if (!bytes) return std::nullopt;
    const auto parsed = json::parseJSON(*bytes);
    if (!parsed) return std::nullopt;
    auto snapshot = AccountRoutingSnapshot::fromCachedForm(*parsed);
    if (!snapshot) return std::nullopt;
    std::vector<AccountRoutingRule> rules;
    rules.reserve(snapshot->rules.size());
    for (auto& rule : snapshot->rules) {
        // Reading the cached form takes domains as stored, so they are normalised here; a rule
        // left without a domain could match nothing.
        rule.domain = normalizedRoutingHost(rule.domain);
        if (!rule.domain.empty()) rules.push_back(std::move(rule));
    }
    // Sorted after normalising, because a changed domain can change its rule's place.
    snapshot->rules = sortedByMatchingOrder(std::move(rules));
    return snapshot;
}

void AccountRoutingCache::save(const AccountRoutingSnapshot& snapshot, std::string_view apiBase,
                               std::string_view account) {
    if (account.empty()) return;
    // The cached form leaves out the application rules, so they are not part of the entry.
    routing::writeDataValue(defaults_, routingCacheKey(apiBase, account),
                            boost::json::serialize(snapshot.cachedForm()));
}

}  // namespace tavrin
