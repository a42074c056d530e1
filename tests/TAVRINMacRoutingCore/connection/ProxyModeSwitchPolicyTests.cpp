/*
 * Pins the decisions a proxy mode switch rests on: whether it may start, which road it takes, what
 * follows a failure, how the old state is restored, which phase a stale end leaves, and whether
 * the core reports the mode asked. The policy functions are called with plain values, so each
 * table row carries its whole input and rows do not affect each other. The road test also runs
 * RuntimeModeHotSwitchPolicy, whose plan is the input for road and takesSnapshot.
 */
#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchPolicy.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Phase = ProxyModeSwitchPhase;
using Road = ProxyModeSwitchRoad;

TEST(ProxyModeSwitchPolicy, AdmitsASwitchOnlyWhenNothingElseRuns) {
    struct Case {
        bool loading;
        Phase phase;
        bool refused;
    };
    // Without loading, only applying and rollback refuse, so a failed phase admits a new switch
    // just as idle does. Loading refuses in the three phases paired with it here, though each of
    // them would admit a switch on its own.
    const Case cases[] = {
        {false, Phase::idle, false},    {false, Phase::active, false},
        {false, Phase::failed, false},  {false, Phase::applying, true},
        {false, Phase::rollback, true}, {true, Phase::idle, true},
        {true, Phase::active, true},    {true, Phase::failed, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyModeSwitchPolicy::refusesEntry(c.loading, c.phase), c.refused)
            << rawValue(c.phase) << " loading " << c.loading;
        // The watchdog and the reconnect look at the phase alone.
        EXPECT_EQ(ProxyModeSwitchPolicy::noSwitchRunning(c.phase),
                  c.phase != Phase::applying && c.phase != Phase::rollback);
    }
}

// Every pair of modes, with and without a privileged runtime, through the transition plan to the
// road the switch takes and whether it reads the runtime first.
TEST(ProxyModeSwitchPolicy, TheTransitionPlanChoosesTheRoad) {
    struct Case {
        ProxyMode from;
        ProxyMode to;
        bool privileged;
        Road road;
        bool snapshot;
    };
    // Between rule and global the road is a reload with no snapshot. With TUN on either side a
    // snapshot is taken and the privileged flag picks the road: entering TUN disables first and
    // then reloads, leaving it reloads, and without privilege both directions restart.
    const Case cases[] = {
        {ProxyMode::rule, ProxyMode::global, false, Road::reload, false},
        {ProxyMode::global, ProxyMode::rule, false, Road::reload, false},
        {ProxyMode::rule, ProxyMode::global, true, Road::reload, false},
        {ProxyMode::rule, ProxyMode::tun, true, Road::disableThenReload, true},
        {ProxyMode::global, ProxyMode::tun, true, Road::disableThenReload, true},
        {ProxyMode::tun, ProxyMode::rule, true, Road::reload, true},
        {ProxyMode::tun, ProxyMode::global, true, Road::reload, true},
        {ProxyMode::rule, ProxyMode::tun, false, Road::restart, true},
        {ProxyMode::global, ProxyMode::tun, false, Road::restart, true},
        {ProxyMode::tun, ProxyMode::rule, false, Road::restart, true},
        {ProxyMode::tun, ProxyMode::global, false, Road::restart, true},
    };
    for (const auto& c : cases) {
        // The plan takes the modes as text, so each row also checks that rawValue yields names the
        // plan understands.
        const auto plan =
            RuntimeModeHotSwitchPolicy::plan(rawValue(c.from), rawValue(c.to), c.privileged);
        SCOPED_TRACE(std::string(rawValue(c.from)) + " -> " + std::string(rawValue(c.to)) +
                     (c.privileged ? " privileged" : ""));
        EXPECT_EQ(ProxyModeSwitchPolicy::road(plan), c.road);
        EXPECT_EQ(ProxyModeSwitchPolicy::takesSnapshot(plan), c.snapshot);
    }
    // A restart that leaves the system proxy alone still reads the runtime first.
    RuntimeModeTransitionPlan restart;
    // Only the strategy is set and the other members keep their defaults, so this plan does not
    // depend on the plan function.
    restart.strategy = RuntimeModeTransitionStrategy::restartRuntime;
    EXPECT_EQ(ProxyModeSwitchPolicy::road(restart), Road::restart);
    EXPECT_TRUE(ProxyModeSwitchPolicy::takesSnapshot(restart));
}

