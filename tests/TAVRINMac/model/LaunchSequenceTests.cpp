/*
 * Drives launches against a real model whose areas are partly replaced by recorders, then compares
 * the recorded names with the expected order. Time and scheduling are both manual: work spawned on
 * the actor runs when a test polls it, and timers see time pass when the test clock is advanced,
 * so timer tests need both. The recorders hold references to a vector owned by the test, which
 * therefore has to outlive the model. The cases cover argument parsing, ordinary and isolated
 * launches, update steps, timer steps, activation by the desktop, and messages logged without a
 * user's request.
 */
#include "TAVRINMac/model/LaunchSequence.hpp"

#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/login/LoginItem.hpp"
#include "support/HeldGuestArea.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// The first usable value wins: in the logs row the later --page=plans is ignored, and a trailing
// --page with no value leaves the earlier settings in place. The option has to start the argument,
// so x--page=test gives nothing, while the doubled prefix in --page=--page=test still yields test.
TEST(LaunchPageArgument, ReadsBothFormsAndIgnoresUnknownPages) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<TeskPage> page;
    };
    const Case cases[] = {
        {{"TAVRINMac"}, std::nullopt},
        {{"TAVRINMac", "--page", "nodes"}, TeskPage::nodes},
        {{"TAVRINMac", "--page=nodes"}, TeskPage::nodes},
        {{"TAVRINMac", "--page=settings", "--page"}, TeskPage::settings},
        {{"TAVRINMac", "--page", "logs", "--page=plans"}, TeskPage::logs},
        {{"TAVRINMac", "--page", "nowhere"}, std::nullopt},
        {{"TAVRINMac", "--page=--page=test"}, TeskPage::test},
        {{"TAVRINMac", "x--page=test"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LaunchSequence::launchPageArgument(c.arguments), c.page) << c.arguments.back();
    }
}

// Records, in one list with the launch's own steps, what the launch asks of the update and
// telemetry areas.
struct RecordingUpdates final : UpdatesArea {
    RecordingUpdates(AppModel& m, std::vector<std::string>& calls, bool hasPending)
        : UpdatesArea(m), calls_(calls), hasPending_(hasPending) {}
    void recoverInterruptedUpdates(const UpdateLog& log) override {
        calls_.push_back("recover");
        // Goes through the callback the launch passes in, so finding this text among the test's
        // log lines shows that the launch connected recovery to its persistent log.
        log("Recovered interrupted update transaction id=t0");
    }
    std::optional<PendingUpdateTransaction> pendingReadyTransaction() override {
        // Recorded before the early return, so a lookup that finds nothing still shows up as
        // "pending".
        calls_.push_back("pending");
        if (!hasPending_) return std::nullopt;
        PendingUpdateTransaction pending;
        pending.identifier = "t1";
        pending.applicationURL = "/opt/tavrin";
        return pending;
    }
    void armPendingUpdateRecovery(PendingUpdateTransaction transaction) override {
        // The identifier ties the entry to the transaction handed out above: a pending t1 gives
        // "arm t1".
        calls_.push_back("arm " + transaction.identifier);
    }
    // Borrowed from the test, which reads it after the launch; it must live longer than the model
    // that owns this area.
    std::vector<std::string>& calls_;
    bool hasPending_;
};

struct RecordingTelemetry final : TelemetryArea {
    RecordingTelemetry(AppModel& m, std::vector<std::string>& calls)
        : TelemetryArea(m), calls_(calls) {}
    Task reportLaunchActivation(std::vector<std::string> arguments) override {
        // Notes the number of arguments, program name included, so {"TAVRINMac",
        // "--confirm-update", "/tmp/m"} is recorded as "activation 3".
        calls_.push_back("activation " + std::to_string(arguments.size()));
        co_return;
    }
    std::vector<std::string>& calls_;
};

// Areas that write each call into one shared list.
struct CallLog {
    std::vector<std::string>& calls;
    void note(std::string call) const { calls.push_back(std::move(call)); }
};

