#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

namespace tavrin {

namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double referenceEpoch = 978307200;

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string normalizedHost(std::string_view host) {
    // Hosts are nearly always plain ASCII: lower-cased here without the Unicode tables.
    bool plain = true;
    for (const char c : host) {
        const auto u = static_cast<unsigned>(static_cast<unsigned char>(c));
        if (u >= 0x80 || u <= 0x20) {
            plain = false;
            break;
        }
    }
    if (!plain) return text::lowercased(text::trimWhitespaceAndNewlines(host));
    std::string out(host);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    return o.if_contains(key);
}

std::optional<std::int64_t> integerMember(const boost::json::object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v->get_uint64());
    }
    if (v->is_double() && std::isfinite(v->get_double()) &&
        std::trunc(v->get_double()) == v->get_double()) {
        return json::toInt64Trunc(v->get_double());
    }
    return std::nullopt;
}

std::optional<double> timeMember(const boost::json::object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->to_number<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::string> textMember(const boost::json::object& o, std::string_view key) {
    const auto* v = member(o, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

bool acceptable(const NodeLatencyCacheEntry& entry,
                const std::optional<NodeLatencyEndpointIdentity>& endpoint) {
    const NodeLatencyEndpointIdentity own(entry.server, entry.port);
    if (!own.isKnown() || !endpoint || !endpoint->isKnown()) return true;
    return own == *endpoint;
}

void record(const ProxyNode& node, const ProxyNode& target, std::int64_t latency,
            std::vector<NodeLatencyCacheEntry>& entries, double now) {
    const std::string host = latencyServer(target);
    const std::int64_t port = latencyPort(target);
    const bool complete = !host.empty() && port >= 1;
    std::erase_if(entries, [&](const NodeLatencyCacheEntry& e) {
        return e.nodeId == node.id || (complete && e.server == host && e.port == port) ||
               e.nodeName == node.name;
    });
    entries.insert(entries.begin(),
                   NodeLatencyCacheEntry{node.id, node.name, host, port, latency, now});
    if (entries.size() > nodeCacheEntryLimit) entries.resize(nodeCacheEntryLimit);
}

}  // namespace

NodeLatencyEndpointIdentity::NodeLatencyEndpointIdentity(std::string_view h, std::int64_t p)
    : host(normalizedHost(h)), port(p) {}

double referenceSeconds(std::chrono::system_clock::time_point time) {
    const auto unix = std::chrono::duration<double>(time.time_since_epoch()).count();
    return unix - referenceEpoch;
}

std::string nodeCacheAccountKey(std::string_view apiBase, std::string_view email) {
    std::string plain(trimSlashes(apiBase));
    plain += '|';
    plain += text::lowercased(text::trimWhitespaceAndNewlines(email));
    std::string key = base64::encode(plain);
    for (auto& c : key) {
        if (c == '/')
            c = '_';
        else if (c == '+')
            c = '-';
    }
    return key;
}

boost::json::array encodeLatencyEntries(const std::vector<NodeLatencyCacheEntry>& entries) {
    boost::json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        out.push_back(
            boost::json::object{{"nodeId", e.nodeId},
                                {"nodeName", e.nodeName},
                                {"server", e.server},
                                {"port", e.port},
                                {"latencyMs", e.latencyMs},
                                {"testedAt", std::isfinite(e.testedAt) ? e.testedAt : 0}});
    }
    return out;
}

std::vector<NodeLatencyCacheEntry> decodeLatencyEntries(const boost::json::value* stored) {
    if (stored == nullptr || !stored->is_array()) return {};
    std::vector<NodeLatencyCacheEntry> entries;
    entries.reserve(stored->get_array().size());
    for (const auto& item : stored->get_array()) {
        if (!item.is_object()) return {};
        const auto& o = item.get_object();
        auto id = textMember(o, "nodeId");
        auto name = textMember(o, "nodeName");
        auto server = textMember(o, "server");
        auto port = integerMember(o, "port");
        auto latency = integerMember(o, "latencyMs");
        auto tested = timeMember(o, "testedAt");
        if (!id || !name || !server || !port || !latency || !tested) return {};
        entries.push_back(
            {std::move(*id), std::move(*name), std::move(*server), *port, *latency, *tested});
    }
    return entries;
}

boost::json::array encodeLoadEntries(const std::vector<NodeLoadCacheEntry>& entries) {
    boost::json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        out.push_back(
            boost::json::object{{"nodeId", e.nodeId},
                                {"nodeName", e.nodeName},
                                {"displayedLoad", e.displayedLoad},
                                {"fetchedAt", std::isfinite(e.fetchedAt) ? e.fetchedAt : 0}});
    }
    return out;
}

