/*
 * Converts routing snapshots from and to JSON and puts their rules in matching order, most
 * specific domain first. There are two readers: a lenient one that accepts alternative key
 * spellings, normalises domains and sorts, and a strict one for the cached form that takes values
 * as stored. The cached form is also the base of the full JSON object, so a change to its keys
 * affects both. The base and account normalisation used to scope requests is here too.
 */
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tavrin {

namespace {

// Empty labels are not counted, so "a..b." has 2 labels, the same as "a.b".
std::size_t labelCount(std::string_view domain) {
    std::size_t count = 0;
    std::size_t length = 0;
    for (char c : domain) {
        if (c == '.') {
            if (length > 0) ++count;
            length = 0;
        } else {
            ++length;
        }
    }
    if (length > 0) ++count;
    return count;
}

// Integers as they are; anything else through the tolerant number reader. Outside the signed
// 64-bit range: 0.
std::int64_t readInt64(const boost::json::value* value) {
    // Integers are taken directly, so they skip the truncating conversion below.
    if (value) {
        if (value->is_int64()) return value->get_int64();
        if (value->is_uint64()) {
            const auto unsignedValue = value->get_uint64();
            // Compared before the cast, which would otherwise turn a large value negative:
            // 9223372036854775808 gives 0.
            return unsignedValue <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? static_cast<std::int64_t>(unsignedValue)
                       : 0;
        }
    }
    return json::toInt64Trunc(json::number(value));
}

// Null both for a missing key and for another JSON type. The pointer refers into the object and is
// valid only while that lives unchanged.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// Only true integers pass: a stored 1.0 is a double and counts as missing.
const boost::json::value* integerMember(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && (value->is_int64() || value->is_uint64()) ? value : nullptr;
}

// All six members must be present with the right type, and the action must match exactly, without
// the upper-casing of the lenient reader.
std::optional<AccountRoutingRule> cachedRule(const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* id = integerMember(*object, "id");
    const auto* domain = stringMember(*object, "domain");
    const auto* displayDomain = stringMember(*object, "displayDomain");
    const auto* action = stringMember(*object, "action");
    const auto* createdAt = stringMember(*object, "createdAt");
    const auto* updatedAt = stringMember(*object, "updatedAt");
    if (!id || !domain || !displayDomain || !action || !createdAt || !updatedAt)
        return std::nullopt;
    const auto parsedAction = accountRoutingActionFromRawValue(*action);
    if (!parsedAction) return std::nullopt;
    return AccountRoutingRule{readInt64(id), std::string(*domain),    std::string(*displayDomain),
                              *parsedAction, std::string(*createdAt), std::string(*updatedAt)};
}

}  // namespace

std::optional<AccountRoutingRule> AccountRoutingRule::from(const boost::json::object& object) {
    AccountRoutingRule rule;
    // Normalised first, because a rule without a usable domain is dropped and the display name
    // below falls back to this value.
    rule.domain = normalizedRoutingHost(json::text(object.if_contains("domain")));
    if (rule.domain.empty()) return std::nullopt;
    const auto action = accountRoutingActionFromRawValue(
        text::uppercased(json::text(object.if_contains("action"))));
    // A rule with an unknown action is dropped rather than given a default, which could route its
    // domain the wrong way.
    if (!action) return std::nullopt;
    rule.action = *action;
    rule.id = readInt64(object.if_contains("id"));
    rule.displayDomain =
        json::text(json::firstPresent(object, {"displayDomain", "display_domain"}), rule.domain);
    rule.createdAt = json::text(json::firstPresent(object, {"createdAt", "created_at"}));
    rule.updatedAt = json::text(json::firstPresent(object, {"updatedAt", "updated_at"}));
    return rule;
}

AccountRoutingSnapshot AccountRoutingSnapshot::from(const boost::json::object& object) {
    AccountRoutingSnapshot snapshot;
    const std::string defaultAction = text::uppercased(
        json::text(json::firstPresent(object, {"defaultAction", "default_action"}), "PROXY"));
    // Unlike a rule's action, an unknown or missing default does not fail: only "DIRECT", in any
    // letter case, gives direct.
    snapshot.defaultAction =
        defaultAction == "DIRECT" ? AccountRoutingAction::direct : AccountRoutingAction::proxy;
    std::vector<AccountRoutingRule> rules;
    for (const auto& element : json::asArray(object.if_contains("rules"))) {
        // An unusable rule is skipped and the others are kept.
        if (auto rule = AccountRoutingRule::from(json::asObject(element)))
            rules.push_back(std::move(*rule));
    }
    snapshot.rules = sortedByMatchingOrder(std::move(rules));
    snapshot.revision = readInt64(object.if_contains("revision"));
    return snapshot;
}

// More labels come first, then the longer domain, then text order: "mail.example.com" (3 labels)
// precedes "example.com" (2), which precedes "test.com" (11 characters against 8). It must stay in
// step with the comparison in sortedByMatchingOrder.
bool AccountRoutingSnapshot::specificityOrder(const AccountRoutingRule& a,
                                              const AccountRoutingRule& b) {
    const std::size_t labelsA = labelCount(a.domain);
    const std::size_t labelsB = labelCount(b.domain);
    if (labelsA != labelsB) return labelsA > labelsB;
    const std::size_t lengthA = text::scalarCount(a.domain);
    const std::size_t lengthB = text::scalarCount(b.domain);
    if (lengthA != lengthB) return lengthA > lengthB;
    return a.domain < b.domain;
}

std::vector<AccountRoutingRule> sortedByMatchingOrder(std::vector<AccountRoutingRule> rules) {
    struct Keyed {
        std::size_t labels;
        std::size_t length;
        // Position in the input, so that the sort moves these small entries and not the rules with
        // their strings.
        std::size_t index;
    };
    // Keys made once per rule: the renderer sorts hundreds of rules on every reload.
    std::vector<Keyed> keyed;
    keyed.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        keyed.push_back({labelCount(rules[i].domain), text::scalarCount(rules[i].domain), i});
    }
    // The tie-break reads the domains through the index, so the rules must stay in place until the
    // sort is done. Rules with equal domains keep their input order.
    std::stable_sort(keyed.begin(), keyed.end(), [&rules](const Keyed& a, const Keyed& b) {
        if (a.labels != b.labels) return a.labels > b.labels;
        if (a.length != b.length) return a.length > b.length;
        return rules[a.index].domain < rules[b.index].domain;
    });
    std::vector<AccountRoutingRule> sorted;
    sorted.reserve(rules.size());
    // Each index occurs once, so no rule is moved from twice.
    for (const Keyed& entry : keyed) sorted.push_back(std::move(rules[entry.index]));
    return sorted;
}

