/*
 * Feeds literal JSON replies to the node readers, the pager and the selection rules, and checks
 * which nodes come out, under which ids and in which order. The walk helper plays the server: it
 * passes a reply to the pager, requests the path the pager returns and stops on an error or when
 * no path is left. Ids made up for nodes without one are followed from the paged list back through
 * a second reading and into a manifest. The manifest tests then compare one way of reading the
 * same nodes with another, so both ways must keep the same order and defaults.
 */
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>

namespace tavrin {
namespace {

// A literal that is not valid JSON, or not an object at the top, makes parse or as_object throw,
// so a typing slip ends the test with an exception instead of reading as an empty reply.
boost::json::object obj(const std::string& json) {
    return boost::json::parse(json).as_object();
}

// The first argument is the number of the first node, the second how many follow: nodesJSON(50, 5)
// gives n50 to n54, so two pages can be built without shared ids. A count of zero gives "[]".
std::string nodesJSON(int from, int count) {
    std::string out = "[";
    for (int i = from; i < from + count; ++i) {
        if (i > from) out += ",";
        out += "{\"id\":\"n" + std::to_string(i) + "\",\"name\":\"N" + std::to_string(i) + "\"}";
    }
    return out + "]";
}

// Integers may come as padded or signed text, but the whole text must be an integer: "3.0" gives 0
// while the number 3.7 is cut to 3. A value out of range, such as 1e300, also gives 0.
TEST(ClientNodesReaders, IntegersAndFlags) {
    struct Case {
        const char* json;
        std::int64_t page;
    } cases[] = {
        {R"({"page":" 3 "})", 3},
        {R"({"page":"+3"})", 3},
        {R"({"page":"3.0"})", 0},
        {R"({"page":3.7})", 3},
        {R"({"page":"+-3"})", 0},
        {R"({"page":1e300})", 0},
        {R"({"pagination":{"page":4}})", 4},
        {R"({"page":null,"pagination":{"page":4}})", 0},
        {R"({"page":"x","currentPage":5})", 5},
    };
    // The keys are tried in order, so an unreadable "page" lets "currentPage" answer 5. A "page"
    // that is null gives 0 even though the nested pagination object holds 4.
    for (const auto& c : cases) {
        EXPECT_EQ(clientNodesInteger(obj(c.json), {"page", "currentPage"}), c.page) << c.json;
    }
    EXPECT_EQ(clientNodesBoolean(obj(R"({"hasMore":" YES "})"), {"hasMore"}), true);
    EXPECT_EQ(clientNodesBoolean(obj(R"({"hasMore":"maybe"})"), {"hasMore"}), std::nullopt);
    // Page times size would overflow a 64-bit integer here, as the page is already the largest
    // value and the size is 2. The answer must still be that nothing follows.
    EXPECT_FALSE(
        clientNodesPageHasMore(obj(R"({"total":9223372036854775807})"), 9223372036854775807LL, 2));
    // Two pages of 20 cover 40 nodes, one short of the total of 41, so a third page is due.
    EXPECT_TRUE(clientNodesPageHasMore(obj(R"({"total":41})"), 2, 20));
}

// Replies by requested path; the pager is fed until it stops.
struct Walk {
    // Requested paths in order, the first one included, so the size is the number of replies read.
    std::vector<std::string> paths;
    // Holds one of three outcomes: an error, a path still to be requested, or a success without a
    // path, which means the list is complete.
    Result<std::optional<std::string>> last = std::optional<std::string>();
    std::size_t nodes = 0;
};

// Each walk has its own pager, so nothing carries over between scenarios. The limit ends the loop
// if the pager never stops by itself; at 2000 it lies well above the 1001 requests the endless
// case expects.
Walk walk(const std::function<std::string(const std::string&)>& reply, int limit = 2000) {
    ClientNodesPager pager("en");
    Walk w;
    std::string path(ClientNodesPager::firstPath);
    for (int i = 0; i < limit; ++i) {
        w.paths.push_back(path);
        w.last = pager.take(obj(reply(path)));
        // The error check must come first, since the inner optional can be looked at only when the
        // result is a success.
        if (!w.last || !*w.last) break;
        path = **w.last;
    }
    // Read after the loop, so a walk that ended in an error still reports what the pager had
    // gathered.
    w.nodes = pager.nodeCount();
    return w;
}

TEST(ClientNodesPager, PageWalks) {
    // No pagination fields: one request.
    auto one = walk([](const std::string&) { return "{\"nodes\":" + nodesJSON(0, 12) + "}"; });
    EXPECT_EQ(one.paths.size(), 1u);
    EXPECT_EQ(one.nodes, 12u);

    // "hasMore" without a size: the size is the first page's service nodes, private ones aside.
    auto sized = walk([](const std::string& path) {
        if (path == "/client/nodes") {
            return "{\"hasMore\":true,\"nodes\":" + nodesJSON(0, 50) +
                   R"(,"privateNodes":[{"id":"p1","name":"P1"}]})";
        }
        return "{\"nodes\":" + nodesJSON(50, 5) + "}";
    });
    // Stops the test before paths[1] is indexed if the second request was never made.
    ASSERT_EQ(sized.paths.size(), 2u);
    EXPECT_EQ(sized.paths[1], "/client/nodes?page=2&page_size=50");
    // 50 nodes and one private node from the first page and 5 from the second make 56, while the
    // page size sent above stays 50.
    EXPECT_EQ(sized.nodes, 56u);

    // A jump to page 5, whose reply points at page 5 again: code 2.
    auto loop = walk([](const std::string& path) {
        if (path == "/client/nodes") return std::string(R"({"nextPage":5,"nodes":[]})");
        return std::string(R"({"page":1,"nextPage":5,"nodes":[]})");
    });
    ASSERT_FALSE(loop.last);
    EXPECT_TRUE(loop.last.error().is("API", 2));
    // The first page was empty and named no size, so the request carries 20. This path is recorded
    // before its reply, the one that points at page 5 again, is taken.
    EXPECT_EQ(loop.paths[1], "/client/nodes?page=5&page_size=20");

    // A page that never ends: code 3 once 999 further pages were read.
    auto endless = walk([](const std::string&) { return std::string(R"({"hasMore":true})"); });
    ASSERT_FALSE(endless.last);
    EXPECT_TRUE(endless.last.error().is("API", 3));
    // The path is recorded before the reply is taken: the first request, 999 further pages and the
    // request whose reply brings the error make 1001.
    EXPECT_EQ(endless.paths.size(), 1001u);
}

// An id that is empty, null or missing must not make two nodes count as one, while a real id seen
// again on a later page must.
TEST(ClientNodesPager, DuplicatesAndEmptyIDs) {
    auto w = walk([](const std::string& path) {
        if (path == "/client/nodes") {
            return std::string(R"({"totalPages":2,"groups":[{"name":"Tokyo","nodes":[
                {"id":"a","name":"A"},{"nodeId":"","name":"E1","server":"e1","port":1},
                {"nodeId":null,"name":"E2","server":"e2","port":1},{"name":"NoID"}]}]})");
        }
        return std::string(R"({"nodes":[{"id":"a","name":"A again"},{"id":"b","region":""}]})");
    });
    ASSERT_TRUE(w.last);
    // Six entries arrive over two pages; the second "a" is dropped although its name differs.
    EXPECT_EQ(w.nodes, 5u);  // a, E1, E2, NoID, b
}

