#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tavrin {
namespace {

ProxyNode node(const char* json, const char* group = "") {
    return ProxyNode::from(boost::json::parse(json).as_object(), group, "en");
}

boost::json::object manifest(const char* json) {
    return boost::json::parse(json).as_object();
}

TEST(NodeLatencyCache, AccountKeyIgnoresSlashesAndEmailCaseButNotBaseCase) {
    const auto key = nodeCacheAccountKey("https://api.test/", "  User@Example.com ");
    EXPECT_EQ(key, nodeCacheAccountKey("https://api.test", "user@example.com"));
    EXPECT_NE(key, nodeCacheAccountKey("https://API.test", "user@example.com"));
    EXPECT_EQ(key.find('/'), std::string::npos);
    EXPECT_EQ(key.find('+'), std::string::npos);
}

TEST(NodeLatencyCache, ProbeNodeMatchingOrder) {
    const auto m = manifest(R"({"nodes":[
        {"nodeId":"other","node_id":"n1","name":"x","server":"by-nodeid"},
        {"node_id":"n1","server":"by-node_id"},
        {"name":"Tokyo","server":"by-name"}]})");
    // "nodeId" present with another value hides "node_id"; the name still matches later.
    EXPECT_EQ(latencyServer(latencyProbeNode(node(R"({"id":"n1","name":"Tokyo"})"), m)),
              "by-node_id");
    EXPECT_EQ(latencyServer(latencyProbeNode(node(R"({"id":"n9","name":"Tokyo"})"), m)), "by-name");
    const auto alone = node(R"({"id":"n9","name":"Paris","host":"self"})");
    EXPECT_EQ(latencyServer(latencyProbeNode(alone, m)), "self");
}

TEST(NodeLatencyCache, EndpointReadsEveryHostKey) {
    EXPECT_EQ(latencyServer(node(R"({"id":"a","host":" Edge.Example "})")), "edge.example");
    EXPECT_EQ(latencyServer(node(R"({"id":"a","addr":"10.0.0.1"})")), "10.0.0.1");
    EXPECT_EQ(latencyPort(node(R"({"id":"a","server_port":"443"})")), 443);
    EXPECT_EQ(latencyPort(node(R"({"id":"a","port":1e300})")), 0);
    EXPECT_FALSE(latencyEndpointIdentity(node(R"({"id":"a","server":"h"})")));
}

TEST(NodeLatencyCache, FreshnessBounds) {
    EXPECT_TRUE(NodeLatencyRetentionPolicy::cacheIsFresh(100, 110, 10));
    EXPECT_FALSE(NodeLatencyRetentionPolicy::cacheIsFresh(100, 110.5, 10));
    EXPECT_FALSE(NodeLatencyRetentionPolicy::cacheIsFresh(100, 99, 10));
    EXPECT_TRUE(NodeDisplayLoadPolicy::isFresh(0, 59));
    EXPECT_FALSE(NodeDisplayLoadPolicy::isFresh(0, 60));
}

TEST(NodeLatencyCache, DisplayedLatencyTable) {
    const NodeLatencyEndpointIdentity e1("h1", 1), e2("h2", 1);
    struct Case {
        std::optional<std::int64_t> current, cached;
        std::optional<NodeLatencyEndpointIdentity> currentEndpoint, refreshed;
        std::int64_t shown;
    } cases[] = {
        {120, 80, e1, e2, 80},  {120, 80, std::nullopt, e2, 120}, {0, std::nullopt, e1, e1, 0},
        {120, 80, e1, e1, 120}, {std::nullopt, 80, e1, e1, 80},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodeLatencyRetentionPolicy::displayedLatency(c.current, c.cached,
                                                               c.currentEndpoint, c.refreshed),
                  c.shown);
    }
}

TEST(NodeLatencyCache, DisplayedLoadWorkedValues) {
    EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(40, "a", 0), 44);
    EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(40, "a", 60), 39);
    EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(0, "a", 0), 4);
    EXPECT_EQ(NodeDisplayLoadPolicy::displayedLoad(100, "a", 0), 100);
}

