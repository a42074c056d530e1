#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The endpoint a latency was measured against: host trimmed and lower-cased, and port.
struct NodeLatencyEndpointIdentity {
    std::string host;
    std::int64_t port = 0;

    NodeLatencyEndpointIdentity() = default;
    NodeLatencyEndpointIdentity(std::string_view host, std::int64_t port);
    bool isKnown() const { return port >= 1 && !host.empty(); }
    friend bool operator==(const NodeLatencyEndpointIdentity&,
                           const NodeLatencyEndpointIdentity&) = default;
};

// Times are seconds since 2001-01-01 00:00:00 UTC, as the stored records keep them.
double referenceSeconds(std::chrono::system_clock::time_point time);

struct NodeLatencyCacheEntry {
    std::string nodeId;
    std::string nodeName;
    std::string server;
    std::int64_t port = 0;
    std::int64_t latencyMs = 0;  // 0: the measurement failed
    double testedAt = 0;

    friend bool operator==(const NodeLatencyCacheEntry&, const NodeLatencyCacheEntry&) = default;
};

struct NodeLoadCacheEntry {
    std::string nodeId;
    std::string nodeName;
    std::int64_t displayedLoad = 0;
    double fetchedAt = 0;

    friend bool operator==(const NodeLoadCacheEntry&, const NodeLoadCacheEntry&) = default;
};

inline constexpr std::size_t nodeCacheEntryLimit = 300;
inline constexpr std::string_view nodeLatencyCacheKeyPrefix =
    "tavrin.macos.node_latency_cache.direct_icmp.v5.";
inline constexpr std::string_view nodeLoadCacheKeyPrefix = "tavrin.macos.node_load_cache.v1.";
// The age up to which a cached latency spares a new measurement.
inline constexpr double nodeLatencyCacheTTL = 10;

// Base64 of "<apiBase without surrounding '/'>|<email trimmed and lower-cased>", with "/" as
// "_" and "+" as "-".
std::string nodeCacheAccountKey(std::string_view apiBase, std::string_view email);

// JSON arrays of entries; a value that is not a list of well-formed entries reads as empty.
boost::json::array encodeLatencyEntries(const std::vector<NodeLatencyCacheEntry>& entries);
std::vector<NodeLatencyCacheEntry> decodeLatencyEntries(const boost::json::value* stored);
boost::json::array encodeLoadEntries(const std::vector<NodeLoadCacheEntry>& entries);
std::vector<NodeLoadCacheEntry> decodeLoadEntries(const boost::json::value* stored);

// The node's endpoint host and port, read from the same keys everywhere (the cache, the
// freshness test and the probe).
std::string latencyServer(const ProxyNode& node);
std::int64_t latencyPort(const ProxyNode& node);
std::optional<NodeLatencyEndpointIdentity> latencyEndpointIdentity(const ProxyNode& node);

class NodeLatencyRetentionPolicy {
public:
    NodeLatencyRetentionPolicy() = delete;
    // 0 <= now - testedAt <= ttl.
    static bool cacheIsFresh(double testedAt, double now, double ttl);
    static std::int64_t displayedLatency(
        std::optional<std::int64_t> currentLatency, std::optional<std::int64_t> cachedLatency,
        const std::optional<NodeLatencyEndpointIdentity>& currentEndpoint,
        const std::optional<NodeLatencyEndpointIdentity>& refreshedEndpoint);
    // The same with the endpoints where they are kept (nullptr: absent).
    static std::int64_t displayedLatency(std::optional<std::int64_t> currentLatency,
                                         std::optional<std::int64_t> cachedLatency,
                                         const NodeLatencyEndpointIdentity* currentEndpoint,
                                         const NodeLatencyEndpointIdentity* refreshedEndpoint);
};

class NodeDisplayLoadPolicy {
public:
    NodeDisplayLoadPolicy() = delete;
    static constexpr double cacheTTL = 60;
    // 0 <= now - fetchedAt < 60.
    static bool isFresh(double fetchedAt, double now);
    // The service's load clamped to 0...100 with a per-node offset of -5...+5 that moves once a
    // minute; `unixSeconds` is the time since 1970.
    static std::int64_t displayedLoad(std::int64_t base, std::string_view nodeID,
                                      double unixSeconds);
};

// A manifest's node objects read once: the keys a node is matched by and each object's probe
// endpoint, side by side, so that the node path finds a node's probe object and endpoint without
// walking JSON. Built once per manifest and shared; it holds no reference to the manifest.
class NodeManifestIndex {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    // An empty manifest. Explicit, so that a braced `{}` argument stays a JSON object.
    explicit NodeManifestIndex() = default;
    explicit NodeManifestIndex(const boost::json::object& manifest);
    NodeManifestIndex(const NodeManifestIndex&) = delete;
    NodeManifestIndex& operator=(const NodeManifestIndex&) = delete;
    NodeManifestIndex(NodeManifestIndex&&) noexcept = default;
    NodeManifestIndex& operator=(NodeManifestIndex&&) noexcept = default;

