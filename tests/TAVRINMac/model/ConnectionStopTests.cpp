/*
 * Takes a connected session down by each route the connection area offers: the user's stop, a stop
 * scoped to a session, the background and sign-out stops, and the stop before quitting. The
 * runtime is scripted in how long a stop takes and how it ends, while the gate, the deadline and
 * the state changes are the area's own. Many tests hold a stop open on the test clock, change the
 * session or the connection meanwhile, and then check that the late result does not overwrite the
 * newer state. The last tests follow the toggle's disconnects into the count that opens the rating
 * prompt.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/ScriptedConnectionModel.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// A runtime whose stop takes a scripted time and ends as scripted.
class ScriptedStops final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;

    // Read when a stop begins. Zero lets the stop end without waiting; a longer time holds it open
    // until the test advances the clock that far.
    Clock::Duration stopTakes{0};
    // Read when the stop ends, after any wait, and not when it begins.
    Status stopResult;
    // Answers whether a privileged runtime is tracked, which in turn decides whether the stop may
    // prompt for an administrator.
    bool tracked = false;
    // Asked after a failed stop; it decides whether the connection is shown as still up.
    bool stillRunning = false;
    Status verifyResult;
    // Runs while the area is asking about privileges, before the runtime stop. It is the place to
    // let a newer connection or a sign-out slip in.
    std::function<void()> duringPrivilegeQuery;

    std::vector<bool> stops;  // the prompt permission of each stop
    // Counted at the end of a stop, whereas stops grows at its beginning. One entry there with 0
    // here means a stop is still in flight.
    int stopsEnded = 0;
    // The port given to each restore of the system proxy, so both the number of restores and their
    // port can be checked.
    std::vector<std::int64_t> cleanups;
    int verifications = 0;

    boost::asio::awaitable<Status> runtimeStop(bool allowAdministratorPrompt) override {
        stops.push_back(allowAdministratorPrompt);
        // The sleep uses the model's own clock, so it ends only when a test moves time.
        if (stopTakes > Clock::Duration::zero()) co_await model_.sharedClock()->sleep(stopTakes);
        ++stopsEnded;
        co_return stopResult;
    }
    boost::asio::awaitable<bool> hasTrackedPrivilegedRuntime() override {
        if (duringPrivilegeQuery) duringPrivilegeQuery();
        co_return tracked;
    }
    boost::asio::awaitable<bool> isRuntimeRunning() override { co_return stillRunning; }
    boost::asio::awaitable<Status> verifyCompleteShutdown(std::int64_t,
                                                          std::chrono::milliseconds) override {
        ++verifications;
        co_return verifyResult;
    }
    boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t port) override {
        cleanups.push_back(port);
        co_return;
    }
    bool systemProxyUncheckedAtShutdown() const override { return proxyUnchecked; }
    // True plays desktop proxy settings that could not be read during shutdown.
    bool proxyUnchecked = false;
};

// Begins each test signed in and connected, with 7890 as the mixed port that restores are expected
// to name.
struct ConnectionStopFixture : testing::ScriptedConnectionModel<ScriptedStops> {
    const std::chrono::system_clock::time_point startedAt = TestClock::defaultWallStart();

    void SetUp() override {
        ScriptedConnectionModel::SetUp();
        model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test"));
        model->set(&AppState::email, std::string("user@example.test"));
        model->set(&AppState::token, std::string("access-1"));
        model->set(&AppState::profile, boost::json::object{{"id", 42}});
        model->set(&AppState::mixedPort, std::int64_t{7890});
        connect();
    }
    // Changes only the state shown to the user and starts no runtime. Tests call it again because
    // a completed stop clears both values.
    void connect() {
        model->set(&AppState::connected, true);
        model->set(&AppState::connectionStartedAt,
                   std::optional<std::chrono::system_clock::time_point>(startedAt));
    }
    template <class T>
    std::shared_ptr<testing::Spawned<T>> start(boost::asio::awaitable<T> flow) {
        // For flows that have to be observed halfway: it returns after one poll, even if the flow
        // is still waiting.
        auto done = testing::spawn(actor.executor(), std::move(flow));
        actor.poll();
        return done;
    }
    template <class T>
    T run(boost::asio::awaitable<T> flow) {
        // For flows that need no time to pass, since nothing here advances the clock. An exception
        // from the flow is thrown again in the test, which is what lets EXPECT_THROW see a
        // cancellation.
        auto done = testing::spawn(actor.executor(), std::move(flow));
        EXPECT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        if (done->error) std::rethrow_exception(done->error);
        if constexpr (!std::is_void_v<T>) return std::move(*done->value);
    }
    void advance(Clock::Duration by) {
        // The clock moves first; the poll then resumes the sleepers that have become due.
        clock->advance(by);
        actor.poll();
    }
    std::string lastLog() const {
        const auto& logs = model->state().logs;
        return logs.empty() ? std::string() : logs.front().message;
    }
    std::string lastLogLevel() const {
        const auto& logs = model->state().logs;
        return logs.empty() ? std::string() : logs.front().level;
    }
    // Fills both the copy in memory and the stored one, because a stop has to drop or keep the two
    // together. The stored value is a mere marker: the tests look only at whether the key is
    // present.
    void saveResume() {
        UpdateConnectionResume resume;
        resume.nodeID = "node-1";
        area->updateConnectionResume = resume;
        store->set(UpdateConnectionResume::preferenceKey, boost::json::value("saved"));
    }
};

TEST_F(ConnectionStopFixture, ACompletedStopEndsTheConnectionAndRestoresTheSystemProxy) {
    saveResume();
    const Status stopped = run(area->stopProxy());
    EXPECT_TRUE(stopped.ok());
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().connectionStartedAt);
    EXPECT_FALSE(model->state().loading);
    // Without a tracked privileged runtime and outside TUN mode, no administrator prompt is
    // allowed.
    EXPECT_EQ(area->stops, std::vector<bool>{false});
    EXPECT_EQ(area->cleanups, std::vector<std::int64_t>{7890});
    EXPECT_EQ(lastLogLevel(), "info");
    EXPECT_EQ(lastLog(), "Proxy stopped");
    EXPECT_FALSE(area->updateConnectionResume);
    EXPECT_FALSE(store->contains(UpdateConnectionResume::preferenceKey));
    // The gate is free again.
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());
}

TEST_F(ConnectionStopFixture, AnUnscopedStopShowsTheConnectionEndedBeforeTheRuntimeStops) {
    // Holds the runtime stop open for 2 s, so the state in between can be seen: disconnected and
    // without the old error, but still loading.
    area->stopTakes = 2s;
    model->set(&AppState::errorMessage, std::string("old failure"));
    auto done = start(area->stopProxy());
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().connectionStartedAt);
    EXPECT_TRUE(model->state().loading);
    EXPECT_EQ(model->state().errorMessage, "");
    EXPECT_FALSE(done->done);
    advance(2s);
    ASSERT_TRUE(done->done);
    EXPECT_TRUE(done->value->ok());
    EXPECT_FALSE(model->state().loading);
}

TEST_F(ConnectionStopFixture, APromptIsAllowedForAPrivilegedOrTunRuntimeUnlessTheCallerSays) {
    struct Case {
        const char* what;
        bool tracked;
        ProxyMode mode;
        // Empty leaves the decision to the area; a value from the caller overrides it.
        std::optional<bool> given;
        bool expected;
    };
    // Without a word from the caller, either a tracked runtime or TUN mode is enough to allow the
    // prompt. In the fourth row both are present and the caller's false still wins.
    const Case cases[] = {
        {"plain rule mode", false, ProxyMode::rule, std::nullopt, false},
        {"tracked privileged runtime", true, ProxyMode::rule, std::nullopt, true},
        {"tun mode without a tracked runtime", false, ProxyMode::tun, std::nullopt, true},
        {"caller forbids", true, ProxyMode::tun, false, false},
        {"caller allows", false, ProxyMode::global, true, true},
    };
    for (const auto& c : cases) {
        area->stops.clear();
        area->tracked = c.tracked;
        model->set(&AppState::selectedMode, c.mode);
        connect();
        EXPECT_TRUE(run(area->stopProxy(c.given)).ok()) << c.what;
        EXPECT_EQ(area->stops, std::vector<bool>{c.expected}) << c.what;
    }
}

TEST_F(ConnectionStopFixture, AStopPastTheDeadlineShowsTheEndAndFinishesInTheBackground) {
    // Longer than the 20 s deadline, so the caller gets its answer 5 s before the runtime has
    // stopped.
    area->stopTakes = 25s;
    auto done = start(area->stopProxy());
    // 19 s is still inside the deadline, and the next second reaches exactly 20 s.
    advance(19s);
    EXPECT_FALSE(done->done);
    advance(1s);
    ASSERT_TRUE(done->done);
    EXPECT_TRUE(done->value->error().is("Runtime", 42));
    EXPECT_EQ(done->value->error().localizedDescription, "Proxy shutdown timed out");
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().loading);
    EXPECT_EQ(lastLogLevel(), "warn");
    EXPECT_EQ(lastLog(), "Proxy shutdown timed out and is finishing in the background");
    // Gives the restore of the system proxy, which goes on after the caller was answered, a chance
    // to run.
    actor.poll();
    EXPECT_EQ(area->cleanups, std::vector<std::int64_t>{7890});
    // The runtime stop itself was not cancelled; its late end changes nothing.
    EXPECT_EQ(area->stopsEnded, 0);
    const auto logs = model->state().logs.size();
    // Brings the total to 25 s, when the runtime stop really ends. It must add neither a log line
    // nor a second restore, and the gate must be free afterwards.
    advance(5s);
    EXPECT_EQ(area->stopsEnded, 1);
    EXPECT_EQ(model->state().logs.size(), logs);
    EXPECT_EQ(area->cleanups.size(), 1u);
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());
}

TEST_F(ConnectionStopFixture, AFailedStopShowsTheConnectionAsTheRuntimeLeftIt) {
    // The stop fails both times; only the answer on whether the runtime is still running differs.
    // The connected flag and the start time must follow that answer together.
    for (const bool running : {true, false}) {
        connect();
        area->cleanups.clear();
        area->stopResult = Error("Runtime", 7, "the core would not exit");
        area->stillRunning = running;
        const Status stopped = run(area->stopProxy());
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().code, 7);
        EXPECT_EQ(model->state().connected, running);
        EXPECT_EQ(model->state().connectionStartedAt.has_value(), running);
        // The system proxy is restored even though the stop failed.
        EXPECT_EQ(area->cleanups, std::vector<std::int64_t>{7890});
        EXPECT_EQ(lastLogLevel(), "warn");
        EXPECT_EQ(lastLog(), "Proxy shutdown did not complete: the core would not exit");
        EXPECT_FALSE(model->state().loading);
        EXPECT_FALSE(area->usageReportRuntimeGate.operation());
    }
}

TEST_F(ConnectionStopFixture, AScopedStopForAnotherSessionChangesNothing) {
    saveResume();
    // Holds the identity of the session as it is now, with the first access token.
    auto scope = area->usageReportScope();
    ASSERT_TRUE(scope);
    // Only the access token was refreshed since the scope was captured.
    model->set(&AppState::token, std::string("access-2"));
    // Taken before the refused stop, to show that it does not write even a log line.
    const auto logs = model->state().logs.size();
    EXPECT_FALSE(run(area->stopProxy(std::nullopt, scope)).ok());
    EXPECT_TRUE(model->state().connected);
    EXPECT_FALSE(model->state().loading);
    EXPECT_TRUE(area->stops.empty());
    EXPECT_EQ(model->state().logs.size(), logs);
    EXPECT_TRUE(area->updateConnectionResume);
    EXPECT_TRUE(store->contains(UpdateConnectionResume::preferenceKey));

    // The matching scope stops, and leaves the flags until the outcome is known.
    scope = area->usageReportScope();
    area->stopTakes = 1s;
    auto done = start(area->stopProxy(std::nullopt, scope));
    // Unlike the unscoped stop, this one goes on showing the connection while the runtime is
    // stopping.
    EXPECT_TRUE(model->state().connected);
    advance(1s);
    ASSERT_TRUE(done->done);
    EXPECT_TRUE(done->value->ok());
    EXPECT_FALSE(model->state().connected);
}

TEST_F(ConnectionStopFixture, AConnectDuringTheStopLeavesTheNewConnectionAlone) {
    // Plays a complete takeover: the old connection is invalidated, a newer operation takes the
    // loading gate, and a connection is shown. The stop must notice this after the query and give
    // up before it reaches the runtime.
    area->duringPrivilegeQuery = [this] {
        (void)area->invalidateRuntimeHealthCheck();
        (void)model->accountRunner().loadingGate().begin();
        connect();
    };
    const auto logs = model->state().logs.size();
    EXPECT_FALSE(run(area->stopProxy()).ok());
    EXPECT_TRUE(model->state().connected);
    EXPECT_TRUE(model->state().loading);  // the newer operation's
    EXPECT_TRUE(area->stops.empty());
    EXPECT_EQ(model->state().logs.size(), logs);

    // Overtaken after the runtime stop: the stop ran, the state stays the newer one's.
    area->duringPrivilegeQuery = nullptr;
    // Holds the stop open so that the takeover comes while the runtime is already stopping, which
    // is too late to prevent the stop.
    area->stopTakes = 1s;
    auto done = start(area->stopProxy());
    connect();
    (void)area->invalidateRuntimeHealthCheck();
    advance(1s);
    ASSERT_TRUE(done->done);
    EXPECT_FALSE(done->value->ok());
    EXPECT_TRUE(model->state().connected);
    // A restore at this point would pull the proxy settings from under the newer connection.
    EXPECT_TRUE(area->cleanups.empty());
}

TEST_F(ConnectionStopFixture, AnUpdateRestartKeepsTheSavedConnection) {
    saveResume();
    // With a restart for an update pending, neither the stop nor the cancelled intent may drop the
    // saved connection, because it is needed after the restart. Without this flag, a completed
    // stop removes it, as the first test shows.
    model->set(&AppState::updateRestartPending, true);
    EXPECT_TRUE(run(area->stopProxy()).ok());
    area->cancelRuntimeConnectionIntent();
    EXPECT_TRUE(area->updateConnectionResume);
    EXPECT_TRUE(store->contains(UpdateConnectionResume::preferenceKey));
}

TEST_F(ConnectionStopFixture, TheGateAdmitsOneStopAndIsFreeAfterAFailure) {
    area->stopTakes = 1s;
    const auto scope = area->runtimeSessionScope();
    // Takes the gate and keeps it for 1 s, as the runtime stop is waiting on the clock.
    auto first = start(area->runScopedRuntimeStop(scope, false));
    ASSERT_EQ(area->stops.size(), 1u);
    // Refused at once instead of queued; the unchanged number of stops shows that the runtime was
    // not asked again.
    const Status second = run(area->runScopedRuntimeStop(scope, false));
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is("RuntimeGate", 3));
    EXPECT_EQ(second.error().localizedDescription, "A proxy operation is already in progress");
    EXPECT_EQ(area->stops.size(), 1u);
    advance(1s);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(first->value->ok());

    // A failing stop releases the gate and skips afterStop; beforeStop ran first.
    area->stopTakes = {};
    area->stopResult = Error("Runtime", 9, "failed");
    int before = 0;
    int after = 0;
    // The step before the stop is a coroutine that is awaited, while the step after it is a plain
    // call.
    auto beforeStop = [&]() -> boost::asio::awaitable<void> {
        ++before;
        co_return;
    };
    const Status failed =
        run(area->runScopedRuntimeStop(scope, false, beforeStop, [&] { ++after; }));
    EXPECT_EQ(failed.error().code, 9);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());

    // A scope of another session is refused like a busy gate.
    auto stale = scope;
    // One generation ahead of the current session is enough to make the scope a stranger, even
    // with the rest unchanged.
    stale.sessionGeneration += 1;
    EXPECT_TRUE(run(area->runScopedRuntimeStop(stale, false)).error().is("RuntimeGate", 3));
}

TEST_F(ConnectionStopFixture, TheActualPrivilegeStopChecksTheConnectionAroundTheStop) {
    const auto scope = area->runtimeSessionScope();
    // Names the connection that the stop is meant for. Once the health check has been invalidated,
    // this value no longer matches.
    const auto generation = area->runtimeConnectionGeneration();
    area->tracked = true;
    EXPECT_TRUE(run(area->stopRuntimeUsingActualPrivilege(scope, generation)).ok());
    EXPECT_EQ(area->stops, std::vector<bool>{true});
    EXPECT_EQ(area->cleanups.size(), 1u);
    EXPECT_EQ(area->verifications, 1);

    // Replaced during the privilege query: nothing is stopped, the gate is untouched.
    area->duringPrivilegeQuery = [this] { (void)area->invalidateRuntimeHealthCheck(); };
    EXPECT_THROW(run(area->stopRuntimeUsingActualPrivilege(scope, generation)), CancellationError);
    EXPECT_EQ(area->stops.size(), 1u);
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());

    // Replaced during the stop: no restore, no verification.
    area->duringPrivilegeQuery = nullptr;
    area->stopTakes = 1s;
    // Read afresh, because the value from the beginning of the test was outdated by the step
    // before.
    const auto next = area->runtimeConnectionGeneration();
    auto done = start(area->stopRuntimeUsingActualPrivilege(scope, next));
    (void)area->invalidateRuntimeHealthCheck();
    advance(1s);
    ASSERT_TRUE(done->done);
    EXPECT_TRUE(done->threw<CancellationError>());
    // Both counts are still those of the first, undisturbed stop.
    EXPECT_EQ(area->cleanups.size(), 1u);
    EXPECT_EQ(area->verifications, 1);

    // Something left after the stop is the verification's error.
    area->stopTakes = {};
    // The runtime stop itself succeeds; only the check for leftovers fails, and its error becomes
    // the result.
    area->verifyResult = Error("Runtime", 30, "a listener is still there");
    // With no generation given, the stop is not tied to one connection.
    const Status left = run(area->stopRuntimeUsingActualPrivilege(scope, std::nullopt));
    EXPECT_EQ(left.error().code, 30);
}

TEST_F(ConnectionStopFixture, TheBackgroundStopReturnsAtOnceAndReportsAFailure) {
    area->stopTakes = 1s;
    area->stopResult = Error("Runtime", 5, "helper gone");
    area->stillRunning = true;
    const auto scope = area->runtimeSessionScope();
    area->runScopedRuntimeStopInBackground(scope, false);
    // The gate is taken before the call returns and before any poll. That is what lets the session
    // end right afterwards without losing the stop.
    EXPECT_TRUE(area->usageReportRuntimeGate.operation());
    // The session ends right after; the stop still belongs to the ended one.
    model->advanceSessionGeneration();
    area->markStopped();
    actor.poll();
    EXPECT_EQ(area->stops, std::vector<bool>{false});
    // A second background stop while the first holds the gate does nothing.
    area->runScopedRuntimeStopInBackground(area->runtimeSessionScope(), false);
    actor.poll();
    EXPECT_EQ(area->stops.size(), 1u);
    advance(1s);
    // The runtime survived its failed stop, so the connection is shown again although markStopped
    // came in between.
    EXPECT_TRUE(model->state().connected);
    EXPECT_EQ(area->cleanups, std::vector<std::int64_t>{7890});
    EXPECT_EQ(lastLogLevel(), "err");
    EXPECT_EQ(lastLog(),
              "The background proxy could not be fully stopped after sign-out: helper gone");
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());

    // A successful one restores the system proxy too and says nothing.
    area->stopTakes = {};
    area->stopResult = Status{};
    const auto logs = model->state().logs.size();
    area->runScopedRuntimeStopInBackground(area->runtimeSessionScope(), false);
    actor.poll();
    // One restore from the failed stop and one from this successful one.
    EXPECT_EQ(area->cleanups.size(), 2u);
    EXPECT_EQ(model->state().logs.size(), logs);
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());
}

TEST_F(ConnectionStopFixture, TheSignOutStopRunsForTheEndedSession) {
    // Captured before the session ends, as the stop has to name the session that owned the
    // runtime.
    const auto scope = area->runtimeSessionScope();
    model->advanceSessionGeneration();
    area->tracked = true;
    run(area->runInvalidatedSessionRuntimeStop(scope));
    EXPECT_EQ(area->stops, std::vector<bool>{true});
    EXPECT_EQ(area->cleanups.size(), 1u);
    EXPECT_EQ(area->verifications, 1);
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());

    // A TUN runtime that survives: still shown connected, one err line, the gate released.
    area->verifyResult = Error("Runtime", 30, "the TUN session is still up");
    area->stillRunning = true;
    // Cleared beforehand, so that the true checked below can only come from the failed stop.
    model->set(&AppState::connected, false);
    run(area->runInvalidatedSessionRuntimeStop(scope));
    EXPECT_TRUE(model->state().connected);
    EXPECT_EQ(lastLogLevel(), "err");
    EXPECT_EQ(lastLog(),
              "The background proxy could not be fully stopped after sign-out: the TUN session is "
              "still up");
    EXPECT_FALSE(area->usageReportRuntimeGate.operation());
}

TEST_F(ConnectionStopFixture, TheDeadlineReturnsTheFirstOfWorkAndTime) {
    struct Case {
        const char* what;
        Clock::Duration takes;
        Status result;
        // The moment of the answer: the end of the work, or the 20 s limit if that comes first.
        Clock::Duration answeredAfter;
        std::int64_t code;  // 0: success
    };
    // Work of 1 s or 2 s is answered with its own result at its own end. Work of 25 s is answered
    // at 20 s with code 42, the timeout error that stopProxy reports as well.
    const Case cases[] = {
        {"work ends first", 1s, Status{}, 1s, 0},
        {"work fails first", 2s, Error("Runtime", 8, "failed"), 2s, 8},
        {"time runs out", 25s, Status{}, 20s, 42},
    };
    for (const auto& c : cases) {
        int ended = 0;
        // Uses the row and the counter by reference, so it has to finish before the loop moves on.
        auto work = [this, &c, &ended]() -> boost::asio::awaitable<Status> {
            co_await clock->sleep(c.takes);
            ++ended;
            co_return c.result;
        };
        auto done = start(area->withStopDeadline(20, work));
        // Checks 1 ms before the expected moment and then exactly at it, so an answer that is
        // early or late fails.
        advance(c.answeredAfter - 1ms);
        EXPECT_FALSE(done->done) << c.what;
        advance(1ms);
        ASSERT_TRUE(done->done) << c.what;
        if (c.code == 0) {
            EXPECT_TRUE(done->value->ok()) << c.what;
        } else {
            EXPECT_EQ(done->value->error().code, c.code) << c.what;
        }
        // The work is never cancelled and nothing reaches the caller later.
        advance(10s);
        EXPECT_EQ(ended, 1) << c.what;
    }
}

TEST_F(ConnectionStopFixture, QuittingStopsVerifiesAndReportsWhatIsLeft) {
    // The area gets a copy of this handle; cancelling the copy is visible here because copies
    // share their state.
    CancellationHandle pending;
    area->runtimeReconnectTask = pending;
    area->runtimeReconnectState.connectionDesired = true;
    // True means that the application may quit.
    EXPECT_TRUE(run(area->prepareForTermination(true)));
    EXPECT_TRUE(pending.isCancelled());
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
    EXPECT_FALSE(model->state().connected);
    EXPECT_TRUE(model->state().loading);  // the application is about to quit
    // Neither TUN mode nor a tracked runtime is set here, so the permission to prompt comes from
    // the argument of the call.
    EXPECT_EQ(area->stops, std::vector<bool>{true});
    EXPECT_EQ(area->cleanups.size(), 1u);
    EXPECT_EQ(area->verifications, 1);
    EXPECT_FALSE(area->systemProxyUncheckedAtQuit);

    // Settings that could not be read (and were never set): the quit goes ahead and says so.
    connect();
    // Unread settings do not hold up the quit; they only raise the flag and add a warning to the
    // log.
    area->proxyUnchecked = true;
    EXPECT_TRUE(run(area->prepareForTermination(true)));
    EXPECT_TRUE(area->systemProxyUncheckedAtQuit);
    EXPECT_EQ(lastLogLevel(), "warn");
    EXPECT_EQ(lastLog(),
              "The desktop's proxy settings could not be read, so they were not checked before "
              "quitting; TAVRIN did not change them in this run.");
    // Reset so that the failing rows below are not mixed with this warning.
    area->proxyUnchecked = false;

    struct Case {
        const char* what;
        // When set, the test itself occupies the gate, and the stop made for quitting is refused.
        bool gateHeld;
        Status verify;
        std::string message;
    };
    const Case cases[] = {
        {"another stop holds the gate", true, Status{},
         "Could not fully stop the background proxy before quitting: A proxy operation is "
         "already in progress"},
        {"a listener is left", false, Error("Runtime", 30, "port 7890 is still in use"),
         "Could not fully stop the background proxy before quitting: port 7890 is still in use"},
    };
    for (const auto& c : cases) {
        connect();
        model->set(&AppState::loading, true);
        const auto scope = area->runtimeSessionScope();
        if (c.gateHeld) {
            // The scope is both the one asked for and the current one, so the gate accepts it.
            ASSERT_TRUE(area->usageReportRuntimeGate.beginScopedStop(scope, scope));
        }
        area->verifyResult = c.verify;
        // False keeps the application open, so loading has to be released again and the reason
        // shown as message, toast and log line.
        EXPECT_FALSE(run(area->prepareForTermination(true))) << c.what;
        EXPECT_EQ(model->state().errorMessage, c.message) << c.what;
        EXPECT_EQ(model->state().toast.at("message"), boost::json::value(c.message)) << c.what;
        EXPECT_EQ(model->state().toast.at("level"), boost::json::value("err")) << c.what;
        EXPECT_EQ(lastLogLevel(), "err") << c.what;
        EXPECT_EQ(lastLog(), c.message) << c.what;
        EXPECT_FALSE(model->state().loading) << c.what;
        // An incomplete shutdown leaves the connection on display, even with stillRunning at
        // false.
        EXPECT_TRUE(model->state().connected) << c.what;
        // Must be released before the next row, which has to get past the gate to reach its
        // verification error.
        if (c.gateHeld) area->usageReportRuntimeGate.finishScopedStop(scope);
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The connect toggle counts the user's own disconnects for the rating prompt.
TEST_F(ConnectionStopFixture, TheToggleOpensTheReviewPromptOnTheThirdLongSession) {
    model->set(&AppState::selectedMode, ProxyMode::global);
    // Each session begins at the clock's current time, so its length is exactly the time advanced
    // here. The toggle is pressed while connected and therefore disconnects.
    const auto session = [&](Clock::Duration length) {
        model->set(&AppState::connected, true);
        model->set(&AppState::connectionStartedAt,
                   std::optional<std::chrono::system_clock::time_point>(clock->now()));
        clock->advance(length);
        run(area->startStop());
        return model->state().connectionReview;
    };
    // 599 s is one second too short and does not count. 600 s counts as the first and 3600 s as
    // the second, so the stored count is 2 before the last session.
    EXPECT_TRUE(session(599s).empty());
    EXPECT_TRUE(session(600s).empty());
    EXPECT_TRUE(session(3600s).empty());
    EXPECT_EQ(store->integer("connection_review_meaningful_session_count"), 2);
    const auto prompt = session(725s);
    ASSERT_FALSE(prompt.empty()) << "the third counted session";
    // The length of the session that opened the prompt, not the sum of the counted ones.
    EXPECT_EQ(prompt.at("durationSeconds").as_int64(), 725);
    EXPECT_EQ(prompt.at("proxyMode").as_string(), "global");
    EXPECT_EQ(prompt.at("protocolScene").as_string(), "automatic");
    EXPECT_EQ(prompt.at("nodeName").as_string(), "");
    EXPECT_EQ(prompt.at("submitting").as_bool(), false);
    EXPECT_EQ(prompt.at("error").as_string(), "");
    EXPECT_EQ(prompt.at("id").as_string().size(), 36u);
    model->telemetry().dismissConnectionReview();
    EXPECT_TRUE(model->state().connectionReview.empty());
}

TEST_F(ConnectionStopFixture, OnlyASuccessfulStopOfASignedInSessionCounts) {
    struct Case {
        const char* what;
        // Receives the fixture as an argument, because the lambdas in the table do not capture the
        // test.
        std::function<void(ConnectionStopFixture&)> arrange;
    };
    // In each row one condition is missing: a token that lasts through the stop, a token that is
    // more than spaces, a stop that succeeds, or a known start time.
    const Case cases[] = {
        {"signed out during the stop",
         [](ConnectionStopFixture& t) {
             // The token is there when the toggle is pressed and goes away during the stop, so it
             // has to be looked at again afterwards.
             t.area->duringPrivilegeQuery = [&t] { t.model->set(&AppState::token, std::string()); };
         }},
        {"a blank token",
         [](ConnectionStopFixture& t) { t.model->set(&AppState::token, std::string("  ")); }},
        {"a failed stop",
         [](ConnectionStopFixture& t) {
             t.area->stopResult = Error("Runtime", 9, "stuck");
             t.area->stillRunning = true;
         }},
        {"no start time",
         [](ConnectionStopFixture& t) {
             t.model->set(&AppState::connectionStartedAt, std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        // Undoes whatever the row before arranged, so that only this row's condition is in play.
        connect();
        model->set(&AppState::token, std::string("access-1"));
        area->duringPrivilegeQuery = {};
        area->stopResult = Status{};
        area->stillRunning = false;
        c.arrange(*this);
        // An hour is far beyond the 600 s that make a session count, so its length cannot be why
        // the count stays at 0.
        clock->advance(3600s);
        run(area->startStop());
        // The store is shared by all rows, so a session counted by mistake would show in the later
        // rows too.
        EXPECT_EQ(store->integer("connection_review_meaningful_session_count"), 0) << c.what;
    }
}

}  // namespace
}  // namespace tavrin