TEST(NodeLatencyCache, UpsertReplacesAndCaps) {
    std::vector<NodeLatencyCacheEntry> entries;
    for (int i = 0; i < 301; ++i) {
        const auto n =
            node(("{\"id\":\"n" + std::to_string(i) + "\",\"name\":\"N" + std::to_string(i) +
                  "\",\"server\":\"h" + std::to_string(i) + "\",\"port\":1}")
                     .c_str())
                .withLatency(10 + i);
        upsertNodeLatencyCache(n, n, entries, i);
    }
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.front().nodeId, "n300");
    EXPECT_EQ(entries.back().nodeId, "n1");
    // A zero latency changes nothing; a failure records 0 in place of the node's entry.
    const auto n5 = node(R"({"id":"n5","name":"N5","server":"h5","port":1})");
    upsertNodeLatencyCache(n5, n5, entries, 1000);
    EXPECT_EQ(entries.front().nodeId, "n300");
    recordNodeLatencyFailure(n5, n5, entries, 1000);
    EXPECT_EQ(entries.front().nodeId, "n5");
    EXPECT_EQ(entries.front().latencyMs, 0);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.nodeId == "n5"; }),
              1);
}

TEST(NodeLatencyCache, ApplyFollowsEndpoint) {
    const auto m = manifest(R"({"nodes":[{"id":"a","server":"new.host","port":443}]})");
    const std::vector<ProxyNode> fresh{node(R"({"id":"a","name":"A"})")};
    // Measured against the old endpoint: not shown; another entry at the current endpoint is.
    std::vector<NodeLatencyCacheEntry> entries{{"a", "A", "old.host", 443, 50, 0},
                                               {"zz", "Z", "new.host", 443, 70, 0}};
    auto shown = applyNodeLatencyCache(fresh, m, entries, {}, {});
    EXPECT_EQ(shown[0].latencyMs, 70);
    EXPECT_EQ(json::text(shown[0].raw.if_contains("latency_ms")), "70");
    entries.pop_back();
    EXPECT_EQ(applyNodeLatencyCache(fresh, m, entries, {}, {})[0].latencyMs, 0);
    // No cache entry: 0, whatever the list showed.
    const std::vector<ProxyNode> onScreen{node(R"({"id":"a","name":"A","latencyMs":33})")};
    EXPECT_EQ(applyNodeLatencyCache(fresh, m, {}, onScreen, m)[0].latencyMs, 0);
}

// Repeated ids and names, missing and numeric ids, an empty name, hosts in other cases: the
// whole-list indexes must pick what a scan of one node picks (the first match in order).
TEST(NodeLatencyCache, WholeListIndexesAgreeWithOneNodeAtATime) {
    const auto m = manifest(R"({"nodes":[
        {"id":"a","name":"Dup","server":"A.example","port":1},
        {"id":"b","name":"Dup","server":"b.example","port":2},
        {"id":"a","name":"Other","server":"a2.example","port":3},
        {"name":"NoID","server":"noid.example","port":4},
        {"id":7,"name":"Seven","server":"seven.example","port":5},
        {"nodeId":"c","name":"","host":"C.EXAMPLE","port":6},
        {"node_id":"d","name":"Dee","address":"d.example","port":"7"}]})");
    const std::vector<ProxyNode> nodes{
        node(R"({"id":"a","name":"Dup"})"),      node(R"({"id":"b","name":"Dup"})"),
        node(R"({"id":"x","name":"Dup"})"),      node(R"({"id":"","name":"NoID"})"),
        node(R"({"id":"7","name":"?"})"),        node(R"({"id":"c","name":""})"),
        node(R"({"id":"d","name":"Nobody"})"),   node(R"({"id":"q","name":"Q","server":"q"})"),
        node(R"({"name":"Other","server":"z"})")};
    const auto probes = latencyProbeNodes(nodes, m);
    ASSERT_EQ(probes.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto one = latencyProbeNode(nodes[i], m);
        EXPECT_EQ(probes[i].raw, one.raw) << i;
        EXPECT_EQ(latencyEndpointIdentity(probes[i]), latencyEndpointIdentity(one)) << i;
    }

    // Entries of one id or name in turn, the first of them bound to another endpoint.
    const std::vector<NodeLatencyCacheEntry> entries{{"a", "Dup", "elsewhere.example", 1, 11, 0},
                                                     {"a", "Dup", "a.example", 1, 12, 0},
                                                     {"b", "Dup", "b.example", 2, 13, 0},
                                                     {"zz", "NoID", "noid.example", 4, 14, 0},
                                                     {"7", "Seven", "", 0, 15, 0},
                                                     {"c", "", "c.example", 6, 16, 0},
                                                     {"none", "Nobody", "d.example", 8, 17, 0},
                                                     {"y", "Nobody", "", 0, 18, 0},
                                                     {"other", "Other", "z", 0, 19, 0}};
    const auto applied = applyNodeLatencyCache(nodes, m, entries, {}, {});
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto endpoint = latencyEndpointIdentity(latencyProbeNode(nodes[i], m));
        const auto* entry = findLatencyEntry(entries, nodes[i], endpoint);
        const std::int64_t expected =
            entry != nullptr && entry->latencyMs > 0 ? entry->latencyMs : 0;
        EXPECT_EQ(applied[i].latencyMs, expected) << i;
    }
    EXPECT_EQ(applied[0].latencyMs, 12);
}