struct SyncRecorder final : SubscriptionArea, CallLog {
    SyncRecorder(AppModel& m, std::vector<std::string>& c) : SubscriptionArea(m), CallLog{c} {}
    Task synchronizeSubscription() override {
        note("sync");
        co_return;
    }
};

struct ValidateRecorder final : AccountArea, CallLog {
    ValidateRecorder(AppModel& m, std::vector<std::string>& c) : AccountArea(m), CallLog{c} {}
    Task validateCurrentSession(bool silent) override {
        // The silent flag is part of the entry, so a caller that passes the wrong one fails the
        // comparison.
        note(silent ? "validate silently" : "validate");
        co_return;
    }
};

// The actor and the port are declared before the model because the model's services take their
// addresses; members are destroyed in reverse order, so the fixture lets go of the model first.
// The store and the clock are shared pointers, and tests go on using them after the model is
// built.
struct LaunchFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>();
    std::shared_ptr<AppModel> model;
    std::vector<std::string> ticks;
    std::vector<std::string> logLines;

    LaunchFixture() {
        AppModel::AreaFactories factories;
        factories.settings = [](AppModel& m) {
            // No start-on-boot lookup in tests.
            struct Off final : platform::LoginItem {
                bool isEnabled() const override { return false; }
                Status registerItem() override { return {}; }
                Status unregisterItem() override { return {}; }
            };
            return std::make_unique<SettingsArea>(
                m, SettingsArea::Services{std::make_shared<Off>(), {}, {}});
        };
        factories.guest = [](AppModel& m) { return std::make_unique<testing::HeldGuestArea>(m); };
        // The factories are moved into the model here, so replacements for areas have to be set
        // before this call.
        model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, store, {}, clock},
                                           std::move(factories));
    }

    // The returned step appends its name to `ticks` when awaited. Its captures live in the closure
    // and not in the coroutine frame, so the step has to stay alive until the coroutine it
    // returned has finished.
    LaunchSequence::Step step(std::string name) {
        return [this, name](AppModel&) -> boost::asio::awaitable<void> {
            ticks.push_back(name);
            co_return;
        };
    }

    // Recording steps take the place of the standard ones, so a test can count how often a timer
    // fired without involving an area. The log callback copies its line, because a string_view
    // need not outlast the call.
    LaunchSequence::Options options(std::vector<std::string> arguments) {
        LaunchSequence::Options o;
        o.arguments = std::move(arguments);
        o.ticks.usage = {step("sync"), step("validate"), step("report")};
        o.ticks.trafficSample = {step("monitor")};
        o.ticks.routing = {step("routing")};
        o.persistentLog = [this](std::string_view line) { logLines.emplace_back(line); };
        return o;
    }

    // Moves one second at a time and polls after each, because a timer has to run its steps and
    // start waiting again before the next second can count for it. A single jump of 59 s would
    // leave the one-second sampling timer no chance to re-arm in between.
    void advance(std::chrono::seconds by) {
        for (auto s = 0s; s < by; ++s) {
            clock->advance(1s);
            actor.poll();
        }
    }

    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(std::count(ticks.begin(), ticks.end(), name));
    }
};

