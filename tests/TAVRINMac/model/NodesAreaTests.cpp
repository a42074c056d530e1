/*
 * Checks how a node is selected, marked as favourite, matched with the manifest and given its
 * latency, through the nodes area of a whole AppModel. The tests write the node list and the
 * manifest straight into the model's state, call the area, and read state, settings and logs back.
 * A late automatic pick is handed the selection revision taken earlier, and must give way if the
 * user has chosen since. The manifest index and the kept list order are derived from the state, so
 * the last tests change that state by different roads and check that neither is used once out of
 * date.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <functional>

namespace tavrin {
namespace {

// The model is given the addresses of the actor and the port, so it is declared after them and
// destroyed before them.
struct NodesAreaTest : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::unique_ptr<AppModel> model =
        std::make_unique<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}});

    NodesArea& nodes() { return model->nodes(); }
    // Replaces the whole list through the state, without the area's own list handling; references
    // to earlier nodes do not survive it.
    void list(std::initializer_list<const char*> objects) {
        std::vector<ProxyNode> parsed;
        for (const char* o : objects)
            parsed.push_back(ProxyNode::from(boost::json::parse(o).as_object(), "", "en"));
        model->set(&AppState::nodes, std::move(parsed));
    }
    bool logged(std::string_view level, std::string_view text) const {
        for (const auto& line : model->state().logs) {
            if (line.level == level && line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// The lock is the string "yes", not a JSON bool, and still counts. A refusal leads to the account
// page but leaves the revision at 0 and stores nothing, so it cannot pass for a choice by the
// user.
TEST_F(NodesAreaTest, ALockedNodeIsRefusedAndChangesNothing) {
    list({R"({"id":"a","name":"A","locked":"yes"})"});
    nodes().selectNode(model->state().nodes[0]);
    EXPECT_EQ(model->state().page, TeskPage::account);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")),
              "Sign in to unlock all nodes");
    EXPECT_EQ(nodes().nodeSelectionRevision, 0u);
    EXPECT_TRUE(model->state().selectedNodeId.empty());
    EXPECT_FALSE(model->settings().contains(NodesArea::selectedNodeKey));
}

TEST_F(NodesAreaTest, FavouritesStopAtFive) {
    // The sixth id meets a full list and is turned away with a warning; the first five stay.
    for (const char* id : {"1", "2", "3", "4", "5", "6"}) nodes().toggleFavoriteNode(id);
    EXPECT_EQ(model->state().favoriteNodeIds.size(), 5u);
    EXPECT_EQ(json::text(model->state().toast.if_contains("level")), "warn");
    // The id is trimmed before it is compared, so " 3 " removes "3". That frees a place for "6",
    // which goes to the end, and the stored JSON keeps the same order. A blank id, further down,
    // changes nothing.
    nodes().toggleFavoriteNode(" 3 ");
    nodes().toggleFavoriteNode("6");
    EXPECT_EQ(model->state().favoriteNodeIds, (std::vector<std::string>{"1", "2", "4", "5", "6"}));
    EXPECT_EQ(model->settings().string(NodesArea::favoriteNodesKey), R"(["1","2","4","5","6"])");
    nodes().toggleFavoriteNode("  ");
    EXPECT_EQ(model->state().favoriteNodeIds.size(), 5u);
}

TEST_F(NodesAreaTest, TheAutomaticPickGivesWayToTheUser) {
    list({R"({"id":"slow","name":"Slow","latencyMs":90})", R"({"id":"fast","name":"Fast"})"});
    nodes().selectedNodeWasAutomatic = true;
    EXPECT_TRUE(nodes().prepareInitialNodeSelection());
    EXPECT_EQ(model->state().selectedNodeId, "slow");  // the only measured one
    // Taken before the user's choice, as a pick begun earlier would hold it. Then "fast" is
    // measured at 10 ms, yet the user takes "slow" at 90 ms, and the pick made with the old
    // revision must leave it so.
    const auto revision = nodes().nodeSelectionRevision;
    model->mutateNode(1, [](ProxyNode& n) { n = n.withLatency(10); });
    nodes().selectNode(model->state().nodes[0]);
    nodes().applyFastestInitialNodeSelection(revision);
    EXPECT_EQ(model->state().selectedNodeId, "slow");
    EXPECT_FALSE(model->settings().boolean(NodesArea::selectedNodeAutomaticKey));

    // Without a user choice in between, the fastest measured node is taken.
    nodes().selectedNodeWasAutomatic = true;
    // The user's choice above ended the automatic state, so both flags are set again by hand, and
    // the pick is given the current revision.
    nodes().awaitingInitialFastestSelection = true;
    nodes().applyFastestInitialNodeSelection(nodes().nodeSelectionRevision);
    EXPECT_EQ(model->state().selectedNodeId, "fast");
    EXPECT_TRUE(logged("info", "Automatically selected fastest node: Fast \xC2\xB7 10 ms"));
    EXPECT_FALSE(nodes().awaitingInitialFastestSelection);
}

// An update relaunch's resumed node is the user's choice: stored as such, and no automatic
// pick replaces it afterwards.
TEST_F(NodesAreaTest, AResumedNodeIsStoredAsTheUsersChoice) {
    // Node b is the faster one and both flags say that a pick is due, so the pick at the end would
    // take b if adopting a had not settled the matter.
    list({R"({"id":"a","name":"A","latencyMs":90})", R"({"id":"b","name":"B","latencyMs":10})"});
    nodes().selectedNodeWasAutomatic = true;
    nodes().awaitingInitialFastestSelection = true;
    nodes().adoptResumedNode("a");
    EXPECT_EQ(model->state().selectedNodeId, "a");
    EXPECT_EQ(model->settings().string(NodesArea::selectedNodeKey), "a");
    // A missing key could also read as false; contains() shows that the false was really stored.
    EXPECT_TRUE(model->settings().contains(NodesArea::selectedNodeAutomaticKey));
    EXPECT_FALSE(model->settings().boolean(NodesArea::selectedNodeAutomaticKey));
    EXPECT_FALSE(nodes().selectedNodeWasAutomatic);
    EXPECT_TRUE(nodes().initialFastestSelectionAttempted);
    // The revision is current here, so it cannot be what holds the pick back; the adopted choice
    // itself must.
    nodes().applyFastestInitialNodeSelection(nodes().nodeSelectionRevision);
    EXPECT_EQ(model->state().selectedNodeId, "a");
}

TEST_F(NodesAreaTest, SelectedRuntimeNodeComesFromTheManifest) {
    list({R"({"id":"a","name":"A","region":"JP"})"});
    model->set(&AppState::selectedNodeId, std::string("a"));
    // Without a manifest the node of the list is returned as it is.
    EXPECT_EQ(nodes().selectedRuntimeNode()->id, "a");
    // The selected node is the second entry, found by "node_id" rather than "id". The result takes
    // the server from the manifest and keeps the region JP, which only the list has.
    model->set(&AppState::manifest, boost::json::parse(R"({"nodes":[{"id":"x","name":"X"},
        {"node_id":"a","name":"A","server":"a.example"}]})")
                                        .as_object());
    const auto runtime = nodes().selectedRuntimeNode();
    EXPECT_EQ(json::text(runtime->raw.if_contains("server")), "a.example");
    EXPECT_EQ(runtime->region, "JP");
}

// Two nodes of one name that the service sent without ids: the second chosen from the list is
// the second the manifest renders, not the first of that name.
TEST_F(NodesAreaTest, TheSecondOfTwoNamesakesWithoutIDsIsTheOneRendered) {
    // The same entries go through both roads: nodesFromResponse() for the list and
    // settleManifestNodeIDs() for the manifest. Each must give the entry at a place the same id,
    // or the chosen node could not be found in the manifest.
    const char* servers = R"([{"id":null,"name":"Twin","server":"one","port":1},
                              {"id":null,"name":"Twin","server":"two","port":1}])";
    model->set(
        &AppState::nodes,
        nodesFromResponse(
            boost::json::parse(std::string(R"({"nodes":)") + servers + "}").as_object(), "en"));
    auto manifest = boost::json::parse(std::string(R"({"nodes":)") + servers + "}").as_object();
    settleManifestNodeIDs(manifest);
    model->set(&AppState::manifest, std::move(manifest));
    nodes().selectNode(model->state().nodes[1]);
    const auto runtime = nodes().selectedRuntimeNode();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->id, model->state().nodes[1].id);
    EXPECT_EQ(json::text(runtime->raw.if_contains("server")), "two");
}

// The shared manifest index must follow every change of the manifest, whoever makes it: a stale
// one would bind latencies to endpoints the nodes no longer have.
TEST_F(NodesAreaTest, TheManifestIndexFollowsTheManifest) {
    list({R"({"id":"a","name":"A"})"});
    const auto& node = model->state().nodes.front();
    // Asks for the index anew at each call, so it sees whether the area noticed a change. The host
    // is copied out, as the pointer should not be used after own is gone.
    const auto endpointOf = [&] {
        std::optional<NodeLatencyEndpointIdentity> own;
        const auto* e = nodes().manifestIndex()->endpoint(node, own);
        return e != nullptr ? e->host : std::string("none");
    };
    EXPECT_EQ(endpointOf(), "none");

    const auto first = boost::json::parse(R"({"nodes":[{"id":"a","server":"one","port":1}]})");
    auto index = std::make_shared<const NodeManifestIndex>(first.as_object());
    nodes().assignManifest(first.as_object(), index);
    EXPECT_EQ(nodes().manifestIndex(), index) << "the index given with the manifest is shared";
    EXPECT_EQ(endpointOf(), "one");

    // Here the manifest is replaced with no index beside it, and next it is edited in place; the
    // index assigned before knows only host "one" and must not be used for either.
    model->set(&AppState::manifest, boost::json::parse(R"({"nodes":[{"id":"a","server":"two",
        "port":1}]})")
                                        .as_object());
    EXPECT_EQ(endpointOf(), "two");
    model->mutate(&AppState::manifest, [](boost::json::object& m) {
        m["nodes"].as_array()[0].as_object()["server"] = "three";
    });
    EXPECT_EQ(endpointOf(), "three");
    const auto third = nodes().manifestIndex();
    EXPECT_EQ(nodes().manifestIndex(), third) << "built once while the manifest stays";
}

// The apply keeps how far the list on screen is in the manifest's order; every road that writes
// the list must make it read the list again. Here the list becomes [b 70, b 60]: with the kept
// order, b's first listed node would be taken at b's own place (60), not the first one (70).
TEST_F(NodesAreaTest, TheListOrderKeptByTheApplyFollowsEveryChangeOfTheList) {
    const auto manifest = boost::json::parse(R"({"nodes":[
        {"id":"a","name":"A","server":"a.example","port":1},
        {"id":"b","name":"B","server":"b.example","port":1}]})")
                              .as_object();
    const auto parsed = [](std::initializer_list<const char*> objects) {
        std::vector<ProxyNode> nodes;
        for (const char* o : objects)
            nodes.push_back(ProxyNode::from(boost::json::parse(o).as_object(), "", "en"));
        return nodes;
    };
    const auto fresh = parsed({R"({"id":"a","name":"A"})", R"({"id":"b","name":"B"})"});
    const auto b70 = parsed({R"({"id":"b","name":"B","latencyMs":70})"})[0];
    const auto b60 = parsed({R"({"id":"b","name":"B","latencyMs":60})"})[0];
    // In each case the list has two nodes before and after, so its length cannot tell that it
    // changed.
    const struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"assigned",
         [&] {
             model->set(&AppState::nodes, std::vector<ProxyNode>{b70, b60});
         }},
        {"changed as a whole",
         [&] {
             model->mutate(&AppState::nodes, [&](std::vector<ProxyNode>& nodes) {
                 nodes = {b70, b60};
             });
         }},
        {"changed node by node",
         [&] {
             model->mutateNode(0, [&](ProxyNode& n) { n = b70; });
             model->mutateNode(1, [&](ProxyNode& n) { n = b60; });
         }},
    };
    for (const auto& c : cases) {
        // Emptied so that each case starts alike and b can get its latency only from the cache
        // saved next, which says 50.
        model->set(&AppState::nodes, std::vector<ProxyNode>{});
        nodes().saveNodeLatencyCache({{"b", "B", "b.example", 1, 50, 0}});
        auto index = std::make_shared<const NodeManifestIndex>(manifest);
        std::size_t front = 0;
        // front receives how many nodes at the head of the list follow the manifest's order: a and
        // b both do, hence 2. assignNodeList() takes that figure along with the list it describes.
        auto applied = nodes().applyNodeCaches(fresh, *index, &front);
        EXPECT_EQ(front, 2u) << c.name;
        nodes().assignNodeList(manifest, index, std::move(applied), front);
        EXPECT_EQ(model->state().nodes[1].latencyMs, 50) << c.name;

        c.change();
        // b takes 70 from the first b now listed, ahead of the 50 in the cache. a is no longer
        // listed and has no cached value, so it stays at 0.
        const auto again = nodes().applyNodeCaches(fresh, *index);
        EXPECT_EQ(again[1].latencyMs, 70) << c.name;
        EXPECT_EQ(again[0].latencyMs, 0) << c.name;
    }
}

}  // namespace
}  // namespace tavrin
