/*
 * Drives the import coordinator through whole runs and checks the JSON objects made from an
 * imported node. The fixture's callbacks write what happens into one list of events, so a test
 * compares the complete order of prepare, commit, error, busy and idle. A load waits until the
 * test supplies its answer, which allows a cancel, a second run or a change of state in between.
 * Everything runs on one io_context, and only while runFor is turning it.
 */
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportCoordinator.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace tavrin {
namespace {

namespace asio = boost::asio;

// A load the test finishes by hand.
struct ControlledLoad {
    // Empty while the load has to wait. Setting it between two runFor calls lets the load finish
    // in the next one.
    std::optional<Result<OwnNodeImportRecord>> answer;
    // Tells a run that was dropped before its load from one that is still waiting in it.
    bool started = false;
};

struct CoordinatorFixture : ::testing::Test {
    asio::io_context io;
    OwnNodeImportCoordinator coordinator;
    std::vector<std::string> events;
    // The isCurrent callback reads this through the fixture, so a test can make a running import
    // stale by clearing it.
    bool current = true;

    // The load is captured by reference and has to outlive the run; the tag and the commit result
    // are copied. The tag separates the events of two runs in the shared list.
    OwnNodeImportCoordinator::Callbacks callbacks(const std::string& tag, ControlledLoad& load,
                                                  Status commitResult = {}) {
        OwnNodeImportCoordinator::Callbacks c;
        c.isCurrent = [this] { return current; };
        c.prepare = [this, tag]() -> asio::awaitable<Status> {
            events.push_back(tag + " prepare");
            co_return Status{};
        };
        c.load = [this, &load](
                     CancellationHandle handle) -> asio::awaitable<Result<OwnNodeImportRecord>> {
            load.started = true;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Looks for the answer about once a millisecond. The wait gives control back to the
            // io_context, without which no other coroutine could run, and a cancelled handle ends
            // the loop by an exception.
            while (!load.answer) {
                handle.throwIfCancelled();
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            // The answer is moved out, so each ControlledLoad serves one load.
            co_return std::move(*load.answer);
        };
        c.commit = [this, tag,
                    commitResult](const OwnNodeImportRecord&) -> asio::awaitable<Status> {
            events.push_back(tag + " commit");
            co_return commitResult;
        };
        c.onError = [this, tag](const Error& e) {
            events.push_back(tag + " error " + e.localizedDescription);
        };
        c.onBusyChanged = [this, tag](bool busy) {
            events.push_back(tag + (busy ? " busy" : " idle"));
        };
        return c;
    }

    // Nothing runs before the next runFor. The callbacks travel inside the lambda, and asio keeps
    // its copy of that lambda for as long as the coroutine runs, so they outlive this call.
    void start(OwnNodeImportCoordinator::Callbacks c) {
        auto flow = [this, c = std::move(c)]() -> asio::awaitable<void> {
            co_await coordinator.run(c);
        };
        asio::co_spawn(io, flow, asio::detached);
    }

    void runFor(int ms) {
        // An io_context that has run out of work stays stopped, and run_for would then return at
        // once without touching newly started runs.
        io.restart();
        io.run_for(std::chrono::milliseconds(ms));
    }
};

OwnNodeImportRecord someRecord() {
    OwnNodeImportRecord r;
    r.nodes.push_back(OwnNode{"own:1", "Own · a", {}});
    return r;
}

TEST_F(CoordinatorFixture, SecondRunWhileBusyIsDroppedWithoutCallbacks) {
    ControlledLoad first, second;
    start(callbacks("a", first));
    // Lets the first run get as far as its waiting load, so the second one really meets a busy
    // coordinator.
    runFor(5);
    start(callbacks("b", second));
    runFor(5);
    EXPECT_FALSE(second.started);
    first.answer = someRecord();
    runFor(20);
    // No event carries the tag "b": a dropped run reports neither busy nor idle.
    EXPECT_EQ(events, (std::vector<std::string>{"a busy", "a prepare", "a commit", "a idle"}));
    EXPECT_FALSE(coordinator.isBusy());
}

TEST_F(CoordinatorFixture, CancelClearsAtOnceAndTheLateEndTouchesNothing) {
    ControlledLoad first, second;
    start(callbacks("a", first));
    runFor(5);
    coordinator.cancel();
    // Checked without turning the io_context, so cancel itself must clear the state and not leave
    // it to the coroutine's end.
    EXPECT_FALSE(coordinator.isBusy());
    start(callbacks("b", second));
    runFor(5);
    first.answer = someRecord();  // the old task ends late
    runFor(10);
    // The first run has ended by now, and its end must not clear the busy state that belongs to
    // the second.
    EXPECT_TRUE(coordinator.isBusy());
    second.answer = someRecord();
    runFor(20);
    // The idle event of "a" comes from cancel and appears once; its late answer is neither
    // committed nor reported.
    EXPECT_EQ(events, (std::vector<std::string>{"a busy", "a prepare", "a idle", "b busy",
                                                "b prepare", "b commit", "b idle"}));
    coordinator.cancel();  // idle: nothing
    EXPECT_EQ(events.size(), 7u);
}

// Each way of ending badly must still close with idle. A failed load or commit is reported first,
// while a stale or cancelled import ends silently.
TEST_F(CoordinatorFixture, StaleFailedOrThrowingImports) {
    struct Case {
        const char* name;
        std::optional<Result<OwnNodeImportRecord>> answer;
        bool becomesStale;
        Status commit;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"stale", someRecord(), true, {}, {"a busy", "a prepare", "a idle"}});
    cases.push_back(
        {"load fails",
         Result<OwnNodeImportRecord>(makeError(OwnNodeImportError::noSupportedNodes)),
         false,
         {},
         {"a busy", "a prepare",
          "a error No supported WireGuard, V2Ray, or Shadowsocks nodes were found", "a idle"}});
    cases.push_back({"commit fails",
                     someRecord(),
                     false,
                     Status(Error("Store", 1, "locked")),
                     {"a busy", "a prepare", "a commit", "a error locked", "a idle"}});
    for (auto& c : cases) {
        events.clear();
        current = true;
        ControlledLoad load;
        start(callbacks("a", load, c.commit));
        runFor(5);
        // Cleared after prepare and before the answer, so the check made once the load is over is
        // the one that stops the commit.
        if (c.becomesStale) current = false;
        load.answer = std::move(c.answer);
        runFor(20);
        EXPECT_EQ(events, c.expected) << c.name;
        EXPECT_FALSE(coordinator.isBusy()) << c.name;
    }
    // A cancellation thrown by load itself is never reported.
    events.clear();
    // Set back because a case above may have left the import stale, which would hide what this
    // part tests.
    current = true;
    ControlledLoad load;
    auto c = callbacks("a", load);
    // The unreachable co_return makes the lambda a coroutine. Without it this would be a plain
    // function that throws when called, not when its result is awaited.
    c.load = [](CancellationHandle) -> asio::awaitable<Result<OwnNodeImportRecord>> {
        throw CancellationError();
        co_return someRecord();
    };
    start(std::move(c));
    runFor(10);
    EXPECT_EQ(events, (std::vector<std::string>{"a busy", "a prepare", "a idle"}));
}

// The same protocol object is built twice, first without reality data and extra options and then
// with both, before it is placed in a node object.
TEST(OwnNodeJSON, ProtocolAndNodeObjects) {
    auto variant = OwnNodeProtocolVariant::normalized([] {
        OwnNodeProtocolVariant v;
        v.type = "vless";
        v.server = "v.example";
        v.port = 443;
        v.uuid = "u";
        v.alterID = 2;
        v.serverName = "sni.example";
        return v;
    }());
    auto protocol = tavrinJSONObject(variant);
    EXPECT_EQ(protocol.size(), 34u);  // 33 keys and "auth"
    // The "reality" object appears once a public key is set, as the second half shows; its other
    // members are then present even when empty.
    EXPECT_FALSE(protocol.contains("reality"));
    // The value goes out under two spellings here and once more inside "auth".
    EXPECT_EQ(protocol.at("alterId"), 2);
    EXPECT_EQ(protocol.at("alter_id"), 2);
    EXPECT_EQ(protocol.at("auth").at("username"), "");
    EXPECT_EQ(protocol.at("auth").at("sni"), "sni.example");
    EXPECT_EQ(protocol.at("auth").at("alter_id"), 2);

    variant.realityPublicKey = "PK";
    variant.extraOptions = OwnNodeProtocolVariant::Options{
        {"username", "me"}, {"port", "8443"}, {"name", "x"}, {"tag", "y"}};
    protocol = tavrinJSONObject(variant);
    EXPECT_EQ(
        protocol.at("reality"),
        (boost::json::object{
            {"publicKey", "PK"}, {"shortId", ""}, {"clientFingerprint", ""}, {"spiderX", ""}}));
    // An extra option also reaches the "auth" object, whose username was empty before.
    EXPECT_EQ(protocol.at("auth").at("username"), "me");
    EXPECT_EQ(protocol.at("username"), "me");
    // The port was the number 443 and is now the text "8443", so a reader must accept both types.
    EXPECT_EQ(protocol.at("port"), "8443");  // an extra option replaces any key

    const OwnNode node{"own:0123456789abcdef0123", "Own · v", variant};
    const auto object = tavrinJSONObject(node);
    EXPECT_EQ(object.at("id"), boost::json::value(node.id));
    EXPECT_EQ(object.at("tag"), "VLESS");
    EXPECT_EQ(object.at("label"), "VLESS");
    EXPECT_EQ(object.at("tags"), boost::json::array{"VLESS"});
    EXPECT_EQ(object.at("region"), "My nodes");
    EXPECT_EQ(object.at("tier"), "Ultra");
    EXPECT_EQ(object.at("routeCategory"), "own");
    EXPECT_EQ(object.at("isImported"), true);
    EXPECT_EQ(object.at("name"), "Own · v");
    const auto& protocols = object.at("protocols").as_array();
    ASSERT_EQ(protocols.size(), 1u);
    EXPECT_EQ(protocols[0].at("id"), boost::json::value(node.id));
    EXPECT_EQ(protocols[0].at("name"), "x");  // survives inside, not at the top
    EXPECT_EQ(protocols[0].at("tag"), "y");
    EXPECT_FALSE(protocols[0].as_object().contains("routeCategory"));
    // The finished object is read back as a list entry. Its own region wins over the group name
    // passed in, so the node shows "My nodes" and not "group".
    const auto proxy = ProxyNode::from(object, "group", "en");
    EXPECT_EQ(proxy.id, node.id);
    EXPECT_EQ(proxy.region, "My nodes");
    EXPECT_EQ(proxy.tag, "VLESS");
}

}  // namespace
}  // namespace tavrin
