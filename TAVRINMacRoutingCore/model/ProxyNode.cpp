/*
 * Reads proxy nodes from JSON with varying field names and makes updated copies with a new latency
 * or load. The from overloads share one path: readFields finds the known members in a single pass
 * and fills the typed fields, then keepRaw stores the source object. Updates write both the typed
 * field and its spellings in `raw`, so the two stay in step. The language of the defaults is
 * resolved at most once per node, and only if a default is needed.
 */
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace tavrin {

namespace {

// Out-of-range loads move to the nearer end: -5 gives 0 and 140 gives 100.
std::int64_t clampedLoad(std::int64_t load) {
    return std::clamp<std::int64_t>(load, 0, 100);
}

// Room for the two members a cached latency writes ("latencyMs" and "latency_ms"), so that
// applying the cache to a long list does not grow each object it hits once more.
constexpr std::size_t cacheMembers = 2;

void keepRaw(ProxyNode& node, const boost::json::object& object) {
    // Reserving before the insert allows for the final size at once instead of growing while
    // members are added.
    node.raw.reserve(object.size() + cacheMembers);
    node.raw.insert(object.begin(), object.end());
}

void keepRaw(ProxyNode& node, boost::json::object&& object) {
    // The move comes first because it replaces the storage of `raw`; room reserved earlier would
    // be lost with it.
    node.raw = std::move(object);
    node.raw.reserve(node.raw.size() + cacheMembers);
}

}  // namespace

// The original node stays as it was. An old "ping" may remain in `raw`, but readFields looks at it
// last, so reading `raw` again finds the new latency.
ProxyNode ProxyNode::withLatency(std::int64_t latency) const {
    ProxyNode copy = *this;
    copy.latencyMs = latency;
    copy.raw["latencyMs"] = latency;
    copy.raw["latency_ms"] = latency;
    return copy;
}

// The limited value goes into `raw`, not the argument, under every spelling readFields knows; a
// leftover one would otherwise contradict the field.
ProxyNode ProxyNode::withLoad(std::int64_t newLoad) const {
    ProxyNode copy = *this;
    copy.load = clampedLoad(newLoad);
    copy.raw["load"] = copy.load;
    copy.raw["loadPercent"] = copy.load;
    copy.raw["load_percent"] = copy.load;
    return copy;
}

namespace {

// The language of the defaults, looked up only when a node needs one: most nodes of a list
// carry every field, and the settings lookup would dominate reading them.
class DefaultsLanguage {
public:
    DefaultsLanguage() = default;  // the current language
    // Only a view is kept, so the caller's text must live until code() has run.
    explicit DefaultsLanguage(std::string_view given) : given_(given), hasGiven_(true) {}

    // The first call resolves the language and later calls return the stored text, so the defaults
    // of one node agree even if the setting changes in between. The reference lasts as long as
    // this object.
    const std::string& code() {
        if (!code_) {
            code_ = hasGiven_ ? AppLanguageLocalization::normalizedLanguage(given_, "en")
                              : currentLanguage();
        }
        return *code_;
    }

private:
    std::string_view given_;
    bool hasGiven_ = false;
    std::optional<std::string> code_;
};

// The members readFields looks at, found in one pass over the object (lists of thousands of
// nodes are read in a row, and a look-up per name walks the members again each time).
enum Member : std::size_t {
    // The enumerators are indexes into memberNames and Members, so both lists must keep the same
    // order, with memberCount last. A name moved in one list alone would make a field read another
    // member.
    nodeIdKey,
    nodeIdSnakeKey,
    idKey,
    nameKey,
    regionKey,
    countryKey,
    latencyMsKey,
    latencyMsSnakeKey,
    pingKey,
    loadKey,
    loadPercentKey,
    loadPercentSnakeKey,
    tierKey,
    levelKey,
    tagKey,
    memberCount
};

constexpr std::array<std::string_view, memberCount> memberNames{
    "nodeId",      "node_id",      "id",         "name",  "region",
    "country",     "latencyMs",    "latency_ms", "ping",  "load",
    "loadPercent", "load_percent", "tier",       "level", "tag"};

using Members = std::array<const boost::json::value*, memberCount>;

// Absent members stay null. The pointers lead into the object, so it must not be changed or moved
// from while they are in use.
Members findMembers(const boost::json::object& object) {
    Members found{};
    for (const boost::json::key_value_pair& member : object) {
        const std::string_view key = member.key();
        for (std::size_t i = 0; i < memberCount; ++i) {
            if (memberNames[i] == key) {
                found[i] = &member.value();
                // A key matches one name at most, so the rest of the names need no look.
                break;
            }
        }
    }
    return found;
}

// The first of the members present, in the order given.
const boost::json::value* firstPresent(const Members& found,
                                       std::initializer_list<Member> members) {
    for (const Member member : members) {
        if (found[member] != nullptr) return found[member];
    }
    return nullptr;
}

// Every field but `raw`.
ProxyNode readFields(const boost::json::object& object, std::string_view group,
                     DefaultsLanguage language) {
    using json::number;
    using json::text;
    using json::toInt64Trunc;

    // Captured by reference so that the language found for one default is reused for the next.
    const auto localized = [&language](UserText key) {
        return localizedText(language.code(), key);
    };

    const Members found = findMembers(object);
    ProxyNode node;
    const auto* name = found[nameKey];
    // The name stands in for a missing id, so two such nodes with the same name count as one. With
    // neither, a fresh UUID is made, and reading the same object twice gives two different ids.
    if (const auto* nodeID = firstPresent(found, {nodeIdKey, nodeIdSnakeKey, idKey})) {
        node.id = text(nodeID);
    } else if (name != nullptr) {
        node.id = text(name);
    } else {
        node.id = makeUUIDString();
    }

    node.name = name != nullptr ? text(name) : localized(UserText::nodeUnnamed);

    // A present "region" shuts out the group and country even when its text is empty. With region
    // "" and group "Asia" the node gets the localised default, not "Asia".
    if (found[regionKey] != nullptr) {
        node.region = text(found[regionKey]);
    } else if (!group.empty()) {
        node.region = std::string(group);
    } else if (found[countryKey] != nullptr) {
        node.region = text(found[countryKey]);
    }
    if (node.region.empty()) node.region = localized(UserText::nodeDefaultRegion);

    const std::int64_t latency =
        toInt64Trunc(number(firstPresent(found, {latencyMsKey, latencyMsSnakeKey, pingKey})));
    // Since 0 means not measured, negative values and fractions below 1 join it: -1 and 0.8 both
    // give 0.
    node.latencyMs = latency < 1 ? 0 : latency;
    // The cut comes before the limit, so 37.9 is stored as 37.
    node.load = clampedLoad(
        toInt64Trunc(number(firstPresent(found, {loadKey, loadPercentKey, loadPercentSnakeKey}))));

    // The default tier replaces only an absent member; a present but empty text is kept.
    if (const auto* nodeTier = firstPresent(found, {tierKey, levelKey})) {
        node.tier = text(nodeTier);
    } else {
        node.tier = localized(UserText::nodeStandardTier);
    }
    node.tag = text(found[tagKey]);
    return node;
}

}  // namespace

ProxyNode ProxyNode::from(const boost::json::object& object, std::string_view group) {
    ProxyNode node = readFields(object, group, DefaultsLanguage());
    keepRaw(node, object);
    return node;
}

ProxyNode ProxyNode::from(const boost::json::object& object, std::string_view group,
                          std::string_view language) {
    ProxyNode node = readFields(object, group, DefaultsLanguage(language));
    keepRaw(node, object);
    return node;
}

ProxyNode ProxyNode::from(boost::json::object&& object, std::string_view group) {
    ProxyNode node = readFields(object, group, DefaultsLanguage());
    // This must follow readFields, which still needs the members; moving first would leave it an
    // emptied object to read.
    keepRaw(node, std::move(object));
    return node;
}

ProxyNode ProxyNode::from(boost::json::object&& object, std::string_view group,
                          std::string_view language) {
    ProxyNode node = readFields(object, group, DefaultsLanguage(language));
    // The typed fields already hold their own copies of the texts, so giving the object away does
    // not disturb them.
    keepRaw(node, std::move(object));
    return node;
}

}  // namespace tavrin
