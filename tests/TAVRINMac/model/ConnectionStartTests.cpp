/*
 * Runs the real connection area through a press of the connect toggle, the cleanup after a failed
 * start, the verification of a started proxy and the periodic check, while the calls to the
 * runtime are answered from a script. A test sets the scripted answers, spawns a coroutine on the
 * actor's executor and polls it, then compares application state, log and toast with the list of
 * runtime calls that were recorded. Time is a test clock: advancing it makes waits fall due, and
 * the poll that follows resumes them. Answers are read when the area asks for them, so they have
 * to be in place before the flow gets that far.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/ScriptedConnectionModel.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The runtime and its checks as scripted; everything else is the real connection area.
class ScriptedRoad final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;

    // Stays true until the test clears it, which is how a check that never ends is played.
    bool updateRunning = false;
    // A default Status is a success, so a test sets only the result that should fail.
    Status stopResult;
    // Decides what a failed stop leaves on screen: true keeps the connection shown, false shows it
    // ended.
    bool stillRunning = false;
    Status probeResult;
    Status trafficResult;
    // Runs inside runtimeStop, after the stop is recorded and before its result is returned, so a
    // test can replace the connection at exactly that point.
    std::function<void()> duringStop;
    // Tests compare the whole list, so a missing call, an extra one or a changed order fails.
    // Probes, traffic checks and status queries leave no entry.
    std::vector<std::string> events;

    // Empty means no conflict; a name ends up in the message shown to the user.
    std::optional<std::string> otherTun;

    bool updateCheckInFlight() const override { return updateRunning; }
    boost::asio::awaitable<std::optional<std::string>> externalTunConflictName() override {
        co_return otherTun;
    }
    boost::asio::awaitable<Status> startConnectionRuntime(UsageReportSessionScope, ProxyMode,
                                                          ProxyNode) override {
        // The start cannot fail here. It is recorded so that a refused attempt can prove it never
        // came this far.
        events.push_back("start");
        co_return Status{};
    }
    boost::asio::awaitable<Status> runtimeStop(bool) override {
        events.push_back("stop");
        if (duringStop) duringStop();
        co_return stopResult;
    }
    boost::asio::awaitable<bool> hasTrackedPrivilegedRuntime() override { co_return false; }
    boost::asio::awaitable<bool> isRuntimeRunning() override { co_return stillRunning; }
    boost::asio::awaitable<Status> verifyCompleteShutdown(std::int64_t,
                                                          std::chrono::milliseconds) override {
        co_return Status{};
    }
    boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t) override {
        // The port is ignored; what counts is that the restore comes after the stop, or does not
        // come at all.
        events.push_back("restore");
        co_return;
    }
    boost::asio::awaitable<void> cancelPrivilegedTunStartup() override {
        events.push_back("cancel tun start");
        co_return;
    }
    boost::asio::awaitable<Status> probeConnectedNode(std::string) override {
        co_return probeResult;
    }
    boost::asio::awaitable<Status> verifyConnectionTraffic(ProxyMode) override {
        co_return trafficResult;
    }
    // Each query gets this same status until the test changes it.
    int httpStatus = 204;
    boost::asio::awaitable<Result<int>> connectionHTTPStatus(std::string, bool) override {
        co_return httpStatus;
    }
};

struct ConnectionStartFixture : testing::ScriptedConnectionModel<ScriptedRoad> {
    void SetUp() override {
        ScriptedConnectionModel::SetUp();
        // Messages are compared word for word in English, so the language is fixed before any flow
        // runs.
        model->set(&AppState::language, std::string("en"));
    }
    template <class T>
    auto start(boost::asio::awaitable<T> flow) {
        // One poll carries the flow to its end or to its first wait on the clock. A flow that
        // never waits is therefore done on return, and one that waits can be inspected halfway
        // through the returned holder.
        auto done = testing::spawn(actor.executor(), std::move(flow));
        actor.poll();
        return done;
    }
    std::string toast() const {
        const auto& t = model->state().toast;
        // Level and message are joined by one space, so an error toast reads "err " followed by
        // its text.
        return json::text(t.if_contains("level")) + " " + json::text(t.if_contains("message"));
    }
    std::string lastLog() const {
        const auto& logs = model->state().logs;
        // The newest entry is expected at the front of the log. An empty log gives an empty
        // string, which the tables below use for "nothing was logged".
        return logs.empty() ? std::string() : logs.front().level + " " + logs.front().message;
    }
};

// The first press must leave no trace at all, not even a log line. The second is accepted, but
// with no token it ends at the account page, with loading released and no runtime call made.
TEST_F(ConnectionStartFixture, TheToggleIgnoresPressesWhileBusyAndAsksForASignIn) {
    model->set(&AppState::loading, true);
    auto ignored = start(area->startStop());
    ASSERT_TRUE(ignored->done);
    EXPECT_TRUE(model->state().logs.empty());
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);

    model->set(&AppState::loading, false);
    auto pressed = start(area->startStop());
    ASSERT_TRUE(pressed->done);
    EXPECT_EQ(lastLog(), "warn Sign in before connecting");
    EXPECT_EQ(model->state().page, TeskPage::account);
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
    EXPECT_FALSE(model->state().loading);
    EXPECT_TRUE(area->events.empty());
}

TEST_F(ConnectionStartFixture, AnUpdateCheckThatNeverEndsEndsTheAttemptWithAMessage) {
    area->updateRunning = true;
    auto pressed = start(area->startStop());
    // Stops 100 ms short of the limit, where the attempt must still be waiting; the 200 ms step
    // below then ends 100 ms past it. The limit is bracketed without relying on the exact moment
    // of the timeout.
    clock->advance(ConnectionArea::updateCheckWaitLimit - 100ms);
    actor.poll();
    EXPECT_FALSE(pressed->done);
    EXPECT_TRUE(model->state().loading);
    clock->advance(200ms);
    actor.poll();
    ASSERT_TRUE(pressed->done);
    EXPECT_EQ(lastLog(), "warn The update check has not finished; connect again in a moment");
    EXPECT_EQ(model->state().errorMessage,
              "The update check has not finished; connect again in a moment");
    EXPECT_EQ(toast(), "warn The update check has not finished; connect again in a moment");
    EXPECT_FALSE(model->state().loading);
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
    EXPECT_TRUE(area->events.empty());

    // A check that ends in time lets the attempt go on (here to the sign-in gate).
    area->updateRunning = true;
    // The check ends after 1 s, and the attempt has to notice within the next 100 ms. Reaching the
    // sign-in message shows that it went on instead of timing out.
    auto waiting = start(area->startStop());
    clock->advance(1s);
    actor.poll();
    area->updateRunning = false;
    clock->advance(100ms);
    actor.poll();
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(lastLog(), "warn Sign in before connecting");
}

TEST_F(ConnectionStartFixture, AConnectRefusedBeforeTheStartSaysWhyWhereAFailedStartDoes) {
    const std::string otherVPN =
        "Another proxy/VPN is running: OtherVPN. Turn off its proxy or TUN mode and try again.";
    // The token takes the attempt past the sign-in gate, so that the conflict with the other VPN
    // is what stops it.
    model->set(&AppState::token, std::string("T"));
    model->set(&AppState::selectedMode, ProxyMode::tun);
    // An old failure is left on screen on purpose: the new reason has to replace it.
    model->set(&AppState::errorMessage, std::string("Proxy start failed: an older reason"));
    area->otherTun = "OtherVPN";
    auto pressed = start(area->startStop());
    // A single poll may not be enough for this path, so the actor runs until the flow ends, for at
    // most 10 s.
    ASSERT_TRUE(actor.runUntil([&] { return pressed->done.load(); }, 10s));
    EXPECT_EQ(model->state().errorMessage, otherVPN);
    EXPECT_EQ(toast(), "err " + otherVPN);
    EXPECT_EQ(lastLog(), "err " + otherVPN);
    // Neither a start nor a stop was recorded: the refusal came before the runtime was touched, so
    // there was nothing to take down.
    EXPECT_TRUE(area->events.empty());
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
}

// The returned value is true only where the stop succeeded and the connection was still the same
// one. A failed stop still restores the system proxy, while a connection replaced during the stop
// skips the restore, which would otherwise hit the newer connection.
TEST_F(ConnectionStartFixture, AFailedStartIsTakenDownAsFarAsTheRuntimeAllows) {
    struct Case {
        const char* what;
        ProxyMode mode;
        Status stop;
        bool stillRunning;
        // When set, the health check is invalidated from within the stop, which marks the
        // connection as replaced.
        bool replacedDuringStop;
        bool result;
        bool connected;
        std::vector<std::string> events;
        std::string log;
    };
    // Two rows share a failed stop and differ in stillRunning: with true the result is false and
    // the connection stays shown, with false the result is false too but the connection is shown
    // as ended. In the TUN row the pending start is cancelled before the stop.
    const Case cases[] = {
        {"stopped", ProxyMode::rule, Status{}, false, false, true, false, {"stop", "restore"}, ""},
        {"tun start cancelled first",
         ProxyMode::tun,
         Status{},
         false,
         false,
         true,
         false,
         {"cancel tun start", "stop", "restore"},
         "warn Full Traffic (TUN) startup failed; temporary network process cleanup requested"},
        {"stop failed, runtime still up",
         ProxyMode::rule,
         Error("Runtime", 7, "still up"),
         true,
         false,
         false,
         true,
         {"stop", "restore"},
         "warn Background proxy shutdown did not complete: still up"},
        {"stop failed, runtime gone",
         ProxyMode::global,
         Error("Runtime", 7, "half"),
         false,
         false,
         false,
         false,
         {"stop", "restore"},
         "warn Background proxy shutdown did not complete: half"},
        {"another connection meanwhile",
         ProxyMode::rule,
         Status{},
         false,
         true,
         false,
         true,
         {"stop"},
         ""},
    };
    for (const auto& c : cases) {
        area->events.clear();
        // Without clearing, a row that expects no log line would read the line of the row before
        // it.
        model->mutate(&AppState::logs, [](auto& logs) { logs.clear(); });
        // Set again for each row, since a successful cleanup clears it.
        model->set(&AppState::connected, true);
        area->stopResult = c.stop;
        area->stillRunning = c.stillRunning;
        area->duringStop =
            c.replacedDuringStop
                ? std::function<void()>([this] { (void)area->invalidateRuntimeHealthCheck(); })
                : nullptr;
        auto done = start(area->cleanupAfterFailedStart(c.mode));
        ASSERT_TRUE(done->done) << c.what;
        EXPECT_EQ(*done->value, c.result) << c.what;
        EXPECT_EQ(model->state().connected, c.connected) << c.what;
        EXPECT_EQ(area->events, c.events) << c.what;
        EXPECT_EQ(lastLog(), c.log) << c.what;
        // The gate must be free after each outcome, failure and replacement included, or the next
        // runtime operation would be refused.
        EXPECT_FALSE(area->usageReportRuntimeGate.operation()) << c.what;
    }
}

TEST_F(ConnectionStartFixture, TheVerificationConfirmsOrTakesTheConnectionDown) {
    model->set(&AppState::connected, true);
    area->runtimeReconnectState.beginConnectionIntent();
    const auto scope = area->runtimeSessionScope();
    // Returns nothing to wait for; the work runs on the actor, so its effects are checked after
    // the poll.
    area->verifyStartedProxyInBackground(ProxyMode::rule, std::string("Tokyo"), scope);
    actor.poll();
    EXPECT_EQ(lastLog(), "ok Smart Rules mode connectivity check passed");
    EXPECT_TRUE(area->connectionVerified);
    EXPECT_EQ(area->connectionPhase(), "connected");
    EXPECT_TRUE(area->runtimeReconnectState.hasEstablishedConnection);

    // A node without latency: taken down and told; with nobody signed in no reconnect follows.
    area->probeResult = Error("Runtime", 21,
                              "Node connection test failed and disconnected automatically. Switch "
                              "nodes or refresh subscription, then retry.");
    area->events.clear();
    area->verifyStartedProxyInBackground(ProxyMode::rule, std::string("Tokyo"), scope);
    actor.poll();
    EXPECT_FALSE(model->state().connected);
    EXPECT_EQ(area->events, (std::vector<std::string>{"stop", "restore"}));
    EXPECT_EQ(model->state().toast.at("message"),
              boost::json::value("Proxy health check failed and disconnected automatically: Node "
                                 "connection test failed and disconnected automatically. Switch "
                                 "nodes or refresh subscription, then retry."));
    EXPECT_EQ(area->connectionPhase(), "idle");
    // No due time and no wish to be connected together mean that no reconnect has been planned.
    EXPECT_EQ(area->reconnectDueAtMs(), 0);
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
    EXPECT_FALSE(model->state().loading);

    // A result that arrives for a connection switched to another mode is dropped.
    model->set(&AppState::connected, true);
    // The probe passes and the traffic check fails, a result that would take the connection down
    // if it were accepted.
    area->probeResult = Status{};
    area->trafficResult = Error("Runtime", 9, "no traffic");
    const auto logs = model->state().logs.size();
    area->verifyStartedProxyInBackground(ProxyMode::rule, std::nullopt, scope);
    // The mode changes after the verification was asked for in rule mode and before the poll. The
    // connection has to stay up and the log must not grow.
    model->set(&AppState::selectedMode, ProxyMode::global);
    actor.poll();
    EXPECT_TRUE(model->state().connected);
    EXPECT_EQ(model->state().logs.size(), logs);
}

TEST_F(ConnectionStartFixture,
       ThePeriodicCheckCountsTheCoresGatewayAnswerAsAMissThroughTheMixedPort) {
    struct Case {
        ProxyMode mode;
        int status;
        bool staysConnected;
    };
    // Through the mixed port the core answers 502-504 itself for a node that is gone; any other
    // answer, and any answer of a direct check (TUN), came from the target.
    const Case cases[] = {
        {ProxyMode::rule, 502, false}, {ProxyMode::global, 503, false},
        {ProxyMode::rule, 504, false}, {ProxyMode::rule, 204, true},
        {ProxyMode::rule, 404, true},  {ProxyMode::rule, 500, true},
        {ProxyMode::rule, 505, true},  {ProxyMode::tun, 502, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " in " + std::string(rawValue(c.mode)));
        model->set(&AppState::selectedMode, c.mode);
        model->set(&AppState::connected, true);
        // Already in force during the first verification, which must pass all the same: a gateway
        // status counts against the connection only in the periodic check.
        area->httpStatus = c.status;
        area->runtimeReconnectState.beginConnectionIntent();
        area->verifyStartedProxyInBackground(c.mode, std::nullopt, area->runtimeSessionScope());
        actor.poll();
        ASSERT_TRUE(area->connectionVerified);
        // Time moves in two steps with a poll after each, so that work scheduled during the first
        // step can fall due in the second.
        clock->advance(60s);
        actor.poll();
        clock->advance(10s);
        actor.poll();
        EXPECT_EQ(model->state().connected, c.staysConnected);
        if (!c.staysConnected) {
            // The status is part of the message, so a 503 in global mode ends with "(HTTP 503)".
            EXPECT_EQ(model->state().toast.at("message"),
                      boost::json::value("Proxy health check failed and disconnected "
                                         "automatically: The proxy could not reach the check "
                                         "target (HTTP " +
                                         std::to_string(c.status) + ")"));
        }
        // Ends this row's intent, and the poll lets cancelled work finish, before the next row
        // sets its own mode and status.
        area->cancelRuntimeConnectionIntent();
        actor.poll();
    }
}

}  // namespace
}  // namespace tavrin