// A list in the manifest's order is matched object by object: the objects whose first match
// lies elsewhere (an id seen before as "nodeId" or "id", a name seen before) must still give
// the first match, and the list may skip objects, repeat them or change a name.
TEST(NodeLatencyCache, ListInManifestOrderMatchesAsAScan) {
    const auto m = manifest(R"({"nodes":[
        {"nodeId":"b","name":"N0","server":"h0","port":1},
        {"id":"a","name":"N1","server":"h1","port":1},
        {"id":"b","name":"N2","server":"h2","port":1},
        {"id":"c","name":"N1","server":"h3","port":1},
        {"id":"d","name":"N4","server":"h4","port":1},
        {"id":"a","name":"N5","server":"h5","port":1},
        {"id":"e","name":"N6","server":"h6","port":1},
        {"id":"f","name":"N7","server":"h7","port":1}]})");
    const std::vector<ProxyNode> nodes{node(R"({"id":"b","name":"N0"})"),
                                       node(R"({"id":"a","name":"N1"})"),
                                       node(R"({"id":"b","name":"N2"})"),
                                       node(R"({"id":"c","name":"N1"})"),
                                       node(R"({"id":"d","name":"Changed"})"),
                                       node(R"({"id":"a","name":"N5"})"),
                                       node(R"({"id":"f","name":"N7"})"),
                                       node(R"({"id":"x","name":"N7"})"),
                                       node(R"({"id":"e","name":"N6"})"),
                                       node(R"({"id":"g","name":"G","server":"own","port":1})")};
    // One entry per endpoint, so that the latency tells which object a node was matched with.
    std::vector<NodeLatencyCacheEntry> entries;
    for (int k = 0; k < 8; ++k) entries.push_back({"", "", "h" + std::to_string(k), 1, 10 + k, 0});
    entries.push_back({"", "", "own", 1, 99, 0});
    const auto applied = applyNodeLatencyCache(nodes, m, entries, {}, {});
    ASSERT_EQ(applied.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto endpoint = latencyEndpointIdentity(latencyProbeNode(nodes[i], m));
        const auto* entry = findLatencyEntry(entries, nodes[i], endpoint);
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(applied[i].latencyMs, entry->latencyMs) << i;
    }
    const std::vector<std::int64_t> expected{10, 11, 10, 11, 14, 11, 17, 17, 16, 99};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(applied[i].latencyMs, expected[i]) << i;
}

