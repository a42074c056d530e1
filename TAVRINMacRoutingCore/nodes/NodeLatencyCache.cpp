#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONPrefetch.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

namespace tavrin {

namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double referenceEpoch = 978307200;

std::string_view trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Whether a host is already in the form normalizedHost gives: plain ASCII without white space
// or upper case, as stored entries mostly are.
bool isNormalizedHost(std::string_view host) {
    for (const char c : host) {
        const auto u = static_cast<unsigned>(static_cast<unsigned char>(c));
        if (u >= 0x80 || u <= 0x20 || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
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
    return displayedLatency(currentLatency, cachedLatency,
                            currentEndpoint ? &*currentEndpoint : nullptr,
                            refreshedEndpoint ? &*refreshedEndpoint : nullptr);
}

namespace {

// The rule of displayedLatency, inline for the apply's loop over its hits.
[[gnu::always_inline]] inline std::int64_t shownLatency(
    std::optional<std::int64_t> currentLatency, std::optional<std::int64_t> cachedLatency,
    const NodeLatencyEndpointIdentity* currentEndpoint,
    const NodeLatencyEndpointIdentity* refreshedEndpoint) {
    const std::int64_t fallback = cachedLatency && *cachedLatency > 0 ? *cachedLatency : 0;
    const bool currentPositive = currentLatency && *currentLatency > 0;
    if (currentEndpoint != nullptr && refreshedEndpoint != nullptr && currentEndpoint->isKnown() &&
        refreshedEndpoint->isKnown()) {
        const bool same = currentEndpoint == refreshedEndpoint ||
                          (currentEndpoint->port == refreshedEndpoint->port &&
                           currentEndpoint->host == refreshedEndpoint->host);
        return currentPositive && same ? *currentLatency : fallback;
    }
    return currentPositive ? *currentLatency : fallback;
}

}  // namespace

std::int64_t NodeLatencyRetentionPolicy::displayedLatency(
    std::optional<std::int64_t> currentLatency, std::optional<std::int64_t> cachedLatency,
    const NodeLatencyEndpointIdentity* currentEndpoint,
    const NodeLatencyEndpointIdentity* refreshedEndpoint) {
    return shownLatency(currentLatency, cachedLatency, currentEndpoint, refreshedEndpoint);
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

template <class Word>
Word wordAt(const char* at) {
    Word word = 0;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Equal texts. Up to 16 bytes (ids and names mostly are) they are compared inline, as two words
// that overlap where the size is not twice theirs: a call into the library's memcmp cost more
// than the comparison itself.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (size > 16) return std::memcmp(x, y, size) == 0;
    if (size >= 8) {
        using W = std::uint64_t;
        return ((wordAt<W>(x) ^ wordAt<W>(y)) |
                (wordAt<W>(x + size - 8) ^ wordAt<W>(y + size - 8))) == 0;
    }
    if (size >= 4) {
        using W = std::uint32_t;
        return ((wordAt<W>(x) ^ wordAt<W>(y)) |
                (wordAt<W>(x + size - 4) ^ wordAt<W>(y + size - 4))) == 0;
    }
    for (std::size_t at = 0; at < size; ++at) {
        if (x[at] != y[at]) return false;
    }
    return true;
}

bool sameKey(std::string_view a, std::string_view b) {
    return sameText(a, b);
}

// The first position of each key among many, in one open-addressed table: no allocation per
// key, which is what applying the caches to a long list spent its time on. A bit per hash
// beside it answers most lookups of absent keys without reaching the slots.
template <class Key, class Hash>
class FirstPositions {
public:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    // Room for `expected` positions, 0 to expected - 1.
    explicit FirstPositions(std::size_t expected) : keys_(expected) {
        std::size_t capacity = 16;
        while (capacity < expected + expected / 2) capacity *= 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
    }

    // The first position of `key`: `position` when the key is new.
    std::size_t add(const Key& key, std::size_t position) {
        const std::size_t hash = Hash()(key);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        filter_[hash >> 58] |= std::uint64_t{1} << ((hash >> 52) & 63);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.position == 0) {
                keys_[position] = key;
                slot = Slot{static_cast<std::uint32_t>(position + 1), tag};
                return position;
            }
            if (slot.tag == tag && sameKey(keys_[slot.position - 1], key)) return slot.position - 1;
        }
    }

    std::size_t find(const Key& key) const { return find(key, Hash()(key)); }

    // The same with the key's hash already taken.
    std::size_t find(const Key& key, std::size_t hash) const {
        if (((filter_[hash >> 58] >> ((hash >> 52) & 63)) & 1) == 0) return none;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.position == 0) return none;
            if (slot.tag == tag && sameKey(keys_[slot.position - 1], key)) return slot.position - 1;
        }
    }

private:
    // A position plus one (0: empty) and the high half of its key's hash: eight bytes a slot,
    // so that a 10,000-node table stays small enough not to cost page faults.
    struct Slot {
        std::uint32_t position = 0;
        std::uint32_t tag = 0;
    };
    std::vector<Key> keys_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    // One bit per value of the hash's top twelve bits, set for every key added.
    std::array<std::uint64_t, 64> filter_{};
};

