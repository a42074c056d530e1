/*
 * Runs the routing area of an AppModel against scripted doubles and checks what a rule edit or an
 * account snapshot leaves in the state, the store, the log and the toast. The fixture installs a
 * scripted routing runtime and a scripted connection; a test queues failures in them, drives a
 * coroutine on the actor and then reads the state. The runtime records what was reloaded and in
 * which order its steps ran. Tests of queued applies hold the first one on the test clock, start
 * the second behind it, and only then advance the clock.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRuleStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/ScriptedConnectionModel.hpp"
#include "support/ScriptedRoutingRuntime.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Action = ApplicationRoutingAction;
using testing::ScriptedRoutingRuntime;
using testing::ScriptedStopConnection;

// The model owns both doubles, and the fixture holds plain pointers to them. Building a model
// again makes new doubles, so a pointer copied into a local before SetUp() must not be used after
// it.
struct RoutingAreaFixture : testing::ScriptedConnectionModel<ScriptedStopConnection> {
    ScriptedRoutingRuntime* routing = nullptr;
    // A reference to the base's pointer, so it shows the connection of the newest model without
    // being assigned here.
    ScriptedStopConnection*& connection = area;

    void SetUp() override {
        // Pins collation to one locale, so that an order that depends on it does not change with
        // the machine's environment. If the locale is not available, the set-up ends here.
        ASSERT_TRUE(text::setCollationLocale("C.UTF-8"));
        AppModel::AreaFactories factories;
        factories.routing = [this](AppModel& m) {
            auto made = std::make_unique<ScriptedRoutingRuntime>(m);
            routing = made.get();
            return made;
        };
        makeModel(std::move(factories));
    }
    // Pumps the actor until the task ends. A failed ASSERT leaves only this helper: the failure is
    // recorded, but the calling test goes on.
    void run(Task task) {
        auto done = testing::spawn(actor.executor(), std::move(task));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error);
    }
    // Writes the two state fields directly instead of starting a proxy.
    void connect(ProxyMode mode) {
        model->set(&AppState::selectedMode, mode);
        model->set(&AppState::connected, true);
    }
    std::string toastText() const {
        return json::text(model->state().toast.if_contains("message"));
    }
    std::string toastLevel() const { return json::text(model->state().toast.if_contains("level")); }
    int logsAt(const std::string& level, const std::string& text) const {
        int count = 0;
        for (const auto& line : model->state().logs) {
            if (line.level == level && line.message == text) ++count;
        }
        return count;
    }
    std::vector<std::string> ruleNames() const {
        std::vector<std::string> names;
        for (const auto& rule : model->state().applicationRoutingRules)
            names.push_back(rule.processName);
        return names;
    }
};

// A failed reload that recovered leaves the connection up, while a fatal one stops it. A failed
// traffic check asks for a rollback, and only when that is refused too is the connection stopped.
// Each row scripts one such path for the same edit.
TEST_F(RoutingAreaFixture, OutcomesOfOneApply) {
    using Rollback = runtime::RuntimeConfigRollback;
    // An empty list scripts nothing for its step, and the step then succeeds.
    struct Case {
        std::string name;
        std::string language;
        std::vector<Result<Rollback>> reloads;
        std::vector<Status> traffic;
        std::vector<Status> rollbacks;
        std::vector<Status> stops;
        std::vector<Status> shutdowns;
        // Decides the outcome of a failed stop: with the TUN still running the state stays
        // connected, otherwise it goes to disconnected even though the stop returned an error.
        bool tunStillRunning;
        // Expected.
        bool connected;
        int stopCalls;
        std::size_t cleanups;
        // The restored line is logged only when the rollback succeeded, so it is 1 in the "traffic
        // failed, rolled back" row and 0 elsewhere.
        int restoredLines;
        std::string toast;  // after the failure prefix; empty: the rule was saved
    };
    const Error fatal("RuntimeConfigRollbackFatal", 67, "fatal reload");
    const Error trafficError("Runtime", 70, "Proxy connectivity check failed, HTTP 502");
    const Error rollbackError("Runtime", 66, "rollback refused");
    const Error stopError("Connection", 1, "stop refused");
    // In "rollback failed, still listening" the check fails, the rollback is refused and the one
    // stop succeeds, but the shutdown check then reports the port in use. The toast therefore says
    // that the proxy could not be fully stopped, although connected is false. The "fr" row expects
    // the English sentence, the "pt-BR" row a translated one.
    const std::vector<Case> cases{
        {"applied", "en", {}, {}, {}, {}, {}, false, true, 0, 0, 0, ""},
        {"reload refused",
         "en",
         {Error("RuntimeConfigReloadRecovered", 66, "recovered")},
         {},
         {},
         {},
         {},
         false,
         true,
         0,
         0,
         0,
         "recovered"},
        {"fatal reload, stopped",
         "en",
         {fatal},
         {},
         {},
         {},
         {},
         false,
         false,
         1,
         1,  // the stop itself puts the system proxy back
         0,
         "fatal reload"},
        {"fatal reload, stop failed",
         "en",
         {fatal},
         {},
         {},
         {stopError},
         {},
         false,
         false,
         1,
         1,
         0,
         "Routing config recovery failed and the background proxy could not be fully stopped: "
         "stop refused"},
        {"traffic failed, rolled back",
         "en",
         {},
         {trafficError},
         {},
         {},
         {},
         false,
         true,
         0,
         0,
         1,
         trafficError.localizedDescription},
        {"rollback failed, disconnected",
         "en",
         {},
         {trafficError},
         {rollbackError},
         {},
         {},
         false,
         false,
         1,
         1,
         0,
         "Config rollback failed; TAVRIN was safely disconnected: rollback refused"},
        {"rollback failed, disconnected, pt-BR",
         "pt-BR",
         {},
         {trafficError},
         {rollbackError},
         {},
         {},
         false,
         false,
         1,
         1,
         0,
         "Falha na reversão de configuração; TAVRIN foi desconectado com segurança: rollback "
         "refused"},
        {"rollback failed, disconnected, fr",
         "fr",
         {},
         {trafficError},
         {rollbackError},
         {},
         {},
         false,
         false,
         1,
         1,
         0,
         "Config rollback failed; TAVRIN was safely disconnected: rollback refused"},
        {"rollback failed, stop failed, TUN still up",
         "en",
         {},
         {trafficError},
         {rollbackError},
         {stopError},
         {},
         true,
         true,
         1,
         1,
         0,
         "Config rollback failed and the background proxy could not be fully stopped: stop "
         "refused"},
        {"rollback failed, still listening",
         "en",
         {},
         {trafficError},
         {rollbackError},
         {},
         {Error("Runtime", 5, "port 20260 still in use")},
         false,
         false,
         1,
         1,
         0,
         "Config rollback failed and the background proxy could not be fully stopped: port "
         "20260 still in use"},
    };
    for (const auto& c : cases) {
        // A fresh set-up for each row keeps counters, log lines and unused answers from reaching
        // the next one. The first row also saves a rule, while the failing rows expect an empty
        // store. The doubles are scripted after this call because it replaces them.
        SetUp();
        model->set(&AppState::language, c.language);
        connect(ProxyMode::global);
        routing->reloads.assign(c.reloads.begin(), c.reloads.end());
        routing->trafficChecks.assign(c.traffic.begin(), c.traffic.end());
        routing->rollbacks.assign(c.rollbacks.begin(), c.rollbacks.end());
        connection->shutdownChecks.assign(c.shutdowns.begin(), c.shutdowns.end());
        routing->tunRunning = c.tunStillRunning;
        connection->stops.assign(c.stops.begin(), c.stops.end());

        run(routing->addApplicationRoutingRule("Fox", "org.fox", "firefox", Action::direct));
        const AppState& s = model->state();
        EXPECT_EQ(s.connected, c.connected) << c.name;
        EXPECT_EQ(connection->stopCalls, c.stopCalls) << c.name;
        EXPECT_EQ(connection->cleanups.size(), c.cleanups) << c.name;
        EXPECT_EQ(logsAt("warn", localizedText(c.language, UserText::routingCandidateRestored)),
                  c.restoredLines)
            << c.name;
        EXPECT_FALSE(s.applicationRoutingBusy) << c.name;
        if (c.toast.empty()) {
            EXPECT_EQ(toastLevel(), "ok") << c.name;
            EXPECT_EQ(ruleNames(), std::vector<std::string>{"firefox"}) << c.name;
        } else {
            // After a failed apply the rule is in neither the state nor the store, even when the
            // connection stayed up.
            EXPECT_EQ(toastLevel(), "err") << c.name;
            EXPECT_EQ(toastText(),
                      localizedText(c.language, UserText::routingApplicationApplyFailed) + c.toast)
                << c.name;
            EXPECT_TRUE(ruleNames().empty()) << c.name;
            EXPECT_TRUE(ApplicationRoutingRuleStore(*store).load().empty()) << c.name;
        }
    }
}

// The core is given the rules of the state, not those carried by the account snapshot, so
// "smuggled" does not arrive. Of the state's rules "TAVRINMac" is dropped and "zed" kept; with the
// new one that makes two, and "firefox" comes first although it was added last.
TEST_F(RoutingAreaFixture, TheCoreGetsTheCurrentApplicationRulesNeverTheSnapshots) {
    connect(ProxyMode::tun);
    AccountRoutingSnapshot routingState;
    routingState.applicationRules = {{"Smuggled", "", "smuggled", Action::proxy}};
    model->set(&AppState::routing, routingState);
    model->set(&AppState::applicationRoutingRules,
               std::vector<ApplicationRoutingRule>{{"Bad", "", "TAVRINMac", Action::proxy},
                                                   {"Zed", "", "zed", Action::direct}});
    run(routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    ASSERT_EQ(routing->reloaded.size(), 1u);
    EXPECT_EQ(routing->reloaded[0].first, ProxyMode::tun);
    const auto& sent = routing->reloaded[0].second.applicationRules;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].processName, "firefox");
    EXPECT_EQ(sent[1].processName, "zed");
    EXPECT_EQ(routing->steps, (std::vector<std::string>{"reload", "traffic"}));
}

// The limit is 100 rules, and it applies to new programs only. "newcomer" would be number 101 and
// is refused with a warning, while "APP5" matches the existing "app5" regardless of case and only
// changes its action, so the count stays at 100.
TEST_F(RoutingAreaFixture, AddingToAFullListIsRefusedAndAKnownProgramStillChanges) {
    std::vector<ApplicationRoutingRule> full;
    for (int i = 0; i < 100; ++i) {
        full.push_back({"App " + std::to_string(i), "", "app" + std::to_string(i), Action::proxy});
    }
    run(routing->addApplicationRoutingRule("Seed", "", "seed", Action::proxy));
    // Replaces the list as a whole, so the seed rule is gone and exactly the 100 generated rules
    // remain.
    model->set(&AppState::applicationRoutingRules, ApplicationRoutingPolicy::normalize(full));

    run(routing->addApplicationRoutingRule("New", "", "newcomer", Action::proxy));
    EXPECT_EQ(toastLevel(), "warn");
    EXPECT_EQ(toastText(), localizedText("en", UserText::routingApplicationListFull));
    EXPECT_EQ(model->state().applicationRoutingRules.size(), 100u);

    run(routing->addApplicationRoutingRule("App 5", "", "APP5", Action::direct));
    EXPECT_EQ(toastLevel(), "ok");
    const auto& rules = model->state().applicationRoutingRules;
    ASSERT_EQ(rules.size(), 100u);
    EXPECT_EQ(std::count_if(rules.begin(), rules.end(),
                            [](const auto& r) { return r.action == Action::direct; }),
              1);
}

// The program is trimmed and looked up without regard to case: " FIREFOX " finds the "firefox"
// entry, whose name and identifier replace those sent by the page. The rule keeps the typed
// capitals. With no entry and a blank name, the program itself becomes the name.
TEST_F(RoutingAreaFixture, AddNamesTheRuleFromTheCatalogueElseItsProgram) {
    model->set(&AppState::applicationCatalog,
               std::vector<MacApplicationInfo>{
                   {"Firefox Web Browser", "firefox.desktop", "firefox", true}});
    run(routing->addApplicationRoutingRule("page name", "page.id", " FIREFOX ", Action::proxy));
    run(routing->addApplicationRoutingRule("  ", "", "my-tool", Action::direct));
    const auto& rules = model->state().applicationRoutingRules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (ApplicationRoutingRule{"Firefox Web Browser", "firefox.desktop", "FIREFOX",
                                                Action::proxy}));
    EXPECT_EQ(rules[1], (ApplicationRoutingRule{"my-tool", "", "my-tool", Action::direct}));
    EXPECT_EQ(ApplicationRoutingRuleStore(*store).load(), rules);
}

TEST_F(RoutingAreaFixture, EditsThatChangeNothingOrCannotBeMade) {
    run(routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    // A blank program ends a delete or a move silently, which shows as an unchanged number of log
    // lines.
    const auto logs = model->state().logs.size();
    run(routing->deleteApplicationRoutingRule("   "));
    run(routing->moveApplicationRoutingRule("", Action::direct));
    EXPECT_EQ(model->state().logs.size(), logs);

    // The name of the background service and a name with "#" in it are both refused with the same
    // message.
    run(routing->addApplicationRoutingRule("Own", "", "tavrinservice", Action::proxy));
    EXPECT_EQ(toastText(), localizedText("en", UserText::routingApplicationInvalid));
    run(routing->addApplicationRoutingRule("Odd", "", "my #tool", Action::proxy));
    EXPECT_EQ(toastText(), localizedText("en", UserText::routingApplicationInvalid));

    // Deleting a program that has no rule still reports a save, and the list stays as it was.
    run(routing->deleteApplicationRoutingRule("nothing-here"));
    EXPECT_EQ(toastText(), localizedText("en", UserText::routingApplicationSaved));
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"firefox"});
    EXPECT_TRUE(routing->steps.empty()) << "not connected: the core is not touched";

    run(routing->moveApplicationRoutingRule(" FireFox", Action::direct));
    EXPECT_EQ(model->state().applicationRoutingRules[0].action, Action::direct);
    run(routing->deleteApplicationRoutingRule("FIREFOX\n"));
    EXPECT_TRUE(ruleNames().empty());
}

// The second edit is started from inside the first one's reload. It has to return at once instead
// of waiting for its turn, because the first edit is itself waiting for this hook to finish.
TEST_F(RoutingAreaFixture, ASecondEditWhileOneIsApplyingIsDropped) {
    connect(ProxyMode::rule);
    routing->duringReload = [this]() -> asio::awaitable<void> {
        co_await routing->addApplicationRoutingRule("Other", "", "other", Action::proxy);
    };
    run(routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"firefox"});
    EXPECT_EQ(routing->reloaded.size(), 1u);
}

TEST_F(RoutingAreaFixture, AQueuedAccountApplyFindingNoRuleModeDoesNothingAndEndsSynced) {
    connect(ProxyMode::rule);
    model->set(&AppState::email, std::string("a@example.test"));
    model->set(&AppState::token, std::string("token"));
    // The application apply holds the core until the clock moves; the account snapshot queues
    // behind it, and the user switches to global mode meanwhile.
    routing->duringReload = [this]() -> asio::awaitable<void> { co_await clock->sleep(1s); };
    auto application = testing::spawn(
        actor.executor(), routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    // One pending sleeper shows that the first apply has reached its reload and holds the core.
    // Without this wait the order of the two applies would be open.
    ASSERT_TRUE(actor.runUntil([&] { return clock->pendingSleepers() == 1; }));
    // A later reload must not sleep again. The hook uses its captured pointer only to begin the
    // sleep; code after the wait must not use it, since this assignment drops the stored closure.
    routing->duringReload = nullptr;
    AccountRoutingSnapshot snapshot;
    snapshot.revision = 3;
    snapshot.rules = {{1, "example.com", "example.com", AccountRoutingAction::direct, "", ""}};
    std::optional<Result<bool>> outcome;
    // The closure is a named local because a coroutine lambda reads its captures from the closure
    // object, which has to outlive the coroutine.
    auto accept = [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await routing->acceptRoutingSnapshot(
            snapshot, model->state().routing, true, routing->routingRequestScope()));
    };
    auto accepted = testing::spawn(actor.executor(), accept());
    actor.poll();
    EXPECT_FALSE(accepted->done.load());
    // The mode is looked at again when the queued apply gets its turn. By then it is global, so
    // there is no second reload and no hot-reload line, yet revision 3 is kept and the result is
    // true.
    model->set(&AppState::selectedMode, ProxyMode::global);
    clock->advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return application->done.load() && accepted->done.load(); }));
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE(**outcome);
    EXPECT_EQ(routing->reloaded.size(), 1u) << "the account apply must not render rule mode";
    EXPECT_EQ(model->state().routingSyncState, "synced");
    EXPECT_EQ(logsAt("ok", localizedText("en", UserText::routingHotReloaded)), 0);
    EXPECT_EQ(model->state().routing.revision, 3);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// An application-rule apply queued behind an account apply that fails loads the routing put
// back, never the rules the page says were not applied.
TEST_F(RoutingAreaFixture, AnApplicationApplyQueuedBehindAFailedAccountApplyLoadsWhatWasPutBack) {
    connect(ProxyMode::rule);
    model->set(&AppState::email, std::string("a@example.test"));
    model->set(&AppState::token, std::string("token"));
    AccountRoutingSnapshot kept;
    kept.revision = 2;
    kept.rules = {{1, "kept.example", "kept.example", AccountRoutingAction::direct, "", ""}};
    model->set(&AppState::routing, kept);
    AccountRoutingSnapshot failing = kept;
    failing.revision = 3;
    failing.rules = {{2, "failed.example", "failed.example", AccountRoutingAction::direct, "", ""}};

    // The account apply holds the core until the clock moves, then its reload fails.
    routing->duringReload = [this]() -> asio::awaitable<void> { co_await clock->sleep(1s); };
    // The queue holds one error: the account apply takes it, and the application apply after it
    // finds the queue empty and succeeds.
    routing->reloads.push_back(Error("Runtime", 9, "the core refused the configuration"));
    std::optional<Result<bool>> outcome;
    auto accept = [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await routing->acceptRoutingSnapshot(failing, kept, true,
                                                                routing->routingRequestScope()));
    };
    auto accepted = testing::spawn(actor.executor(), accept());
    ASSERT_TRUE(actor.runUntil([&] { return clock->pendingSleepers() == 1; }));
    routing->duringReload = nullptr;
    auto application = testing::spawn(
        actor.executor(), routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    // Lets the rule edit run up to its wait before the clock moves, so that it is really queued
    // behind the account apply.
    actor.poll();
    clock->advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return application->done.load() && accepted->done.load(); }));

    ASSERT_TRUE(outcome && !*outcome);
    // The caller gets the area's own error, not the "Runtime" 9 that the core reported.
    EXPECT_TRUE(outcome->error().is("RoutingApply", 1));
    EXPECT_EQ(model->state().routingSyncState, "saved-local-apply-failed");
    EXPECT_EQ(model->state().routing.revision, 2);
    // The first reload carried revision 3 and failed. The second must carry revision 2 with
    // "kept.example", plus the new "firefox" rule, which shows that its configuration was put
    // together after the old routing was back.
    ASSERT_EQ(routing->reloaded.size(), 2u);
    const AccountRoutingSnapshot& second = routing->reloaded[1].second;
    EXPECT_EQ(second.revision, 2);
    ASSERT_EQ(second.rules.size(), 1u);
    EXPECT_EQ(second.rules[0].domain, "kept.example");
    ASSERT_EQ(second.applicationRules.size(), 1u);
    EXPECT_EQ(second.applicationRules[0].processName, "firefox");
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"firefox"});
}

TEST_F(RoutingAreaFixture, AConnectionEndedDuringTheApplyIsLeftAlone) {
    connect(ProxyMode::rule);
    // The user disconnects while the core reloads; the check then fails on the stopped core.
    routing->duringReload = [this]() -> asio::awaitable<void> {
        (void)connection->invalidateRuntimeHealthCheck();
        connection->markStopped();
        co_return;
    };
    routing->trafficChecks.push_back(Error("Runtime", 52, "The core is not running"));
    run(routing->addApplicationRoutingRule("Fox", "", "firefox", Action::proxy));
    // The steps end at the reload and no stop is asked for, so the queued traffic failure cannot
    // undo the edit: the rule stays and the toast reports success.
    EXPECT_EQ(routing->steps, std::vector<std::string>{"reload"});
    EXPECT_EQ(connection->stopCalls, 0);
    EXPECT_FALSE(model->state().connected);
    EXPECT_EQ(ruleNames(), std::vector<std::string>{"firefox"});
    EXPECT_EQ(toastLevel(), "ok");
}

}  // namespace
}  // namespace tavrin