// What the list on screen contributes, by a plain scan: the first node with a positive latency
// of the same id, else of the same probe endpoint (against its own manifest), else of the same
// name.
std::int64_t scannedLatency(const ProxyNode& node, const boost::json::object& manifest,
                            const std::vector<NodeLatencyCacheEntry>& entries,
                            const std::vector<ProxyNode>& shown,
                            const boost::json::object& currentManifest) {
    const auto endpoint = latencyEndpointIdentity(latencyProbeNode(node, manifest));
    const auto* entry = findLatencyEntry(entries, node, endpoint);
    if (entry == nullptr) return 0;
    const ProxyNode* seen = nullptr;
    const auto first = [&](auto matches) {
        for (const auto& listed : shown) {
            if (listed.latencyMs > 0 && matches(listed)) return &listed;
        }
        return static_cast<const ProxyNode*>(nullptr);
    };
    if (!node.id.empty()) seen = first([&](const ProxyNode& l) { return l.id == node.id; });
    if (seen == nullptr && endpoint) {
        seen = first([&](const ProxyNode& l) {
            return latencyEndpointIdentity(latencyProbeNode(l, currentManifest)) == endpoint;
        });
    }
    if (seen == nullptr && !node.name.empty())
        seen = first([&](const ProxyNode& l) { return l.name == node.name; });
    std::optional<std::int64_t> current;
    std::optional<NodeLatencyEndpointIdentity> currentEndpoint;
    if (seen != nullptr) {
        current = seen->latencyMs;
        currentEndpoint = latencyEndpointIdentity(latencyProbeNode(*seen, currentManifest));
    }
    return NodeLatencyRetentionPolicy::displayedLatency(current, entry->latencyMs, currentEndpoint,
                                                        endpoint);
}

// The list on screen matched through the hits' keys only: repeated ids and names, zero
// latencies that must be passed over, nodes whose endpoint moved between the two manifests, and
// matches that only the endpoint or only the name makes.
TEST(NodeLatencyCache, ListOnScreenIsMatchedAsAScanMatchesIt) {
    const auto fresh = manifest(R"({"nodes":[
        {"id":"a","server":"a.example","port":1},
        {"id":"b","server":"moved.example","port":2},
        {"id":"c","server":"shared.example","port":3},
        {"id":"d","server":"d.example","port":4},
        {"id":"e","server":"e.example","port":5}]})");
    const auto current = manifest(R"({"nodes":[
        {"id":"a","server":"a.example","port":1},
        {"id":"b","server":"b.example","port":2},
        {"id":"old-c","server":"shared.example","port":3},
        {"id":"x","server":"d.example","port":4}]})");
    const std::vector<ProxyNode> nodes{
        node(R"({"id":"a","name":"A"})"),      node(R"({"id":"b","name":"B"})"),
        node(R"({"id":"c","name":"C"})"),      node(R"({"id":"d","name":"Dee"})"),
        node(R"({"id":"e","name":"Named"})"),  node(R"({"id":"","name":"A"})"),
        node(R"({"id":"f","name":"Nowhere"})")};
    const std::vector<NodeLatencyCacheEntry> entries{
        {"a", "A", "", 0, 50, 0},   {"b", "B", "", 0, 51, 0},     {"c", "C", "", 0, 52, 0},
        {"d", "Dee", "", 0, 53, 0}, {"e", "Named", "", 0, 54, 0}, {"f", "Nowhere", "", 0, 55, 0}};
    const std::vector<ProxyNode> shown{node(R"({"id":"a","name":"A","latencyMs":0})"),
                                       node(R"({"id":"a","name":"A2","latencyMs":31})"),
                                       node(R"({"id":"a","name":"A3","latencyMs":32})"),
                                       node(R"({"id":"b","name":"B","latencyMs":33})"),
                                       node(R"({"id":"old-c","name":"C-then","latencyMs":34})"),
                                       node(R"({"id":"w","name":"Dee","latencyMs":40})"),
                                       node(R"({"id":"x","name":"Dee","latencyMs":35})"),
                                       node(R"({"id":"y","name":"Named","latencyMs":36})"),
                                       node(R"({"id":"z","name":"Named","latencyMs":37})")};
    const NodeManifestIndex freshIndex(fresh);
    const NodeManifestIndex currentIndex(current);
    const auto applied = applyNodeLatencyCache(nodes, freshIndex, entries, shown, currentIndex);
    ASSERT_EQ(applied.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(applied[i].latencyMs, scannedLatency(nodes[i], fresh, entries, shown, current))
            << i;
    }
    // a: the first positive one of its id; b: its endpoint moved, so the cache's value; c: the
    // node once at its endpoint; d: the endpoint's node before the name's; e: the first name.
    EXPECT_EQ(applied[0].latencyMs, 31);
    EXPECT_EQ(applied[1].latencyMs, 51);
    EXPECT_EQ(applied[2].latencyMs, 34);
    EXPECT_EQ(applied[3].latencyMs, 35);
    EXPECT_EQ(applied[4].latencyMs, 36);
    EXPECT_EQ(applied[6].latencyMs, 55);

    // The same through the JSON form, and with one manifest for both lists.
    EXPECT_EQ(applyNodeLatencyCache(nodes, fresh, entries, shown, current)[2].latencyMs, 34);
    const auto same = applyNodeLatencyCache(nodes, freshIndex, entries, shown, freshIndex);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(same[i].latencyMs, scannedLatency(nodes[i], fresh, entries, shown, fresh)) << i;
    }
}