std::size_t textHash(std::string_view text) {
    return std::hash<std::string_view>()(text);
}

using FirstByText = FirstPositions<std::string_view, std::hash<std::string_view>>;
constexpr std::size_t none = FirstByText::none;
constexpr std::uint32_t noPosition = std::numeric_limits<std::uint32_t>::max();

// A JSON value as the lenient text reader gives it, without a copy when it is a string; other
// values are turned into text kept in `spill`.
std::string_view textView(const boost::json::value* value, std::deque<std::string>& spill) {
    if (value == nullptr) return {};
    if (value->is_string()) return value->get_string();
    spill.push_back(json::text(value));
    return spill.back();
}

std::optional<NodeLatencyEndpointIdentity> endpointOf(const boost::json::object& raw) {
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

ProxyNode probeFor(const ProxyNode& node, const boost::json::value* item) {
    if (item == nullptr) return node;
    const auto& object = json::asObject(*item);
    if (object.empty()) return node;
    return ProxyNode::from(object, node.region);
}

}  // namespace

NodeManifestIndex::NodeManifestIndex(const boost::json::object& manifest) {
    const auto& list = json::asArray(manifest.if_contains("nodes"));
    const std::size_t count = list.size();
    // Up to three keys an object; the table is kept at most two thirds full.
    std::size_t capacity = 16;
    while (capacity < 3 * count + (3 * count) / 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
    keys_.reserve(count + count / 2 + 1);
    objects_.reserve(count);
    // The keys point into the manifest (or `spill`) while it is read, and into one block after.
    std::deque<std::string> spill;
    const auto note = [&](std::string_view text, std::uint32_t position, bool asName) {
        const std::uint32_t at = insert(text);
        Key& key = keys_[at];
        std::uint32_t& first = asName ? key.firstAsName : key.firstAsID;
        if (first == noPosition) first = position;
        return at;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const auto& object = json::asObject(list[i]);
        const auto position = static_cast<std::uint32_t>(i);
        Object read;
        read.idKey = note(textView(object.if_contains("id"), spill), position, false);
        note(textView(json::firstPresent(object, {"nodeId", "node_id"}), spill), position, false);
        read.nameKey = note(textView(object.if_contains("name"), spill), position, true);
        read.empty = object.empty();
        if (!read.empty) read.endpoint = endpointOf(object);
        if (read.endpoint) read.hostHash = textHash(read.endpoint->host);
        objects_.push_back(std::move(read));
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto& object = objects_[i];
        object.inOrder =
            keys_[object.idKey].firstAsID == i
                ? std::min(static_cast<std::uint32_t>(i), keys_[object.nameKey].firstAsName)
                : noPosition;
    }
    std::size_t total = 0;
    for (const auto& key : keys_) total += key.text.size();
    text_.resize(total);
    std::size_t at = 0;
    for (auto& key : keys_) {
        std::copy(key.text.begin(), key.text.end(),
                  text_.begin() + static_cast<std::ptrdiff_t>(at));
        key.text = std::string_view(text_.data() + at, key.text.size());
        at += key.text.size();
    }
}

std::uint32_t NodeManifestIndex::insert(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>()(text);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.key == 0) {
            keys_.push_back(Key{text, hash, noPosition, noPosition});
            slot = Slot{static_cast<std::uint32_t>(keys_.size()), tag};
            return slot.key - 1;
        }
        if (slot.tag == tag && sameText(keys_[slot.key - 1].text, text)) return slot.key - 1;
    }
}