// Made-up ids have to be found again when a node's raw object is read a second time, otherwise a
// stored choice would no longer match its node after the pages are merged.
TEST(NodesFromResponse, SynthesizedIDsSurviveReparsing) {
    const auto reply = obj(R"({"nodes":[{"nodeId":"","name":"X","server":"h","port":443},
                                         {"node_id":null,"name":"Y","server":"h","port":443}],
                             "private_nodes":[{"id":"p","connectable":"yes"}]})");
    const auto first = nodesFromResponse(reply, "en");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[0].id.empty());
    // Both nodes share host and port and neither has a usable id, yet they must stay two nodes.
    EXPECT_NE(first[0].id, first[1].id);
    EXPECT_EQ(first[2].region, "Private");
    EXPECT_EQ(json::text(first[2].raw.if_contains("nodeType")), "private_node");
    // The reply says "connectable":"yes" as text; the raw object ends up with a true boolean under
    // "available".
    EXPECT_TRUE(first[2].raw.at("available").as_bool());
    boost::json::array merged;
    // The raw objects, not the original entries, are passed on, so the second reading can keep an
    // id only if the first one left it there.
    for (const auto& n : first) merged.push_back(n.raw);
    const auto again = nodesFromResponse(boost::json::object{{"nodes", merged}}, "en");
    EXPECT_EQ(again[0].id, first[0].id);
    EXPECT_EQ(again[1].id, first[1].id);
}

