// The own-node flows as the page drives them, against the stand-in service for the account and a
// loopback server for the subscription, downloaded with the real HTTP client: a file, a
// subscription and its refresh, the removal, a restart, a sign-out while the download runs, a
// chooser cancelled from the page and a keyring locked at launch.
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/TempDir.hpp"

#include <boost/json/serialize.hpp>

#include <fstream>

namespace tavrin::testing {
namespace {

constexpr const char* kThree =
    "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n";
constexpr const char* kTwo = "trojan://pw@d.example:443#D\ntrojan://pw@e.example:443#E\n";

// Adds a local subscription server, a real HTTP client for downloads and an entitled, signed-in
// user to the account fixture. The server's handler reads body and holding while the test changes
// them, so both are touched under bodyMutex.
class OwnNodeFlows : public AccountDataFixture {
public:
    void SetUp() override {
        AccountDataFixture::SetUp();
        auto started = standins::LoopbackHTTPServer::start({});
        ASSERT_TRUE(started) << started.error().localizedDescription;
        subscriptions = std::move(*started);
        subscriptions->route("GET", "/sub", [this](const standins::StandinRequest&) {
            // The body is read after the wait and under the same lock, so a held request answers
            // with whatever serve stored last.
            std::unique_lock lock(bodyMutex);
            // A held answer waits for the test, within a bound of its own.
            released.wait_for(lock, std::chrono::seconds(20), [&] { return !holding; });
            return standins::StandinResponse::text(200, body);
        });
        // The transport is set before the first import, so that downloads go through the real
        // client from the start.
        useDownloads(*model);
        user = signIn("flows@example.com");
        entitle(user);
        runFlow(model->subscription().refreshAll(true, true));
        ASSERT_TRUE(model->canImportOwnNodes());
        // Taken before any import, so it counts the service's nodes alone; ownNodesLast uses it as
        // the border between the two groups.
        official = model->state().nodes.size();
    }
    void TearDown() override {
        // A handler that is still held would otherwise keep the shutdown waiting until its 20
        // seconds are over.
        release();
        AccountDataFixture::TearDown();
    }

    // A fresh model over the same settings and secrets, signed in again as the same user.
    void restart() {
        // The old model goes first, and the poll lets work already queued on the actor run out
        // before a new model starts on the same settings and secrets.
        model.reset();
        actor.poll();
        model = makeModel();
        useDownloads(*model);
        model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1");
        model->set(&AppState::deviceId, std::string("DEVICE-1"));
        model->set(&AppState::deviceName, std::string("Work laptop"));
        // Issues tokens for the same user and device without going through signIn, so the new
        // model meets the secrets just as the old one left them.
        const auto pair = standin->accounts().issue(user, {"DEVICE-1", "Work laptop"});
        model->set(&AppState::email, std::string("flows@example.com"));
        model->set(&AppState::token, pair.accessToken);
        model->set(&AppState::refreshToken, pair.refreshToken);
    }

    // The transport belongs to one model, so a restart has to set it again. The lambda holds a
    // plain pointer; downloads keeps the ownership and must live as long as the transport can be
    // called.
    void useDownloads(AppModel& target) {
        auto* client = downloads.get();
        target.ownNodes().setDownloadTransport(
            [client](HTTPRequest request) { return client->send(std::move(request)); });
    }
    void entitle(const std::string& id) {
        auto subscription = data().subscription(id);
        subscription["allowImportOwnNodes"] = true;
        data().setSubscription(id, subscription);
    }
    void serve(std::string text) {
        std::lock_guard lock(bodyMutex);
        body = std::move(text);
    }
    void hold() {
        std::lock_guard lock(bodyMutex);
        holding = true;
    }
    void release() {
        {
            std::lock_guard lock(bodyMutex);
            holding = false;
        }
        // Notified after the lock is dropped, so the woken handler can take the mutex at once.
        released.notify_all();
    }
    std::string url() const { return subscriptions->baseURL() + "/sub"; }
    // Counts requests as they arrive, even those whose answer is still held back.
    std::size_t downloadsMade() const { return subscriptions->requests().size(); }