TEST(ProxyModeSwitchPolicy, TheFailureRoadTestsStalenessThenTheFatalDomainThenThePrompt) {
    using Outcome = ProxyModeSwitchFailureOutcome;
    constexpr std::string_view fatal = ProxyModeSwitchPolicy::rollbackFatalDomain;
    constexpr std::string_view recovered = ProxyModeSwitchPolicy::reloadRecoveredDomain;
    struct Case {
        bool current;
        std::string_view domain;
        ProxyMode previous;
        bool cancelled;
        bool tunRunning;
        Outcome outcome;
    };
    // The rows follow the order of the tests. An outcome that is no longer current is abandoned
    // even with the fatal domain, and the fatal domain then wins over the prompt. Keeping full
    // traffic needs three things together: the previous mode was TUN, the prompt was cancelled and
    // TUN still runs. Each of the three rows after it drops one of these and falls back to
    // restore.
    const Case cases[] = {
        {false, fatal, ProxyMode::rule, false, false, Outcome::abandon},
        {false, "Runtime", ProxyMode::tun, true, true, Outcome::abandon},
        {true, fatal, ProxyMode::rule, false, false, Outcome::safeDisconnect},
        // The fatal domain wins over a cancelled prompt while TUN still runs.
        {true, fatal, ProxyMode::tun, true, true, Outcome::safeDisconnect},
        {true, "Runtime", ProxyMode::tun, true, true, Outcome::keepFullTraffic},
        {true, "Runtime", ProxyMode::tun, true, false, Outcome::restore},
        {true, "Runtime", ProxyMode::tun, false, true, Outcome::restore},
        {true, "Runtime", ProxyMode::rule, true, true, Outcome::restore},
        {true, recovered, ProxyMode::global, false, false, Outcome::restore},
        {true, "ModeSwitch", ProxyMode::rule, false, false, Outcome::restore},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyModeSwitchPolicy::failureOutcome(c.current, c.domain, c.previous,
                                                        c.cancelled, c.tunRunning),
                  c.outcome)
            << c.domain << " from " << rawValue(c.previous);
    }
}

TEST(ProxyModeSwitchPolicy, ARestoreUndoesASuccessfulReloadRatherThanRestarting) {
    using Way = ProxyModeSwitchRestoreWay;
    // This domain is decided before the flag, so false and true give the same way. For the other
    // domains below the flag decides: true undoes the hot reload, false restarts.
    EXPECT_EQ(ProxyModeSwitchPolicy::restoreWay("RuntimeConfigReloadRecovered", false),
              Way::systemProxyOnly);
    EXPECT_EQ(ProxyModeSwitchPolicy::restoreWay("RuntimeConfigReloadRecovered", true),
              Way::systemProxyOnly);
    EXPECT_EQ(ProxyModeSwitchPolicy::restoreWay("SystemProxy", true), Way::undoHotReload);
    EXPECT_EQ(ProxyModeSwitchPolicy::restoreWay("ModeSwitch", true), Way::undoHotReload);
    EXPECT_EQ(ProxyModeSwitchPolicy::restoreWay("Runtime", false), Way::restart);
}

TEST(ProxyModeSwitchPolicy, AStaleEndLeavesAPhaseThatAdmitsTheNextSwitch) {
    // The loop runs over the shared list, so a phase added there is checked here without a change
    // to this test.
    for (const auto phase : allProxyModeSwitchPhases) {
        const auto left = ProxyModeSwitchPolicy::staleEndPhase(phase);
        // Leaving applying or rollback behind would make refusesEntry turn away the next switch,
        // with loading false as here.
        EXPECT_FALSE(ProxyModeSwitchPolicy::refusesEntry(false, left)) << rawValue(phase);
        // When no switch is running the phase must come back untouched, so a late end cannot turn
        // active or failed into something else.
        if (ProxyModeSwitchPolicy::noSwitchRunning(phase)) {
            EXPECT_EQ(left, phase);
        }
    }
}

TEST(ProxyModeSwitchPolicy, TheCoreMustReportTheModeAsked) {
    struct Case {
        ProxyMode asked;
        const char* mode;
        bool tun;
        bool runs;
    };
    // The reported mode is trimmed and compared without regard to case, as " Rule\n" shows. A rule
    // request also fails when TUN is on, even though the text matches. A TUN request needs the
    // flag on and accepts rule or global as the text, but not direct.
    const Case cases[] = {
        {ProxyMode::rule, "rule", false, true},    {ProxyMode::rule, " Rule\n", false, true},
        {ProxyMode::rule, "global", false, false}, {ProxyMode::rule, "rule", true, false},
        {ProxyMode::rule, "", false, false},       {ProxyMode::global, "global", false, true},
        {ProxyMode::global, "rule", false, false}, {ProxyMode::global, "direct", false, false},
        {ProxyMode::tun, "rule", true, true},      {ProxyMode::tun, "global", true, true},
        {ProxyMode::tun, "rule", false, false},    {ProxyMode::tun, "direct", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyModeSwitchPolicy::coreRunsMode(c.asked, c.mode, c.tun), c.runs)
            << rawValue(c.asked) << " / " << c.mode << (c.tun ? " tun" : "");
    }
}

}  // namespace
}  // namespace tavrin
