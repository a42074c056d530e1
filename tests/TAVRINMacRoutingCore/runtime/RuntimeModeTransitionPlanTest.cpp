/*
 * Covers the decisions and transactions behind a change of runtime mode. A table of mode pairs
 * fixes whether the configuration can be reloaded or the runtime must restart, and when the system
 * proxy is switched off or on around it. The two transaction tests pass in callbacks that record
 * or count their calls, so they check which steps ran as well as the result. Failures are
 * recognised by error codes, through which the earlier errors can still be reached.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimeModeTransitionPlan.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using S = RuntimeModeTransitionStrategy;
using A = RuntimeSystemProxyTransitionAction;

TEST(RuntimeModeHotSwitchPolicyTest, PlansEveryPairOfModes) {
    struct Case {
        std::string from;
        std::string to;
        bool privileged;
        RuntimeModeTransitionPlan plan;
    };
    // Modes are trimmed and compared without case, so \"  Rule\\n\" to \"TUN\" plans like rule to
    // tun. Rule and global swap by reload with or without privilege, but entering or leaving tun
    // reloads only with it. An unchanged mode restarts, and so does direct paired with tun, even
    // when privileged. The last flag of a plan is true exactly in the rows whose target is tun.
    const std::vector<Case> cases = {
        {"  Rule\n", "TUN", true, {S::reloadConfiguration, A::disableBeforeTransition, true}},
        {"rule", "tun", false, {S::restartRuntime, A::disableBeforeTransition, true}},
        {"tun", "tun", true, {S::restartRuntime, A::unchanged, true}},
        {"rule", "global", false, {S::reloadConfiguration, A::unchanged, false}},
        {"global", "rule", true, {S::reloadConfiguration, A::unchanged, false}},
        {"rule", "rule", true, {S::restartRuntime, A::unchanged, false}},
        {"tun", "global", false, {S::restartRuntime, A::enableAfterTransition, false}},
        {"tun", "global", true, {S::reloadConfiguration, A::enableAfterTransition, false}},
        {"direct", "tun", true, {S::restartRuntime, A::disableBeforeTransition, true}},
        {"tun", "direct", true, {S::restartRuntime, A::enableAfterTransition, false}},
        {"", "", true, {S::restartRuntime, A::unchanged, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(RuntimeModeHotSwitchPolicy::plan(c.from, c.to, c.privileged), c.plan);
        // canHotSwitch must agree with the plan: it is true just when the plan reloads instead of
        // restarting.
        EXPECT_EQ(RuntimeModeHotSwitchPolicy::canHotSwitch(c.from, c.to, c.privileged),
                  c.plan.strategy == S::reloadConfiguration);
    }
    // A proxy state that could not be read blocks tun just as an enabled proxy does; only a
    // confirmed disabled one lets it in.
    EXPECT_FALSE(
        RuntimeSystemProxyTransitionPolicy::canEnterTun(RuntimeSystemProxyState::unavailable));
    EXPECT_FALSE(RuntimeSystemProxyTransitionPolicy::canEnterTun(RuntimeSystemProxyState::enabled));
    EXPECT_TRUE(RuntimeSystemProxyTransitionPolicy::canEnterTun(
        RuntimeSystemProxyState::confirmedDisabled));
}

TEST(RuntimeSystemProxyDisableTransactionTest, OnlyTheReReadDecides) {
    struct Case {
        bool shouldCleanup;
        RuntimeSystemProxyState read;
        bool ok;
    };
    // The state read back decides the outcome. In the second row the cleanup runs and the result
    // is still a failure, because unavailable is no proof that the proxy is off.
    for (const Case& c : {Case{false, RuntimeSystemProxyState::enabled, false},
                          Case{true, RuntimeSystemProxyState::unavailable, false},
                          Case{true, RuntimeSystemProxyState::confirmedDisabled, true}}) {
        int cleanups = 0;
        const Status status = RuntimeSystemProxyDisableTransaction::execute(
            c.shouldCleanup, [&] { ++cleanups; }, [&] { return c.read; });
        // The cleanup runs once when asked for and not at all otherwise; the first row still reads
        // the state and fails on enabled.
        EXPECT_EQ(cleanups, c.shouldCleanup ? 1 : 0);
        EXPECT_EQ(status.ok(), c.ok);
        if (!c.ok) {
            // The error carries the state that was read, under the key state, so a caller can tell
            // enabled from unavailable.
            EXPECT_EQ(status.error().userInfoText("state"),
                      RuntimeSystemProxyDisableTransaction::stateName(c.read));
        }
    }
}

TEST(RuntimeConfigApplyTransactionTest, RollsBackAFailedValidation) {
    // The three errors have different codes, 5, 6 and 7, so the checks below can tell which step
    // an error came from.
    const Error applyError("Reload", 5, "reload failed");
    const Error validateError("Select", 6, "no node");
    const Error rollbackError("Reload", 7, "rollback failed");
    struct Case {
        bool applyFails;
        bool validateFails;
        bool rollbackFails;
        std::optional<std::int64_t> code;  // nothing: success
        std::vector<std::string> calls;
    };
    // A failed apply ends the transaction at once, with no rollback. A failed validation does roll
    // back, and the code then tells whether that rollback worked.
    const std::vector<Case> cases = {
        {false, false, false, std::nullopt, {"apply", "validate"}},
        {true, false, false, 5, {"apply"}},
        {false,
         true,
         false,
         RuntimeConfigApplyTransaction::recoveredCode,
         {"apply", "validate", "rollback"}},
        {false,
         true,
         true,
         RuntimeConfigApplyTransaction::unrecoverableCode,
         {"apply", "validate", "rollback"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        const auto result = RuntimeConfigApplyTransaction::execute<std::string>(
            [&]() -> Result<std::string> {
                calls.push_back("apply");
                if (c.applyFails) return applyError;
                // What apply returns is passed on to validate and is also the value of a
                // successful transaction.
                return std::string("previous config");
            },
            [&](const std::string& value) -> Status {
                calls.push_back("validate");
                EXPECT_EQ(value, "previous config");
                if (c.validateFails) return validateError;
                return {};
            },
            [&](const std::string&) -> Status {
                calls.push_back("rollback");
                if (c.rollbackFails) return rollbackError;
                return {};
            });
        EXPECT_EQ(calls, c.calls);
        if (!c.code) {
            EXPECT_EQ(result.value(), "previous config");
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, *c.code);
        // The check on applyFails keeps the plain apply error, code 5, out of this branch whatever
        // numbers the two transaction codes have.
        if (*c.code >= RuntimeConfigApplyTransaction::recoveredCode && !c.applyFails) {
            EXPECT_EQ(RuntimeConfigApplyTransaction::original(result.error())->code, 6);
            const auto recovery = RuntimeConfigApplyTransaction::recovery(result.error());
            // The validation error, code 6, is kept in both cases; a recovery error exists only
            // when the rollback failed too, and then it is code 7.
            EXPECT_EQ(recovery.has_value(), c.rollbackFails);
            if (recovery) {
                EXPECT_EQ(recovery->code, 7);
            }
        } else {
            // An apply error comes back with its own domain and code, not wrapped in a transaction
            // error.
            EXPECT_EQ(result.error().domain, "Reload");
        }
    }
}

}  // namespace
}  // namespace tavrin