std::vector<NodeLoadCacheEntry> decodeLoadEntries(const boost::json::value* stored) {
    if (stored == nullptr || !stored->is_array()) return {};
    std::vector<NodeLoadCacheEntry> entries;
    entries.reserve(stored->get_array().size());
    for (const auto& item : stored->get_array()) {
        if (!item.is_object()) return {};
        const auto& o = item.get_object();
        auto id = textMember(o, "nodeId");
        auto name = textMember(o, "nodeName");
        auto load = integerMember(o, "displayedLoad");
        auto fetched = timeMember(o, "fetchedAt");
        if (!id || !name || !load || !fetched) return {};
        entries.push_back({std::move(*id), std::move(*name), *load, *fetched});
    }
    return entries;
}

std::string latencyServer(const ProxyNode& node) {
    const auto* value =
        json::firstPresent(node.raw, {"server", "host", "hostname", "address", "addr"});
    return normalizedHost(json::text(value));
}

std::int64_t latencyPort(const ProxyNode& node) {
    // A huge or non-finite port reads as 0 (no port).
    return json::toInt64Trunc(
        json::number(json::firstPresent(node.raw, {"port", "serverPort", "server_port"})));
}

std::optional<NodeLatencyEndpointIdentity> latencyEndpointIdentity(const ProxyNode& node) {
    NodeLatencyEndpointIdentity identity(latencyServer(node), latencyPort(node));
    if (!identity.isKnown()) return std::nullopt;
    return identity;
}

bool NodeLatencyRetentionPolicy::cacheIsFresh(double testedAt, double now, double ttl) {
    const double age = now - testedAt;
    return age >= 0 && age <= ttl;
}

std::int64_t NodeLatencyRetentionPolicy::displayedLatency(
    std::optional<std::int64_t> currentLatency, std::optional<std::int64_t> cachedLatency,
    const std::optional<NodeLatencyEndpointIdentity>& currentEndpoint,
    const std::optional<NodeLatencyEndpointIdentity>& refreshedEndpoint) {
    const std::int64_t fallback = cachedLatency && *cachedLatency > 0 ? *cachedLatency : 0;
    const bool currentPositive = currentLatency && *currentLatency > 0;
    if (currentEndpoint && refreshedEndpoint && currentEndpoint->isKnown() &&
        refreshedEndpoint->isKnown()) {
        return currentPositive && *currentEndpoint == *refreshedEndpoint ? *currentLatency
                                                                         : fallback;
    }
    return currentPositive ? *currentLatency : fallback;
}

bool NodeDisplayLoadPolicy::isFresh(double fetchedAt, double now) {
    const double age = now - fetchedAt;
    return age >= 0 && age < cacheTTL;
}

std::int64_t NodeDisplayLoadPolicy::displayedLoad(std::int64_t base, std::string_view nodeID,
                                                  double unixSeconds) {
    const std::int64_t minute = json::toInt64Trunc(unixSeconds / 60);
    std::int64_t hash = 0;
    std::size_t pos = 0;
    while (pos < nodeID.size()) {
        const char32_t scalar = text::decodeNext(nodeID, pos);
        hash = (hash * 31 + static_cast<std::int64_t>(scalar)) % 2147483648LL;
    }
    const std::int64_t clamped = std::clamp<std::int64_t>(base, 0, 100);
    // Wrapping arithmetic, as the remainder of truncating division.
    const auto wrapped = static_cast<std::int64_t>(static_cast<std::uint64_t>(hash) +
                                                   17ULL * static_cast<std::uint64_t>(minute));
    const std::int64_t offset = wrapped % 11;
    return std::clamp<std::int64_t>(clamped + offset - 5, 0, 100);
}