const NodeManifestIndex::Key* NodeManifestIndex::find(std::string_view text,
                                                      std::size_t hash) const {
    if (slots_.empty()) return nullptr;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.key == 0) return nullptr;
        if (slot.tag == tag && sameText(keys_[slot.key - 1].text, text))
            return &keys_[slot.key - 1];
    }
}

namespace {

// A node's probe endpoint and the hash of its host.
struct ProbeEndpoint {
    const NodeLatencyEndpointIdentity* identity = nullptr;
    std::size_t hostHash = 0;
};

}  // namespace

// The hashes of a node's id and name.
struct KeyHashes {
    std::size_t id = 0;
    std::size_t name = 0;
};

struct NodeManifestIndex::Access {
    static std::size_t match(const NodeManifestIndex& index, const ProxyNode& node) {
        std::size_t noCursor = none;
        KeyHashes hashes;
        bool expected = false;
        return match(index, node, noCursor, hashes, expected);
    }

    // The same for a list read in order: `cursor` is where the node's object is expected, and
    // after the call where the next node's is. `hashes` are the node's, taken from the object's
    // keys when it is the one expected; `expected` tells whether it was.
    [[gnu::always_inline]] static std::size_t match(const NodeManifestIndex& index,
                                                    const ProxyNode& node, std::size_t& cursor,
                                                    KeyHashes& hashes, bool& expected) {
        expected = false;
        if (const std::size_t at = inOrder(index, node, cursor); at != none) {
            const Object& object = index.objects_[cursor];
            hashes = {index.keys_[object.idKey].hash, index.keys_[object.nameKey].hash};
            expected = true;
            ++cursor;
            return at;
        }
        return lookUp(index, node, cursor, hashes);
    }

    // The node's object through the key table, out of line: the in-order path above is what a
    // long list takes node after node.
    [[gnu::noinline]] static std::size_t lookUp(const NodeManifestIndex& index,
                                                const ProxyNode& node, std::size_t& cursor,
                                                KeyHashes& hashes) {
        hashes = {textHash(node.id), textHash(node.name)};
        const Key* byID = index.find(node.id, hashes.id);
        if (byID != nullptr && byID->firstAsID != noPosition) cursor = byID->firstAsID + 1;
        const Key* byName = index.find(node.name, hashes.name);
        const std::uint32_t best = std::min(byID != nullptr ? byID->firstAsID : noPosition,
                                            byName != nullptr ? byName->firstAsName : noPosition);
        return best == noPosition ? none : best;
    }

    // The match of a node expected at `position` (a node of a list in the manifest's order):
    // without a lookup when the object there is the node's first match.
    [[gnu::always_inline]] static std::size_t matchAt(const NodeManifestIndex& index,
                                                      const ProxyNode& node, std::size_t position) {
        if (const std::size_t at = inOrder(index, node, position); at != none) return at;
        return match(index, node);
    }

