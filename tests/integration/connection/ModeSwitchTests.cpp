// The mode switch of a running connection through the bridge, against the real service, the
// stand-in core and its fault switches, and the system proxy with its watchdog.
#include "integration/connection/ModeSwitchFixture.hpp"

namespace tavrin::testing {
namespace {

using ModeSwitch = ModeSwitchFixture;

// A missing key and a value of another type both come back as an empty string, so a bad record
// fails the caller's comparison instead of throwing.
std::string recordText(const boost::json::object& record, const char* key) {
    const auto* value = record.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Reads the setting through the model's own settings. An empty result means that no string is held
// under the key, which is how a test shows that a mode was not stored.
std::string stored(AppModel& model, std::string_view key) {
    const auto value = model.settings().value(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Starts a switch and, while it applies, lets a newer connection operation take over; the
// switch then ends without a trace and without holding the phase.
void switchOvertaken(ModeSwitchFixture& f, ProxyMode mode) {
    // The act is posted without waiting for its end, because the helper has to step in halfway.
    // For global the text is {"act":"mode","mode":"global"}; the raw value goes in unescaped, so
    // it must stay free of quotes.
    auto running = f.post(R"({"act":"mode","mode":")" + std::string(rawValue(mode)) + R"("})");
    // The switch has to be seen in the applying phase first, otherwise nothing would be overtaken.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(f.actor.runUntil(
        [&] { return f.model->state().modeSwitchPhase == ProxyModeSwitchPhase::applying; },
        std::chrono::seconds(30)));
    // This call plays the newer operation. It comes before finish, so the switch discovers on its
    // way to the end that it has been superseded.
    f.model->connection().invalidateRuntimeHealthCheck();
    f.finish(running);
    const AppState& state = f.model->state();
    EXPECT_TRUE(ProxyModeSwitchPolicy::noSwitchRunning(state.modeSwitchPhase));
    EXPECT_FALSE(state.modeSwitchTarget);
    EXPECT_FALSE(state.loading);
    // Expects an empty list, not merely no new entry, so the helper has to run before any
    // completed switch of the same test.
    EXPECT_TRUE(f.switchRecords().empty());
}

// Goes from rule to global and back on one connection, checking after the first switch that the
// core process, the page state, the stored setting and the log agree.
TEST_F(ModeSwitch, RuleToGlobalAndBackReloadsTheRunningCore) {
    // On true the body ends here, since the test has already run again as the unprivileged user.
    // Keep this check ahead of the model and the connection.
    if (ranUnprivileged()) return;
    makeModel();
    connect(ProxyMode::rule);
    const auto servicePID = run(manager->snapshotAsync()).servicePID;
    // Without this check two empty optionals would compare equal later, and the comparison of the
    // process before and after the switch would prove nothing.
    ASSERT_TRUE(servicePID);
    ASSERT_TRUE(systemProxyOnMixedPort());

    switchMode(ProxyMode::global);
    const AppState& state = model->state();
    EXPECT_EQ(coreMode(), "global");
    EXPECT_EQ(state.selectedMode, ProxyMode::global);
    EXPECT_EQ(stored(*model, "selected_mode"), "global");
    EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::active);
    EXPECT_FALSE(state.modeSwitchTarget);
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.connected);
    // The same core carries on, the system proxy untouched.
    EXPECT_EQ(run(manager->snapshotAsync()).servicePID, servicePID);
    EXPECT_TRUE(systemProxyOnMixedPort());
    EXPECT_EQ(json::text(state.toast.if_contains("level")), "ok");
    EXPECT_EQ(json::text(state.toast.if_contains("message")), "Switched to Global Proxy");
    EXPECT_TRUE(logged("ok", "Proxy mode: Smart Rules \u2192 Global Proxy, switched successfully"));
    EXPECT_EQ(json::text(snapshot().if_contains("modeSwitchPhase")), "active");
    // The connection's background verification starts again, for the new mode.
    EXPECT_TRUE(
        actor.runUntil([&] { return logged("ok", "Global Proxy mode connectivity check passed"); },
                       std::chrono::seconds(20)));

    // The wait above has let the check for global finish, so the way back starts from a settled
    // connection.
    switchMode(ProxyMode::rule);
    EXPECT_EQ(coreMode(), "rule");
    EXPECT_EQ(stored(*model, "selected_mode"), "rule");
    EXPECT_EQ(state.modeSwitchFailureReason, "");