// A list on screen in the manifest's order (as a refresh of the same service leaves it) is read
// by position: each case must still give what a scan gives, when the node at the position shows
// no latency, when the order breaks and a node of the same id follows, when the list is shifted
// and when an earlier object holds the id as "nodeId".
TEST(NodeLatencyCache, ListOnScreenInManifestOrderMatchesAsAScan) {
    const auto fresh = manifest(R"({"nodes":[
        {"id":"a","name":"A","server":"a.example","port":1},
        {"id":"b","name":"B","server":"b.example","port":1},
        {"id":"c","name":"C","server":"c.example","port":1},
        {"id":"d","name":"D","server":"d.example","port":1},
        {"id":"","name":"E","server":"e.example","port":1},
        {"id":"f","name":"F","server":"f.example","port":1}]})");
    const auto ownCurrent = manifest(R"({"nodes":[
        {"id":"a","name":"A","server":"a.example","port":1},
        {"id":"b","nodeId":"c","name":"B","server":"b.example","port":1},
        {"id":"c","name":"C","server":"moved.example","port":1},
        {"id":"d","name":"D","server":"d.example","port":1},
        {"id":"","name":"E","server":"e.example","port":1},
        {"id":"f","name":"F","server":"f.example","port":1}]})");
    std::vector<ProxyNode> nodes;
    for (const auto& item : fresh.at("nodes").as_array()) {
        auto object = item.as_object();
        object.erase("server");
        nodes.push_back(ProxyNode::from(object, "", "en"));
    }
    std::vector<NodeLatencyCacheEntry> entries;
    for (const char* id : {"a", "b", "c", "d", "f"}) entries.push_back({id, "", "", 0, 50, 0});
    entries.push_back({"", "E", "", 0, 55, 0});
    const auto listed = [](const char* id, const char* name, int latency) {
        return node(("{\"id\":\"" + std::string(id) + "\",\"name\":\"" + name +
                     "\",\"latencyMs\":" + std::to_string(latency) + "}")
                        .c_str());
    };
    const struct Case {
        const char* name;
        std::vector<ProxyNode> shown;
    } cases[] = {
        {"in order, one without a latency",
         {listed("a", "A", 31), listed("b", "B", 0), listed("c", "C", 33), listed("d", "D", 34),
          listed("", "E", 35), listed("f", "F", 36)}},
        {"order broken, the id again later",
         {listed("a", "A", 31), listed("b", "B", 0), listed("c", "C", 33), listed("x", "X", 40),
          listed("b", "B2", 44), listed("d", "D", 45), listed("c", "C2", 46)}},
        {"longer than the list, the id again at its end",
         {listed("a", "A", 31), listed("b", "B", 0), listed("c", "C", 33), listed("d", "D", 34),
          listed("", "E", 35), listed("f", "F", 36), listed("b", "B", 47)}},
        {"shifted by one",
         {listed("z", "Z", 20), listed("a", "A", 31), listed("b", "B", 32), listed("c", "C", 33)}},
        {"shorter than the list", {listed("a", "A", 0), listed("b", "B", 32)}},
        {"empty", {}},
        {"in order, a node named as an earlier object",
         {listed("a", "A", 31), listed("b", "B", 32), listed("c", "A", 33), listed("d", "D", 34),
          listed("", "E", 35), listed("f", "F", 36)}},
    };
    const NodeManifestIndex freshIndex(fresh);
    const NodeManifestIndex currentIndex(ownCurrent);
    for (const auto& c : cases) {
        const auto same = applyNodeLatencyCache(nodes, freshIndex, entries, c.shown, freshIndex);
        const auto own = applyNodeLatencyCache(nodes, freshIndex, entries, c.shown, currentIndex);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(same[i].latencyMs, scannedLatency(nodes[i], fresh, entries, c.shown, fresh))
                << c.name << " " << i;
            EXPECT_EQ(own[i].latencyMs,
                      scannedLatency(nodes[i], fresh, entries, c.shown, ownCurrent))
                << c.name << " " << i;
        }
        // The same with the order the list on screen was learned to have when it was made.
        for (const auto* current : {&freshIndex, &currentIndex}) {
            NodeListFronts made;
            (void)applyNodeLatencyCache(c.shown, *current, entries, {}, *current, made);
            NodeListFronts kept{made.result};
            const auto withKept =
                applyNodeLatencyCache(nodes, freshIndex, entries, c.shown, *current, kept);
            const auto& currentManifest = current == &freshIndex ? fresh : ownCurrent;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                EXPECT_EQ(withKept[i].latencyMs,
                          scannedLatency(nodes[i], fresh, entries, c.shown, currentManifest))
                    << c.name << " kept " << i;
            }
        }
    }
    // The learned order: a list in the manifest's order, and one shifted out of it.
    NodeListFronts made;
    (void)applyNodeLatencyCache(cases[0].shown, freshIndex, entries, {}, freshIndex, made);
    EXPECT_GE(made.result, 4u);
    (void)applyNodeLatencyCache(cases[3].shown, freshIndex, entries, {}, freshIndex, made);
    EXPECT_EQ(made.result, 0u);
    // b shows nothing in place: the cache's value, or the later node of its id once the order
    // breaks; c's endpoint moved in the list's own manifest, so the cache's value there.
    const auto broken =
        applyNodeLatencyCache(nodes, freshIndex, entries, cases[1].shown, freshIndex);
    EXPECT_EQ(
        applyNodeLatencyCache(nodes, freshIndex, entries, cases[0].shown, freshIndex)[1].latencyMs,
        50);
    EXPECT_EQ(broken[1].latencyMs, 44);
    EXPECT_EQ(
        applyNodeLatencyCache(nodes, freshIndex, entries, cases[2].shown, freshIndex)[1].latencyMs,
        47);
    EXPECT_EQ(broken[2].latencyMs, 33);
    EXPECT_EQ(applyNodeLatencyCache(nodes, freshIndex, entries, cases[1].shown, currentIndex)[2]
                  .latencyMs,
              50);

    // An id the manifest lists twice: the node at the second place is not the first of its id.
    const auto twice = manifest(R"({"nodes":[{"id":"a","name":"A","server":"a.example","port":1},
                                             {"id":"b","name":"B","server":"b.example","port":1},
                                             {"id":"a","name":"A","server":"a.example","port":1}]})");
    const std::vector<ProxyNode> again{nodes[0], nodes[1], nodes[0]};
    const std::vector<ProxyNode> shownTwice{listed("a", "A", 31), listed("b", "B", 32),
                                            listed("a", "A", 99)};
    const auto repeated = applyNodeLatencyCache(again, twice, entries, shownTwice, twice);
    EXPECT_EQ(repeated[2].latencyMs, 31);
}

