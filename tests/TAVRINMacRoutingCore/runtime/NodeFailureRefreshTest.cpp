/*
 * Checks how automatic refreshes after node failures are spaced out, and how an error is marked as
 * a node failure. The backoff gets its time and random number from lambdas, so the tests control
 * both; the marking is tested on errors that are wrapped, mislabelled or cancellations.
 */
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {

using Backoff = NodeFailureRefreshBackoff;

TEST(NodeFailureRefreshBackoffTest, DistancesGrowAndCapBeforeJitter) {
    struct Case {
        std::int64_t count;
        double random;
        double seconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The distance is 30 doubled per count, capped at 1800, then stretched by up to 20%. Count 6
    // gives 1920, capped to 1800, times 1.1 is 1980. Random values are held to 0 through 1, so 7
    // counts as 1, while NaN and infinity count as 0.
    const std::vector<Case> cases = {
        {0, 0.5, 33}, {6, 0.5, 1980}, {5, 0, 960}, {-3, 0, 30}, {1000, 1, 2160},
        {0, nan, 30}, {0, inf, 30},   {0, -1, 30}, {0, 7, 36},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(Backoff::interval(c.count, 30, 1800, 0.2, c.random), c.seconds) << c.count;
    // Large counts must level off at the cap without the doubling overflowing.
    EXPECT_EQ(Backoff::interval(1000, 30, 1800, 0.2, 0.3),
              Backoff::interval(40, 30, 1800, 0.2, 0.3));
}

TEST(NodeFailureRefreshBackoffTest, RefreshesAreAllowedOnlyPastTheDistance) {
    auto t = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
    // The clock lambda reads t by reference, so adding to t moves this object's time.
    Backoff backoff(
        30, 1800, 0.2, [&] { return t; }, [] { return 0.5; });
    EXPECT_TRUE(backoff.beginAutomaticRefresh());
    t += std::chrono::seconds(10);
    EXPECT_FALSE(backoff.canRefreshNow());
    EXPECT_FALSE(backoff.beginAutomaticRefresh());
    // The refused attempt is not counted, so it does not lengthen the next distance.
    EXPECT_EQ(backoff.automaticRefreshCount(), 1);
    t += std::chrono::seconds(23);  // exactly at the next allowed time
    EXPECT_TRUE(backoff.canRefreshNow());
    EXPECT_TRUE(backoff.beginAutomaticRefresh());
    // No time has passed since the last refresh, so only the reset allows the next one. It also
    // restarts the count: the distance is 33s again, not the 132s of a third refresh.
    backoff.reset();
    EXPECT_TRUE(backoff.beginAutomaticRefresh());
    EXPECT_EQ(*backoff.nextAllowedAt() - t, std::chrono::seconds(33));

    Backoff zero(
        -1, 1800, 0.2, [&] { return t; }, [] { return 0.5; });
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(zero.beginAutomaticRefresh());
    EXPECT_EQ(zero.automaticRefreshCount(), 3);
}

TEST(NodeConnectionFailurePolicyTest, MarksSurviveWrappingButNotCancellation) {
    const Error plain("Runtime", 3, "start failed");
    const Error marked = NodeConnectionFailurePolicy::marked(plain);
    EXPECT_TRUE(NodeConnectionFailurePolicy::isNodeFailure(marked));
    EXPECT_FALSE(NodeConnectionFailurePolicy::isNodeFailure(plain));
    EXPECT_TRUE(
        NodeConnectionFailurePolicy::isNodeFailure(withUnderlyingError(Error("Outer", 1), marked)));
    // The mark must be a boolean; the text "true" does not count.
    Error textMark = plain;
    textMark.userInfo[NodeConnectionFailurePolicy::userInfoKey] = "true";
    EXPECT_FALSE(NodeConnectionFailurePolicy::isNodeFailure(textMark));
    Error falseMark = plain;
    falseMark.userInfo[NodeConnectionFailurePolicy::userInfoKey] = false;
    // A false mark on the outer error does not hide a true one further in.
    EXPECT_TRUE(NodeConnectionFailurePolicy::isNodeFailure(withUnderlyingError(falseMark, marked)));
    EXPECT_EQ(NodeConnectionFailurePolicy::marked(falseMark).userInfo.at(
                  NodeConnectionFailurePolicy::userInfoKey),
              true);
    const Error cancelled = cancellationError();
    // A cancellation is handed back without a mark.
    EXPECT_EQ(NodeConnectionFailurePolicy::marked(cancelled).userInfo, cancelled.userInfo);
    EXPECT_FALSE(
        NodeConnectionFailurePolicy::isNodeFailure(NodeConnectionFailurePolicy::marked(cancelled)));
}

}  // namespace
}  // namespace tavrin