    const auto records = switchRecords();
    // One record per completed switch, oldest first. The ASSERT also guards the two index accesses
    // that follow.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(recordText(records[0], "fromMode"), "rule");
    EXPECT_EQ(recordText(records[0], "finalMode"), "global");
    EXPECT_EQ(recordText(records[0], "mihomoResult"), "hot_reloaded");
    EXPECT_EQ(recordText(records[0], "systemProxyResult"), "unchanged");
    EXPECT_EQ(recordText(records[0], "tunResult"), "disabled");
    EXPECT_EQ(recordText(records[1], "finalMode"), "rule");
    // The traffic proof went through the mixed port.
    EXPECT_GE(target->requests().size(), 2u);
}

// The core refuses the new configuration, so the old one never stops running. The second round
// shows that a failed switch gives up its hold on the connection.
TEST_F(ModeSwitch, ARefusedReloadKeepsThePreviousModeAndAdmitsTheNextSwitch) {
    if (ranUnprivileged()) return;
    // The text matches the configuration for global and not the one the connection starts with. It
    // is set before connect, which starts the core that has to carry the fault.
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "mode: global";
    makeModel();
    connect(ProxyMode::rule);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        switchMode(ProxyMode::global);
        const AppState& state = model->state();
        EXPECT_EQ(coreMode(), "rule");
        EXPECT_EQ(state.selectedMode, ProxyMode::rule);
        EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
        EXPECT_FALSE(state.modeSwitchTarget);
        EXPECT_FALSE(state.loading);
        EXPECT_TRUE(state.connected);
        EXPECT_TRUE(systemProxyOnMixedPort());
        EXPECT_EQ(json::text(state.toast.if_contains("message")),
                  "Failed to switch proxy mode; previous settings were restored");
        EXPECT_TRUE(logged("err", "Failed to enable Global Proxy: "));
        // With a start position of 0, rfind can match at the very beginning alone, so this is a
        // prefix test. The cause after the colon is left open.
        EXPECT_EQ(state.modeSwitchFailureReason.rfind(
                      "Failed to switch proxy mode; previous settings were restored: ", 0),
                  0u);
        // In the second round this line would appear if the first failure had left the connection
        // marked as busy.
        EXPECT_FALSE(logged("warn", "A connection operation is still running"));
    }
    // Neither connecting in rule mode nor two failed switches write the setting, so it is still
    // absent rather than "rule".
    EXPECT_EQ(stored(*model, "selected_mode"), "");
    const auto records = switchRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(recordText(records[0], "finalMode"), "rule");
    // at throws when the key is missing, so an absent flag cannot pass for false.
    EXPECT_EQ(records[0].at("rolledBack"), true);
    EXPECT_FALSE(recordText(records[0], "failureReason").empty());
    EXPECT_EQ(json::text(snapshot().if_contains("modeSwitchPhase")), "failed");
}

// The reload itself succeeds here, but the core then reports rule instead of global. A switch
// therefore counts as done only after the core's own answer has been compared with the request.
TEST_F(ModeSwitch, ACoreThatAnswersAnotherModeIsRolledBackToThePreviousConfiguration) {
    if (ranUnprivileged()) return;
    // The fixed answer agrees with the mode of the first connection, so connecting works and the
    // fault first shows when global is requested.
    faults["TAVRIN_CORE_FAULT_ANSWER_MODE"] = "rule";
    makeModel();
    connect(ProxyMode::rule);
    // Taken after connecting and before the switch, so it holds the configuration that the
    // rollback must bring back byte for byte.
    const std::string before = readFile(support / "TAVRINService.yaml");

    switchMode(ProxyMode::global);
    const AppState& state = model->state();
    EXPECT_EQ(state.selectedMode, ProxyMode::rule);
    EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.connected);
    // The reload was undone with the exact configuration it had replaced.
    EXPECT_EQ(readFile(support / "TAVRINService.yaml"), before);
    EXPECT_TRUE(systemProxyOnMixedPort());
    EXPECT_TRUE(
        logged("err", "The proxy core did not switch to the requested mode; it reports: rule"));
    const auto records = switchRecords();
    ASSERT_EQ(records.size(), 1u);
    // The record keeps the reload's own success beside the rollback: hot_reloaded and rolledBack
    // are both set for the same switch.
    EXPECT_EQ(recordText(records[0], "mihomoResult"), "hot_reloaded");
    EXPECT_EQ(records[0].at("rolledBack"), true);
}

