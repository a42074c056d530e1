/*
 * Checks the JSON snapshot that the model hands to the web page, both as an object from
 * webSnapshot and as the text that is pushed through the desktop port. The fixture stores state
 * directly in the model, then signs in, becomes a guest or does neither, so each test sees which
 * stored values a given viewer gets. State changes are pushed when the actor is polled, and the
 * text tests compare that text with a snapshot serialised from scratch. The tests at the end call
 * the mappers for single records without a model.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/SnapshotMappers.hpp"

#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::parse;

// The expected top-level keys in their order. The lists are compared as vectors, so a key that is
// added, dropped or moved in the snapshot fails the test until this list is changed too.
const std::vector<std::string> snapshotKeys{"page",
                                            "homepageAnnouncement",
                                            "testPageAd",
                                            "ticker",
                                            "signedIn",
                                            "canUseProxy",
                                            "guestActive",
                                            "guestAccess",
                                            "subscriptionLoaded",
                                            "loading",
                                            "accountCardRefreshScope",
                                            "hasSnapshot",
                                            "connected",
                                            "connectionPhase",
                                            "reconnectAtMs",
                                            "connectionReview",
                                            "liveTrafficEnabled",
                                            "connectionStartedAtMs",
                                            "mode",
                                            "scene",
                                            "modeLabel",
                                            "modeSwitchPhase",
                                            "modeSwitchTarget",
                                            "modeSwitchFailureReason",
                                            "email",
                                            "deviceId",
                                            "deviceName",
                                            "language",
                                            "appVersion",
                                            "appBuild",
                                            "apiBase",
                                            "mixedPort",
                                            "autoCheckUpdate",
                                            "activationTelemetry",
                                            "startOnBoot",
                                            "autoConnect",
                                            "lanSharing",
                                            "lanUsername",
                                            "lanPassword",
                                            "lanPasswordVisible",
                                            "lanCredentialsBusy",
                                            "authConfig",
                                            "auth",
                                            "testingNodes",
                                            "testingNodeIds",
                                            "nodeTestCompletedCount",
                                            "nodeTestTotalCount",
                                            "nodeTestSummary",
                                            "errorMessage",
                                            "accountDeletionError",
                                            "unread",
                                            "selectedNodeId",
                                            "favoriteNodeIds",
                                            "selectedNodeName",
                                            "selectedNodeLatencyMs",
                                            "subscription",
                                            "planPurchaseOptions",
                                            "paymentMethods",
                                            "planCheckoutQuote",
                                            "pendingPlanPayment",
                                            "pendingPlanPayments",
                                            "ownNodeImport",
                                            "dashboard",
                                            "profile",
                                            "subscriptionDetail",
                                            "subscriptionEligibility",
                                            "messages",
                                            "messagesError",
                                            "messageReadInFlight",
                                            "sessions",
                                            "wallet",
                                            "invite",
                                            "orders",
                                            "settings",
                                            "subscriptionLinks",
                                            "shareLinkQR",
                                            "liveTraffic",
                                            "networkDiagnostics",
                                            "ipTest",
                                            "releaseInfo",
                                            "updateDecision",
                                            "updateState",
                                            "routing",
                                            "routingSyncState",
                                            "routingPreview",
                                            "routingEditable",
                                            "applicationRoutingBusy",
                                            "connectionLogs",
                                            "debugLogs",
                                            "deviceChallenge",
                                            "toast",
                                            "applicationRoutingRules",
                                            "applicationCatalog",
                                            "nodes",
                                            "plans",
                                            "logs"};

// Boost.JSON iterates an object in insertion order, so the result shows the order in which the
// snapshot was built.
std::vector<std::string> keysOf(const object& o) {
    std::vector<std::string> keys;
    for (const auto& entry : o) keys.emplace_back(entry.key());
    return keys;
}

// Builds a node through the same parser that reads API records, so the aliases and defaults of
// that parser apply. Text that isn't a JSON object throws and fails the test.
ProxyNode node(const char* rawJSON) {
    return ProxyNode::from(parse(rawJSON).as_object(), "", "en");
}

struct SnapshotFixture : ::testing::Test {
    // The model holds plain pointers to the actor and the port, so these come first and outlive
    // it. The settings store is kept here as well, so that a test can write to it behind the
    // model's back. The clock stands at a fixed time, which makes the time values in the snapshot
    // exact.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
    std::unique_ptr<AppModel> model =
        std::make_unique<AppModel>(AppModel::Services{&actor, &port, settings, {}, clock});

    void signIn() {
        model->set(&AppState::token, std::string("access"));
        model->set(&AppState::refreshToken, std::string("refresh"));
    }
    // The guest's figures come from two places: the traffic mode and limit stay in the raw record,
    // the rest are typed fields. The expiry lies 500 ms after the fixture's clock, so the access
    // is still valid and the half second must survive the conversion to 1767225600.5.
    void becomeGuest() {
        GuestAuthorization guest;
        guest.raw = parse(R"({"trafficMode":"limited","trafficLimitBytes":1000})").as_object();
        guest.expiresAt =
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600500));
        guest.trafficUsedBytes = 10;
        guest.bandwidthLimitBps = 2000;
        guest.nodeLimit = 3;
        model->set(&AppState::guestAccess, guest);
    }
    // Stores account data but sets no token and no guest, so it never decides who is looking. Each
    // test combines it with signIn, becomeGuest or neither. The dashboard's allowImportOwnNodes is
    // what later makes the stored own-node record visible.
    void fillAccountState() {
        model->set(&AppState::nodes,
                   std::vector<ProxyNode>{node(R"({"id":"n1","name":"Tokyo","latencyMs":40})"),
                                          node(R"({"id":"n2","name":"Oslo"})")});
        model->set(&AppState::selectedNodeId, std::string("n1"));
        model->set(&AppState::favoriteNodeIds, std::vector<std::string>{"n2"});
        model->set(&AppState::unread, std::int64_t{4});
        model->set(&AppState::dashboard, parse(R"({"subscription":{"trafficMode":"limited",
            "trafficLimitBytes":100,"usedBytes":30,"remainingBytes":70,"status":"active",
            "allowImportOwnNodes":true}})")
                                             .as_object());
        model->set(&AppState::wallet, object{{"balanceCents", 12}});
        model->set(&AppState::connectionLogs, array{object{{"message", "up"}}});
        model->set(&AppState::connectionReview, object{{"sessionId", "s"}});
        OwnNodeImportRecord record;
        record.sourceType = OwnNodeSourceType::subscription;
        record.source = "https://sub.example.com/x";
        record.nodes = {OwnNode{"own:00000000000000000000", "Own · own", {}}};
        model->set(&AppState::ownNodeImportRecord, record);
    }
};

TEST_F(SnapshotFixture, HasTheSameKeysWhateverTheState) {
    // The same comparison is made signed out, as a guest, and signed in with data. Hidden values
    // must be sent as empty ones rather than left out, so the page can read each key without
    // asking whether it is there.
    EXPECT_EQ(keysOf(model->webSnapshot()), snapshotKeys);
    becomeGuest();
    EXPECT_EQ(keysOf(model->webSnapshot()), snapshotKeys);
    signIn();
    fillAccountState();
    EXPECT_EQ(keysOf(model->webSnapshot()), snapshotKeys);
}

TEST_F(SnapshotFixture, AFreshSignedOutModelShowsEmptyAccountValues) {
    fillAccountState();  // stored, but nobody is signed in
    const auto s = model->webSnapshot();
    EXPECT_EQ(s.at("page"), "dashboard");
    EXPECT_EQ(s.at("signedIn"), false);
    EXPECT_EQ(s.at("canUseProxy"), false);
    EXPECT_EQ(s.at("guestActive"), false);
    EXPECT_EQ(s.at("guestAccess"), object{});
    EXPECT_EQ(s.at("subscriptionLoaded"), false);
    // True even though nobody is signed in and the account values are empty, so this flag says
    // nothing about an account.
    EXPECT_EQ(s.at("hasSnapshot"), true);
    EXPECT_EQ(s.at("connectionStartedAtMs"), 0);
    EXPECT_EQ(s.at("mixedPort"), 20260);
    EXPECT_EQ(s.at("mode"), "rule");
    EXPECT_EQ(s.at("scene"), "automatic");
    EXPECT_EQ(s.at("modeLabel"), "Smart Rules");
    EXPECT_EQ(s.at("modeSwitchTarget"), "");
    EXPECT_EQ(s.at("lanUsername"), "tavrin");
    // Text values are hidden as empty strings, numbers as 0, objects as {} and lists as []. The
    // type of a key stays the same when its value is hidden. Streaming the key names the one that
    // failed.
    for (const char* key : {"lanPassword", "selectedNodeId", "selectedNodeName", "messagesError"}) {
        EXPECT_EQ(s.at(key), "") << key;
    }
    EXPECT_EQ(s.at("selectedNodeLatencyMs"), 0);
    EXPECT_EQ(s.at("unread"), 0);
    for (const char* key : {"subscription", "pendingPlanPayment", "ownNodeImport", "routing",
                            "routingPreview", "dashboard", "wallet", "connectionReview"}) {
        EXPECT_EQ(s.at(key), object{}) << key;
    }
    for (const char* key : {"pendingPlanPayments", "nodes", "favoriteNodeIds", "connectionLogs"}) {
        EXPECT_EQ(s.at(key), array{}) << key;
    }
    EXPECT_EQ(s.at("routingEditable"), false);
    // The whole object is compared, so this also fixes which fields a decision has before any
    // update check has run.
    EXPECT_EQ(s.at("updateDecision"), parse(R"({"level":"none","targetVersion":"","targetBuild":"",
        "releaseNotes":"","failureReason":"","checkFailure":"","canOpenPackage":false,
        "recommendedVisible":false})"));
    EXPECT_EQ(s.at("ticker"), parse(R"({"settings":{"intervalSeconds":6,"effect":"fade"},
        "items":[],"revision":0})"));
    EXPECT_EQ(s.at("auth").at("registrationEmail"),
              parse(R"({"email":"","status":"idle","requestId":""})"));
}

TEST_F(SnapshotFixture, AGuestSeesNodesAndRoutingButNoAccountData) {
    // The account data is stored first and remains in the state. What the guest doesn't see is
    // held back while the snapshot is built, not deleted.
    fillAccountState();
    becomeGuest();
    const auto s = model->webSnapshot();
    EXPECT_EQ(s.at("canUseProxy"), true);
    EXPECT_EQ(s.at("guestActive"), true);
    // Boost.JSON doesn't treat an integer and a double as equal, so the spelling of the numbers
    // matters: the limit from the raw record comes out as the double 1000.0, while the used bytes
    // and the bandwidth stay integers.
    EXPECT_EQ(s.at("guestAccess"), parse(R"({"expiresAt":1767225600.5,"trafficUsedBytes":10,
        "trafficMode":"limited","trafficLimitBytes":1000.0,"bandwidthLimitBps":2000,"nodeLimit":3})"));
    EXPECT_EQ(s.at("nodes").as_array().size(), 2u);
    EXPECT_EQ(s.at("selectedNodeId"), "n1");
    EXPECT_EQ(s.at("selectedNodeName"), "Tokyo");
    EXPECT_EQ(s.at("selectedNodeLatencyMs"), 40);
    EXPECT_EQ(s.at("routing").at("defaultAction"), "PROXY");
    EXPECT_EQ(s.at("routingEditable"), true);
    EXPECT_EQ(s.at("subscription"), object{});
    EXPECT_EQ(s.at("favoriteNodeIds"), array{});
    EXPECT_EQ(s.at("unread"), 0);
    EXPECT_EQ(s.at("wallet"), object{});
    // A plain member rather than a field set through AppState. The snapshot is built anew at each
    // call, so the change shows without a poll.
    model->guestRoutingBusy = true;
    EXPECT_EQ(model->webSnapshot().at("routingEditable"), false);
}

TEST_F(SnapshotFixture, SignedInShowsTheAccountAndItsNodes) {
    signIn();
    fillAccountState();
    auto s = model->webSnapshot();
    EXPECT_EQ(s.at("signedIn"), true);
    EXPECT_EQ(s.at("guestActive"), false);
    EXPECT_EQ(s.at("subscriptionLoaded"), true);
    EXPECT_EQ(s.at("unread"), 4);
    EXPECT_EQ(s.at("favoriteNodeIds"), parse(R"(["n2"])"));
    EXPECT_EQ(s.at("wallet"), parse(R"({"balanceCents":12})"));
    EXPECT_EQ(s.at("connectionReview"), parse(R"({"sessionId":"s"})"));
    EXPECT_EQ(s.at("routingEditable"), false);  // still the offline cache
    const auto& nodes = s.at("nodes").as_array();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].at("selected"), true);
    EXPECT_EQ(nodes[1].at("selected"), false);
    const auto& sub = s.at("subscription");
    // The limit is 100 with 30 used and 70 remaining: progress is 30 / 100 = 0.3 of the way to the
    // limit, and percentAvailable is the remaining share, 70 of 100. The first counts up from 0 to
    // 1, the second down from 100 to 0.
    EXPECT_EQ(sub.at("totalBytes"), 100.0);
    EXPECT_EQ(sub.at("progress"), 0.3);
    EXPECT_EQ(sub.at("percentAvailable"), 70);
    EXPECT_EQ(sub.at("accessKind"), "available");
    EXPECT_EQ(sub.at("blocked"), false);
    // The count of 1 is the one node in the stored record, and canRefresh goes with a record that
    // came from a subscription. Using own nodes and creating private ones are separate rights: the
    // dashboard grants just the first here.
    EXPECT_EQ(s.at("ownNodeImport"), parse(R"({"canUse":true,"canCreatePrivateNodes":false,
        "busy":false,"canCancel":false,"revision":0,"count":1,"sourceType":"subscription",
        "canRefresh":true})"));

    // Being signed in isn't enough to edit the routing. The rules must also have been synced, or
    // edits would start from the offline copy.
    model->set(&AppState::routingSyncState, std::string("synced"));
    EXPECT_EQ(model->webSnapshot().at("routingEditable"), true);

    // Without own-node rights the stored record is hidden.
    model->set(&AppState::dashboard, parse(R"({"subscription":{"trafficMode":"limited",
        "trafficLimitBytes":100,"status":"active"}})")
                                         .as_object());
    // The new dashboard lacks allowImportOwnNodes. The record itself is still in the state, so a
    // count of 0 and an empty source type show that the right is checked at each build.
    s = model->webSnapshot();
    EXPECT_EQ(s.at("ownNodeImport").at("canUse"), false);
    EXPECT_EQ(s.at("ownNodeImport").at("count"), 0);
    EXPECT_EQ(s.at("ownNodeImport").at("sourceType"), "");
    EXPECT_EQ(s.at("ownNodeImport").at("canRefresh"), false);
}

// A refresh token alone counts as signed in, and an access token of nothing but white space counts
// as none. The connection review needs a real access token, so it stays empty although signedIn is
// true.
TEST_F(SnapshotFixture, OnlyTheAccessTokenShowsTheConnectionReview) {
    model->set(&AppState::refreshToken, std::string("refresh"));
    model->set(&AppState::token, std::string(" \n"));
    model->set(&AppState::connectionReview, object{{"sessionId", "s"}});
    const auto s = model->webSnapshot();
    EXPECT_EQ(s.at("signedIn"), true);
    EXPECT_EQ(s.at("connectionReview"), object{});
}

TEST_F(SnapshotFixture, ConnectionTimeLanPasswordAndPendingTests) {
    model->set(&AppState::connectionStartedAt,
               std::optional(std::chrono::system_clock::time_point(std::chrono::seconds(100))));
    EXPECT_EQ(model->webSnapshot().at("connectionStartedAtMs"), 0);  // not connected
    model->set(&AppState::connected, true);
    // The start time of 100 seconds is sent in milliseconds, so it becomes 100000. Before the
    // connection was up, the same stored time was sent as 0.
    EXPECT_EQ(model->webSnapshot().at("connectionStartedAtMs"), 100000);
    model->set(&AppState::connectionStartedAt,
               std::optional<std::chrono::system_clock::time_point>());
    // Connected but with no stored start, the snapshot falls back to the current time of the
    // clock: 1767225600 seconds times 1000.
    EXPECT_EQ(model->webSnapshot().at("connectionStartedAtMs"), 1767225600000);

    model->set(&AppState::lanSharingPassword, std::string("secret"));
    model->set(&AppState::lanPasswordVisible, true);
    // The password needs two conditions, being made visible and sharing being on. With only the
    // first met it is still held back.
    EXPECT_EQ(model->webSnapshot().at("lanPassword"), "");
    model->set(&AppState::lanSharing, true);
    EXPECT_EQ(model->webSnapshot().at("lanPassword"), "secret");

    NodeLatencyTestSession session;
    // The ids are given out of order and must come out sorted, so the same pending set produces
    // the same text each time.
    session.pendingNodeIDs = {"b", "c", "a"};
    model->set(&AppState::nodeLatencyTestSession, session);
    EXPECT_EQ(model->webSnapshot().at("testingNodeIds"), parse(R"(["a","b","c"])"));
}

TEST_F(SnapshotFixture, ThePendingPaymentIsTheFirstOfTheList) {
    signIn();
    EXPECT_EQ(model->webSnapshot().at("pendingPlanPayment"), object{});
    // The store loads only records of an account (base, e-mail) and of a plan.
    model->set(&AppState::email, std::string("pia@example.com"));
    PendingPlanPaymentRecord record;
    record.scope = model->planPaymentScope();
    record.orderID = 9;
    record.planID = 1;
    record.amountCents = 499;
    model->payments().setPlanPaymentSessions(PlanPaymentSessionStore({record}));
    const auto s = model->webSnapshot();
    ASSERT_EQ(s.at("pendingPlanPayments").as_array().size(), 1u);
    // The single entry repeats the head of the list, so both keys must be filled from the same
    // record.
    EXPECT_EQ(s.at("pendingPlanPayment"), s.at("pendingPlanPayments").at(0));
    EXPECT_EQ(s.at("pendingPlanPayment").at("status"), "pending");
    EXPECT_EQ(s.at("pendingPlanPayment").at("orderId"), 9);
}

TEST_F(SnapshotFixture, TickerLeavesOutItemsDismissedInTheCurrentScope) {
    // A dismissal key is the id and the revision joined by a colon. The number 12 with revision 3
    // gives 12:3, and the strings 13 and 1 give 13:1, so both spellings of a number must match.
    // The third id is too large for an integer, has no dismissal stored for it and has to pass
    // through unchanged.
    model->set(&AppState::tickerItems, parse(R"([{"id":12,"revision":3},{"id":"13","revision":"1"},
        {"id":1e300,"revision":1}])")
                                           .as_array());
    // Nobody is signed in: the guest's dismissals.
    settings->set("tavrin.ticker.dismissed.v1",
                  parse(R"({"scope":"guest","keys":["12:3","13:1"]})"));
    EXPECT_EQ(model->tickerSnapshot().at("items"), parse(R"([{"id":1e300,"revision":1}])"));
    // The same key stored under another scope hides nothing, so all three items are back. One
    // user's dismissals must not carry over to the next.
    settings->set("tavrin.ticker.dismissed.v1", parse(R"({"scope":"other","keys":["12:3"]})"));
    EXPECT_EQ(model->tickerSnapshot().at("items").as_array().size(), 3u);
}

TEST_F(SnapshotFixture, SerialisesAndPushesAsJSONText) {
    model->set(&AppState::page, TeskPage::plans);
    // A change of state isn't pushed at once; the push runs when the actor is polled. Without this
    // line the port would have no snapshot to return.
    actor.poll();
    const auto text = port.lastSnapshot();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse(*text).at("page"), "plans");
}

// The pushed text is written with the node entries kept from the last change of the node list;
// whatever happened in between, it must be the text of the snapshot as built afresh.
TEST_F(SnapshotFixture, ThePushedTextIsTheSerialisedSnapshot) {
    // The texts run to kilobytes: show where they part.
    const auto expectSameText = [&](const char* step) {
        const std::string text = model->webSnapshotText();
        const std::string expected = boost::json::serialize(model->webSnapshot());
        // The form of std::mismatch with both end iterators stops at the end of the shorter text,
        // so texts of different length are fine. The position is then at most the size of either
        // text, which substr accepts, giving an empty piece at the very end.
        const auto at = static_cast<std::size_t>(
            std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
            text.begin());
        EXPECT_TRUE(text == expected) << step << ": pushed \"" << text.substr(at, 60)
                                      << "\", built \"" << expected.substr(at, 60) << "\"";
    };
    // A latency result, written into one node as the latency code writes it.
    const auto latency = [&](std::size_t index, std::int64_t ms) {
        // Goes through mutateNode, which names one index, unlike the steps that call mutate on the
        // whole list. Both routes have to leave the pushed text correct.
        model->mutateNode(index, [ms](ProxyNode& n) { n = n.withLatency(ms); });
    };
    // The first three states cover a list that is stored but not shown, one shown to a guest and
    // one shown to an account. They run before the steps because a change of viewer alters the
    // text without touching a node.
    fillAccountState();
    expectSameText("nodes stored, nobody signed in");
    becomeGuest();
    expectSameText("guest");
    signIn();
    expectSameText("signed in");

    // The steps build on one another: each starts from the nodes, the selection and the kept
    // entries that the step before left behind. Moving or removing one changes the indexes that
    // the later ones rely on.
    const struct {
        const char* step;
        std::function<void()> change;
    } steps[] = {
        {"another node selected",
         [&] { model->set(&AppState::selectedNodeId, std::string("n2")); }},
        {"no node selected", [&] { model->set(&AppState::selectedNodeId, std::string()); }},
        {"the node list assigned",
         [&] {
             model->set(
                 &AppState::nodes,
                 std::vector<ProxyNode>{node(R"({"id":"n1","name":"Tokyo","locked":true})"),
                                        node(R"({"id":"n3","routeCategories":{"selected":false},
                                     "tags":["x"]})"),
                                        node(R"({"id":"n1","name":"Tokyo again"})")});
             model->set(&AppState::selectedNodeId, std::string("n1"));
         }},
        {"one node changed in place",
         [&] {
             model->mutate(&AppState::nodes, [](std::vector<ProxyNode>& nodes) {
                 // The value 75 prepares the steps that follow on the same node: 76 has as many
                 // digits, 123456 has more and 0 has fewer. An entry is thus replaced by text of
                 // equal, greater and smaller length, and the entries behind it must still be in
                 // the right place.
                 nodes[1] = nodes[1].withLatency(75);
             });
         }},
        {"a node added in place",
         [&] {
             model->mutate(&AppState::nodes, [](std::vector<ProxyNode>& nodes) {
                 // The name contains the text of a selected flag, quotes included. Serialised,
                 // those quotes are escaped, so a search for the flag in the text must not stop
                 // inside the name. The record has no id, and the next step selects the node by
                 // whatever id the parser gave it.
                 nodes.push_back(node(R"({"name":"\"selected\":false","locked":"yes"})"));
             });
         }},
        {"the added node selected by its id",
         [&] { model->set(&AppState::selectedNodeId, model->state().nodes.back().id); }},
        {"one node's latency, as long as before", [&] { latency(1, 76); }},
        {"one node's latency, longer", [&] { latency(1, 123456); }},
        {"one node's latency, shorter", [&] { latency(1, 0); }},
        {"a selected node, longer", [&] { latency(0, 1000000); }},
        {"the last node's load",
         [&] { model->mutateNode(3, [](ProxyNode& n) { n = n.withLoad(100); }); }},
        {"a node renamed with escapes",
         [&] { model->mutateNode(2, [](ProxyNode& n) { n.name = "\"x\"\n\"selected\":false"; }); }},
        {"a node takes the selected id",
         [&] { model->mutateNode(1, [](ProxyNode& n) { n.id = "n1"; }); }},
        {"a selected node gives its id up",
         [&] { model->mutateNode(0, [](ProxyNode& n) { n.id = "n0"; }); }},
        {"several nodes, one twice, in one turn",
         [&] {
             // Four changes to three nodes with no text built in between. Node 0 is changed twice,
             // to 22222 and then to 4, and the last value has to win.
             latency(3, 1);
             latency(0, 22222);
             latency(2, 333);
             latency(0, 4);
         }},
        {"a node changed, then the list reordered",
         [&] {
             // The change is noted for index 0, but the reversal moves that node to the other end
             // before any text is built. Refreshing only the entry at index 0 would then show the
             // wrong node there and an old latency at the end.
             latency(0, 31);
             model->mutate(&AppState::nodes, [](std::vector<ProxyNode>& nodes) {
                 std::reverse(nodes.begin(), nodes.end());
             });
         }},
        {"the list reordered, then a node changed",
         [&] {
             model->mutate(&AppState::nodes,
                           [](std::vector<ProxyNode>& nodes) { std::swap(nodes[0], nodes[2]); });
             // After the swap, index 0 holds the node that was at index 2. The new latency must
             // land on that node, not on an entry kept from before the swap.
             latency(0, 7777);
         }},
        {"a node removed in place",
         [&] {
             // Erasing index 1 moves the later nodes down by one, so the change that follows at
             // index 1 concerns the node that used to be at index 2.
             model->mutate(&AppState::nodes,
                           [](std::vector<ProxyNode>& nodes) { nodes.erase(nodes.begin() + 1); });
             latency(1, 12);
         }},
        {"a node changed, then the list assigned",
         [&] {
             // The changed node is gone once the list is assigned, and the new node at index 0 has
             // no latency of its own. The pending change must not leak a value of 5 into it.
             latency(0, 5);
             model->set(&AppState::nodes,
                        std::vector<ProxyNode>{node(R"({"id":"n1","name":"Tokyo"})"),
                                               node(R"({"id":"n2","name":"Oslo"})")});
         }},
        {"every node removed", [&] { model->set(&AppState::nodes, std::vector<ProxyNode>{}); }},
        {"signed out with nodes again",
         [&] {
             model->set(&AppState::nodes,
                        std::vector<ProxyNode>{node(R"({"id":"n9","name":"Lima"})"),
                                               node(R"({"id":"n1","name":"Tokyo"})")});
             // Both tokens and the guest access are cleared, because any one of them could still
             // give the viewer a list. The two nodes stay in the state while the snapshot shows
             // none.
             model->set(&AppState::token, std::string());
             model->set(&AppState::refreshToken, std::string());
             model->set(&AppState::guestAccess, std::optional<GuestAuthorization>());
         }},
        {"a node changed while no list is shown", [&] { latency(1, 4321); }},
        {"signed in again",
         [&] {
             // The step before changed node 1 while no list was shown. Once signed in, the text
             // must contain that change, 4321, together with the 99 written here.
             signIn();
             latency(0, 99);
         }},
    };
    for (const auto& step : steps) {
        step.change();
        // Adds a log line after each step, so something besides the nodes has changed too. Keeping
        // node entries must not make the rest of the text out of date.
        model->addLog("info", step.step);
        expectSameText(step.step);
    }
}

TEST_F(SnapshotFixture, ThePushCarriesTheCurrentNodeList) {
    signIn();
    fillAccountState();
    // This poll pushes a first text with the old latency. The change that follows must replace it,
    // which a test with a single push would not show.
    actor.poll();
    model->mutate(&AppState::nodes,
                  [](std::vector<ProxyNode>& nodes) { nodes[0] = nodes[0].withLatency(99); });
    actor.poll();
    // With no push at all, the fallback is an empty object, so the lookup of nodes throws and the
    // test fails instead of reading an empty optional.
    auto pushed = port.lastSnapshot().value_or("{}");
    EXPECT_EQ(parse(pushed).at("nodes").at(0).at("latencyMs"), 99);
    EXPECT_EQ(pushed, boost::json::serialize(model->webSnapshot()));

    int told = 0;
    model->observeWillChange([&] { ++told; });
    model->mutateNode(1, [](ProxyNode& n) { n = n.withLatency(1234); });
    // One changed node tells the observer once, and the poll below then pushes the change just as
    // it does for the whole list.
    EXPECT_EQ(told, 1);
    actor.poll();
    pushed = port.lastSnapshot().value_or("{}");
    EXPECT_EQ(parse(pushed).at("nodes").at(1).at("latencyMs"), 1234);
    EXPECT_EQ(pushed, boost::json::serialize(model->webSnapshot()));
}

TEST_F(SnapshotFixture, ChangingANodeThatIsNotThereChangesNothing) {
    signIn();
    fillAccountState();
    actor.poll();
    // Drops the push made by the poll above. A snapshot found at the port further down could then
    // come only from the failed change.
    port.clearCalls();
    int told = 0;
    model->observeWillChange([&] { ++told; });
    bool changed = false;
    // The list has two nodes, so index 2 is the first one past the end. The index must be checked
    // before the callback runs and before the observers are told; otherwise a change would be
    // announced, and a push made, for nothing.
    EXPECT_THROW(model->mutateNode(2, [&](ProxyNode&) { changed = true; }), std::out_of_range);
    EXPECT_FALSE(changed);
    EXPECT_EQ(told, 0);
    actor.poll();
    EXPECT_FALSE(port.lastSnapshot().has_value());
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
}

// A change that fails half way may already have changed its node: the next push still shows
// the node as it is.
TEST_F(SnapshotFixture, ANodeChangeThatThrowsIsStillPushed) {
    signIn();
    fillAccountState();
    // Building the text once before the failure gives the model node entries to keep. Without them
    // the later comparison would pass even if a failed change left an old entry in use.
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
    // The node already has its new latency when the callback throws, and nothing rolls it back.
    // The entry must therefore count as changed even though mutateNode is left by an exception,
    // which still reaches the caller.
    EXPECT_THROW(model->mutateNode(1,
                                   [](ProxyNode& n) {
                                       n = n.withLatency(4567);
                                       throw std::runtime_error("half way");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
    // The same failure through the route that changes the whole list, on the other node.
    EXPECT_THROW(model->mutate(&AppState::nodes,
                               [](std::vector<ProxyNode>& nodes) {
                                   nodes[0] = nodes[0].withLatency(7654);
                                   throw std::runtime_error("half way");
                               }),
                 std::runtime_error);
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
}

// The entries of single records.

TEST(SnapshotMappers, SubscriptionFigures) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    auto entry = snapshot::subscriptionEntry(
        parse(R"({"trafficMode":"unlimited","trafficLimitBytes":null,"status":"active",
                 "package_id":7,"queuedPlans":[{"id":1},5,"x"]})")
            .as_object(),
        now, "en");
    // An unlimited plan has no total, so the limit stays null instead of becoming 0, which would
    // read as no traffic at all. Progress and percentage have nothing to divide by and are 0.
    EXPECT_TRUE(entry.at("totalBytes").is_null());
    EXPECT_TRUE(entry.at("trafficLimitBytes").is_null());
    EXPECT_EQ(entry.at("progress"), 0.0);
    EXPECT_EQ(entry.at("percentAvailable"), 0);
    // No planId is present here, so package_id supplies the value.
    EXPECT_EQ(entry.at("planId"), 7);
    // Entries of the list that aren't objects become empty objects rather than being dropped, so
    // the number of queued plans stays three.
    EXPECT_EQ(entry.at("queuedPlans"), parse(R"([{"id":1},{},{}])"));

    entry = snapshot::subscriptionEntry(
        parse(R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":130,
                 "remainingBytes":0,"status":"active","planId":null,"package_id":7,
                 "level":1e300})")
            .as_object(),
        now, "en");
    // 130 used of 100 would be 1.3; progress is capped at 1. With nothing remaining, an active
    // subscription is still blocked, and accessKind gives the quota as the reason.
    EXPECT_EQ(entry.at("progress"), 1.0);
    EXPECT_EQ(entry.at("percentAvailable"), 0);
    EXPECT_EQ(entry.at("accessKind"), "quota_exceeded");
    EXPECT_EQ(entry.at("blocked"), true);
    EXPECT_EQ(entry.at("planId"), 0);  // the first present key wins, even when null
    EXPECT_EQ(entry.at("level"), 0);   // not representable: 0, never a crash
}

TEST(SnapshotMappers, NodeEntryReadsEveryAlias) {
    auto entry = snapshot::nodeEntry(node(R"({"id":"a","connectable":"no","node_type":"dedicated",
        "city_name":"B","tags":[1,"x",true,null]})"),
                                     "a");
    // The size is checked because the lines below look at a few fields only; a field that is added
    // or dropped shows up here.
    EXPECT_EQ(entry.size(), 29u);
    EXPECT_EQ(entry.at("connectable"), false);
    // A single node_type fills both the category and the node type, and city_name fills both city
    // fields. The text "no" counts as false for connectable.
    EXPECT_EQ(entry.at("routeCategory"), "dedicated");
    EXPECT_EQ(entry.at("nodeType"), "dedicated");
    EXPECT_EQ(entry.at("status"), "available");
    EXPECT_EQ(entry.at("city"), "B");
    EXPECT_EQ(entry.at("cityName"), "B");
    // Tags are turned into text one by one: the number 1 and the value true both become "1", and
    // null becomes "<null>". None of them is dropped.
    EXPECT_EQ(entry.at("tags"), parse(R"(["1","x","1","<null>"])"));
    EXPECT_TRUE(entry.at("routeCategories").is_null());
    EXPECT_TRUE(entry.at("monthlyTrafficLimitBytes").is_null());
    EXPECT_EQ(entry.at("selected"), true);

    entry = snapshot::nodeEntry(node(R"({"id":"b","status":"maintenance","city":"A","cityName":"B",
        "tags":"x","routeCategories":["game"]})"),
                                "a");
    EXPECT_EQ(entry.at("connectable"), false);  // refused by the selection policy
    // Without a type in the record the two fields differ: the category stays empty, while the node
    // type falls back to public_node.
    EXPECT_EQ(entry.at("routeCategory"), "");
    EXPECT_EQ(entry.at("nodeType"), "public_node");
    EXPECT_EQ(entry.at("city"), "A");
    EXPECT_EQ(entry.at("cityName"), "B");
    // A tags value that isn't a list gives an empty list; the text isn't taken as a single tag.
    EXPECT_EQ(entry.at("tags"), array{});
    EXPECT_EQ(entry.at("routeCategories"), parse(R"(["game"])"));
    EXPECT_EQ(entry.at("selected"), false);
}

TEST(SnapshotMappers, PlanEntryTakesTrafficFromTheQuota) {
    const auto plan = PlanItem::from(parse(R"({"id":3,"name":"P","trafficBytes":500,
        "description":["a",2]})")
                                         .as_object(),
                                     "en");
    const auto entry = snapshot::planEntry(plan);
    EXPECT_EQ(entry.size(), 12u);
    // The record's trafficBytes of 500 doesn't reach the entry. Nothing in the record gives a
    // quota, so the traffic is null and its mode unknown, and unlimitedData is null rather than
    // false because neither answer is known.
    EXPECT_TRUE(entry.at("trafficBytes").is_null());
    EXPECT_EQ(entry.at("trafficMode"), "unknown");
    EXPECT_TRUE(entry.at("unlimitedData").is_null());
    // The number 2 in the description becomes text, so the page gets a list of strings.
    EXPECT_EQ(entry.at("description"), parse(R"(["a","2"])"));
}

TEST(SnapshotMappers, ApplicationEntries) {
    // The icon is passed beside the rule because the rule itself has no icon field, and the action
    // is written as the word PROXY rather than as a number.
    const auto rule = snapshot::applicationRuleEntry(
        ApplicationRoutingRule{"Browser", "org.example.browser", "browser",
                               ApplicationRoutingAction::proxy},
        "");
    EXPECT_EQ(rule, parse(R"({"displayName":"Browser","bundleIdentifier":"org.example.browser",
        "icon":"","processName":"browser","action":"PROXY"})"));
    const auto app = snapshot::installedApplicationEntry(
        MacApplicationInfo{"Editor", "org.example.editor", "editor", true},
        "data:image/png;base64,AA");
    EXPECT_EQ(app.at("running"), true);
    EXPECT_EQ(app.at("icon"), "data:image/png;base64,AA");
}

}  // namespace
}  // namespace tavrin