    // What `match` gives when the object at `position` has the node's "id" and "name" and no
    // earlier object has that id; none otherwise.
    [[gnu::always_inline]] static std::size_t inOrder(const NodeManifestIndex& index,
                                                      const ProxyNode& node, std::size_t position) {
        if (position >= index.objects_.size()) return none;
        const Object& object = index.objects_[position];
        if (object.inOrder == noPosition || !sameText(index.keys_[object.idKey].text, node.id) ||
            !sameText(index.keys_[object.nameKey].text, node.name))
            return none;
        return object.inOrder;
    }

    // The length of the longest front of `listed` that is in the manifest's order by id: each
    // node's id is the "id" of the object at its position and no earlier object has it, so the
    // ids of that front are all different and each node there is the first of its id.
    static std::size_t orderedFront(const NodeManifestIndex& index,
                                    const std::vector<ProxyNode>& listed) {
        const std::size_t count = std::min(listed.size(), index.objects_.size());
        for (std::size_t j = 0; j < count; ++j) {
            if (!inFront(index, listed[j], j)) return j;
        }
        return count;
    }

    // Whether a node at `position` of a list may stand in that list's ordered front.
    static bool inFront(const NodeManifestIndex& index, const ProxyNode& node,
                        std::size_t position) {
        if (position >= index.objects_.size()) return false;
        const Key& key = index.keys_[index.objects_[position].idKey];
        return key.firstAsID == position && sameText(key.text, node.id);
    }

    // The matched object's endpoint, or the node's own (kept in `own`).
    static ProbeEndpoint endpoint(const NodeManifestIndex& index, const ProxyNode& node,
                                  std::size_t at, std::optional<NodeLatencyEndpointIdentity>& own) {
        if (at == none || index.objects_[at].empty) {
            own = endpointOf(node.raw);
            return own ? ProbeEndpoint{&*own, textHash(own->host)} : ProbeEndpoint{};
        }
        const auto& object = index.objects_[at];
        return object.endpoint ? ProbeEndpoint{&*object.endpoint, object.hostHash}
                               : ProbeEndpoint{};
    }
};

std::size_t NodeManifestIndex::match(const ProxyNode& node) const {
    return Access::match(*this, node);
}

const NodeLatencyEndpointIdentity* NodeManifestIndex::endpoint(
    const ProxyNode& node, std::optional<NodeLatencyEndpointIdentity>& own) const {
    return Access::endpoint(*this, node, match(node), own).identity;
}

ProxyNode latencyProbeNode(const ProxyNode& node, const boost::json::object& manifest) {
    // One node: a single pass finds the first match without building the index.
    std::deque<std::string> spill;
    for (const auto& item : json::asArray(manifest.if_contains("nodes"))) {
        const auto& object = json::asObject(item);
        if (textView(object.if_contains("id"), spill) == node.id ||
            textView(json::firstPresent(object, {"nodeId", "node_id"}), spill) == node.id ||
            textView(object.if_contains("name"), spill) == node.name) {
            return probeFor(node, &item);
        }
        spill.clear();
    }
    return node;
}

std::vector<ProxyNode> latencyProbeNodes(const std::vector<ProxyNode>& nodes,
                                         const boost::json::object& manifest) {
    return latencyProbeNodes(nodes, manifest, NodeManifestIndex(manifest));
}

std::vector<ProxyNode> latencyProbeNodes(const std::vector<ProxyNode>& nodes,
                                         const boost::json::object& manifest,
                                         const NodeManifestIndex& index) {
    const auto& list = json::asArray(manifest.if_contains("nodes"));
    std::vector<ProxyNode> probes;
    probes.reserve(nodes.size());
    for (const auto& node : nodes) {
        const std::size_t at = index.match(node);
        probes.push_back(probeFor(node, at < list.size() ? &list[at] : nullptr));
    }
    return probes;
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
    return needsNodeLatencyRefresh(nodes, NodeManifestIndex(manifest), entries, now);
}

bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes, const NodeManifestIndex& manifest,
                             const std::vector<NodeLatencyCacheEntry>& entries, double now) {
    std::optional<NodeLatencyEndpointIdentity> own;
    for (const auto& node : nodes) {
        const auto* endpoint = manifest.endpoint(node, own);
        const auto* entry = findLatencyEntry(
            entries, node, endpoint != nullptr ? std::optional(*endpoint) : std::nullopt);
        if (entry == nullptr) return true;
        if (!NodeLatencyRetentionPolicy::cacheIsFresh(entry->testedAt, now, nodeLatencyCacheTTL))
            return true;
    }
    return false;
}

namespace {

struct EndpointKey {
    std::string_view host;
    std::int64_t port = 0;
};

bool sameKey(const EndpointKey& a, const EndpointKey& b) {
    return a.port == b.port && sameText(a.host, b.host);
}

std::size_t endpointHash(std::size_t hostHash, std::int64_t port) {
    return hostHash ^ (std::hash<std::int64_t>()(port) * 31);
}

struct EndpointKeyHash {
    std::size_t operator()(const EndpointKey& k) const noexcept {
        return endpointHash(textHash(k.host), k.port);
    }
};

using FirstByEndpoint = FirstPositions<EndpointKey, EndpointKeyHash>;

EndpointKey keyOf(const NodeLatencyEndpointIdentity& e) {
    return {e.host, e.port};
}

// The cached entries by id and by name, each key's entries chained in order, and by endpoint.
class EntryIndex {
public:
    explicit EntryIndex(const std::vector<NodeLatencyCacheEntry>& entries)
        : entries_(entries),
          byID_(entries.size()),
          byName_(entries.size()),
          byEndpoint_(entries.size()),
          nextByID_(entries.size(), none),
          nextByName_(entries.size(), none),
          tail_(entries.size(), none) {
        // Each entry's own endpoint, its host seen in place when it is stored normalized.
        own_.reserve(entries.size());
        for (const auto& e : entries) {
            std::string_view host = e.server;
            if (!isNormalizedHost(host)) host = spill_.emplace_back(normalizedHost(host));
            own_.push_back({host, e.port});
        }
        chain(byID_, nextByID_,
              [](const NodeLatencyCacheEntry& e) -> std::string_view { return e.nodeId; });
        chain(byName_, nextByName_,
              [](const NodeLatencyCacheEntry& e) -> std::string_view { return e.nodeName; });
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (known(own_[i])) byEndpoint_.add(own_[i], i);
        }
    }

    // findLatencyEntry's three passes over the index, with the node's hashes already taken.
    const NodeLatencyCacheEntry* find(const ProxyNode& node, const KeyHashes& hashes,
                                      const ProbeEndpoint& probe) const {
        const NodeLatencyEndpointIdentity* e = probe.identity;
        if (!node.id.empty()) {
            const auto at = byID_.find(node.id, hashes.id);
            if (const auto* hit = firstAcceptable(at, nextByID_, e)) return hit;
        }
        if (e != nullptr && e->isKnown()) {
            const auto at = byEndpoint_.find(keyOf(*e), endpointHash(probe.hostHash, e->port));
            if (at != none) return &entries_[at];
        }
        if (!node.name.empty())
            return firstAcceptable(byName_.find(node.name, hashes.name), nextByName_, e);
        return nullptr;
    }

private:
    template <class KeyOf>
    void chain(FirstByText& first, std::vector<std::size_t>& next, KeyOf keyOfEntry) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::size_t head = first.add(keyOfEntry(entries_[i]), i);
            if (head != i) next[tail_[head]] = i;
            tail_[head] = i;
        }
    }

    const NodeLatencyCacheEntry* firstAcceptable(std::size_t at,
                                                 const std::vector<std::size_t>& next,
                                                 const NodeLatencyEndpointIdentity* e) const {
        for (; at != none; at = next[at]) {
            const bool ok =
                !known(own_[at]) || e == nullptr || !e->isKnown() || sameKey(own_[at], keyOf(*e));
            if (ok) return &entries_[at];
        }
        return nullptr;
    }

    static bool known(const EndpointKey& key) { return key.port >= 1 && !key.host.empty(); }

    const std::vector<NodeLatencyCacheEntry>& entries_;
    std::deque<std::string> spill_;
    std::vector<EndpointKey> own_;
    FirstByText byID_;
    FirstByText byName_;
    FirstByEndpoint byEndpoint_;
    std::vector<std::size_t> nextByID_;
    std::vector<std::size_t> nextByName_;
    std::vector<std::size_t> tail_;
};