// The cached form plus the application rules, written as an empty array when there are none.
boost::json::object AccountRoutingSnapshot::jsonObject() const {
    boost::json::object object = cachedForm();
    boost::json::array applicationObjects;
    for (const auto& rule : applicationRules) applicationObjects.push_back(rule.jsonObject());
    object["applicationRules"] = std::move(applicationObjects);
    return object;
}

// The strict reader requires every key written here, with these types; renaming one on this side
// alone would make stored snapshots unreadable.
boost::json::object AccountRoutingSnapshot::cachedForm() const {
    boost::json::array ruleObjects;
    for (const auto& rule : rules) {
        ruleObjects.push_back(boost::json::object{{"id", rule.id},
                                                  {"domain", rule.domain},
                                                  {"displayDomain", rule.displayDomain},
                                                  {"action", rawValue(rule.action)},
                                                  {"createdAt", rule.createdAt},
                                                  {"updatedAt", rule.updatedAt}});
    }
    return boost::json::object{{"defaultAction", rawValue(defaultAction)},
                               {"revision", revision},
                               {"rules", std::move(ruleObjects)}};
}

// A missing or mistyped top-level member, or an unknown default action, rejects the whole
// snapshot, while a bad rule is only left out. The rules come back in stored order with their
// domains unchecked, so the caller must normalise and sort them.
std::optional<AccountRoutingSnapshot> AccountRoutingSnapshot::fromCachedForm(
    const boost::json::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* defaultAction = stringMember(*object, "defaultAction");
    const auto* revision = integerMember(*object, "revision");
    const auto* rules = object->if_contains("rules");
    if (!defaultAction || !revision || !rules || !rules->is_array()) return std::nullopt;
    const auto action = accountRoutingActionFromRawValue(*defaultAction);
    if (!action) return std::nullopt;
    AccountRoutingSnapshot snapshot;
    snapshot.defaultAction = *action;
    snapshot.revision = readInt64(revision);
    for (const auto& element : rules->get_array()) {
        if (auto rule = cachedRule(element)) snapshot.rules.push_back(std::move(*rule));
    }
    return snapshot;
}

// Only outer slashes go: "//api/v1/" becomes "api/v1". Letter case and inner slashes stay, so
// bases differing in case count as different.
std::string routingAPIBase(std::string_view apiBase) {
    while (!apiBase.empty() && apiBase.front() == '/') apiBase.remove_prefix(1);
    while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
    return std::string(apiBase);
}

// Treats e-mail and base as the cache key does, so both tell accounts apart in the same way; the
// token is kept exactly as given.
RoutingRequestScope RoutingRequestScope::make(std::uint64_t epoch, std::string_view email,
                                              std::string_view apiBase, std::string token) {
    return {epoch, text::lowercased(text::trimWhitespaceAndNewlines(email)),
            routingAPIBase(apiBase), std::move(token)};
}

}  // namespace tavrin
