#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <algorithm>
#include <optional>

namespace tavrin {

namespace {

std::int64_t clampedLoad(std::int64_t load) {
    return std::clamp<std::int64_t>(load, 0, 100);
}

// Room for the two members a cached latency writes ("latencyMs" and "latency_ms"), so that
// applying the cache to a long list does not grow each object it hits once more.
constexpr std::size_t cacheMembers = 2;

void keepRaw(ProxyNode& node, const boost::json::object& object) {
    node.raw.reserve(object.size() + cacheMembers);
    node.raw.insert(object.begin(), object.end());
}

void keepRaw(ProxyNode& node, boost::json::object&& object) {
    node.raw = std::move(object);
    node.raw.reserve(node.raw.size() + cacheMembers);
}

}  // namespace

ProxyNode ProxyNode::withLatency(std::int64_t latency) const {
    ProxyNode copy = *this;
    copy.latencyMs = latency;
    copy.raw["latencyMs"] = latency;
    copy.raw["latency_ms"] = latency;
    return copy;
}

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
    explicit DefaultsLanguage(std::string_view given) : given_(given), hasGiven_(true) {}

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

// Every field but `raw`.
ProxyNode readFields(const boost::json::object& object, std::string_view group,
                     DefaultsLanguage language) {
    using json::firstPresent;
    using json::number;
    using json::text;
    using json::toInt64Trunc;

    const auto localized = [&language](UserText key) {
        return localizedText(language.code(), key);
    };

    ProxyNode node;
    const auto* name = object.if_contains("name");
    if (const auto* id = firstPresent(object, {"nodeId", "node_id", "id"})) {
        node.id = text(id);
    } else if (name != nullptr) {
        node.id = text(name);
    } else {
        node.id = makeUUIDString();
    }

    node.name = name != nullptr ? text(name) : localized(UserText::nodeUnnamed);

    if (const auto* region = object.if_contains("region")) {
        node.region = text(region);
    } else if (!group.empty()) {
        node.region = std::string(group);
    } else if (const auto* country = object.if_contains("country")) {
        node.region = text(country);
    }
    if (node.region.empty()) node.region = localized(UserText::nodeDefaultRegion);

    const std::int64_t latency =
        toInt64Trunc(number(firstPresent(object, {"latencyMs", "latency_ms", "ping"})));
    node.latencyMs = latency < 1 ? 0 : latency;
    node.load = clampedLoad(
        toInt64Trunc(number(firstPresent(object, {"load", "loadPercent", "load_percent"}))));

    if (const auto* tier = firstPresent(object, {"tier", "level"})) {
        node.tier = text(tier);
    } else {
        node.tier = localized(UserText::nodeStandardTier);
    }
    node.tag = text(object.if_contains("tag"));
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
    keepRaw(node, std::move(object));
    return node;
}

ProxyNode ProxyNode::from(boost::json::object&& object, std::string_view group,
                          std::string_view language) {
    ProxyNode node = readFields(object, group, DefaultsLanguage(language));
    keepRaw(node, std::move(object));
    return node;
}

}  // namespace tavrin
