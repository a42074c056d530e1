/*
 * Tests how two usage report sessions are compared and how the runtime gate uses that to hold one
 * start or stop at a time. A begin call is admitted against the current session, and the operation
 * stays held until a finish call of the same kind and scope releases it.
 */
#include "TAVRINMacRoutingCore/connection/UsageReportRuntimeGate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tavrin {
namespace {

// The members are filled by position and several neighbours are strings, so two swapped values
// would still compile.
UsageReportSessionScope sessionScope() {
    return {7,
            "https://api.tavrin-a.test",
            "https://api.tavrin-a.test",
            42,
            "user@example.test",
            "access",
            "refresh",
            "device",
            "en"};
}

TEST(UsageReportSessionScopeTest, TokensAndLanguageSeparateOnlyTheFullComparison) {
    const auto base = sessionScope();
    EXPECT_TRUE(base.matches(base));
    EXPECT_TRUE(base.matchesRuntimeSession(base));
    EXPECT_FALSE(base.matches(std::nullopt));
    EXPECT_FALSE(base.matchesRuntimeSession(std::nullopt));

    struct Case {
        const char* what;
        std::function<void(UsageReportSessionScope&)> change;
        bool sameRuntimeSession;
    };
    // Each row changes one field. The api base row adds just a trailing slash and leaves the
    // origin alone, yet that already makes another runtime session.
    const Case cases[] = {
        {"access token", [](auto& s) { s.accessToken = "other"; }, true},
        {"refresh token", [](auto& s) { s.refreshToken = "other"; }, true},
        {"language", [](auto& s) { s.language = "zh"; }, true},
        {"session generation", [](auto& s) { s.sessionGeneration = 8; }, false},
        {"api base", [](auto& s) { s.apiBase = "https://api.tavrin-a.test/"; }, false},
        {"origin", [](auto& s) { s.normalizedAPIOrigin = "https://api.tavrin-b.test"; }, false},
        {"user", [](auto& s) { s.userID = 43; }, false},
        {"account", [](auto& s) { s.normalizedAccount = "other@example.test"; }, false},
        {"device", [](auto& s) { s.deviceID = "other"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one change from leaking into the next.
        auto other = base;
        c.change(other);
        EXPECT_FALSE(base.matches(other)) << c.what;
        EXPECT_EQ(base.matchesRuntimeSession(other), c.sameRuntimeSession) << c.what;
    }
}

TEST(UsageReportRuntimeGateTest, OneOperationAtATimeReleasedOnlyByItsOwnFinish) {
    const auto scope = sessionScope();
    auto refreshed = scope;
    refreshed.accessToken = "access-2";
    auto otherSession = scope;
    otherSession.sessionGeneration = 8;

    UsageReportRuntimeGate gate;
    // No current session and a session of another generation are both refused, and a refused begin
    // must leave the gate idle.
    EXPECT_FALSE(gate.beginScopedStop(scope, std::nullopt));
    EXPECT_FALSE(gate.beginScopedStart(scope, otherSession));
    EXPECT_FALSE(gate.operation());

    // The current session's token was refreshed: still the same runtime session.
    ASSERT_TRUE(gate.beginScopedStart(scope, refreshed));
    EXPECT_FALSE(gate.beginScopedStop(scope, scope));
    EXPECT_FALSE(gate.beginInvalidatedSessionStop(scope));
    // The start was admitted with refreshed as the current session, yet refreshed cannot finish
    // it: beginning needs the same runtime session, while finishing needs the scope that was
    // begun, access token included.
    gate.finishScopedStop(scope);       // the other kind
    gate.finishScopedStart(refreshed);  // another scope
    ASSERT_TRUE(gate.operation());
    EXPECT_EQ(gate.operation()->kind, UsageReportRuntimeGate::Kind::start);
    EXPECT_EQ(gate.operation()->scope, scope);
    gate.finishScopedStart(scope);
    EXPECT_FALSE(gate.operation());

    // After a sign-out nobody is signed in, and the stop is still admitted.
    ASSERT_TRUE(gate.beginInvalidatedSessionStop(otherSession));
    EXPECT_FALSE(gate.beginScopedStop(scope, scope));
    // A stop begun for an invalidated session is released by the same finish call as a scoped one.
    gate.finishScopedStop(otherSession);
    EXPECT_FALSE(gate.operation());
    gate.finishScopedStop(otherSession);  // on an idle gate: nothing
    EXPECT_TRUE(gate.beginScopedStop(scope, scope));
}

}  // namespace
}  // namespace tavrin