    std::string importAct(const std::string& type, const std::string& source,
                          const std::string& name = "") const {
        // The source and name go through serialize, which adds the quotes and escapes the line
        // breaks in a list of links. The type is inserted as it is, so it must be a plain word.
        return R"({"act":"ownNodeImport","ownNodeSourceType":")" + type + R"(","ownNodeSource":)" +
               boost::json::serialize(boost::json::value(source)) + R"(,"ownNodeName":)" +
               boost::json::serialize(boost::json::value(name)) + "}";
    }
    std::string toast() const { return json::text(model->state().toast.if_contains("message")); }
    std::vector<std::string> ownNames() const {
        std::vector<std::string> names;
        for (const auto& node : model->state().nodes) {
            if (node.id.rfind(OwnNodesArea::ownIDPrefix, 0) == 0) names.push_back(node.name);
        }
        return names;
    }
    // The own nodes come after every node of the service.
    bool ownNodesLast() const {
        const auto& nodes = model->state().nodes;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const bool own = nodes[i].id.rfind(OwnNodesArea::ownIDPrefix, 0) == 0;
            // With 3 service nodes and 5 in the list, indexes 0 to 2 must not be own and 3 and 4
            // must be; a mix-up in either direction fails.
            if (own != (i >= official)) return false;
        }
        return true;
    }
    // Reads the record from the store and not from the model's state, under the ID of the account
    // the model has now.
    std::optional<OwnNodeImportRecord> stored() const {
        return model->ownNodes().store().loadNow(model->subscription().offlineUserID()).record;
    }
    boost::json::object shownImport() {
        return json::asObject(snapshot().if_contains("ownNodeImport"));
    }

