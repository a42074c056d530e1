/*
 * Runs the import, refresh, removal and reconciliation of a user's own nodes on a whole AppModel
 * in which downloads, the keyring, the file chooser and disconnecting are scripted. The operations
 * are coroutines: a test spawns one on the actor, pumps the actor until it is done, and then reads
 * the state, the toast and the stored record. Own nodes are merged behind the official ones in
 * both the node list and the manifest, which must stay in step. The record belongs to one profile
 * id, and its nodes are listed only while the subscription allows them. The last test uses the
 * record store alone.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/stat.h>

#include <fstream>

namespace tavrin {
namespace {

// Stops as scripted; nothing else of the runtime runs.
class StopScript : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // Each stop takes one result from the front. When none is left the default Status is used,
    // which counts as success, so a test scripts only the failures it wants.
    std::deque<Status> results;
    int calls = 0;
    boost::asio::awaitable<Status> stopProxy(std::optional<bool>,
                                             std::optional<UsageReportSessionScope>) override {
        ++calls;
        Status result;
        if (!results.empty()) {
            result = results.front();
            results.pop_front();
        }
        // A failed stop leaves the model connected, which is what makes the callers refuse to go
        // on or try again later.
        if (result) model_.set(&AppState::connected, false);
        co_return result;
    }
};

// A keyring that can be locked: every read fails while it is.
class LockableSecrets : public InMemorySecretStore {
public:
    bool locked = false;
    SecretReadResult read(std::string_view service, std::string_view account) override {
        // Reports a failed read, not a missing item; callers must keep the two apart, or a locked
        // keyring would look like a user without own nodes.
        if (locked) return SecretReadResult::failed(SecretStatus::failure(-25308, "locked"));
        return InMemorySecretStore::read(service, account);
    }
};

constexpr const char* kThreeLinks =
    "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n";

// Settings, secrets and clock belong to the fixture, not to the model. A test can thus reset the
// model and call SetUp() again to act out a restart over the same stored record.
struct OwnNodesFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<LockableSecrets> secrets = std::make_shared<LockableSecrets>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    StopScript* connection = nullptr;
    std::unique_ptr<AppModel> model;
    std::vector<std::string> downloads;
    std::string subscriptionBody = kThreeLinks;

    void SetUp() override {
        AppModel::AreaFactories factories;
        // The model owns the area; the fixture keeps a bare pointer for scripting it. That pointer
        // is dead after model.reset() until SetUp() has run again.
        factories.connection = [this](AppModel& m) {
            auto made = std::make_unique<StopScript>(m);
            connection = made.get();
            return made;
        };
        model = std::make_unique<AppModel>(
            AppModel::Services{&actor, &port, settings, secrets, clock}, std::move(factories));
        // Notes each address asked for and answers with the body as it is at that moment, so a
        // test can change subscriptionBody between an import and its refresh.
        model->ownNodes().setDownloadTransport(
            [this](HTTPRequest request) -> boost::asio::awaitable<Result<HTTPResponse>> {
                downloads.push_back(request.url);
                HTTPResponse response;
                response.status = 200;
                response.body = subscriptionBody;
                co_return response;
            });
        // The starting point is a user with id 42 who may import, and one official node present in
        // both manifest and list. Taking away the id or the entitlement makes an import be
        // refused.
        model->set(&AppState::token, std::string("token"));
        model->set(&AppState::profile, boost::json::object{{"id", 42}});
        entitle(true);
        model->set(&AppState::manifest,
                   boost::json::parse(R"({"nodes":[{"id":"n1","name":"Tokyo"}]})").as_object());
        model->set(&AppState::nodes,
                   std::vector<ProxyNode>{ProxyNode::from(
                       boost::json::parse(R"({"id":"n1","name":"Tokyo"})").as_object(), "", "en")});
    }
    void entitle(bool allowed) {
        model->set(&AppState::dashboard,
                   boost::json::object{
                       {"subscription", {{"status", "active"}, {"allowImportOwnNodes", allowed}}}});
    }
    // Pumps the actor until the task ends and checks that it did not throw. A failed ASSERT leaves
    // only this helper, so the test itself goes on.
    void run(Task task) {
        auto done = testing::spawn(actor.executor(), std::move(task));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error);
    }
    OwnNodesArea& area() { return model->ownNodes(); }
    std::string toast() const { return json::text(model->state().toast.if_contains("message")); }
    std::string level() const { return json::text(model->state().toast.if_contains("level")); }
    std::vector<std::string> nodeIDs() const {
        std::vector<std::string> ids;
        for (const auto& node : model->state().nodes) ids.push_back(node.id);
        return ids;
    }
    std::size_t manifestNodes() const {
        return json::asArray(model->state().manifest.if_contains("nodes")).size();
    }
    // Reads the secret store directly, so it shows what was really saved rather than what the
    // model holds in its state.
    std::optional<OwnNodeImportRecord> stored(const std::string& user = "42") {
        return area().store().loadNow(user).record;
    }
    // Works only after an import: own nodes come last in the list, so back() is one of them.
    // Before an import it would be the official n1.
    void connectThroughOwnNode() {
        model->set(&AppState::selectedNodeId, model->state().nodes.back().id);
        model->set(&AppState::connected, true);
    }
    // The official lists are filtered out of the current state first. Own nodes merged earlier are
    // thus not handed back in as official ones.
    Task reconcile() {
        return area().reconcileOwnNodeEntitlement(
            OwnNodesArea::officialManifest(model->state().manifest),
            OwnNodesArea::officialNodes(model->state().nodes), std::nullopt);
    }
};

TEST_F(OwnNodesFixture, ImportTextStoresAndListsTheNodesLast) {
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    EXPECT_EQ(toast(), "Imported 3 nodes");
    EXPECT_EQ(level(), "ok");
    EXPECT_EQ(model->state().ownNodeImportRevision, 1u);
    EXPECT_FALSE(model->state().ownNodeImportBusy);
    // One official node and three imported ones make 4, with n1 still first; the manifest must
    // count the same.
    const auto ids = nodeIDs();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "n1");
    EXPECT_EQ(ids[3].substr(0, 4), "own:");
    EXPECT_EQ(manifestNodes(), 4u);
    EXPECT_EQ(model->state().nodes[1].region, "My nodes");
    const auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nodes.size(), 3u);
    EXPECT_EQ(record->name, "Configuration");
    // All three nodes are kept together in a single secret item.
    EXPECT_EQ(secrets->itemCount(), 1u);
    // Merging again gives the same lists.
    area().applyOwnNodes(model->state().manifest, model->state().nodes);
    EXPECT_EQ(nodeIDs(), ids);
    EXPECT_EQ(manifestNodes(), 4u);

    // A subscription, then its refresh under the stored name.
    run(area().importOwnNodes(OwnNodeSourceType::subscription, " https://sub.example/a ", "mine"));
    EXPECT_EQ(model->state().ownNodeImportRevision, 2u);
    // The refresh replaces the stored nodes rather than adding to them: the subscription now has
    // one link, so one own node and n1 remain, 2 in all.
    subscriptionBody = "trojan://pw@d.example:443#D\n";
    run(area().refreshOwnNodes());
    // The spaces around the typed address are gone from both requests, the import's and the
    // refresh's.
    EXPECT_EQ(downloads,
              (std::vector<std::string>{"https://sub.example/a", "https://sub.example/a"}));
    EXPECT_EQ(stored()->name, "mine");
    EXPECT_EQ(stored()->nodes.size(), 1u);
    EXPECT_EQ(nodeIDs().size(), 2u);
}

// The import moves in the node objects it made beside the parse: the lists must be those a
// merge on the actor makes, even where an official node shares a name with an own one, and when
// the language changed meanwhile (the objects are then made again).
TEST_F(OwnNodesFixture, AnImportListsWhatAMergeOnTheActorLists) {
    struct Case {
        const char* name;
        const char* languageDuringDownload;  // nullptr: unchanged
    };
    const Case cases[] = {
        {"same language", nullptr},
        {"language changed during the download", "zh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old model goes before the new one is built on the same secret store. The first
        // case's record is still stored then, but the revision starts at 0 again, so 1 is expected
        // in both cases.
        model.reset();
        SetUp();
        // A second official node carries an own node's name in other case.
        model->set(&AppState::manifest,
                   boost::json::parse(R"({"v":1,"nodes":[{"id":"n1","name":"Tokyo"},)"
                                      R"({"id":"n2","name":"OWN \u00b7 b"}]})")
                       .as_object());
        // The official node is added to the list as well as to the manifest, so that both start
        // with n1 and n2. Its name equals "Own · b" but for case, so the own node b is left out:
        // two official nodes with A and C give 4.
        auto official = model->state().nodes;
        official.push_back(ProxyNode::from(
            boost::json::parse(R"({"id":"n2","name":"OWN \u00b7 b"})").as_object(), "", "en"));
        model->set(&AppState::nodes, std::move(official));
        const char* language = c.languageDuringDownload;
        model->ownNodes().setDownloadTransport(
            [this, language](HTTPRequest) -> boost::asio::awaitable<Result<HTTPResponse>> {
                // Changed while the import waits for its download, so the import begins in one
                // language and ends in another.
                if (language != nullptr) model->set(&AppState::language, std::string(language));
                HTTPResponse response;
                response.status = 200;
                response.body =
                    "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#b\n"
                    "trojan://pw@c.example:443#C\n";
                co_return response;
            });
        run(area().importOwnNodes(OwnNodeSourceType::subscription, "https://sub.example/a", ""));
        ASSERT_EQ(model->state().ownNodeImportRevision, 1u);
        // Copies, taken before the second merge overwrites the state they are compared with.
        const auto manifest = model->state().manifest;
        const auto nodes = model->state().nodes;
        ASSERT_EQ(nodeIDs().size(), 4u);  // "Own · b" is an official node's name
        if (language != nullptr) {
            EXPECT_EQ(model->state().language, language);
        }

        area().applyOwnNodes(model->state().manifest, model->state().nodes);
        // Comparing the serialised text also checks the order of the keys, which comparing two
        // JSON objects would not.
        EXPECT_EQ(boost::json::serialize(model->state().manifest),
                  boost::json::serialize(manifest));
        ASSERT_EQ(model->state().nodes.size(), nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto& again = model->state().nodes[i];
            EXPECT_EQ(again.id, nodes[i].id);
            EXPECT_EQ(again.name, nodes[i].name);
            EXPECT_EQ(again.region, nodes[i].region);
            EXPECT_EQ(again.tier, nodes[i].tier);
            EXPECT_EQ(again.tag, nodes[i].tag);
            EXPECT_EQ(boost::json::serialize(again.raw), boost::json::serialize(nodes[i].raw));
        }
    }
}

TEST_F(OwnNodesFixture, ARestartReloadsTheStoredRecord) {
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    model.reset();
    SetUp();  // a fresh model over the same secret store
    // A new model does not read the record by itself; the own nodes come back only with the first
    // reconciliation.
    EXPECT_EQ(nodeIDs().size(), 1u);
    run(reconcile());
    EXPECT_EQ(nodeIDs().size(), 4u);
    EXPECT_EQ(model->state().ownNodeImportRevision, 0u);  // counts this run's imports only
}

// The refusals come from successive stages: entitlement, profile id, parsing and saving. None of
// them may count as an import, so the revision is still 0 at the end.
TEST_F(OwnNodesFixture, RefusalsAndFailures) {
    entitle(false);
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    EXPECT_EQ(toast(), "Your current plan does not allow importing your own nodes");
    EXPECT_EQ(level(), "warn");
    entitle(true);
    model->set(&AppState::profile, boost::json::object{});
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    EXPECT_EQ(toast(), "Account details have not synced yet. Refresh first.");
    model->set(&AppState::profile, boost::json::object{{"id", 42}});
    run(area().importOwnNodes(OwnNodeSourceType::configuration, "nothing here", ""));
    EXPECT_EQ(toast(),
              "Node import failed: No supported WireGuard, V2Ray, or Shadowsocks nodes were found");
    EXPECT_EQ(level(), "err");
    // Fails one write only. The text parses well, so what is tested is that a record which could
    // not be saved puts nothing on the list.
    secrets->failNextWrite(-25308);
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    EXPECT_EQ(toast().substr(0, 19), "Node import failed:");
    EXPECT_EQ(nodeIDs().size(), 1u);  // the list stays as it was
    EXPECT_EQ(model->state().ownNodeImportRevision, 0u);
}

TEST_F(OwnNodesFixture, ConnectedThroughAnOwnNodeItStopsFirst) {
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    connectThroughOwnNode();
    // The new import may not replace the record while the connection runs through one of its
    // nodes. With the stop failing, the three stored nodes stay and the single new one is dropped.
    connection->results = {Status(Error("Runtime", 9, "stuck"))};
    run(area().importOwnNodes(OwnNodeSourceType::configuration, "trojan://pw@z.example:443", ""));
    EXPECT_EQ(toast(), "Node import failed: Disconnect the current imported node before retrying.");
    EXPECT_EQ(stored()->nodes.size(), 3u);

    // Removal: a failed stop keeps the item and the record.
    connection->results = {Status(Error("Runtime", 9, "stuck"))};
    run(area().clearOwnNodes());
    EXPECT_EQ(toast(),
              "Failed to remove imported nodes: Disconnect the current imported node "
              "before retrying.");
    EXPECT_TRUE(stored());
    EXPECT_EQ(model->state().ownNodeImportRecord.nodes.size(), 3u);
    EXPECT_FALSE(model->state().ownNodeImportBusy);

    // No scripted result is left, so this stop succeeds and the removal goes through. With the two
    // failed stops before it, that makes 3 calls.
    run(area().clearOwnNodes());
    EXPECT_EQ(toast(), "Imported nodes removed");
    EXPECT_FALSE(stored());
    EXPECT_EQ(nodeIDs(), (std::vector<std::string>{"n1"}));
    EXPECT_EQ(connection->calls, 3);
    run(area().clearOwnNodes());  // nothing stored: still removed
    EXPECT_EQ(toast(), "Imported nodes removed");
}

TEST_F(OwnNodesFixture, EntitlementLostWhileConnectedStopsUntilItWorks) {
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    connectThroughOwnNode();
    // The snapshot holds the connected node itself, which the next reconciliation takes off the
    // list.
    model->set(&AppState::connectedNodeSnapshot, model->state().nodes.back());
    entitle(false);
    connection->results = {Status(Error("Runtime", 9, "stuck"))};
    // The own nodes are hidden even though the stop failed; the failure is only logged, and the
    // connection is left for the next round.
    run(reconcile());
    EXPECT_EQ(connection->calls, 1);
    EXPECT_EQ(nodeIDs(), (std::vector<std::string>{"n1"}));
    EXPECT_EQ(model->state().logs.front().level, "warn");
    // Still connected through the hidden node: the next reconciliation stops again.
    run(reconcile());
    EXPECT_EQ(connection->calls, 2);
    EXPECT_FALSE(model->state().connected);
    EXPECT_EQ(model->state().selectedNodeId, "n1");  // the automatic choice
    // Nothing is connected any more, so another reconciliation must not stop again and the count
    // stays at 2.
    run(reconcile());
    EXPECT_EQ(connection->calls, 2);
    // The item stays; with the entitlement back the nodes return.
    entitle(true);
    run(reconcile());
    EXPECT_EQ(nodeIDs().size(), 4u);
}

TEST_F(OwnNodesFixture, RecordsArePerUserAndALockedKeyringIsReadAgain) {
    run(area().importOwnNodes(OwnNodeSourceType::configuration, kThreeLinks, ""));
    // Another user has no record, so the nodes of user 42 must leave both the state and the list.
    model->set(&AppState::profile, boost::json::object{{"id", 7}});
    run(reconcile());
    EXPECT_TRUE(model->state().ownNodeImportRecord.nodes.empty());
    EXPECT_EQ(nodeIDs().size(), 1u);

    model->set(&AppState::profile, boost::json::object{{"id", 42}});
    secrets->locked = true;
    run(reconcile());
    EXPECT_EQ(nodeIDs().size(), 1u);
    // The failed read leaves no owner. Had "42" been noted here, the empty record would pass for
    // the loaded one and the nodes would stay away after unlocking.
    EXPECT_EQ(area().ownerID(), "");
    secrets->locked = false;
    run(reconcile());
    EXPECT_EQ(area().ownerID(), "42");
    EXPECT_EQ(nodeIDs().size(), 4u);
}

TEST_F(OwnNodesFixture, FileChoice) {
    testing::TempDir dir;
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the path is returned.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    port.setChooseFileAnswer(
        write("office.yaml", "proxies:\n  - {type: trojan, server: t, port: 1, password: p}\n"));
    run(area().chooseOwnNodeFile());
    EXPECT_EQ(toast(), "Imported 1 nodes");
    EXPECT_EQ(stored()->name, "office");
    ASSERT_EQ(port.calls(desktop::DesktopCall::Kind::chooseFile).size(), 1u);

    struct Case {
        std::string path;
        std::string text;
    };
    // Opening a pipe for reading normally blocks until something writes to it, so the file must be
    // refused without waiting, or the test would hang.
    const auto fifo = (dir.path() / "pipe.conf").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each case expects a text of its own, so a toast left over from the case before cannot pass.
    // They are one byte over the limit, a lone byte 0xE9 that is not valid UTF-8, the pipe, and a
    // path where nothing was created.
    for (const auto& c : std::vector<Case>{
             {write("big.conf",
                    std::string(OwnNodeImportParser::maximumConfigurationBytes + 1, '#')),
              "Could not read the configuration file: Configuration is larger than 4 MB"},
             {write("latin.txt", "caf\xE9"),
              "Could not read the configuration file: Subscription is not valid UTF-8"},
             {fifo, "Could not read the configuration file: Invalid argument"},
             {(dir.path() / "gone.conf").string(),
              "Could not read the configuration file: No such file or directory"},
         }) {
        port.setChooseFileAnswer(c.path);
        run(area().chooseOwnNodeFile());
        EXPECT_EQ(toast(), c.text) << c.path;
        EXPECT_FALSE(model->state().ownNodeImportBusy);
    }
    // Exactly the limit passes the file check (and the parser's own).
    port.setChooseFileAnswer(write(
        "a.b.conf", "trojan://pw@e.example:443\n" +
                        std::string(OwnNodeImportParser::maximumConfigurationBytes - 26, '#')));
    // The link line takes 26 bytes with its newline, so link and filler add up to exactly the
    // maximum. The record's name loses only the last extension: "a.b.conf" becomes "a.b".
    run(area().chooseOwnNodeFile());
    EXPECT_EQ(toast(), "Imported 1 nodes");
    EXPECT_EQ(stored()->name, "a.b");

    // Cancelled from the page while the chooser is open.
    port.setHoldingRequests(true);
    // Spawned rather than passed to run(), which would wait for the end of a task that is held up
    // by the open chooser.
    auto done = testing::spawn(actor.executor(), area().chooseOwnNodeFile());
    ASSERT_TRUE(actor.runUntil([&] { return port.pendingRequestCount() == 1; }));
    EXPECT_TRUE(model->state().ownNodeImportBusy);
    EXPECT_TRUE(area().importCanBeCancelled());
    area().cancelOwnNodeImport();
    // Cancelling clears the busy flag at once, while the task is still unfinished. The task is
    // then pumped to its end, and its late finish must not change the flag.
    EXPECT_FALSE(model->state().ownNodeImportBusy);
    ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
    EXPECT_FALSE(model->state().ownNodeImportBusy);
}

TEST_F(OwnNodesFixture, SignOutMidDownloadStoresAndShowsNothing) {
    bool release = false;
    model->ownNodes().setDownloadTransport(
        [&](HTTPRequest) -> boost::asio::awaitable<Result<HTTPResponse>> {
            // Waits on a short timer in a loop, so the coroutine gives way each time and the actor
            // can go on; a loop without the wait would block it and the test could never set
            // release.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (!release) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            HTTPResponse response;
            response.status = 200;
            response.body = kThreeLinks;
            co_return response;
        });
    // Kept for comparison: an import that outlives its account may not show a message either,
    // neither success nor failure.
    const auto toastBefore = model->state().toast;
    auto done = testing::spawn(
        actor.executor(),
        area().importOwnNodes(OwnNodeSourceType::subscription, "https://sub.example/a", ""));
    ASSERT_TRUE(actor.runUntil([&] { return model->state().ownNodeImportBusy; }));
    model->set(&AppState::profile, boost::json::object{{"id", 43}});  // another account
    release = true;
    ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
    // Looks under user 42, who began the import: the finished download must not be saved even for
    // them.
    EXPECT_FALSE(stored());
    EXPECT_EQ(model->state().toast, toastBefore);
    EXPECT_FALSE(model->state().ownNodeImportBusy);
}

TEST(OwnNodeImportStore, AccountsAndStrictReading) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    OwnNodeImportStore store(secrets);
    EXPECT_EQ(OwnNodeImportStore::account(" 42\n"), OwnNodeImportStore::account("42"));
    // The account name is written out in full because stored records are found by it; if its
    // derivation changed, records saved earlier would no longer be looked up.
    EXPECT_EQ(OwnNodeImportStore::account("42"),
              "nodes.v1.73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049");
    // A blank user id never reaches the secret store, as the read count of 0 shows. Clearing then
    // succeeds with nothing to do, while saving fails.
    EXPECT_FALSE(store.loadNow(" ").record);
    EXPECT_EQ(secrets->readCount(), 0u);
    EXPECT_TRUE(store.clearNow(" "));
    EXPECT_FALSE(store.saveNow(" ", {}));

    OwnNodeImportRecord record;
    record.nodes.push_back(*OwnNodeImportParser::parseShareURI("trojan://pw@t.example:443", ""));
    // Saving twice replaces the item instead of adding one, so the count stays at 1.
    ASSERT_TRUE(store.saveNow("42", record));
    ASSERT_TRUE(store.saveNow("42", record));
    EXPECT_EQ(secrets->itemCount(), 1u);
    EXPECT_EQ(store.loadNow("42").record, record);

    // Three ways to be unusable: no JSON at all, missing fields, and complete fields with an empty
    // node list.
    for (const char* value : {"not json", R"({"sourceType":"configuration"})",
                              R"({"sourceType":"configuration","source":"","name":"",)"
                              R"("updatedAt":0,"nodes":[]})"}) {
        ASSERT_TRUE(
            secrets
                ->write(OwnNodeImportStore::defaultService, OwnNodeImportStore::account("9"), value)
                .isSuccess());
        // An unusable value gives no record but is not a failed read, so it stays distinct from a
        // locked keyring. Loading does not delete it either.
        const auto loaded = store.loadNow("9");
        EXPECT_FALSE(loaded.record) << value;
        EXPECT_FALSE(loaded.readFailed) << value;
        EXPECT_TRUE(
            secrets->read(OwnNodeImportStore::defaultService,
                          OwnNodeImportStore::account("9"))
                .found());  // left in place
    }
    // A record over 4 MiB (its source text) and its nodes fits.
    record.source = std::string(OwnNodeImportParser::maximumConfigurationBytes + 1, 'x');
    // The source alone is one byte over the limit for configuration text; that limit must not
    // apply to the stored record, which has to come back unchanged.
    ASSERT_TRUE(store.saveNow("42", record));
    EXPECT_EQ(store.loadNow("42").record, record);
}

}  // namespace
}  // namespace tavrin