namespace {

// A JSON value as the lenient text reader gives it, without a copy when it is a string; other
// values are turned into text kept in `spill`.
std::string_view textView(const boost::json::value* value, std::deque<std::string>& spill) {
    if (value == nullptr) return {};
    if (value->is_string()) return value->get_string();
    spill.push_back(json::text(value));
    return spill.back();
}

// The manifest's node objects by "id", by "nodeId"/"node_id" and by "name" (first of each), so
// that a whole list finds its probe nodes without a scan per node.
class ProbeIndex {
public:
    explicit ProbeIndex(const boost::json::object& manifest)
        : list_(json::asArray(manifest.if_contains("nodes"))) {
        byID_.reserve(list_.size());
        byNodeID_.reserve(list_.size());
        byName_.reserve(list_.size());
        for (std::size_t i = 0; i < list_.size(); ++i) {
            const auto& object = json::asObject(list_[i]);
            byID_.emplace(textView(object.if_contains("id"), spill_), i);
            byNodeID_.emplace(textView(json::firstPresent(object, {"nodeId", "node_id"}), spill_),
                              i);
            byName_.emplace(textView(object.if_contains("name"), spill_), i);
        }
    }

    // The first object that matches the node by any of the three; nullptr when none.
    const boost::json::object* match(const ProxyNode& node) const {
        std::size_t best = list_.size();
        const auto consider = [&](const auto& map, std::string_view key) {
            if (auto it = map.find(key); it != map.end()) best = std::min(best, it->second);
        };
        consider(byID_, node.id);
        consider(byNodeID_, node.id);
        consider(byName_, node.name);
        if (best == list_.size()) return nullptr;
        return &json::asObject(list_[best]);
    }

    ProxyNode probe(const ProxyNode& node) const {
        const auto* object = match(node);
        if (object == nullptr || object->empty()) return node;
        return ProxyNode::from(*object, node.region);
    }

    // The probe node's endpoint, read without building the probe node.
    std::optional<NodeLatencyEndpointIdentity> endpoint(const ProxyNode& node) const {
        const auto* object = match(node);
        if (object == nullptr || object->empty()) return endpointOf(node.raw);
        return endpointOf(*object);
    }

    static std::optional<NodeLatencyEndpointIdentity> endpointOf(const boost::json::object& raw) {
        const auto* portValue = json::firstPresent(raw, {"port", "serverPort", "server_port"});
        const std::int64_t port = portValue != nullptr && portValue->is_int64()
                                      ? portValue->get_int64()
                                      : json::toInt64Trunc(json::number(portValue));
        if (port < 1) return std::nullopt;
        const auto* hostValue =
            json::firstPresent(raw, {"server", "host", "hostname", "address", "addr"});
        NodeLatencyEndpointIdentity identity;
        identity.host = hostValue != nullptr && hostValue->is_string()
                            ? normalizedHost(hostValue->get_string())
                            : normalizedHost(json::text(hostValue));
        identity.port = port;
        if (!identity.isKnown()) return std::nullopt;
        return identity;
    }

private:
    const boost::json::array& list_;
    std::deque<std::string> spill_;
    std::unordered_map<std::string_view, std::size_t> byID_;
    std::unordered_map<std::string_view, std::size_t> byNodeID_;
    std::unordered_map<std::string_view, std::size_t> byName_;
};

}  // namespace

ProxyNode latencyProbeNode(const ProxyNode& node, const boost::json::object& manifest) {
    return ProbeIndex(manifest).probe(node);
}

const NodeLatencyCacheEntry* findLatencyEntry(
    const std::vector<NodeLatencyCacheEntry>& entries, const ProxyNode& node,
    const std::optional<NodeLatencyEndpointIdentity>& endpoint) {
    if (!node.id.empty()) {
        for (const auto& e : entries) {
            if (e.nodeId == node.id && acceptable(e, endpoint)) return &e;
        }
    }
    if (endpoint && endpoint->isKnown()) {
        for (const auto& e : entries) {
            if (NodeLatencyEndpointIdentity(e.server, e.port) == *endpoint) return &e;
        }
    }
    if (!node.name.empty()) {
        for (const auto& e : entries) {
            if (e.nodeName == node.name && acceptable(e, endpoint)) return &e;
        }
    }
    return nullptr;
}

bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes,
                             const boost::json::object& manifest,
                             const std::vector<NodeLatencyCacheEntry>& entries, double now) {
    if (nodes.empty()) return false;
    const ProbeIndex index(manifest);
    for (const auto& node : nodes) {
        const auto* entry = findLatencyEntry(entries, node, index.endpoint(node));
        if (entry == nullptr) return true;
        if (!NodeLatencyRetentionPolicy::cacheIsFresh(entry->testedAt, now, nodeLatencyCacheTTL))
            return true;
    }
    return false;
}

namespace {

// The positive latencies of the list on screen, by id, by probe endpoint and by name (first of
// each), and the cached entries by id, endpoint and name, so that applying the cache to a long
// list stays linear.
struct ShownLatency {
    std::int64_t latency = 0;
    std::optional<NodeLatencyEndpointIdentity> endpoint;
};

struct EndpointKey {
    std::string_view host;
    std::int64_t port = 0;
    friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};

struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& k) const noexcept {
        return std::hash<std::string_view>()(k.host) ^ (std::hash<std::int64_t>()(k.port) * 31);
    }
};

EndpointKey keyOf(const NodeLatencyEndpointIdentity& e) {
    return {e.host, e.port};
}

class ShownIndex {
public:
    ShownIndex(const std::vector<ProxyNode>& shown, const boost::json::object& manifest) {
        const ProbeIndex probes(manifest);
        for (const auto& listed : shown) {
            if (listed.latencyMs <= 0) continue;
            seen_.push_back(ShownLatency{listed.latencyMs, probes.endpoint(listed)});
        }
        std::size_t i = 0;
        for (const auto& listed : shown) {
            if (listed.latencyMs <= 0) continue;
            const ShownLatency* seen = &seen_[i++];
            if (!listed.id.empty()) byID_.emplace(listed.id, seen);
            if (seen->endpoint) byEndpoint_.emplace(keyOf(*seen->endpoint), seen);
            if (!listed.name.empty()) byName_.emplace(listed.name, seen);
        }
    }

    std::optional<ShownLatency> find(
        const ProxyNode& node, const std::optional<NodeLatencyEndpointIdentity>& target) const {
        if (!node.id.empty()) {
            if (auto it = byID_.find(node.id); it != byID_.end()) return *it->second;
        }
        if (target) {
            if (auto it = byEndpoint_.find(keyOf(*target)); it != byEndpoint_.end())
                return *it->second;
        }
        if (!node.name.empty()) {
            if (auto it = byName_.find(node.name); it != byName_.end()) return *it->second;
        }
        return std::nullopt;
    }

private:
    std::deque<ShownLatency> seen_;
    std::unordered_map<std::string_view, const ShownLatency*> byID_;
    std::unordered_map<EndpointKey, const ShownLatency*, EndpointKeyHash> byEndpoint_;
    std::unordered_map<std::string_view, const ShownLatency*> byName_;
};

class EntryIndex {
public:
    explicit EntryIndex(const std::vector<NodeLatencyCacheEntry>& entries) : entries_(entries) {
        own_.reserve(entries.size());
        for (const auto& e : entries) own_.emplace_back(e.server, e.port);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            byID_[entries[i].nodeId].push_back(i);
            byName_[entries[i].nodeName].push_back(i);
            if (own_[i].isKnown()) byEndpoint_.emplace(keyOf(own_[i]), i);
        }
    }

    // findLatencyEntry's three passes over the index.
    const NodeLatencyCacheEntry* find(const ProxyNode& node,
                                      const std::optional<NodeLatencyEndpointIdentity>& e) const {
        if (!node.id.empty()) {
            if (const auto* hit = firstAcceptable(byID_, node.id, e)) return hit;
        }
        if (e && e->isKnown()) {
            if (auto it = byEndpoint_.find(keyOf(*e)); it != byEndpoint_.end())
                return &entries_[it->second];
        }
        if (!node.name.empty()) return firstAcceptable(byName_, node.name, e);
        return nullptr;
    }