// The manifest's server objects get the ids the list made up, so that the node chosen from the
// list is the one rendered; nodes without an id key and with an empty name stay apart too.
TEST(NodesFromResponse, MadeUpIDsReachTheManifestAndKeepNamelessNodesApart) {
    const char* servers = R"([{"id":null,"name":"Twin","server":"one","port":1},
                              {"id":null,"name":"Twin","server":"two","port":1},
                              {"name":"","server":"three","port":1},
                              {"name":"","server":"four","port":1},
                              {"id":"kept","name":"Kept"},{"name":"By name"}])";
    ClientNodesPager pager("en");
    ASSERT_TRUE(pager.take(obj(std::string(R"({"nodes":)") + servers + "}")));
    const auto listed = nodesFromResponse(pager.merged(), "en");
    ASSERT_EQ(listed.size(), 6u);
    std::set<std::string> ids;
    for (const auto& n : listed) ids.insert(n.id);
    // A set drops repeats, so six ids from six nodes proves that no two are equal, the twins and
    // the two nameless ones included.
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(listed[4].id, "kept");
    // An entry without an id but with a name takes the name as its id.
    EXPECT_EQ(listed[5].id, "By name");

    // The manifest is built from the same server text but has not passed through the pager, so
    // equal ids below show that both ways make them up alike.
    auto manifest = obj(std::string(R"({"version":1,"nodes":)") + servers + "}");
    settleManifestNodeIDs(manifest);
    const auto& entries = manifest.at("nodes").as_array();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(json::text(entries[i].as_object().if_contains("nodeId")), listed[i].id) << i;
    }
    // An entry with its own id, or one whose name serves as the id, gets no "nodeId" key added.
    EXPECT_FALSE(entries[4].as_object().contains("nodeId"));
    EXPECT_FALSE(entries[5].as_object().contains("nodeId"));
}

ProxyNode node(const std::string& json) {
    return ProxyNode::from(obj(json), "", "en");
}

TEST(InitialNodeSelectionPolicy, FastestAndAutomatic) {
    const std::vector<ProxyNode> nodes{
        node(R"({"id":"b","name":"beta","latencyMs":80})"),
        node(R"({"id":"a","name":"Alpha","latencyMs":80})"),
        node(R"({"id":"f","name":"fast","latencyMs":10,"status":" Maintenance "})"),
        node(R"({"id":"z","name":"zero","latencyMs":0})"),
    };
    ASSERT_NE(InitialNodeSelectionPolicy::fastestMeasuredNode(nodes), nullptr);
    // "f" is faster at 10 but under maintenance, and the 0 of "z" counts as not measured. Of the
    // two nodes at 80, "a" wins although "b" is listed first.
    EXPECT_EQ(InitialNodeSelectionPolicy::fastestMeasuredNode(nodes)->id, "a");
    const std::vector<ProxyNode> unmeasured{node(R"({"id":"2","name":"b"})"),
                                            node(R"({"id":"1","name":"B"})")};
    EXPECT_EQ(InitialNodeSelectionPolicy::fastestMeasuredNode(unmeasured), nullptr);
    // The names differ only in case, and id "1" is taken although it is listed second.
    EXPECT_EQ(InitialNodeSelectionPolicy::automaticNode(unmeasured)->id, "1");
    EXPECT_TRUE(InitialNodeSelectionPolicy::hasValidSelection(nodes, "  a "));
    // "f" is in the list, but a node under maintenance is no valid selection.
    EXPECT_FALSE(InitialNodeSelectionPolicy::hasValidSelection(nodes, "f"));
}