// Follows the longest failure path: the reload to global is accepted, the core still answers rule,
// the reload back to rule is refused, and the connection is taken down.
TEST_F(ModeSwitch, ARollbackThatFailsDisconnectsAndLeavesNothingBehind) {
    if (ranUnprivileged()) return;
    // The new mode is not taken, and the previous configuration is refused on the way back.
    faults["TAVRIN_CORE_FAULT_ANSWER_MODE"] = "rule";
    // The first start also uses a rule configuration, yet it passes, because the fault concerns
    // reloads and not the start.
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "mode: rule";
    makeModel();
    connect(ProxyMode::rule);

    switchMode(ProxyMode::global);
    const AppState& state = model->state();
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.connectionStartedAt);
    EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
    EXPECT_FALSE(state.modeSwitchTarget);
    EXPECT_FALSE(state.loading);
    EXPECT_EQ(json::text(state.toast.if_contains("message")),
              "Proxy mode switch and rollback failed; TAVRIN was safely disconnected");
    // The page keeps the reason beside the mode control.
    const auto page = snapshot();
    EXPECT_EQ(json::text(page.if_contains("modeSwitchPhase")), "failed");
    EXPECT_EQ(json::text(page.if_contains("modeSwitchFailureReason")),
              "Proxy mode switch and rollback failed; TAVRIN was safely disconnected");
    expectNothingLeft();
    const auto records = switchRecords();
    ASSERT_EQ(records.size(), 1u);
    // The reason joins both failures in order: what went wrong with the switch, then "; rollback:
    // " and what went wrong on the way back.
    EXPECT_NE(recordText(records[0], "failureReason").find("; rollback: "), std::string::npos);
    EXPECT_EQ(records[0].at("rolledBack"), false);
    // The final mode is still rule although no core is running: it names the selection that
    // remains, not a live connection.
    EXPECT_EQ(recordText(records[0], "finalMode"), "rule");
}

// Unlike a refused reload, this one leaves no process that could take the previous configuration
// back, so the outcome is a disconnect with a message of its own.
TEST_F(ModeSwitch, ACoreLostDuringTheReloadIsDisconnectedSafely) {
    if (ranUnprivileged()) return;
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "mode: global";
    // The match chooses the reload, the action what happens on it: the core exits instead of
    // answering with a refusal.
    faults["TAVRIN_CORE_FAULT_RELOAD_ACTION"] = "die";
    makeModel();
    connect(ProxyMode::rule);

    switchMode(ProxyMode::global);
    const AppState& state = model->state();
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
    EXPECT_FALSE(state.loading);
    EXPECT_EQ(json::text(state.toast.if_contains("message")),
              "The mode switch failed and the config could not be restored; TAVRIN was safely "
              "disconnected");
    expectNothingLeft();
}

// A runtime whose stop fails: the connection area as built, but every stop of the runtime
// reports the failure without stopping anything.
class StuckStopArea final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // The flag is ignored and the base is never called, so a core that is still up stays up. The
    // message reappears at the end of the toast and of the failure reason.
    boost::asio::awaitable<Status> runtimeStop(bool) override {
        co_return Error("Runtime", 9, "the service did not stop");
    }
};

TEST_F(ModeSwitch, ASafeDisconnectWhoseStopFailsSaysSoAndStillRestoresTheSystemProxy) {
    if (ranUnprivileged()) return;
    struct Case {
        const char* name;
        std::map<std::string, std::string> faults;
        const char* toastPrefix;
        const char* reasonPart;
        // The expected value of state.connected: false once the core has died, true when it
        // outlives the failed stop.
        bool stillRunning;
    };
    const Case cases[] = {
        // The core dies on the reload: the runtime manager has stopped it already.
        {"fatal reload",
         {{"TAVRIN_CORE_FAULT_RELOAD_MATCH", "mode: global"},
          {"TAVRIN_CORE_FAULT_RELOAD_ACTION", "die"}},
         "The mode switch failed and the background proxy could not be fully stopped: ",
         "; shutdown: the service did not stop",
         false},
        // The rollback is refused: the core still runs the new mode when the stop fails.
        {"failed rollback",
         {{"TAVRIN_CORE_FAULT_ANSWER_MODE", "rule"},
          {"TAVRIN_CORE_FAULT_RELOAD_MATCH", "mode: rule"}},
         "The switch and rollback failed, and the background proxy could not be fully stopped: ",
         "; rollback: ",
         true},
    };
    // Set before the loop, so that every makeModel below builds its model with the failing stop.
    factories.connection = [](AppModel& owner) { return std::make_unique<StuckStopArea>(owner); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning the whole map drops the faults of the case before; otherwise the "die" action
        // would carry over into the rollback case.
        faults = c.faults;
        makeModel();
        connect(ProxyMode::rule);
        switchMode(ProxyMode::global);
        const AppState& state = model->state();
        EXPECT_EQ(json::text(state.toast.if_contains("message")),
                  std::string(c.toastPrefix) + "the service did not stop");
        EXPECT_EQ(state.connected, c.stillRunning);
        EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
        EXPECT_FALSE(state.loading);
        // Never left pointing at a port whose runtime may be gone.
        EXPECT_EQ(proxySettingsSnapshot(), userProxy);
        const auto records = switchRecords();
        ASSERT_FALSE(records.empty());
        const std::string reason = json::text(records.back().if_contains("failureReason"));
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
        // Checked in both cases. In the rollback case the reason thus carries two added parts, ";
        // rollback: " and "; shutdown: ".
        EXPECT_NE(reason.find("; shutdown: the service did not stop"), std::string::npos) << reason;
        // The real stop, for the next case.
        stopAll();
    }
}