// A node of the fresh list that has a cached entry.
struct CacheHit {
    std::size_t node = 0;
    std::int64_t cachedLatency = 0;
    const NodeLatencyEndpointIdentity* endpoint = nullptr;  // its probe endpoint, if known
};

// One way of matching hits with the list on screen: each hit still open (`open(k)`) whose key
// `hitKey(k)` gives finds the first listed node with a positive latency whose `listedKey` is the
// same. Only the hits' keys are indexed, and the list is read only when some hit takes part.
template <class Table, class Open, class HitKey, class ListedKey>
void matchShown(std::vector<std::size_t>& found, Open open, HitKey hitKey,
                const std::vector<ProxyNode>& shown, ListedKey listedKey) {
    // Most often every hit is settled before: then neither the table nor the list is needed.
    std::size_t firstOpen = 0;
    while (firstOpen < found.size() && (!open(firstOpen) || !hitKey(firstOpen))) ++firstOpen;
    if (firstOpen == found.size()) return;
    Table table(found.size());
    std::vector<std::size_t> first(found.size(), none);
    for (std::size_t k = firstOpen; k < found.size(); ++k) {
        if (!open(k)) continue;
        if (const auto key = hitKey(k)) table.add(*key, k);
    }
    for (std::size_t j = 0; j < shown.size(); ++j) {
        if (shown[j].latencyMs <= 0) continue;
        if (const auto key = listedKey(shown[j], j)) {
            const std::size_t k = table.find(*key);
            if (k != none && first[k] == none) first[k] = j;
        }
    }
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (!open(k)) continue;
        if (const auto key = hitKey(k)) found[k] = first[table.find(*key)];
    }
}

