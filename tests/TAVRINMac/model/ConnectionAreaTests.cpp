/*
 * Exercises the connection area by replacing its runtime queries with scripted answers and
 * stepping the actor and a test clock by hand. The tests follow one connection's life: generation
 * and session scope tell whether work is still current, monitors sample traffic and watch the
 * runtime, and a lost connection leads to delayed reconnects. Many cases change the state while a
 * query or a sleep is outstanding, since the code must look again after it resumes. A task is
 * spawned on the actor and finishes only if the actor is polled and, for sleeps, the clock is
 * advanced.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/ScriptedConnectionModel.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <new>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Answers the traffic queries from a script; an empty script is a failed query.
class ScriptedTraffic final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // Pairs of bytes sent and bytes received, as running totals; one pair is used up by each
    // answered query.
    std::deque<std::pair<double, double>> totals;
    // Runs while the query is outstanding, as other main-actor work would.
    std::function<void()> duringQuery;
    int queries = 0;

    boost::asio::awaitable<Result<std::pair<double, double>>> runtimeTrafficTotals() override {
        ++queries;
        // Runs before the script is looked at, so the hook sees the area in the middle of a sample
        // and may still change the answer.
        if (duringQuery) duringQuery();
        if (totals.empty()) co_return Error("Runtime", 1, "no counters");
        auto next = totals.front();
        totals.pop_front();
        co_return next;
    }

    // The members the core's group reports, one a query.
    std::deque<std::optional<std::string>> selections;
    std::vector<std::string> askedGroups;
    boost::asio::awaitable<std::optional<std::string>> runtimeGroupSelection(
        std::string group) override {
        askedGroups.push_back(group);
        // A script that has run out gives no answer at all, which differs from a scripted answer
        // holding an empty string.
        if (selections.empty()) co_return std::nullopt;
        auto next = selections.front();
        selections.pop_front();
        co_return next;
    }
};

// An area whose storage outlives it, filled with one byte when it is destroyed, so that a
// task which writes into a destroyed area shows. Its runtime answers a second after asked.
class KeptArea final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    static constexpr unsigned char poison = 0x5A;
    // Belonging to the class, these replace the global heap for this type, so make_unique places
    // the area in the static buffer below and its bytes stay readable after deletion.
    static void* operator new(std::size_t size);
    static void operator delete(void* area, std::size_t size);
    static bool untouchedSinceDestroyed();

    std::shared_ptr<TestClock> clock;
    boost::asio::awaitable<bool> isRuntimeRunning() override {
        // The copy lives in the coroutine's own frame and keeps the clock alive. After the sleep
        // the area may be gone, so nothing may be read through this from here on.
        const auto later = clock;
        co_await later->sleep(1s);
        co_return false;
    }
    boost::asio::awaitable<Result<std::pair<double, double>>> runtimeTrafficTotals() override {
        const auto later = clock;
        co_await later->sleep(1s);
        co_return Error("Runtime", 1, "no counters");
    }
};

// Room for one area at a time: a second one made before the first is destroyed would overwrite it.
alignas(std::max_align_t) unsigned char keptAreaStorage[sizeof(KeptArea)];
// Stays 0 until an area has been destroyed.
std::size_t keptAreaSize = 0;

void* KeptArea::operator new(std::size_t size) {
    // Guards against a larger class derived from this one, for which the buffer would be too
    // short.
    if (size > sizeof keptAreaStorage) throw std::bad_alloc();
    return keptAreaStorage;
}
// Called after the destructors have run, so the fill does not disturb members still in use. The
// size is remembered because just that many bytes were overwritten.
void KeptArea::operator delete(void*, std::size_t size) {
    std::memset(keptAreaStorage, poison, size);
    keptAreaSize = size;
}
// Any byte that lost its fill value means a write after destruction. Reads leave no trace here.
// With no area destroyed yet the answer is false, so the check cannot pass on an untouched buffer.
bool KeptArea::untouchedSinceDestroyed() {
    for (std::size_t i = 0; i < keptAreaSize; ++i)
        if (keptAreaStorage[i] != poison) return false;
    return keptAreaSize > 0;
}

struct ConnectionAreaFixture : testing::ScriptedConnectionModel<ScriptedTraffic> {
    // Runs a task to its end on the actor and fails if it threw. The assertions leave this helper
    // only, not the test that called it, so the test goes on after a failure.
    void run(Task task) {
        auto done = testing::spawn(actor.executor(), std::move(task));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error);
    }
    // Gives -1 for a rate that was never published, to keep it apart from a published 0.
    std::int64_t rate(const char* key) const {
        const auto* value = model->state().liveTraffic.if_contains(key);
        return value ? value->as_int64() : -1;
    }
};

TEST_F(ConnectionAreaFixture, ATokenGoesStaleWithANewGenerationOrSessionButNotATokenRefresh) {
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test"));
    model->set(&AppState::email, std::string(" User@Example.test "));
    model->set(&AppState::token, std::string("access-1"));
    const auto scope = area->runtimeSessionScope();
    // The scope holds the account trimmed and in lower case, so differences in how an address was
    // typed do not make a new session.
    EXPECT_EQ(scope.normalizedAccount, "user@example.test");
    EXPECT_EQ(scope.normalizedAPIOrigin, "https://api.tavrin-a.test");
    const auto generation = area->runtimeConnectionGeneration();
    EXPECT_TRUE(area->isCurrentRuntimeConnection(generation, scope));

    // Tokens and language may change under a live connection, so neither is part of what makes it
    // stale.
    model->set(&AppState::token, std::string("access-2"));
    model->set(&AppState::refreshToken, std::string("refresh-2"));
    model->set(&AppState::language, std::string("es"));
    EXPECT_TRUE(area->isCurrentRuntimeConnection(generation, scope));

    CancellationHandle cancelled;
    cancelled.cancel();
    // A cancelled handle is enough to refuse, even though generation and scope still match.
    EXPECT_FALSE(area->isCurrentRuntimeConnection(generation, scope, &cancelled));

    model->set(&AppState::apiBase, std::string("https://api.tavrin-b.test"));
    EXPECT_FALSE(area->isCurrentRuntimeConnection(generation, scope));
    // Puts the first address back, so that the refusal below is due to the advanced session
    // generation and not to the address.
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test"));
    model->advanceSessionGeneration();
    EXPECT_FALSE(area->isCurrentRuntimeConnection(generation, scope));

    // The old scope belongs to the session before the advance, so a new one is needed to test the
    // connection generation by itself.
    const auto current = area->runtimeSessionScope();
    CancellationHandle verification;
    area->runtimeHealthCheckTask = verification;
    // Does three things at once: cancels the running check, forgets its handle and returns a new
    // generation, which leaves holders of the old one stale.
    const auto next = area->invalidateRuntimeHealthCheck();
    EXPECT_NE(next, generation);
    EXPECT_TRUE(verification.isCancelled());
    EXPECT_FALSE(area->runtimeHealthCheckTask);
    EXPECT_FALSE(area->isCurrentRuntimeConnection(generation, current));
    EXPECT_TRUE(area->isCurrentRuntimeConnection(next, current));
}

TEST_F(ConnectionAreaFixture, ANewSessionGenerationEndsWhatTheOldSessionStarted) {
    // Uses up the first automatic refresh, so that the later success of canRefreshNow() proves a
    // reset rather than an untouched back-off.
    ASSERT_TRUE(area->nodeFailureRefreshBackoff.beginAutomaticRefresh());
    ASSERT_FALSE(area->nodeFailureRefreshBackoff.canRefreshNow());
    area->nodeFailureRefreshInFlight = true;
    CancellationHandle autoConnect;
    CancellationHandle verification;
    area->startupAutoConnectTask = autoConnect;
    area->runtimeHealthCheckTask = verification;
    const auto generation = area->runtimeConnectionGeneration();

    // This one call on the model must reach the area: it resets the throttle, cancels both tasks
    // and moves the connection generation on.
    model->advanceSessionGeneration();
    EXPECT_TRUE(area->nodeFailureRefreshBackoff.canRefreshNow());
    EXPECT_FALSE(area->nodeFailureRefreshInFlight);
    EXPECT_TRUE(autoConnect.isCancelled());
    EXPECT_FALSE(area->startupAutoConnectTask);
    EXPECT_TRUE(verification.isCancelled());
    EXPECT_FALSE(area->runtimeHealthCheckTask);
    EXPECT_NE(area->runtimeConnectionGeneration(), generation);
}

TEST_F(ConnectionAreaFixture, TheSceneMonitorReportsEachMoveOfTheAutomaticGroupOnce) {
    ProxyNode node;
    node.id = "n1";
    node.name = "Tokyo";
    model->set(&AppState::nodes, std::vector<ProxyNode>{node});
    model->set(&AppState::selectedNodeId, std::string("n1"));
    model->set(&AppState::language, std::string("en"));
    model->set(&AppState::selectedScene, ProtocolScene::automatic);
    const std::string vless = "Tokyo \u00B7 VLESS";
    const std::string hysteria = "Tokyo \u00B7 Hysteria2";
    // Joins level and message of the log lines, newest first, as the model keeps them.
    const auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : model->state().logs) out.push_back(line.level + " " + line.message);
        return out;
    };

    // Disconnected: nothing is asked.
    run(area->monitorAutomaticProtocolSelection());
    EXPECT_TRUE(area->askedGroups.empty());

    model->set(&AppState::connected, true);
    // Forgets any member seen so far, so that the first scripted answer counts as the first.
    model->nodes().lastAutomaticPhysicalProxy.clear();
    // The first answer is only remembered; each move after it is told once; an empty answer
    // changes nothing.
    area->selections = {vless, hysteria, hysteria, std::string(), vless};
    for (int tick = 0; tick < 5; ++tick) {
        run(area->monitorAutomaticProtocolSelection());
        // At most one query every 3 s.
        run(area->monitorAutomaticProtocolSelection());
        clock->advance(3s);
    }
    // Ten runs, but five queries: the second run of every tick finds the clock unmoved and does
    // not ask.
    ASSERT_EQ(area->askedGroups.size(), 5u);
    EXPECT_EQ(area->askedGroups.front(),
              ProtocolScenePolicy::groupName(ProtocolScene::automatic, "Tokyo"));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ok Automatic scene: the primary protocol recovered; switched back to "
                           "VLESS/REALITY/TCP",
                           "warn Automatic scene: VLESS/REALITY/TCP is unavailable; switched "
                           "seamlessly to Hysteria2/QUIC/UDP"}));
    EXPECT_EQ(model->nodes().lastAutomaticPhysicalProxy, vless);

    // Another scene never asks the core.
    model->set(&AppState::selectedScene, ProtocolScene::dedicated);
    // The clock moved on 3 s after the last query, so it is the scene and not the interval that
    // prevents another one.
    run(area->monitorAutomaticProtocolSelection());
    EXPECT_EQ(area->askedGroups.size(), 5u);
}

TEST_F(ConnectionAreaFixture, SwitchingLiveTrafficStoresItAndSamplesOnlyWhenConnected) {
    // The same value again changes nothing.
    const auto before = area->trafficSamplingGeneration.capture();
    run(area->setLiveTrafficEnabled(true));
    EXPECT_EQ(area->trafficSamplingGeneration.capture(), before);
    EXPECT_FALSE(store->contains("tavrin.live_traffic_enabled"));

    run(area->setLiveTrafficEnabled(false));
    EXPECT_FALSE(store->boolean("tavrin.live_traffic_enabled"));
    run(area->setLiveTrafficEnabled(true));
    EXPECT_TRUE(store->boolean("tavrin.live_traffic_enabled"));
    // Both switches so far happened while disconnected: the choice is stored, but the runtime is
    // not asked.
    EXPECT_EQ(area->queries, 0);

    model->set(&AppState::connected, true);
    run(area->setLiveTrafficEnabled(false));
    // One pair is enough, because switching on takes a single sample at once instead of waiting
    // for the next tick.
    area->totals = {{100, 200}};
    run(area->setLiveTrafficEnabled(true));
    EXPECT_EQ(area->queries, 1);
    // The first sample has nothing to compare with.
    EXPECT_EQ(rate("linkUpBytesPerSec"), 0);
    EXPECT_EQ(rate("linkDownBytesPerSec"), 0);
    // The sample id is the clock's time in milliseconds as text. The test clock has not moved
    // since the sample, so the two can be compared exactly.
    const auto stamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
            .count();
    EXPECT_EQ(model->state().liveTraffic.at("localSampleId"),
              boost::json::value(std::to_string(stamp)));
}

TEST_F(ConnectionAreaFixture, RatesFollowTheCountersWithAFloorOnTheInterval) {
    model->set(&AppState::connected, true);
    struct Step {
        const char* what;
        std::chrono::milliseconds after;
        std::pair<double, double> totals;
        std::int64_t up;
        std::int64_t down;
    };
    // Each row builds on the totals of the row before. In the second, 1000 bytes over the 0.2 s
    // floor give 5000, where the real 0.1 s would give 10000. In the third, differences of 1.5 and
    // 2.5 over one second become 2 and 3.
    const Step steps[] = {
        {"first", 0ms, {0, 0}, 0, 0},
        {"0.1 s later: the interval counts as 0.2 s", 100ms, {0, 1000}, 0, 5000},
        {"halves round away from zero", 1000ms, {1.5, 1002.5}, 2, 3},
        {"counters dropped by a restarted core", 1000ms, {0, 10}, 0, 0},
        {"then real rates again", 1000ms, {300, 110}, 300, 100},
    };
    for (const auto& step : steps) {
        // The time has to move before the query, since the rate is the difference in totals over
        // the time between two samples.
        clock->advance(step.after);
        area->totals = {step.totals};
        run(area->sampleLocalTrafficRates());
        EXPECT_EQ(rate("linkUpBytesPerSec"), step.up) << step.what;
        EXPECT_EQ(rate("linkDownBytesPerSec"), step.down) << step.what;
    }
    // A failed query forgets the totals: the next sample starts afresh.
    run(area->sampleLocalTrafficRates());
    EXPECT_FALSE(area->previousTrafficTotals);
}

TEST_F(ConnectionAreaFixture, ASampleOvertakenByASwitchIsDroppedAndTheRatesReset) {
    model->set(&AppState::connected, true);
    // The first pair sets the base; the second would give 4000 bytes a second if it were accepted.
    area->totals = {{0, 0}, {0, 4000}};
    run(area->sampleLocalTrafficRates());
    clock->advance(1s);
    area->duringQuery = [this] {
        // Off and on again while the counters are on their way.
        area->trafficSamplingGeneration.invalidate();
    };
    run(area->sampleLocalTrafficRates());
    // The late answer must not become the base of the next sample either, or the new sampling
    // period would begin with totals from the old one.
    EXPECT_FALSE(area->previousTrafficTotals);
    EXPECT_EQ(rate("linkDownBytesPerSec"), 0);
    // The flag has to come down on the path that drops a sample as well as on the normal one.
    EXPECT_FALSE(area->trafficSampleInFlight);
}

TEST_F(ConnectionAreaFixture, SwitchingOffShowsZeroRatesOnlyWhenSomethingWasShown) {
    model->set(&AppState::connected, true);
    // Publishes rates directly, without a query, so that there is something on show to be reset.
    area->publishLocalTrafficRates(10, 20, clock->now());
    const auto shown = model->state().liveTraffic;
    run(area->setLiveTrafficEnabled(false));
    EXPECT_EQ(rate("linkUpBytesPerSec"), 0);
    EXPECT_EQ(rate("linkDownBytesPerSec"), 0);

    const auto zero = model->state().liveTraffic;
    // Moves the time on so that a second reset, if it published again with a new sample id, would
    // no longer equal the saved value.
    clock->advance(5s);
    area->resetLocalTrafficRatesIfNeeded();
    EXPECT_EQ(model->state().liveTraffic, zero);
    EXPECT_NE(shown, zero);
}

TEST(ConnectionAreaMonitors, AMonitorWhoseAreaWentDuringItsQueryTouchesNothing) {
    using Monitor = Task (ConnectionArea::*)();
    const std::pair<const char*, Monitor> monitors[] = {
        {"watchdog", &ConnectionArea::monitorRuntimeConnection},
        {"traffic sampler", &ConnectionArea::sampleLocalTrafficRates},
    };
    for (const auto& [name, monitor] : monitors) {
        SCOPED_TRACE(name);
        MainActor actor;
        desktop::RecordingDesktopPort port;
        auto clock = std::make_shared<TestClock>();
        KeptArea* area = nullptr;
        AppModel::AreaFactories factories;
        factories.connection = [&](AppModel& m) {
            auto made = std::make_unique<KeptArea>(m);
            made->clock = clock;
            area = made.get();
            return made;
        };
        auto model = std::make_unique<AppModel>(
            AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), {}, clock},
            std::move(factories));
        model->set(&AppState::connected, true);
        model->set(&AppState::liveTrafficEnabled, true);
        // The watchdog asks the runtime only for an established connection, so the state is
        // prepared for it; the traffic sampler needs the connected and live-traffic fields set
        // above.
        area->runtimeReconnectState.beginConnectionIntent();
        area->markRuntimeConnectionEstablished();
        auto watched = testing::spawn(actor.executor(), (area->*monitor)());
        // Runs the monitor as far as the one-second sleep inside the overridden query.
        actor.poll();
        // A monitor that returned early would pass the checks below without having been tested.
        ASSERT_FALSE(watched->done.load()) << "the monitor did not ask the runtime";

        // The model goes while the query runs; the answer arrives afterwards.
        model.reset();
        clock->advance(1s);
        actor.poll();
        EXPECT_TRUE(watched->done.load());
        EXPECT_TRUE(KeptArea::untouchedSinceDestroyed());
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Reports a conflict whenever it is asked, so a missing warning can only come from the mode, and
// the count shows whether the question was put at all.
class BlockedByAnotherVPN final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    int queries = 0;
    boost::asio::awaitable<std::optional<std::string>> externalTunConflictName() override {
        ++queries;
        co_return std::string("OtherVPN");
    }
};

TEST(ConnectionAreaWarnings, NamesTheBlockingServiceOnlyForFullTrafficMode) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    BlockedByAnotherVPN* area = nullptr;
    AppModel::AreaFactories factories;
    factories.connection = [&](AppModel& m) {
        auto made = std::make_unique<BlockedByAnotherVPN>(m);
        area = made.get();
        return made;
    };
    AppModel model(AppModel::Services{&actor, &port, {}, {}, {}}, std::move(factories));
    // Runs the coroutine to its end on the actor for one mode and language, and hands back the
    // warning or nothing.
    auto warning = [&](ProxyMode mode, const char* language) {
        model.set(&AppState::language, std::string(language));
        auto done = testing::spawn(actor.executor(), area->externalTunConflictWarning(mode));
        EXPECT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        // The outer optional says whether the task produced a value, the inner one whether there
        // is a warning; both empty cases become no warning.
        return done->value.value_or(std::nullopt);
    };
    EXPECT_FALSE(warning(ProxyMode::rule, "en"));
    EXPECT_FALSE(warning(ProxyMode::global, "en"));
    // For the rule and global modes the check is skipped altogether, not just its result ignored.
    EXPECT_EQ(area->queries, 0);
    EXPECT_EQ(
        warning(ProxyMode::tun, "en"),
        "Another proxy/VPN is running: OtherVPN. Turn off its proxy or TUN mode and try again.");
    // French gets the same text as English here, while Chinese has its own.
    EXPECT_EQ(warning(ProxyMode::tun, "fr"), warning(ProxyMode::tun, "en"));
    EXPECT_EQ(warning(ProxyMode::tun, "zh"),
              "检测到其他代理/VPN 正在运行：OtherVPN。请关闭其代理或 TUN 模式后重试。");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A runtime whose liveness the test sets; records the clean-up and the reconnect.
class WatchedRuntime final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // False from the start, so the runtime counts as dead unless a case says otherwise.
    bool running = false;
    std::function<void()> duringQuery;
    int queries = 0;
    std::vector<std::int64_t> cleanedPorts;
    int reconnects = 0;

    boost::asio::awaitable<bool> isRuntimeRunning() override {
        ++queries;
        // The hook comes before the answer is read, which lets a case change the area while the
        // query is outstanding.
        if (duringQuery) duringQuery();
        co_return running;
    }
    // Records the port instead of touching the system's proxy settings.
    boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t port) override {
        cleanedPorts.push_back(port);
        co_return;
    }
    void scheduleRuntimeReconnect() override { ++reconnects; }
};

TEST(ConnectionAreaWatchdog, TakesADeadRuntimeDownOnlyWhenNothingElseWorksOnTheConnection) {
    struct Case {
        const char* what;
        std::function<void(AppModel&, WatchedRuntime&)> arrange;
        // Kept apart from the result because the reasons to hold back act at two points: some
        // prevent the query, others are found when its answer arrives.
        bool queried;
        bool takenDown;
    };
    const std::vector<Case> cases{
        {"established, idle phase", [](AppModel&, WatchedRuntime&) {}, true, true},
        {"after a finished switch",
         [](AppModel& m, WatchedRuntime&) {
             m.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::active);
         },
         true, true},
        {"after a failed switch",
         [](AppModel& m, WatchedRuntime&) {
             m.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::failed);
         },
         true, true},
        {"while a switch is applied",
         [](AppModel& m, WatchedRuntime&) {
             m.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::applying);
         },
         false, false},
        {"while a switch rolls back",
         [](AppModel& m, WatchedRuntime&) {
             m.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::rollback);
         },
         false, false},
        {"while loading", [](AppModel& m, WatchedRuntime&) { m.set(&AppState::loading, true); },
         false, false},
        {"never established",
         [](AppModel&, WatchedRuntime& a) {
             a.runtimeReconnectState.hasEstablishedConnection = false;
         },
         false, false},
        {"the runtime still runs", [](AppModel&, WatchedRuntime& a) { a.running = true; }, true,
         false},
        {"a stop began during the query",
         [](AppModel&, WatchedRuntime& a) {
             // Invalidating moves the connection generation on, so the answer concerns a
             // connection that is no longer current and must be dropped.
             a.duringQuery = [&a] { (void)a.invalidateRuntimeHealthCheck(); };
         },
         true, false},
        {"a query already outstanding",
         [](AppModel&, WatchedRuntime& a) { a.runtimeWatchdogInFlight = true; }, false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        MainActor actor;
        desktop::RecordingDesktopPort port;
        WatchedRuntime* area = nullptr;
        AppModel::AreaFactories factories;
        factories.connection = [&](AppModel& m) {
            auto made = std::make_unique<WatchedRuntime>(m);
            area = made.get();
            return made;
        };
        AppModel model(AppModel::Services{&actor, &port, {}, {}, {}}, std::move(factories));
        model.set(&AppState::connected, true);
        model.set(&AppState::connectionStartedAt, std::chrono::system_clock::now());
        area->runtimeReconnectState.connectionDesired = true;
        area->runtimeReconnectState.hasEstablishedConnection = true;
        // Applied after the common state of an established connection, so that a case can undo
        // part of it.
        item.arrange(model, *area);

        auto done = testing::spawn(actor.executor(), area->monitorRuntimeConnection());
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        EXPECT_EQ(area->queries > 0, item.queried);
        EXPECT_EQ(!model.state().connected, item.takenDown);
        EXPECT_EQ(!model.state().connectionStartedAt, item.takenDown);
        // The clean-up must happen exactly once, for the model's own port, and not at all when the
        // connection is left alone.
        EXPECT_EQ(area->cleanedPorts, item.takenDown
                                          ? std::vector<std::int64_t>{model.state().mixedPort}
                                          : std::vector<std::int64_t>{});
        EXPECT_EQ(area->reconnects, item.takenDown ? 1 : 0);
    }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Counts the reconnect's connect-road runs; the subscription area counts its refreshes.
class CountedReconnects final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    int starts = 0;
    // Replaces the connect road with a counter. It neither connects nor marks the connection as
    // established, so a test has to set that itself before the next loss.
    Task startAutomaticReconnect(std::optional<std::string>) override {
        ++starts;
        co_return;
    }
};

struct ReconnectFixture : testing::ScriptedConnectionModel<CountedReconnects> {
    void SetUp() override {
        // Has to come first: it provides the model and the area used below.
        ScriptedConnectionModel::SetUp();
        // A reconnect is given up for a signed-out user, so the fixture starts signed in.
        model->set(&AppState::token, std::string("access"));
        area->runtimeReconnectState.connectionDesired = true;
        area->runtimeReconnectState.hasEstablishedConnection = true;
    }
    // Advances the clock in steps of 0.1 s; the seconds until the next connect-road run, none
    // when there was none within `limit` seconds.
    std::optional<double> secondsUntilStart(int limit = 60) {
        const int before = area->starts;
        for (int step = 1; step <= limit * 10; ++step) {
            clock->advance(std::chrono::milliseconds(100));
            settle();
            if (area->starts != before) return step / 10.0;
        }
        return std::nullopt;
    }
    void settle() {
        // One poll may queue more work, so this goes on until a poll has run nothing.
        while (actor.poll() > 0) {
        }
    }
    // A lost connection: the connect road failed again, so the connection counts as established
    // but not yet verified.
    void loseConnection() {
        area->scheduleRuntimeReconnect();
        settle();  // the reconnect task starts its sleep
    }
};

TEST_F(ReconnectFixture, WaitsLongerAfterEveryUnverifiedAttemptUpToThirtySeconds) {
    // The delay doubles from one second; the sixth would be 32 and is held at 30, as are those
    // after it.
    const double expected[] = {1, 2, 4, 8, 16, 30, 30};
    for (double seconds : expected) {
        loseConnection();
        // The tolerance allows for one step of 0.1 s. Without a start the value is -1, which fails
        // for each expected delay.
        EXPECT_NEAR(secondsUntilStart().value_or(-1), seconds, 0.15);
        // Sets the flag directly, because markRuntimeConnectionEstablished() would also reset the
        // back-off and every delay would be one second.
        area->runtimeReconnectState.hasEstablishedConnection = true;
    }
    // A verified connection starts the back-off again.
    area->markRuntimeConnectionEstablished();
    loseConnection();
    EXPECT_NEAR(secondsUntilStart().value_or(-1), 1, 0.15);
}

TEST_F(ReconnectFixture, SchedulesOnceAndOnlyForAnEstablishedWantedConnection) {
    loseConnection();
    // A second loss while a reconnect is waiting must neither add an attempt nor lengthen the
    // delay.
    loseConnection();
    EXPECT_NEAR(secondsUntilStart().value_or(-1), 1, 0.15);
    EXPECT_FALSE(secondsUntilStart(5));  // no second attempt

    area->runtimeReconnectState.hasEstablishedConnection = false;
    // Without an established connection to restore, nothing is scheduled and no task is kept.
    loseConnection();
    EXPECT_FALSE(secondsUntilStart(5));
    EXPECT_FALSE(area->runtimeReconnectTask);
}

TEST_F(ReconnectFixture, WakesToTheStateOfTheApplication) {
    // Connected again meanwhile: no start, and the back-off is reset.
    loseConnection();
    model->set(&AppState::connected, true);
    EXPECT_FALSE(secondsUntilStart(3));
    EXPECT_EQ(area->runtimeReconnectState.attempt, 0);
    model->set(&AppState::connected, false);

    // A mode switch under way: the next attempt waits the doubled delay.
    loseConnection();
    model->set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::applying);
    // Just past the first delay of one second, so the task wakes, finds the switch under way and
    // schedules itself again instead of starting.
    clock->advance(std::chrono::milliseconds(1100));
    settle();
    EXPECT_EQ(area->starts, 0);
    EXPECT_EQ(area->runtimeReconnectState.attempt, 2);
    model->set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::failed);
    // The doubled delay is 2 s. Expecting 1.9 with a tolerance of 0.15 accepts steps from 1.8 to
    // 2.0.
    EXPECT_NEAR(secondsUntilStart().value_or(-1), 1.9, 0.15);

    // Signed out while waiting: the intent is given up.
    area->runtimeReconnectState.hasEstablishedConnection = true;
    loseConnection();
    model->set(&AppState::token, std::string());
    // Forty seconds go beyond the longest delay of 30, so a reconnect that was merely late would
    // still be caught.
    EXPECT_FALSE(secondsUntilStart(40));
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
}

TEST_F(ReconnectFixture, ABlockedAccountGivesTheIntentUpAtOnce) {
    model->set(&AppState::releaseDecision,
               ReleaseUpdateDecision{ReleaseUpdateLevel::required, "2", "2", "", ""});
    loseConnection();
    // No time has passed: the intent is dropped when the reconnect is scheduled, not when a delay
    // ends.
    EXPECT_FALSE(area->runtimeReconnectState.connectionDesired);
    EXPECT_FALSE(area->runtimeReconnectTask);
}

TEST_F(ReconnectFixture, NodeFailureRefreshesAreThrottled) {
    area->requestNodeFailureSubscriptionRefresh();
    EXPECT_TRUE(area->nodeFailureRefreshInFlight);
    EXPECT_EQ(area->nodeFailureRefreshBackoff.automaticRefreshCount(), 1);
    // Lowered by hand, so that the refusal below comes from the back-off and not from a refresh
    // still under way.
    area->nodeFailureRefreshInFlight = false;
    // Within the back-off's distance: refused.
    area->requestNodeFailureSubscriptionRefresh();
    EXPECT_EQ(area->nodeFailureRefreshBackoff.automaticRefreshCount(), 1);
    // A verified connection resets it.
    area->markRuntimeConnectionEstablished();
    area->requestNodeFailureSubscriptionRefresh();
    // The count is 1 again because the reset took it back to 0 first. A refused request would not
    // raise the flag checked next, which was lowered above.
    EXPECT_EQ(area->nodeFailureRefreshBackoff.automaticRefreshCount(), 1);
    EXPECT_TRUE(area->nodeFailureRefreshInFlight);
}

}  // namespace
}  // namespace tavrin