TEST(RuntimeNodeChoice, ManifestNodesAndRuntimeNode) {
    using config::RuntimeNodeChoice;
    const auto fallback = node(R"({"id":"s","name":"Selected"})");
    EXPECT_EQ(RuntimeNodeChoice::manifestNodes(obj("{}"), fallback).size(), 1u);
    // The fallback stands in for a missing node list only if it has a name; an empty name leaves
    // the result empty.
    EXPECT_TRUE(
        RuntimeNodeChoice::manifestNodes(obj("{}"), node(R"({"id":"s","name":""})")).empty());
    const auto listed = RuntimeNodeChoice::manifestNodes(
        obj(R"({"nodes":[{},{"id":"1","name":"Same"},{"id":"2","name":"Same"},{"id":"3","name":"Other"}]})"),
        std::nullopt);
    // Four entries give two nodes: the empty object and the second "Same" are left out, so ids 1
    // and 3 remain.
    ASSERT_EQ(listed.size(), 2u);
    // Id 2 went out with its repeated name, so the match is made by name and finds the entry with
    // id 1.
    EXPECT_EQ(RuntimeNodeChoice::selectRuntimeNode(listed, node(R"({"id":"2","name":"Same"})"))->id,
              "1");
    // Neither id nor name is known, so the first listed node is used.
    EXPECT_EQ(RuntimeNodeChoice::selectRuntimeNode(listed, node(R"({"id":"9","name":"Gone"})"))->id,
              "1");
    // A matching id is enough, whatever name the selected node carries.
    EXPECT_EQ(RuntimeNodeChoice::selectRuntimeNode(listed, node(R"({"id":"3","name":"x"})"))->id,
              "3");
    EXPECT_FALSE(RuntimeNodeChoice::selectRuntimeNode({}, std::nullopt));
}

// A manifest handed over gives the nodes a kept one gives: same fields, same objects, same
// order, same names left out.
TEST(RuntimeNodeChoice, AHandedOverManifestGivesTheNodesOfAKeptOne) {
    using config::RuntimeNodeChoice;
    const auto fallback = node(R"({"id":"s","name":"Selected"})");
    for (const char* text : {
             R"({})",
             R"({"nodes":{"id":"1"}})",
             R"({"nodes":[1,"x",null,[],{}]})",
             R"({"nodes":[{"id":"1","name":"Same","protocols":[{"type":"vless"}]},)"
             R"({"id":"2","name":"Same"},{"name":""},{"nodeId":"3","name":"Other","region":"JP"},)"
             R"({"id":"4","name":"Later","latency_ms":12.7,"load":140}]})",
         }) {
        SCOPED_TRACE(text);
        const boost::json::object kept = obj(text);
        const auto fromKept = RuntimeNodeChoice::manifestNodes(kept, fallback);
        // The parsed object is a temporary here, so the call may take its contents over, whereas
        // the kept manifest is const and must be copied from.
        const auto fromHandedOver = RuntimeNodeChoice::manifestNodes(obj(text), fallback);
        ASSERT_EQ(fromHandedOver.size(), fromKept.size());
        for (std::size_t i = 0; i < fromKept.size(); ++i) {
            EXPECT_EQ(fromHandedOver[i].id, fromKept[i].id);
            EXPECT_EQ(fromHandedOver[i].name, fromKept[i].name);
            EXPECT_EQ(fromHandedOver[i].region, fromKept[i].region);
            EXPECT_EQ(fromHandedOver[i].latencyMs, fromKept[i].latencyMs);
            EXPECT_EQ(fromHandedOver[i].load, fromKept[i].load);
            EXPECT_EQ(fromHandedOver[i].raw, fromKept[i].raw);
        }
        EXPECT_EQ(kept, obj(text)) << "the kept manifest is left as it was";
    }
}