    std::unique_ptr<standins::LoopbackHTTPServer> subscriptions;
    std::unique_ptr<platform::HTTPClient> downloads = std::make_unique<platform::HTTPClient>();
    std::mutex bodyMutex;
    std::condition_variable released;
    std::string body = kThree;
    bool holding = false;
    std::string user;
    std::size_t official = 0;
    TempDir files;
};

TEST_F(OwnNodeFlows, AFileASubscriptionItsRefreshAndTheRemoval) {
    // A file, named after the file.
    const auto path = files.path() / "office.yaml";
    // The stream is a temporary and closes with this statement, so the file is complete when the
    // import reads it.
    std::ofstream(path) << "proxies:\n  - {name: Office, type: trojan, server: o.example, "
                           "port: 443, password: pw}\n";
    // The answer must be ready before the act, which opens the chooser and gets this path back.
    desktop.setChooseFileAnswer(path.string());
    act(R"({"act":"ownNodeChooseFile"})");
    EXPECT_EQ(toast(), "Imported 1 nodes");
    ASSERT_TRUE(stored());
    // The name is the file's name without its extension.
    EXPECT_EQ(stored()->name, "office");
    EXPECT_EQ(model->state().ownNodeImportRevision, 1u);
    // The two escaped bytes are the UTF-8 form of a middle dot. The space after them also ends the
    // hex escape, so the node's name can follow.
    EXPECT_EQ(ownNames(), std::vector<std::string>{"Own \xC2\xB7 Office"});
    // A file import has no address to download again, so the page must not offer a refresh.
    EXPECT_FALSE(json::boolValue(shownImport().if_contains("canRefresh")));

    // A subscription replaces it.
    act(importAct("subscription", url(), "Home"));
    EXPECT_EQ(toast(), "Imported 3 nodes");
    EXPECT_EQ(downloadsMade(), 1u);
    EXPECT_EQ(model->state().ownNodeImportRevision, 2u);
    // Three and not four: the new import replaces the node from the file instead of adding to it.
    EXPECT_EQ(ownNames().size(), 3u);
    EXPECT_TRUE(ownNodesLast());
    EXPECT_EQ(stored()->name, "Home");
    EXPECT_EQ(stored()->source, url());
    const auto shown = shownImport();
    EXPECT_EQ(json::number(shown.if_contains("count")), 3);
    EXPECT_TRUE(json::boolValue(shown.if_contains("canRefresh")));
    EXPECT_EQ(json::text(shown.if_contains("sourceType")), "subscription");

    // The refresh downloads the address again, under the stored name.
    serve(kTwo);
    // The act carries neither address nor name, so both have to come from the stored record.
    act(R"({"act":"ownNodeRefresh"})");
    EXPECT_EQ(toast(), "Imported 2 nodes");
    EXPECT_EQ(downloadsMade(), 2u);
    EXPECT_EQ(model->state().ownNodeImportRevision, 3u);
    EXPECT_EQ(ownNames(), (std::vector<std::string>{"Own \xC2\xB7 D", "Own \xC2\xB7 E"}));
    EXPECT_EQ(stored()->name, "Home");

    // A restart: a fresh model over the same secrets finds them at its first refresh.
    restart();
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(ownNames().size(), 2u);
    EXPECT_TRUE(ownNodesLast());
    // The revision counts imports made in this model's lifetime. Loading a stored record is not
    // one, so the fresh model still shows 0.
    EXPECT_EQ(model->state().ownNodeImportRevision, 0u);

    // The removal empties the lists and deletes the item.
    act(R"({"act":"ownNodeClear"})");
    EXPECT_EQ(toast(), "Imported nodes removed");
    EXPECT_TRUE(ownNames().empty());
    EXPECT_EQ(model->state().nodes.size(), official);
    EXPECT_FALSE(stored());
    // The snapshot keeps its import entry after the removal, now with a count of 0.
    EXPECT_EQ(json::number(shownImport().if_contains("count")), 0);
}

TEST_F(OwnNodeFlows, ASignOutWhileTheDownloadRunsStoresAndShowsNothing) {
    hold();
    // post starts the act without waiting for its end, which a held download could not reach;
    // finish waits for it later.
    const auto running = post(importAct("subscription", url()));
    // The sign-out has to fall in the middle of the download, so the test first waits until the
    // server has the request.
    ASSERT_TRUE(actor.runUntil([&] { return downloadsMade() == 1; }, std::chrono::seconds(20)));
    const auto toastBefore = model->state().toast;
    signOut();
    // Released after the sign-out, so the nodes arrive for a session that is already over and the
    // import has to notice that.
    release();
    finish(running);
    EXPECT_EQ(model->state().toast, toastBefore);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(ownNames().empty());
    // The abandoned import must still clear its busy mark, or later imports would look blocked to
    // the page.
    EXPECT_FALSE(model->state().ownNodeImportBusy);
    EXPECT_EQ(model->state().ownNodeImportRevision, 0u);
}

TEST_F(OwnNodeFlows, CancellingFromThePageWithTheChooserOpenClearsBusy) {
    // Holding keeps the chooser unanswered, so the import stays busy until something ends it.
    desktop.setHoldingRequests(true);
    const auto running = post(R"({"act":"ownNodeChooseFile"})");
    ASSERT_TRUE(actor.runUntil([&] { return desktop.pendingRequestCount() == 1; },
                               std::chrono::seconds(10)));
    EXPECT_TRUE(model->state().ownNodeImportBusy);
    EXPECT_TRUE(json::boolValue(shownImport().if_contains("canCancel")));
    act(R"({"act":"ownNodeCancel"})");
    finish(running);
    EXPECT_FALSE(model->state().ownNodeImportBusy);
    // The cancel has to withdraw the open chooser too, not just reset the flag in the state.
    EXPECT_EQ(desktop.pendingRequestCount(), 0u);
    EXPECT_FALSE(stored());
}

TEST_F(OwnNodeFlows, AKeyringLockedAtLaunchGivesTheNodesOnceItIsUnlocked) {
    act(importAct("configuration", kThree));
    ASSERT_EQ(ownNames().size(), 3u);

    // A restart with the keyring locked: no own nodes, and nothing removed.
    secrets->failReads = true;
    // The reads already fail when the new model is built, so it cannot pick up the record at any
    // point of its start.
    restart();
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_TRUE(ownNames().empty());
    const auto account = OwnNodeImportStore::account(model->subscription().offlineUserID());
    // Reading through inner goes round the simulated failure and shows that the item is still in
    // the keyring while the model cannot see it.
    EXPECT_TRUE(secrets->inner.read(OwnNodeImportStore::defaultService, account).found());

    secrets->failReads = false;
    // The same model, with no restart: a failed read must not be remembered as an empty import, so
    // this refresh asks the keyring again.
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(ownNames().size(), 3u);
    EXPECT_TRUE(ownNodesLast());
}

}  // namespace
}  // namespace tavrin::testing
