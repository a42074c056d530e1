// The node page against the real stand-in service, through the bridge: the paged node list
// with private nodes, selection and favourites across a restart and a re-fetch, and latency
// tests with live results, progress, cancellation and the fastest pick. The probe stands in
// for the network (the real one is tested between namespaces).
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyProbe.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace tavrin::testing {
namespace {

// Latencies by host; while held, every measurement waits (ending early when cancelled, unless
// it ignores cancellation as a probe already under way may).
class ScriptedProbe final : public NodeLatencyProbe {
public:
    LatencyInterfaceSnapshot snapshotInterfaces(const CancellationHandle&) override {
        return {{{"eth0", LatencyInterface::Kind::wired}}};
    }
    std::optional<std::int64_t> measure(const std::string& host, std::int64_t, bool,
                                        const std::optional<LatencyInterfaceSnapshot>&,
                                        const CancellationHandle& cancel) override {
        // A cancellation wakes the wait below.
        const auto woken = cancel.onCancel([this] {
            std::lock_guard lock(mutex);
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        ++started;
        peak = std::max(peak, ++inFlight);
        measured.insert(host);
        changed.wait(lock, [&] { return !held || (!ignoresCancel && cancel.isCancelled()); });
        --inFlight;
        if (!ignoresCancel && cancel.isCancelled()) return std::nullopt;
        const auto found = latencies.find(host);
        return found == latencies.end() ? std::nullopt : found->second;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::optional<std::int64_t>> latencies;
    std::set<std::string> measured;
    bool held = false;
    bool ignoresCancel = false;
    int inFlight = 0;
    int peak = 0;
    int started = 0;
};

boost::json::object serviceNode(int i) {
    return {
        {"id", "svc-" + std::to_string(i)},
        {"name", "Node " + std::to_string(i)},
        {"region", "JP"},
        {"host", "n" + std::to_string(i) + ".test"},  // the host under another key than "server"
        {"port", 443},
        {"protocol", "vless"}};
}

class NodeListAndLatencyTest : public AccountDataFixture {
protected:
    void SetUp() override {
        AccountDataFixture::SetUp();
        probe = std::make_shared<ScriptedProbe>();
        model->nodes().setLatencyProbe(probe);
    }

    void serveCatalogue(const std::string& userID, int count, bool omitPageSize = true) {
        standins::service::AccountDataStore::NodeCatalog catalogue;
        for (int i = 0; i < count; ++i) catalogue.nodes.push_back(serviceNode(i));
        // A service node the service left without a usable id.
        catalogue.nodes.push_back(boost::json::object{
            {"nodeId", nullptr}, {"name", "Unnamed id"}, {"server", "anon.test"}, {"port", 1}});
        catalogue.privateNodes.push_back(boost::json::object{{"id", "priv-1"},
                                                             {"name", "My node"},
                                                             {"host", "mine.test"},
                                                             {"port", 8443},
                                                             {"connectable", true}});
        catalogue.privateNodes.push_back(
            boost::json::object{{"id", "priv-2"}, {"name", "Switched off"}, {"port", 1}});
        catalogue.pageSize = 10;
        catalogue.omitPageSize = omitPageSize;
        data().setNodeCatalog(userID, std::move(catalogue));
    }

    void refresh() { runFlow(model->subscription().refreshAll(true, false)); }

    std::shared_ptr<ScriptedProbe> probe;
};

TEST_F(NodeListAndLatencyTest, EveryPageAndThePrivateNodesAreListedOnce) {
    const auto userID = signIn("pages@example.com");
    serveCatalogue(userID, 25, false);
    refresh();
    const auto& nodes = model->state().nodes;
    ASSERT_EQ(nodes.size(), 28u);
    EXPECT_EQ(requestsTo("/client/nodes"), 3u);
    std::set<std::string> ids;
    for (const auto& node : nodes) ids.insert(node.id);
    EXPECT_EQ(ids.size(), nodes.size());
    // The private nodes come with the first page, after its service nodes.
    EXPECT_EQ(nodes[10].id, "priv-1");
    EXPECT_EQ(nodes[10].region, "Private");
    const auto snapshotNodes = snapshot().at("nodes").as_array();
    EXPECT_EQ(snapshotNodes.size(), 28u);
}

TEST_F(NodeListAndLatencyTest, AFirstPageWithoutSizeDoesNotSkipServiceNodes) {
    const auto userID = signIn("size@example.com");
    standins::service::AccountDataStore::NodeCatalog catalogue;
    for (int i = 0; i < 12; ++i) catalogue.nodes.push_back(serviceNode(i));
    for (int i = 0; i < 3; ++i) {
        catalogue.privateNodes.push_back(boost::json::object{{"id", "p" + std::to_string(i)},
                                                             {"name", "P" + std::to_string(i)}});
    }
    catalogue.pageSize = 6;
    catalogue.omitPageSize = true;
    catalogue.endless = false;
    data().setNodeCatalog(userID, catalogue);
    // Six service nodes a page and a total: the size must come from the six, not from nine.
    refresh();
    EXPECT_EQ(model->state().nodes.size(), 15u);
}

TEST_F(NodeListAndLatencyTest, AnUnusableListKeepsThePreviousOne) {
    const auto userID = signIn("endless@example.com");
    serveCatalogue(userID, 5);
    refresh();
    ASSERT_EQ(model->state().nodes.size(), 8u);
    standins::service::AccountDataStore::NodeCatalog endless;
    endless.nodes.push_back(serviceNode(0));
    endless.endless = true;
    endless.pageSize = 1;
    data().setNodeCatalog(userID, endless);
    refresh();
    EXPECT_EQ(model->state().nodes.size(), 8u)
        << model->state().errorMessage << " " << requestsTo("/client/nodes");
    EXPECT_TRUE(logged("err", "pagination") || logged("warn", "pagination") ||
                model->state().errorMessage.find("pagination") != std::string::npos)
        << model->state().errorMessage;
}

// A manifest that fails ends the node list's walk of the same fetch: the page under way is
// given up and no further page is asked for.
TEST_F(NodeListAndLatencyTest, AFailedManifestEndsTheNodeListWalk) {
    const auto userID = signIn("manifest@example.com");
    standins::service::AccountDataStore::NodeCatalog catalogue;
    for (int i = 0; i < 10; ++i) catalogue.nodes.push_back(serviceNode(i));
    catalogue.pageSize = 1;
    data().setNodeCatalog(userID, std::move(catalogue));
    using FeedSwitch = standins::service::AccountDataStore::FeedSwitch;
    FeedSwitch slowPages;
    slowPages.delay = std::chrono::milliseconds(300);
    data().setFeedSwitch("/client/nodes", slowPages);
    FeedSwitch failing;
    failing.delay = std::chrono::milliseconds(100);
    failing.failStatus = 500;
    data().setFeedSwitch("/client/manifest", failing);

    std::optional<Result<std::pair<boost::json::object, boost::json::object>>> fetched;
    auto fetch = [&]() -> boost::asio::awaitable<void> {
        fetched.emplace(co_await model->nodes().fetchManifestAndNodes(model->api()));
    };
    runFlow(fetch());
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(*fetched);
    EXPECT_TRUE(fetched->error().is("API", 500)) << fetched->error().localizedDescription;
    EXPECT_EQ(requestsTo("/client/nodes"), 1u);
}

TEST_F(NodeListAndLatencyTest, SelectionAndFavouritesSurviveARestartAndARefetch) {
    const auto userID = signIn("choice@example.com");
    serveCatalogue(userID, 4);
    refresh();
    // The node whose id the service sent as null is selectable by the id made for it.
    const ProxyNode* unnamed = model->nodes().findVisibleNode("", "Unnamed id");
    ASSERT_NE(unnamed, nullptr);
    const ProxyNode anonymous = *unnamed;
    ASSERT_FALSE(anonymous.id.empty());
    act(R"({"act":"sel","nodeId":")" + anonymous.id + R"("})");
    EXPECT_EQ(model->state().selectedNodeId, anonymous.id);
    act(R"({"act":"toggleFavoriteNode","nodeId":" svc-1 "})");
    act(R"({"act":"toggleFavoriteNode","nodeId":"svc-2"})");
    act(R"({"act":"toggleFavoriteNode","nodeId":"svc-2"})");
    EXPECT_EQ(model->state().favoriteNodeIds, std::vector<std::string>{"svc-1"});
    EXPECT_EQ(snapshot().at("favoriteNodeIds").as_array().size(), 1u);

    // A restart over the same settings, then the list fetched again.
    auto settings = std::shared_ptr<SettingsStore>(&model->settings(), [](SettingsStore*) {});
    refresh();
    EXPECT_EQ(model->state().selectedNodeId, anonymous.id);
    const std::string token = model->state().token;
    const std::string refreshToken = model->state().refreshToken;
    AppModel::Services services;
    services.actor = &actor;
    services.desktop = &desktop;
    services.secrets = secrets;
    services.clock = clock;
    services.settings = settings;
    auto restarted = std::make_shared<AppModel>(services);
    restarted->settingsPage().restore();
    EXPECT_EQ(restarted->state().selectedNodeId, anonymous.id);
    EXPECT_EQ(restarted->state().favoriteNodeIds, std::vector<std::string>{"svc-1"});
    EXPECT_FALSE(restarted->nodes().selectedNodeWasAutomatic);
}

TEST_F(NodeListAndLatencyTest, TestAllShowsLiveResultsAndPicksTheFastest) {
    const auto userID = signIn("latency@example.com");
    serveCatalogue(userID, 20);
    refresh();
    for (int i = 0; i < 20; ++i) probe->latencies["n" + std::to_string(i) + ".test"] = 100 + i;
    probe->latencies["n7.test"] = 9;
    probe->latencies["mine.test"] = std::nullopt;
    probe->latencies["anon.test"] = 300;
    probe->held = true;
    auto running = post(R"({"act":"testNodes"})");
    ASSERT_TRUE(actor.runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->inFlight == 8;
    }));
    EXPECT_TRUE(model->state().testingNodes);
    // 20 service nodes, the unnamed one and the connectable private node.
    EXPECT_EQ(snapshot().at("nodeTestTotalCount").as_int64(), 22);
    EXPECT_EQ(snapshot().at("nodeTestCompletedCount").as_int64(), 0);
    probe->release();
    finish(running);
    EXPECT_LE(probe->peak, 8);
    EXPECT_TRUE(probe->measured.contains("n0.test"));  // read from "host"
    EXPECT_FALSE(model->state().testingNodes);
    const auto shown = snapshot();
    EXPECT_EQ(shown.at("nodeTestCompletedCount").as_int64(), 22);
    EXPECT_EQ(model->state().selectedNodeId, "svc-7");
    EXPECT_EQ(model->state().nodeTestSummary, "Node latency test completed: 21/22");
    EXPECT_TRUE(logged("warn", "Some node probes failed: "));
    EXPECT_TRUE(logged("info", "Automatically selected fastest node: Node 7 \xC2\xB7 9 ms"));
    // The results are in the account's cache: a fresh list shows them again.
    refresh();
    EXPECT_EQ(model->state().nodes[7].latencyMs, 9);
}

TEST_F(NodeListAndLatencyTest, CancelStopsTheRunWithinOneBatch) {
    const auto userID = signIn("cancel@example.com");
    serveCatalogue(userID, 30);
    refresh();
    for (int i = 0; i < 30; ++i) probe->latencies["n" + std::to_string(i) + ".test"] = 50;
    // The batch under way still answers after the cancellation: its late results must be
    // refused, so the latencies and counters below can only stay 0 if they are.
    probe->held = true;
    probe->ignoresCancel = true;
    auto running = post(R"({"act":"testNodes"})");
    ASSERT_TRUE(actor.runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->inFlight == 8;
    }));
    act(R"({"act":"cancelNodeTests"})");
    EXPECT_FALSE(model->state().testingNodes);
    EXPECT_EQ(model->state().nodeTestSummary, "Node latency test cancelled");
    probe->release();
    finish(running);
    ASSERT_TRUE(actor.runUntil([&] {
        std::lock_guard lock(probe->mutex);
        return probe->inFlight == 0;
    }));
    // The late answers' hand-over to the model.
    (void)actor.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(probe->started, 8);
    for (const auto& node : model->state().nodes) EXPECT_EQ(node.latencyMs, 0) << node.id;
    EXPECT_EQ(snapshot().at("nodeTestCompletedCount").as_int64(), 0);
}

TEST_F(NodeListAndLatencyTest, SignedOutTestsAreRefused) {
    act(R"({"act":"testNodes"})");
    EXPECT_TRUE(logged("warn", "Sign in before testing node latency"));
    EXPECT_EQ(probe->started, 0);
}

}  // namespace
}  // namespace tavrin::testing