private:
    using Lists = std::unordered_map<std::string_view, std::vector<std::size_t>>;
    const NodeLatencyCacheEntry* firstAcceptable(
        const Lists& lists, std::string_view key,
        const std::optional<NodeLatencyEndpointIdentity>& e) const {
        auto it = lists.find(key);
        if (it == lists.end()) return nullptr;
        for (const auto i : it->second) {
            const bool ok = !own_[i].isKnown() || !e || !e->isKnown() || own_[i] == *e;
            if (ok) return &entries_[i];
        }
        return nullptr;
    }

    const std::vector<NodeLatencyCacheEntry>& entries_;
    std::vector<NodeLatencyEndpointIdentity> own_;
    Lists byID_;
    Lists byName_;
    std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash> byEndpoint_;
};

void setLatency(ProxyNode& node, std::int64_t latency) {
    node.latencyMs = latency;
    node.raw["latencyMs"] = latency;
    node.raw["latency_ms"] = latency;
}

}  // namespace

std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const boost::json::object& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const boost::json::object& currentManifest) {
    const ProbeIndex probes(manifest);
    const EntryIndex cached(entries);
    std::optional<ShownIndex> onScreen;
    for (auto& node : nodes) {
        const auto endpoint = probes.endpoint(node);
        std::optional<std::int64_t> cachedLatency;
        std::optional<std::int64_t> current;
        std::optional<NodeLatencyEndpointIdentity> currentEndpoint;
        if (const auto* entry = cached.find(node, endpoint)) {
            cachedLatency = entry->latencyMs;
            if (!onScreen) onScreen.emplace(shown, currentManifest);
            if (auto seen = onScreen->find(node, endpoint)) {
                current = seen->latency;
                currentEndpoint = seen->endpoint;
            }
        }
        setLatency(node, NodeLatencyRetentionPolicy::displayedLatency(current, cachedLatency,
                                                                      currentEndpoint, endpoint));
    }
    return nodes;
}

std::vector<ProxyNode> applyNodeLoadCache(std::vector<ProxyNode> nodes,
                                          std::vector<NodeLoadCacheEntry>& entries,
                                          std::chrono::system_clock::time_point now) {
    const double nowSeconds = referenceSeconds(now);
    const double unixSeconds = nowSeconds + referenceEpoch;
    std::vector<NodeLoadCacheEntry> fresh;
    fresh.reserve(std::min(nodes.size(), nodeCacheEntryLimit));
    for (auto& node : nodes) {
        const NodeLoadCacheEntry* found = nullptr;
        for (const auto& e : entries) {
            if (e.nodeId == node.id || (!node.name.empty() && e.nodeName == node.name)) {
                found = &e;
                break;
            }
        }
        std::int64_t shownLoad = 0;
        if (found != nullptr && NodeDisplayLoadPolicy::isFresh(found->fetchedAt, nowSeconds)) {
            shownLoad = found->displayedLoad;
            if (fresh.size() < nodeCacheEntryLimit) fresh.push_back(*found);
        } else {
            shownLoad = NodeDisplayLoadPolicy::displayedLoad(
                node.load, node.id.empty() ? node.name : node.id, unixSeconds);
            if (fresh.size() < nodeCacheEntryLimit)
                fresh.push_back({node.id, node.name, shownLoad, nowSeconds});
        }
        node.load = std::clamp<std::int64_t>(shownLoad, 0, 100);
        node.raw["load"] = node.load;
        node.raw["loadPercent"] = node.load;
        node.raw["load_percent"] = node.load;
    }
    entries = std::move(fresh);
    return nodes;
}

void upsertNodeLatencyCache(const ProxyNode& node, const ProxyNode& target,
                            std::vector<NodeLatencyCacheEntry>& entries, double now) {
    if (node.latencyMs < 1) return;
    record(node, target, node.latencyMs, entries, now);
}

void recordNodeLatencyFailure(const ProxyNode& node, const ProxyNode& target,
                              std::vector<NodeLatencyCacheEntry>& entries, double now) {
    record(node, target, 0, entries, now);
}

}  // namespace tavrin