TEST_F(LaunchFixture, AnOrdinaryLaunchRestoresOpensThePageAndRunsTheTimers) {
    // Stored before the launch starts, since the restore reads the store during start().
    store->set("mixed_port", boost::json::value(7890));
    LaunchSequence launch(model, options({"TAVRINMac", "--page", "logs"}));
    launch.start();
    actor.poll();  // the timers start waiting
    EXPECT_EQ(launch.mode(), LaunchSequence::Mode::ordinary);
    EXPECT_EQ(model->state().mixedPort, 7890);
    EXPECT_EQ(model->state().page, TeskPage::logs);
    EXPECT_TRUE(launch.timersRunning());

    advance(59s);
    // 59 samples and no usage tick yet: the usage timer waits a full 60 s before its first run and
    // does not fire at launch.
    EXPECT_EQ(count("monitor"), 59u);
    EXPECT_EQ(count("sync"), 0u);
    advance(1s);
    EXPECT_EQ(count("sync"), 1u);
    // The three usage steps must follow one another directly, with no "monitor" entry between
    // them, even though the sampling timer also comes due in this second.
    const auto at = std::find(ticks.begin(), ticks.end(), "sync");
    ASSERT_NE(at, ticks.end());
    EXPECT_EQ(*(at + 1), "validate");
    EXPECT_EQ(*(at + 2), "report");
    advance(240s);
    // 300 s have now passed, which gives one routing tick at the end and usage ticks at 60, 120,
    // 180, 240 and 300 s.
    EXPECT_EQ(count("routing"), 1u);
    EXPECT_EQ(count("sync"), 5u);

    launch.stop();
    const auto before = ticks.size();
    // 600 s would hold two routing periods and ten usage periods, so an unchanged size shows that
    // all three timers have stopped.
    advance(600s);
    EXPECT_EQ(ticks.size(), before);
}

// The restore sees the launch's arguments and its endpoint-list refresh.
TEST_F(LaunchFixture, TheRestoreGetsTheLaunchArgumentsAndTheEndpointListRefresh) {
    store->set("selected_node_id", boost::json::value("n1"));
    // The stored version and build equal the running ones, so a version change cannot account for
    // the resume expected below; it has to come from --confirm-update.
    store->set("tavrin.update.last-launched-version",
               boost::json::value(model->connection().appVersion()));
    store->set("tavrin.update.last-launched-build",
               boost::json::value(model->connection().appBuild()));
    int refreshes = 0;
    auto o = options({"TAVRINMac", "--confirm-update"});
    o.refreshEndpointList = [&] { ++refreshes; };
    LaunchSequence launch(model, std::move(o));
    launch.start();
    // No poll comes between start() and these checks, so the restore, with its call to the
    // refresh, has to finish inside start().
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(model->connection().updateConnectionResume) << "a confirming relaunch resumes";
    EXPECT_EQ(model->connection().updateConnectionResume->nodeID, "n1");
    // The resume is kept in the store as well as on the connection area.
    EXPECT_TRUE(store->contains("tavrin.update.connection-resume"));
}

// Both isolated modes leave the store unread and unchanged: the language is zh in the store but en
// in the state. The mode fixes the page, so --page=nodes still ends on account.
TEST_F(LaunchFixture, IsolatedLaunchesSetTheirPageInMemoryAndStartNothing) {
    struct Case {
        std::vector<std::string> arguments;
        bool verification;
        TeskPage page;
        std::string line;
    };
    const Case cases[] = {
        {{"TAVRINMac", "--launch-smoke", "--page=nodes"},
         false,
         TeskPage::account,
         "Isolated launch smoke mode initialized"},
        {{"TAVRINMac"},
         true,
         TeskPage::settings,
         "Authenticated packaged update verification mode initialized"},
    };
    for (const auto& c : cases) {
        // Set again in each round because both cases share the fixture's model and store. Without
        // the reset, the second round would find autoConnect already false from the first, and its
        // check would prove nothing.
        store->set("language", boost::json::value("zh"));
        store->set("auto_connect", boost::json::value(true));
        model->set(&AppState::autoConnect, true);
        logLines.clear();
        LaunchSequence launch(model, [&] {
            // Update verification is chosen by an option and not by an argument, so the flag is
            // set on the finished options before the launch takes them.
            auto o = options(c.arguments);
            o.updateVerification = c.verification;
            return o;
        }());
        launch.start();
        EXPECT_EQ(model->state().page, c.page);
        EXPECT_EQ(model->state().language, "en");
        EXPECT_FALSE(model->state().autoCheckUpdate);
        EXPECT_FALSE(model->state().activationTelemetryEnabled);
        EXPECT_FALSE(model->state().autoConnect);
        EXPECT_EQ(logLines, std::vector<std::string>{c.line});
        EXPECT_EQ(store->string("language"), "zh") << "stored settings stay as they were";
        EXPECT_TRUE(store->boolean("auto_connect"));
        EXPECT_FALSE(store->contains("device_id")) << "no restore";
        EXPECT_FALSE(launch.timersRunning());
        // In an ordinary launch this would be long enough for 120 samples and two usage ticks.
        advance(120s);
        EXPECT_TRUE(ticks.empty());
    }
}