// The nodes read in slices side by side are those one pass gives, in the same order, for
// lists of every size around the slices' bounds, with repeats, nameless and broken entries.
TEST(RuntimeNodeChoice, SlicedReadingGivesTheNodesOfOnePass) {
    using config::RuntimeNodeChoice;
    // manifestNodes is given no language, while listedNodes is passed "zh" below. Without this
    // scope, the defaults for missing names, regions and tiers could differ between the two
    // results.
    testing::ScopedLanguage chinese("zh");
    for (const int count : {0, 1, 1023, 1024, 2047, 2048, 3001, 4096, 5000, 9001}) {
        SCOPED_TRACE(count);
        boost::json::array list;
        for (int i = 0; i < count; ++i) {
            // Entries 5, 1002, 1999 and so on are all called "Node 5", which puts repeated names
            // far apart in the list.
            boost::json::object entry{{"id", "n" + std::to_string(i)},
                                      {"name", "Node " + std::to_string(i % 997 == 5 ? 5 : i)},
                                      {"latencyMs", i % 300}};
            if (i % 101 == 0) entry.erase("name");
            if (i % 13 == 0) entry["region"] = "R" + std::to_string(i % 7);
            // The broken entries come on top of the count, so the list is longer than its number
            // says: 1024 entries grow to 1029, with three empty objects and two strings.
            if (i % 499 == 0) list.push_back(boost::json::object{});
            if (i % 777 == 0) list.push_back(boost::json::value("not a node"));
            list.push_back(std::move(entry));
        }
        const boost::json::object manifest{{"nodes", std::move(list)}};
        const auto onePass = RuntimeNodeChoice::manifestNodes(manifest, std::nullopt);
        const auto sliced =
            RuntimeNodeChoice::uniqueNodes(RuntimeNodeChoice::listedNodes(manifest, "zh"));
        ASSERT_EQ(sliced.size(), onePass.size());
        for (std::size_t i = 0; i < onePass.size(); ++i) {
            // A wrong id stops the test here, since one shifted node would make every later
            // comparison fail too.
            ASSERT_EQ(sliced[i].id, onePass[i].id) << i;
            EXPECT_EQ(sliced[i].name, onePass[i].name);
            EXPECT_EQ(sliced[i].region, onePass[i].region);
            EXPECT_EQ(sliced[i].tier, onePass[i].tier);
            EXPECT_EQ(sliced[i].latencyMs, onePass[i].latencyMs);
            EXPECT_EQ(sliced[i].raw, onePass[i].raw);
        }
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Control characters, wrong types, 64 KB strings and a repeated id may cost single entries or
// fields, but must not make the pager fail or lose the nodes around them.
TEST(ClientNodesPager, HostileRepliesAreReadAsFarAsTheyAreSound) {
    const std::string huge(65536, 'x');
    boost::json::array nodes{
        boost::json::object{{"id", "a"}, {"name", std::string("bad\x01\x1b[31m\xE2\x80\xAEname")}},
        boost::json::object{{"id", 7}, {"name", boost::json::array{1, 2}}, {"port", "nope"}},
        boost::json::object{{"id", "a"}, {"name", "duplicate"}},
        boost::json::object{{"id", huge}, {"name", huge}, {"server", huge}},
        boost::json::value("not an object"),
        boost::json::object{{"nodeId", boost::json::object{}}, {"name", nullptr}},
    };
    const boost::json::object reply{
        {"nodes", nodes},
        {"pagination",
         boost::json::object{{"page", "1e999"}, {"pageSize", -5}, {"nextPage", true}}}};
    ClientNodesPager pager("en");
    const auto next = pager.take(reply);
    ASSERT_TRUE(next);
    // None of the pagination values is usable: a number out of range as text, a negative size and
    // a boolean for the next page. The walk therefore ends with this reply.
    EXPECT_FALSE(*next);
    // a, 7, the huge one, the non-object's defaults, and the object-valued id kept as its text.
    EXPECT_EQ(pager.nodeCount(), 5u);
    const auto merged = nodesFromResponse(pager.merged(), "en");
    EXPECT_EQ(merged.size(), 5u);
    // A numeric id is kept as its text. It is second because the order of the reply survives the
    // merge.
    EXPECT_EQ(merged[1].id, "7");
}

}  // namespace
}  // namespace tavrin