// For each hit, the position in `shown` of the first node with a positive latency that matches
// it by id, else by probe endpoint (judged against `currentManifest`), else by name; none when
// none does.
std::vector<std::size_t> shownMatches(const std::vector<ProxyNode>& nodes,
                                      const std::vector<CacheHit>& hits,
                                      const std::vector<ProxyNode>& shown,
                                      const NodeManifestIndex& currentManifest,
                                      std::optional<std::size_t>& knownFront) {
    std::vector<std::size_t> found(hits.size(), none);
    const auto stillOpen = [&](std::size_t k) { return found[k] == none; };
    // A list on screen in the manifest's order, as a refresh of the same service leaves it:
    // a hit whose node stands at the same position in its front is that node's first of its
    // id, so its id needs no lookup. When that node shows no latency, no later node of the
    // front has the id either.
    enum class ByID : std::uint8_t { unknown, matched, absent };
    std::vector<ByID> byID(hits.size(), ByID::unknown);
    if (!knownFront) knownFront = NodeManifestIndex::Access::orderedFront(currentManifest, shown);
    const std::size_t front = std::min(*knownFront, shown.size());
    bool unknown = false;
    for (std::size_t k = 0; k < hits.size(); ++k) {
        const std::size_t i = hits[k].node;
        const std::string& id = nodes[i].id;
        if (id.empty()) {
            byID[k] = ByID::absent;
        } else if (i < front && sameText(shown[i].id, id)) {
            if (shown[i].latencyMs > 0) {
                found[k] = i;
                byID[k] = ByID::matched;
            } else if (front == shown.size()) {
                byID[k] = ByID::absent;
            }
        }
        unknown = unknown || byID[k] == ByID::unknown;
    }
    // By a text field of the nodes (an empty one takes no part).
    const auto textKey = [](const std::string& text) {
        return text.empty() ? std::optional<std::string_view>()
                            : std::optional<std::string_view>(text);
    };
    if (unknown) {
        matchShown<FirstByText>(
            found, [&](std::size_t k) { return byID[k] == ByID::unknown; },
            [&](std::size_t k) { return textKey(nodes[hits[k].node].id); }, shown,
            [&](const ProxyNode& listed, std::size_t) { return textKey(listed.id); });
    }
    std::optional<NodeLatencyEndpointIdentity> own;
    matchShown<FirstByEndpoint>(
        found, stillOpen,
        [&](std::size_t k) {
            const auto* e = hits[k].endpoint;
            return e != nullptr ? std::optional(keyOf(*e)) : std::nullopt;
        },
        shown,
        [&](const ProxyNode& listed, std::size_t j) {
            const std::size_t at = NodeManifestIndex::Access::matchAt(currentManifest, listed, j);
            const auto* e =
                NodeManifestIndex::Access::endpoint(currentManifest, listed, at, own).identity;
            return e != nullptr ? std::optional(keyOf(*e)) : std::nullopt;
        });
    matchShown<FirstByText>(
        found, stillOpen, [&](std::size_t k) { return textKey(nodes[hits[k].node].name); }, shown,
        [&](const ProxyNode& listed, std::size_t) { return textKey(listed.name); });
    return found;
}

// A latency from the cache goes into the node's JSON too, as a measured result does
// (`ProxyNode::withLatency`).
void setCachedLatency(ProxyNode& node, std::int64_t latency) {
    node.latencyMs = latency;
    bool camel = false;
    bool snake = false;
    for (auto& member : node.raw) {
        const auto key = member.key();
        if (key.size() == 9 && key == "latencyMs") {
            member.value() = latency;
            camel = true;
        } else if (key.size() == 10 && key == "latency_ms") {
            member.value() = latency;
            snake = true;
        }
    }
    if (!camel) node.raw.emplace("latencyMs", latency);
    if (!snake) node.raw.emplace("latency_ms", latency);
}

// Asks for the memory a latency write into the hit's JSON will read: its members' table first,
// then (a few hits later, once the table is there) the key texts of the lengths it compares.
void prefetchTable(const ProxyNode& node) {
    const auto& raw = node.raw;
    json::prefetchSpan(json::tableAddress(raw),
                       json::kTableHeader + raw.size() * sizeof(boost::json::key_value_pair));
}

void prefetchKeys(const ProxyNode& node) {
    for (const auto& member : node.raw) {
        const auto size = member.key().size();
        if (size == 9 || size == 10) __builtin_prefetch(member.key().data());
    }
}

}  // namespace

std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const boost::json::object& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const boost::json::object& currentManifest) {
    const NodeManifestIndex fresh(manifest);
    if (&currentManifest == &manifest)
        return applyNodeLatencyCache(std::move(nodes), fresh, entries, shown, fresh);
    return applyNodeLatencyCache(std::move(nodes), fresh, entries, shown,
                                 NodeManifestIndex(currentManifest));
}

std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const NodeManifestIndex& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const NodeManifestIndex& currentManifest) {
    NodeListFronts fronts;
    return applyNodeLatencyCache(std::move(nodes), manifest, entries, shown, currentManifest,
                                 fronts);
}