// The caches write what a node shows into its fields; the node's JSON gets only a latency that
// came from the cache, and otherwise stays as the service sent it.
TEST(NodeLatencyCache, AppliedValuesLiveInTheFieldsAndCachedLatenciesInRaw) {
    const auto m = manifest(R"({"nodes":[{"id":"a","server":"a.example","port":1},
                                         {"id":"b","server":"b.example","port":1}]})");
    const std::vector<ProxyNode> fresh{node(R"({"id":"a","name":"A","latencyMs":90,"load":40})"),
                                       node(R"({"id":"b","name":"B","ping":80,"load":40})")};
    const std::vector<NodeLatencyCacheEntry> entries{{"a", "A", "a.example", 1, 70, 0}};
    auto applied = applyNodeLatencyCache(fresh, m, entries, {}, {});
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].latencyMs, 70);
    EXPECT_EQ(ProxyNode::from(applied[0].raw, "").latencyMs, 70);
    EXPECT_EQ(json::text(applied[0].raw.if_contains("latencyMs")), "70");
    EXPECT_EQ(json::text(applied[0].raw.if_contains("latency_ms")), "70");
    EXPECT_EQ(applied[1].latencyMs, 0);
    EXPECT_EQ(applied[1].raw, fresh[1].raw);

    std::vector<NodeLoadCacheEntry> loads;
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(978307200 + 1000));
    const auto before = applied[1].raw;
    applied = applyNodeLoadCache(std::move(applied), loads, t0);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(applied[1].load, loads[1].displayedLoad);
    EXPECT_EQ(applied[1].raw, before);
}

