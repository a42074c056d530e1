/*
 * Exercises the small state holders that decide whether a connection may be retried or resumed,
 * and the rule that picks the level under which a log line is shown. The retry test drives one
 * state object through a single long sequence, so its steps depend on their order. The generation
 * test uses a captured token together with a scope, then invalidates it and expects the old token
 * to be refused.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimeReconnectState.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrin {
namespace {

TEST(RuntimeAutoReconnectStateTest, BacksOffOnlyForAnEstablishedWantedConnection) {
    RuntimeAutoReconnectState state;
    // A retry needs both an intent and a runtime that has started once; the next two refusals show
    // that neither a fresh state nor an intent alone is enough.
    EXPECT_EQ(state.scheduleRetry(false, 1, 30), std::nullopt);
    state.beginConnectionIntent();
    EXPECT_EQ(state.scheduleRetry(false, 1, 30), std::nullopt);
    state.markRuntimeStarted();
    EXPECT_EQ(state.scheduleRetry(true, 1, 30), std::nullopt);
    EXPECT_EQ(state.attempt, 0);

    std::vector<double> delays;
    for (int i = 0; i < 7; ++i) {
        auto delay = state.scheduleRetry(false, 1, 30);
        ASSERT_TRUE(delay);
        EXPECT_EQ(state.scheduleRetry(false, 1, 30), std::nullopt);  // already scheduled
        delays.push_back(*delay);
        EXPECT_TRUE(state.beginScheduledRetry(false));
        state.markRuntimeStarted();  // keeps the count
    }
    // The delay doubles from 1 and stops at the maximum: the sixth would be 32 and is cut to 30.
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_FALSE(state.beginScheduledRetry(false));

    state.attempt = 1000;
    // The exponent is capped at 30, so attempt 1000 gives 1073741824 instead of 2 to the power
    // 1000. The maximum of 1e12 is set high so that it does not hide this cap.
    EXPECT_EQ(state.scheduleRetry(false, 1, 1e12), std::pow(2.0, 30));
    state.beginConnectionIntent();  // already wanted: nothing is reset
    EXPECT_EQ(state.attempt, 1001);
    state.markConnected();
    // Connecting drops the retry scheduled above as well as the count, which is why the next
    // scheduleRetry is granted.
    EXPECT_EQ(state, (RuntimeAutoReconnectState{true, true, false, 0}));
    // A negative base delay is raised to zero.
    EXPECT_EQ(state.scheduleRetry(false, -5, 30), 0.0);
    EXPECT_FALSE(state.beginScheduledRetry(true));
    state.cancel();
    EXPECT_EQ(state, RuntimeAutoReconnectState{});
    // After cancel nobody wants the connection, so a late connected report must not revive the
    // state.
    state.markConnected();
    EXPECT_EQ(state, RuntimeAutoReconnectState{});
}

struct Scope {
    std::uint64_t sessionGeneration = 1;
    std::string apiBase = "https://a.test";
    std::string normalizedAPIOrigin = "https://a.test";
    std::string userID = "u";
    std::string normalizedAccount = "a@b";
    std::string deviceID = "d";
    std::string accessToken = "t1";
};

TEST(RuntimeConnectionGenerationTest, PermitsOnlyTheCurrentTokenAndScope) {
    RuntimeConnectionGeneration generation;
    const std::string token = generation.capture();
    const Scope scope;
    Scope refreshed = scope;
    refreshed.accessToken = "t2";
    // A refreshed access token still belongs to the same scope, whereas a changed userID below
    // does not.
    EXPECT_TRUE(generation.permits(token, scope, refreshed, false));
    EXPECT_FALSE(generation.permits(token, scope, scope, true));
    Scope otherUser = scope;
    otherUser.userID = "v";
    EXPECT_FALSE(generation.permits(token, scope, otherUser, false));
    generation.invalidate();
    EXPECT_NE(generation.capture(), token);
    EXPECT_FALSE(generation.permits(token, scope, scope, false));

    const StartupAutoConnectScope startup{3, "https://a.test", token};
    EXPECT_TRUE(startup.permits(3, "https://a.test", token, true, true, false));
    // The address is compared exactly, so even a difference in letter case refuses the start.
    EXPECT_FALSE(startup.permits(3, "https://A.test", token, true, true, false));
    EXPECT_FALSE(startup.permits(3, "https://a.test", token, false, true, false));
    EXPECT_FALSE(startup.permits(3, "https://a.test", token, true, false, false));
    EXPECT_FALSE(startup.permits(3, "https://a.test", token, true, true, true));
    EXPECT_FALSE(startup.permits(4, "https://a.test", token, true, true, false));
}

TEST(RuntimeLogVisibilityPolicyTest, ShowsLinesUnderTheirCustomerLevel) {
    struct Case {
        std::string line;
        std::string fallback;
        std::optional<std::string> level;
    };
    // Lines marked [tcp] or [UDP] stay hidden even at level error. A level inside the line wins
    // over the fallback, so debug is hidden although the fallback is err. In sublevel=error the
    // word is not a key of its own, so the fallback info applies and hides the line. Fallbacks are
    // trimmed and mapped, as with \" Fatal \" to err, but an unknown one such as Custom is kept as
    // written.
    const std::vector<Case> cases = {
        {"time=1 level=info msg=\"[tcp] 1.2.3.4 --> x\"", "warn", std::nullopt},
        {"level=error [UDP] x", "warn", std::nullopt},
        {"time=1 level=ERROR msg=boom", "info", "err"},
        {"level = \"Warning\" msg=x", "info", "warn"},
        {"level=notice msg=x", "info", "notice"},
        {"sublevel=error plain", "info", std::nullopt},
        {"no level here", "info", std::nullopt},
        {"no level here", "warn", "warn"},
        {"no level here", " Fatal ", "err"},
        {"no level here", "Custom", "Custom"},
        {"level=debug", "err", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RuntimeLogVisibilityPolicy::presentationLevel(c.line, c.fallback), c.level)
            << c.line;
}

}  // namespace
}  // namespace tavrin
