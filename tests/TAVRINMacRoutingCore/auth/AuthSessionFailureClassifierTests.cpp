/*
 * Checks how a status and code are classified as terminal or transient, how an Error is judged
 * through the api_code in its details, and how an epoch tells its current value from a captured
 * stale one. The classification cases run through one table, while the epoch test calls capture,
 * invalidate and accepts in sequence.
 */
#include "TAVRINMacRoutingCore/auth/AuthSessionFailureClassifier.hpp"

#include "TAVRINMacRoutingCore/auth/AuthRefreshScope.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin {
namespace {

TEST(AuthSessionFailureClassifierTest, OnlyTheFourCodesAreTerminalWhateverTheStatus) {
    struct Case {
        int status;
        const char* code;
        AuthFailureDisposition expected;
    };
    using D = AuthFailureDisposition;
    // The statuses vary on purpose: 200 and 0 are still terminal with a listed code, and 401 is
    // transient without one. Surrounding whitespace, including U+3000, and letter case are
    // ignored, but a suffix or an inner blank breaks the match.
    const Case cases[] = {
        {401, "AUTH_SESSION_REVOKED", D::terminal},
        {403, "AUTH_ACCOUNT_DISABLED", D::terminal},
        {200, "AUTH_REFRESH_EXPIRED", D::terminal},
        {0, "AUTH_REFRESH_INVALID", D::terminal},
        {401, " auth_refresh_expired\n", D::terminal},
        {401, "\u3000AUTH_SESSION_REVOKED\t", D::terminal},
        {401, "", D::transient},
        {401, "AUTH_TOKEN_EXPIRED", D::transient},
        {500, "AUTH_SESSION_REVOKED_X", D::transient},
        {401, "AUTH_SESSION _REVOKED", D::transient},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuthSessionFailureClassifier::disposition(c.status, c.code), c.expected)
            << c.code;
    }
}

TEST(AuthSessionFailureClassifierTest, ErrorsAreJudgedByTheirAPICode) {
    EXPECT_TRUE(AuthSessionFailureClassifier::isTerminal(
        Error("API", 401, "x", {{"api_code", "AUTH_ACCOUNT_DISABLED"}})));
    EXPECT_FALSE(AuthSessionFailureClassifier::isTerminal(Error("API", 401, "x")));
    // A numeric api_code counts as no code: it must neither match nor throw.
    EXPECT_FALSE(
        AuthSessionFailureClassifier::isTerminal(Error("API", 401, "x", {{"api_code", 7}})));
}

TEST(AuthCredentialRestoreEpochTest, InvalidateWrapsAndAcceptsOnlyTheCurrentValue) {
    AuthCredentialRestoreEpoch epoch;
    const auto captured = epoch.capture();
    EXPECT_TRUE(epoch.accepts(captured));
    epoch.invalidate();
    EXPECT_FALSE(epoch.accepts(captured));
    // Starting at the maximum, one invalidate wraps to 0, and 0 must then be accepted like any
    // other current value.
    AuthCredentialRestoreEpoch last(std::numeric_limits<std::uint64_t>::max());
    last.invalidate();
    EXPECT_EQ(last.value(), 0u);
    EXPECT_TRUE(last.accepts(0));
}

}  // namespace
}  // namespace tavrin