// Ids are compared a word at a time: an id of any length that differs from the manifest's, the
// cache's or the listed node's in a single byte must match none of them, and the equal one must.
// A stored host in other cases still matches the endpoint it was measured at.
TEST(NodeLatencyCache, KeysDifferingInOneByteDoNotMatch) {
    const auto listed = [](const std::string& id, const char* name, int latency) {
        boost::json::object raw{{"id", id}, {"name", name}, {"latencyMs", latency}};
        return ProxyNode::from(raw, "", "en");
    };
    for (std::size_t size = 1; size <= 40; ++size) {
        const std::string id(size, 'a');
        const boost::json::object m{
            {"nodes", boost::json::array{boost::json::object{
                          {"id", id}, {"name", "N"}, {"server", "h.example"}, {"port", 1}}}}};
        const NodeManifestIndex index(m);
        const std::vector<NodeLatencyCacheEntry> entries{{id, "", "", 0, 50, 0}};
        for (std::size_t at = 0; at < size; ++at) {
            std::string other = id;
            other[at] = 'b';
            // The node of the other id reaches the object by its name only, and no entry.
            NodeListFronts fronts;
            const auto apart =
                applyNodeLatencyCache({listed(other, "N", 0)}, index, entries, {}, index, fronts);
            EXPECT_EQ(apart[0].latencyMs, 0) << size << " " << at;
            EXPECT_EQ(fronts.result, 0u) << size << " " << at;
            // The node of the id takes its entry, not the listed node of the other id.
            const auto same = applyNodeLatencyCache({listed(id, "N", 0)}, index, entries,
                                                    {listed(other, "M", 33)}, index, fronts);
            EXPECT_EQ(same[0].latencyMs, 50) << size << " " << at;
            EXPECT_EQ(fronts.result, 1u) << size << " " << at;
        }
    }
    const auto m = manifest(R"({"nodes":[{"id":"a","name":"A","server":"h.example","port":1}]})");
    const std::vector<NodeLatencyCacheEntry> entries{{"x", "", " H.Example", 1, 70, 0}};
    EXPECT_EQ(
        applyNodeLatencyCache({node(R"({"id":"a","name":"A"})")}, m, entries, {}, {})[0].latencyMs,
        70);
}

// The index keeps the keys it matches by in a block of its own: moving it (into the shared
// pointer the node path keeps) must leave every match in place.
TEST(NodeLatencyCache, ManifestIndexMatchesAfterAMove) {
    const auto m = manifest(R"({"nodes":[
        {"id":"first-node-with-a-long-id","name":"Long name beyond any inline buffer"},
        {"id":"b","name":"B","server":"b.example","port":2},
        {"id":3,"name":"Three"}]})");
    NodeManifestIndex built(m);
    const NodeManifestIndex moved(std::move(built));
    EXPECT_EQ(moved.match(node(R"({"id":"first-node-with-a-long-id","name":"?"})")), 0u);
    EXPECT_EQ(moved.match(node(R"({"id":"?","name":"Long name beyond any inline buffer"})")), 0u);
    EXPECT_EQ(moved.match(node(R"({"id":"3","name":"?"})")), 2u);
    EXPECT_EQ(moved.match(node(R"({"id":"?","name":"?"})")), NodeManifestIndex::none);
    std::optional<NodeLatencyEndpointIdentity> own;
    const auto* endpoint = moved.endpoint(node(R"({"id":"b","name":"B"})"), own);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->host, "b.example");
    EXPECT_EQ(NodeManifestIndex().match(node(R"({"id":"","name":""})")), NodeManifestIndex::none);
}