// A pending transaction is looked up before the settings are restored but armed only after, so the
// two entries sit on either side of "restored". The activation report comes last.
TEST(LaunchUpdateSteps, RecoveryWatchdogAndActivationRunInTheirPlaces) {
    struct Case {
        std::vector<std::string> arguments;
        bool hasPending;
        std::vector<std::string> calls;
    };
    // hasPending stays true in the confirming and smoke rows, so their missing "pending" and "arm"
    // entries come from the kind of launch and not from having nothing to find.
    const Case cases[] = {
        {{"TAVRINMac"}, false, {"recover", "pending", "restored", "activation 1"}},
        {{"TAVRINMac"}, true, {"recover", "pending", "restored", "arm t1", "activation 1"}},
        // The relaunch that confirms an update does not look for a pending one.
        {{"TAVRINMac", "--confirm-update", "/tmp/m"},
         true,
         {"recover", "restored", "activation 3"}},
        {{"TAVRINMac", "--launch-smoke"}, true, {}},
    };
    for (const auto& c : cases) {
        // Actor, port, store and model are built anew for each row, so what one launch stores
        // cannot influence the next.
        MainActor actor;
        desktop::RecordingDesktopPort port;
        auto store = std::make_shared<SettingsStore>();
        // Declared ahead of the model, whose areas refer to this list, so that it is destroyed
        // after it.
        std::vector<std::string> calls;
        std::vector<std::string> logLines;
        AppModel::AreaFactories factories;
        factories.updates = [&](AppModel& m) {
            return std::make_unique<RecordingUpdates>(m, calls, c.hasPending);
        };
        factories.telemetry = [&](AppModel& m) {
            return std::make_unique<RecordingTelemetry>(m, calls);
        };
        factories.settings = [&](AppModel& m) {
            struct Off final : platform::LoginItem {
                bool isEnabled() const override { return false; }
                Status registerItem() override { return {}; }
                Status unregisterItem() override { return {}; }
            };
            struct Restoring final : SettingsArea {
                Restoring(AppModel& m, std::vector<std::string>& calls)
                    : SettingsArea(m, Services{std::make_shared<Off>(), {}, {}}), calls_(calls) {}
                // Notes the call and then runs the real restore, so the later launch steps work on
                // restored state.
                void restore(const LaunchContext& launch) override {
                    calls_.push_back("restored");
                    SettingsArea::restore(launch);
                }
                std::vector<std::string>& calls_;
            };
            return std::make_unique<Restoring>(m, calls);
        };
        auto model = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, store, {}, std::make_shared<TestClock>()},
            std::move(factories));
        LaunchSequence::Options options;
        options.arguments = c.arguments;
        options.persistentLog = [&](std::string_view line) { logLines.emplace_back(line); };
        LaunchSequence launch(model, std::move(options));
        launch.start();
        // Lets work that the launch put on the actor run before the list is compared.
        actor.poll();
        EXPECT_EQ(calls, c.calls) << c.arguments.back();
        // The smoke row expects no recovery, so it has no log line to look for.
        if (!c.calls.empty()) {
            EXPECT_NE(std::find(logLines.begin(), logLines.end(),
                                "Recovered interrupted update transaction id=t0"),
                      logLines.end())
                << "recovery outcomes go to the persistent log";
        }
    }
}