    // The position in "nodes" of the first object that matches the node by "id", by
    // "nodeId"/"node_id" or by "name"; none when none does.
    std::size_t match(const ProxyNode& node) const;
    // The endpoint of the node's probe node: the matched object's, or the node's own (kept in
    // `own`) when no object or an empty one matches; nullptr when it is not known.
    const NodeLatencyEndpointIdentity* endpoint(
        const ProxyNode& node, std::optional<NodeLatencyEndpointIdentity>& own) const;

    // The same lookups for the cache apply, with the hashes it has already taken (complete
    // only where the apply is).
    struct Access;

private:
    struct Key {
        std::string_view text;
        std::size_t hash;         // of the text, kept for the nodes matched in order
        std::uint32_t firstAsID;  // as "id" or "nodeId"/"node_id"
        std::uint32_t firstAsName;
    };
    // A key's position plus one (0: empty) and the high half of its hash.
    struct Slot {
        std::uint32_t key = 0;
        std::uint32_t tag = 0;
    };
    struct Object {
        std::optional<NodeLatencyEndpointIdentity> endpoint;
        std::size_t hostHash = 0;  // of the endpoint's host
        std::uint32_t idKey = 0;   // its "id" and "name" keys
        std::uint32_t nameKey = 0;
        // What `match` gives a node with this object's "id" and "name" when no earlier object
        // has that id (else none): lists in the manifest's order match without a lookup.
        std::uint32_t inOrder = 0;
        bool empty = true;
    };
    std::uint32_t insert(std::string_view text);
    const Key* find(std::string_view text, std::size_t hash) const;

    std::vector<char> text_;
    std::vector<Key> keys_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<Object> objects_;
};

// The manifest's object of a node (matched by "id", then "nodeId"/"node_id", then "name"), read
// with the node's region as group; the node itself when none matches.
ProxyNode latencyProbeNode(const ProxyNode& node, const boost::json::object& manifest);
// The same for many nodes, over one index of the manifest (`index` built from `manifest`).
std::vector<ProxyNode> latencyProbeNodes(const std::vector<ProxyNode>& nodes,
                                         const boost::json::object& manifest);
std::vector<ProxyNode> latencyProbeNodes(const std::vector<ProxyNode>& nodes,
                                         const boost::json::object& manifest,
                                         const NodeManifestIndex& index);

// The first acceptable cached entry for a node whose probe endpoint is `endpoint`: by id, then
// by endpoint, then by name; nullptr when none.
const NodeLatencyCacheEntry* findLatencyEntry(
    const std::vector<NodeLatencyCacheEntry>& entries, const ProxyNode& node,
    const std::optional<NodeLatencyEndpointIdentity>& endpoint);

// Whether some node lacks a fresh cached latency (`now` in reference seconds).
bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes,
                             const boost::json::object& manifest,
                             const std::vector<NodeLatencyCacheEntry>& entries, double now);
bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes, const NodeManifestIndex& manifest,
                             const std::vector<NodeLatencyCacheEntry>& entries, double now);

// Every node with the latency to show: the cached value bound to its endpoint, unless the list
// on screen (`shown`, judged against `currentManifest`) has a positive value at that endpoint.
// The value is the node's `latencyMs`; a node with a cached entry also has it under "latencyMs"
// and "latency_ms" in `raw`, as a measured result writes it, while the others keep `raw` as it
// was read: the zero shown for them is written only into the field.
std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const boost::json::object& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const boost::json::object& currentManifest);
// The same over the manifests' indexes (`currentManifest` may be `manifest` itself).
std::vector<ProxyNode> applyNodeLatencyCache(std::vector<ProxyNode> nodes,
                                             const NodeManifestIndex& manifest,
                                             const std::vector<NodeLatencyCacheEntry>& entries,
                                             const std::vector<ProxyNode>& shown,
                                             const NodeManifestIndex& currentManifest);

// Every node with the load to show, in its `load` (`raw` keeps the load the service sent);
// `entries` becomes the new load cache (at most 300).
std::vector<ProxyNode> applyNodeLoadCache(std::vector<ProxyNode> nodes,
                                          std::vector<NodeLoadCacheEntry>& entries,
                                          std::chrono::system_clock::time_point now);

// A measurement of `node` (its latency already set) against its probe node `target`: replaces
// the entries of the same id, endpoint or name and goes first; at most 300 kept. A latency
// below 1 changes nothing.
void upsertNodeLatencyCache(const ProxyNode& node, const ProxyNode& target,
                            std::vector<NodeLatencyCacheEntry>& entries, double now);
// The same for a failed measurement, recorded as latency 0.
void recordNodeLatencyFailure(const ProxyNode& node, const ProxyNode& target,
                              std::vector<NodeLatencyCacheEntry>& entries, double now);

}  // namespace tavrin