TEST(NodeLatencyCache, LoadCacheTakesTheFirstEntryOfTheIdOrName) {
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(978307200 + 1000));
    std::vector<NodeLoadCacheEntry> entries{
        {"x", "A", 40, 1000}, {"a", "B", 20, 1000}, {"n", "", 30, 1000}, {"", "Z", 50, 1000}};
    auto shown =
        applyNodeLoadCache({node(R"({"id":"a","name":"A"})"), node(R"({"id":"a","name":"C"})"),
                            node(R"({"id":"m","name":""})"), node(R"({"id":"","name":"Z"})")},
                           entries, t0);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].load, 40);  // by name, before the entry of the same id
    EXPECT_EQ(shown[1].load, 20);
    // An empty name matches no entry; the node's own figure (0 shown as 0..5) is used.
    EXPECT_LE(shown[2].load, 5);
    EXPECT_EQ(shown[3].load, 50);
}

TEST(NodeLatencyCache, NeedsRefresh) {
    const auto m = manifest(R"({"nodes":[{"id":"a","server":"h","port":1}]})");
    const std::vector<ProxyNode> nodes{node(R"({"id":"a","name":"A"})")};
    EXPECT_FALSE(needsNodeLatencyRefresh({}, m, {}, 0));
    EXPECT_TRUE(needsNodeLatencyRefresh(nodes, m, {}, 0));
    const std::vector<NodeLatencyCacheEntry> byEndpoint{{"other", "O", "h", 1, 9, 100}};
    EXPECT_FALSE(needsNodeLatencyRefresh(nodes, m, byEndpoint, 110));
    EXPECT_TRUE(needsNodeLatencyRefresh(nodes, m, byEndpoint, 110.5));
    EXPECT_TRUE(needsNodeLatencyRefresh(nodes, m, byEndpoint, 99));
}

TEST(NodeLatencyCache, LoadCacheMirrorsTheList) {
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(978307200 + 1000));
    std::vector<NodeLoadCacheEntry> entries{{"a", "A", 77, 1000 - 59}, {"gone", "G", 1, 1000}};
    auto shown = applyNodeLoadCache({node(R"({"id":"a","name":"A","load":10})")}, entries, t0);
    EXPECT_EQ(shown[0].load, 77);
    ASSERT_EQ(entries.size(), 1u);
    entries[0].fetchedAt = 1000 - 60;
    shown = applyNodeLoadCache({node(R"({"id":"a","name":"A","load":10})")}, entries, t0);
    EXPECT_NE(entries[0].fetchedAt, 940);
    EXPECT_EQ(shown[0].load, entries[0].displayedLoad);
}

TEST(NodeLatencyCache, StoredFormRoundTripsAndRefusesDamage) {
    const std::vector<NodeLatencyCacheEntry> entries{{"a", "A", "h", 1, 5, 12.5}};
    const boost::json::value stored = encodeLatencyEntries(entries);
    EXPECT_EQ(decodeLatencyEntries(&stored), entries);
    for (const char* damaged : {R"("text")", R"([{"nodeId":"a"}])", R"([1])",
                                R"([{"nodeId":"a","nodeName":"A","server":"h","port":"1",
                                    "latencyMs":5,"testedAt":1}])"}) {
        const auto value = boost::json::parse(damaged);
        EXPECT_TRUE(decodeLatencyEntries(&value).empty()) << damaged;
    }
}

}  // namespace
}  // namespace tavrin