// The standard ticks reach the areas' operations, in their order.
TEST(LaunchStandardTicks, EachTimerCallsItsOperationsInOrder) {
    std::vector<std::string> calls;
    struct Telemetry final : TelemetryArea {
        Telemetry(AppModel& m, std::vector<std::string>& c) : TelemetryArea(m), calls(c) {}
        Task reportUsage(bool silent) override {
            // As with the session check, the flag is recorded so that the expected list can insist
            // on a silent call.
            calls.push_back(silent ? "report silently" : "report");
            co_return;
        }
        std::vector<std::string>& calls;
    };
    struct Connection final : ConnectionArea {
        Connection(AppModel& m, std::vector<std::string>& c) : ConnectionArea(m), calls(c) {}
        Task monitorRuntimeConnection() override {
            calls.push_back("monitor");
            co_return;
        }
        Task sampleLocalTrafficRates() override {
            calls.push_back("sample");
            co_return;
        }
        Task monitorAutomaticProtocolSelection() override {
            // "scene" is just the label of this call in the expected list; it must come third,
            // after "monitor" and "sample".
            calls.push_back("scene");
            co_return;
        }
        std::vector<std::string>& calls;
    };
    struct Routing final : RoutingArea {
        Routing(AppModel& m, std::vector<std::string>& c) : RoutingArea(m), calls(c) {}
        Task pollRoutingRevision() override {
            calls.push_back("routing");
            co_return;
        }
        std::vector<std::string>& calls;
    };
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto clock = std::make_shared<TestClock>();
    AppModel::AreaFactories factories;
    factories.subscription = [&](AppModel& m) { return std::make_unique<SyncRecorder>(m, calls); };
    factories.account = [&](AppModel& m) { return std::make_unique<ValidateRecorder>(m, calls); };
    factories.telemetry = [&](AppModel& m) { return std::make_unique<Telemetry>(m, calls); };
    factories.connection = [&](AppModel& m) { return std::make_unique<Connection>(m, calls); };
    factories.routing = [&](AppModel& m) { return std::make_unique<Routing>(m, calls); };
    auto model = std::make_shared<AppModel>(
        AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), {}, clock},
        std::move(factories));
    const auto ticks = LaunchSequence::standardTicks();
    // Polls after each spawn so that a step finishes before the next one begins; the recorded
    // order is then the order of the list. Clearing first and returning a copy keep the three
    // groups apart.
    auto run = [&](const std::vector<LaunchSequence::Step>& steps) {
        calls.clear();
        for (const auto& step : steps) {
            boost::asio::co_spawn(actor.executor(), step(*model), boost::asio::detached);
            actor.poll();
        }
        return calls;
    };
    // The session check and the usage report must both be asked for silently when a timer triggers
    // them.
    EXPECT_EQ(run(ticks.usage),
              (std::vector<std::string>{"sync", "validate silently", "report silently"}));
    EXPECT_EQ(run(ticks.trafficSample), (std::vector<std::string>{"monitor", "sample", "scene"}));
    EXPECT_EQ(run(ticks.routing), std::vector<std::string>{"routing"});
}