TEST_F(ModeSwitch, FullTrafficThatCannotStartRestoresThePreviousMode) {
    if (ranUnprivileged()) return;
    makeModel();
    connect(ProxyMode::rule);

    // Without the privileged helper the TUN start fails; the rule connection comes back.
    switchMode(ProxyMode::tun);
    const AppState& state = model->state();
    EXPECT_EQ(state.selectedMode, ProxyMode::rule);
    EXPECT_EQ(state.modeSwitchPhase, ProxyModeSwitchPhase::failed);
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.connected);
    // The flag must be down again after the restore, or it would outlast the switch that raised
    // it.
    EXPECT_FALSE(model->connection().usageRuntimeTransitionInFlight);
    EXPECT_EQ(coreMode(), "rule");
    EXPECT_TRUE(systemProxyOnMixedPort());
    EXPECT_EQ(json::text(state.toast.if_contains("message")),
              "Could not enable Full Traffic (TUN); the previous proxy mode was restored");
    const auto records = switchRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(recordText(records[0], "mihomoResult"), "failed");
    EXPECT_EQ(recordText(records[0], "tunResult"), "failed");
    // The record says disabled although the system proxy is back on the mixed port, so this field
    // does not describe the state after the rollback.
    EXPECT_EQ(recordText(records[0], "systemProxyResult"), "disabled");
    EXPECT_EQ(records[0].at("rolledBack"), true);
}

TEST_F(ModeSwitch, AnEndingOvertakenByANewerOperationLeavesSwitchingPossible) {
    if (ranUnprivileged()) return;
    makeModel();
    connect(ProxyMode::rule);

    switchOvertaken(*this, ProxyMode::global);
    // The overtaken switch must not have committed its selection, so the same target is still a
    // real change for the next call.
    EXPECT_EQ(model->state().selectedMode, ProxyMode::rule);

    switchMode(ProxyMode::global);
    EXPECT_FALSE(logged("warn", "A connection operation is still running"));
    EXPECT_EQ(model->state().modeSwitchPhase, ProxyModeSwitchPhase::active);
    EXPECT_EQ(model->state().selectedMode, ProxyMode::global);
    EXPECT_EQ(coreMode(), "global");
}

TEST_F(ModeSwitch, AFailureOvertakenByANewerOperationEndsSilentlyAndLeavesSwitchingPossible) {
    if (ranUnprivileged()) return;
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "mode: global";
    makeModel();
    connect(ProxyMode::rule);

    switchOvertaken(*this, ProxyMode::global);
    EXPECT_TRUE(model->state().toast.empty());

    // The next switch is admitted and takes the failure road of its own.
    switchMode(ProxyMode::global);
    EXPECT_FALSE(logged("warn", "A connection operation is still running"));
    EXPECT_EQ(model->state().modeSwitchPhase, ProxyModeSwitchPhase::failed);
    // The single record belongs to the second switch; the overtaken one left none.
    EXPECT_EQ(switchRecords().size(), 1u);
}

TEST_F(ModeSwitch, WhileDisconnectedTheModeIsOnlyStored) {
    if (ranUnprivileged()) return;
    makeModel();
    switchMode(ProxyMode::tun);
    EXPECT_EQ(model->state().selectedMode, ProxyMode::tun);
    EXPECT_EQ(stored(*model, "selected_mode"), "tun");
    // The phase becomes active even without a running core, since storing the choice completes the
    // switch.
    EXPECT_EQ(model->state().modeSwitchPhase, ProxyModeSwitchPhase::active);
    EXPECT_TRUE(
        logged("info", "Selected Full Traffic (TUN); it will be applied on the next connection"));
    EXPECT_FALSE(run(manager->isTunRunningAsync()));
    // The same mode again does nothing; a busy model refuses with one line.
    const auto lines = model->state().logs.size();
    switchMode(ProxyMode::tun);
    // An unchanged line count rules out a refusal as well, because a refused switch would have
    // logged its warning.
    EXPECT_EQ(model->state().logs.size(), lines);
    // Raised by hand to stand for a running operation. The next request asks for rule and not tun,
    // as the selected mode would be a no-op either way.
    model->set(&AppState::loading, true);
    switchMode(ProxyMode::rule);
    EXPECT_TRUE(logged("warn",
                       "A connection operation is still running. Try switching mode "
                       "again shortly."));
    EXPECT_EQ(model->state().selectedMode, ProxyMode::tun);
}

}  // namespace
}  // namespace tavrin::testing