std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const NodeManifestIndex& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const NodeManifestIndex& currentManifest,
                                             NodeListFronts& fronts) {
    const EntryIndex cached(entries);
    // Without a cached value nothing is shown, whatever the list on screen holds.
    const std::int64_t uncached = NodeLatencyRetentionPolicy::displayedLatency(
        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    std::vector<CacheHit> hits;
    std::optional<NodeLatencyEndpointIdentity> own;
    std::size_t cursor = 0;
    // The endpoints of hits that no manifest object gives, kept where they do not move.
    std::deque<NodeLatencyEndpointIdentity> ownEndpoints;
    // The result's front, learned while its nodes are read anyway.
    std::size_t resultFront = 0;
    const std::size_t count = nodes.size();
    for (std::size_t i = 0; i < count; ++i) {
        ProxyNode& node = nodes[i];
        // The keys are hashed once (or taken from the manifest's), for its index and the cache's.
        KeyHashes hashes;
        const std::size_t expectedAt = cursor;
        bool expected = false;
        const std::size_t at =
            NodeManifestIndex::Access::match(manifest, node, cursor, hashes, expected);
        // A node found at its own position as expected stands in the front (the object there is
        // the first of its id).
        if (resultFront == i && ((expected && expectedAt == i) ||
                                 NodeManifestIndex::Access::inFront(manifest, node, i)))
            ++resultFront;
        const auto probe = NodeManifestIndex::Access::endpoint(manifest, node, at, own);
        if (const auto* entry = cached.find(node, hashes, probe)) {
            const auto* endpoint = probe.identity;
            if (own && endpoint == &*own) endpoint = &ownEndpoints.emplace_back(*own);
            hits.push_back({i, entry->latencyMs, endpoint});
        } else {
            // Only the field: the node's JSON keeps what the service sent.
            node.latencyMs = uncached;
        }
    }
    fronts.result = resultFront;
    if (hits.empty()) return nodes;
    // Only the hits consult the list on screen.
    const auto seen = shownMatches(nodes, hits, shown, currentManifest, fronts.shown);
    constexpr std::size_t tableAhead = 16;
    constexpr std::size_t keysAhead = 8;
    for (std::size_t k = 0; k < hits.size(); ++k) {
        if (k + tableAhead < hits.size()) prefetchTable(nodes[hits[k + tableAhead].node]);
        if (k + keysAhead < hits.size()) prefetchKeys(nodes[hits[k + keysAhead].node]);
        std::optional<std::int64_t> current;
        const NodeLatencyEndpointIdentity* currentEndpoint = nullptr;
        if (seen[k] != none) {
            const ProxyNode& listed = shown[seen[k]];
            current = listed.latencyMs;
            const std::size_t at =
                NodeManifestIndex::Access::matchAt(currentManifest, listed, seen[k]);
            currentEndpoint =
                NodeManifestIndex::Access::endpoint(currentManifest, listed, at, own).identity;
        }
        setCachedLatency(nodes[hits[k].node], shownLatency(current, hits[k].cachedLatency,
                                                           currentEndpoint, hits[k].endpoint));
    }
    return nodes;
}

std::vector<ProxyNode> applyNodeLoadCache(std::vector<ProxyNode> nodes,
                                          std::vector<NodeLoadCacheEntry>& entries,
                                          std::chrono::system_clock::time_point now) {
    const double nowSeconds = referenceSeconds(now);
    const double unixSeconds = nowSeconds + referenceEpoch;
    FirstByText byID(entries.size());
    FirstByText byName(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        byID.add(entries[i].nodeId, i);
        byName.add(entries[i].nodeName, i);
    }
    std::vector<NodeLoadCacheEntry> fresh;
    fresh.reserve(std::min(nodes.size(), nodeCacheEntryLimit));
    for (auto& node : nodes) {
        // The first entry of the same id or, for a named node, of the same name.
        const std::size_t at =
            std::min(byID.find(node.id), node.name.empty() ? none : byName.find(node.name));
        const NodeLoadCacheEntry* found = at == none ? nullptr : &entries[at];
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
        // Only the field: the node's JSON keeps the load the service sent.
        node.load = std::clamp<std::int64_t>(shownLoad, 0, 100);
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