// Activation: what runs each time the application becomes active, by the state it finds.
TEST(LaunchActivation, RunsItsStepsByTheStateItFinds) {
    std::vector<std::string> calls;
    struct Updates final : UpdatesArea {
        Updates(AppModel& m, std::vector<std::string>& c, std::optional<ReleaseUpdateLevel> l)
            : UpdatesArea(m), calls(c), level(l) {}
        Task checkUpdate(bool silent, std::optional<bool> presentRecommended) override {
            // An absent presentRecommended and a false one are recorded alike; a true one adds "
            // offering".
            calls.push_back(std::string(silent ? "check silently" : "check") +
                            (presentRecommended.value_or(false) ? " offering" : ""));
            // Puts the decision on the model before returning, because the activation work looks
            // at it after the check to choose whether to go on. Without a level the state is left
            // as it was.
            if (level) {
                ReleaseUpdateDecision decision;
                decision.level = *level;
                model_.set(&AppState::releaseDecision, decision);
            }
            co_return;
        }
        std::vector<std::string>& calls;
        std::optional<ReleaseUpdateLevel> level;
    };
    struct Guest final : GuestArea {
        Guest(AppModel& m, std::vector<std::string>& c) : GuestArea(m), calls(c) {}
        Task refreshGuestAccess() override {
            calls.push_back("guest");
            co_return;
        }
        std::vector<std::string>& calls;
    };
    struct Case {
        std::string name;
        bool signedIn;
        bool guest;
        bool autoCheck;
        // How far before the test clock's current time a recommended update was last presented.
        std::chrono::hours sincePresented;
        std::optional<ReleaseUpdateLevel> level;
        std::vector<std::string> calls;
    };
    using std::chrono::hours;
    // The six hours are inclusive: hours(6) leads to an offer and hours(5) does not. With
    // autoCheck off even 100 hours bring no offer, though the silent check still runs. A required
    // decision ends the work after the check, so that signed-in row has no "validate silently".
    const Case cases[] = {
        {"signed out", false, false, false, hours(100), std::nullopt, {"sync", "check silently"}},
        {"signed in",
         true,
         false,
         false,
         hours(100),
         std::nullopt,
         {"sync", "check silently", "validate silently"}},
        {"guest",
         false,
         true,
         false,
         hours(100),
         std::nullopt,
         {"sync", "check silently", "guest"}},
        {"required update stops",
         true,
         false,
         false,
         hours(100),
         ReleaseUpdateLevel::required,
         {"sync", "check silently"}},
        {"recommended offered after six hours",
         true,
         false,
         true,
         hours(6),
         ReleaseUpdateLevel::recommended,
         {"sync", "check silently offering", "validate silently"}},
        {"not again within six hours",
         true,
         false,
         true,
         hours(5),
         std::nullopt,
         {"sync", "check silently", "validate silently"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        MainActor actor;
        desktop::RecordingDesktopPort port;
        auto clock = std::make_shared<TestClock>();
        AppModel::AreaFactories factories;
        factories.subscription = [&](AppModel& m) {
            return std::make_unique<SyncRecorder>(m, calls);
        };
        factories.updates = [&](AppModel& m) {
            return std::make_unique<Updates>(m, calls, c.level);
        };
        factories.account = [&](AppModel& m) {
            return std::make_unique<ValidateRecorder>(m, calls);
        };
        factories.guest = [&](AppModel& m) { return std::make_unique<Guest>(m, calls); };
        auto model = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), {}, clock},
            std::move(factories));
        // The account state decides the last step: a token leads to session validation, a guest
        // authorization to a guest refresh, and with neither the work ends after the check.
        if (c.signedIn) model->set(&AppState::token, std::string("access"));
        if (c.guest) model->set(&AppState::guestAccess, GuestAuthorization{});
        model->set(&AppState::autoCheckUpdate, c.autoCheck);
        // Taken from the clock the model was given, so the distance is exact, and set before the
        // work is spawned because the work compares against it.
        model->updates().lastRecommendedPresentationAt = clock->now() - c.sincePresented;
        boost::asio::co_spawn(actor.executor(), LaunchSequence::activationWork(model),
                              boost::asio::detached);
        // The recorders finish without waiting for time to pass, so polling is enough and the
        // clock stays where it is.
        actor.poll();
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// The work runs when the application becomes active, once per activation, and only in an
// ordinary launch.
TEST_F(LaunchFixture, ActivationFollowsTheDesktopAndOnlyInAnOrdinaryLaunch) {
    std::vector<std::string> calls;
    for (const bool smoke : {false, true}) {
        calls.clear();
        AppModel::AreaFactories factories;
        factories.subscription = [&](AppModel& m) {
            return std::make_unique<SyncRecorder>(m, calls);
        };
        auto activating = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, store, {}, clock}, std::move(factories));
        auto o = options(smoke ? std::vector<std::string>{"TAVRINMac", "--launch-smoke"}
                               : std::vector<std::string>{"TAVRINMac"});
        // Without timer steps, a "sync" entry can come from activation alone.
        o.ticks = {};
        LaunchSequence launch(activating, std::move(o));
        launch.start();
        desktop::DesktopState desktop;
        // A change from inactive to active is what counts. Starting from inactive, true, true,
        // false, true holds two such changes, hence two "sync" entries in the ordinary round. The
        // other activation steps go to areas that do not record here.
        for (const bool active : {true, true, false, true}) {
            desktop.applicationActive = active;
            desktop.windowShown = !desktop.windowShown;  // a change each time
            port.updateDesktopState(desktop);
            actor.poll();
        }
        EXPECT_EQ(calls.size(), smoke ? 0u : 2u) << (smoke ? "smoke" : "ordinary");
        launch.stop();
        // Makes one more change from inactive to active, which would add a third entry if the
        // launch were still listening.
        desktop.applicationActive = false;
        port.updateDesktopState(desktop);
        desktop.applicationActive = true;
        port.updateDesktopState(desktop);
        actor.poll();
        EXPECT_EQ(calls.size(), smoke ? 0u : 2u) << "nothing runs once the launch is stopped";
    }
}

TEST_F(LaunchFixture, TimersSkipTheirStepsOnceTheModelIsGone) {
    LaunchSequence launch(model, options({"TAVRINMac"}));
    launch.start();
    actor.poll();
    // Drops the fixture's reference. The launch must not keep the model alive by itself, and its
    // timers have to notice the loss when they fire.
    model.reset();
    // Three sampling periods; with the model present, "monitor" would be recorded three times.
    advance(3s);
    EXPECT_TRUE(ticks.empty());
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// What runs by itself (the launch with its stored settings, the page's load and handshake, the
// window's activation, the timers) never tells the user that a feature they did not ask for is
// missing.
TEST_F(LaunchFixture, NothingTheUserDidNotAskForLogsThatItIsNotAvailable) {
    // These stored values give the restore something to act on, among them a wish to connect that
    // the user did not express in this run.
    store->set("auto_connect", boost::json::value(true));
    store->set("start_on_boot", boost::json::value(false));
    store->set("tavrin.pending_plan_payments.v2", boost::json::value(boost::json::object{}));
    auto o = options({"TAVRINMac"});
    // Replaces the fixture's recording steps, so that the timers reach the operations of the
    // model's areas.
    o.ticks = LaunchSequence::standardTicks();
    LaunchSequence launch(model, std::move(o));
    launch.start();
    actor.poll();
    // Hands the page's ready message straight to the dispatcher with default hooks. The flow is
    // only spawned here; it first gets to run when advance() polls the actor.
    auto flow = bridge::BridgeDispatcher::dispatch(
        model, std::make_shared<bridge::BridgeDispatcher::Hooks>(),
        boost::json::object{{"act", "webviewReady"}, {"ready", true}});
    boost::asio::co_spawn(actor.executor(), std::move(flow), boost::asio::detached);
    desktop::DesktopState shown;
    // A default state is inactive, so this update counts as an activation and its work runs along
    // with the timers.
    shown.windowShown = shown.windowVisible = shown.applicationActive = true;
    port.updateDesktopState(shown);
    // Goes one second past the 300 s routing period, so that the slowest of the three timers comes
    // due as well.
    advance(301s);
    launch.stop();
    // The same message in five languages, so the check does not depend on which of them the state
    // uses. Whole strings are compared: a line that merely contains one of these texts is not
    // counted.
    const std::vector<std::string> notAvailable{
        "此功能暂不可用。", "This feature is not available yet.",
        "Esta función aún no está disponible.", "Este recurso ainda não está disponível.",
        "Fitur ini belum tersedia."};
    for (const auto& line : model->state().logs) {
        EXPECT_EQ(std::count(notAvailable.begin(), notAvailable.end(), line.message), 0)
            << line.level << ": " << line.message;
    }
}

}  // namespace
}  // namespace tavrin
