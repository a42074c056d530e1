/*
 * Checks the cooldown of 10 s per target by moving a TestClock, which the fixture shares with the
 * limiter, between calls of allow(). An allowed call starts the cooldown; a refused one reports
 * the time left and changes nothing.
 */
#include "tavrin-service/latency/LatencyRateLimiter.hpp"

#include "support/TestClock.hpp"

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;

class LatencyRateLimiterTest : public ::testing::Test {
protected:
    LatencyTarget target(std::string host, std::int64_t port = 443) {
        return LatencyTarget{std::move(host), port, 1000ms};
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    LatencyRateLimiter limiter{clock};
};

// After 2500 ms, 7500 are left. At 2500 + 7499 = 9999 ms the target is still refused, and at
// exactly 10000 it is allowed, so the end of the cooldown is not part of it.
TEST_F(LatencyRateLimiterTest, RefusesTheSameTargetInAnyCaseUntilTheCooldownEnds) {
    EXPECT_TRUE(limiter.allow(target("Example.com")).allowed);
    clock->advance(2500ms);
    const auto refused = limiter.allow(target("EXAMPLE.COM"));
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfter, 7500ms);
    clock->advance(7499ms);
    EXPECT_FALSE(limiter.allow(target("example.com")).allowed);
    clock->advance(1ms);
    EXPECT_TRUE(limiter.allow(target("example.com")).allowed);
}

TEST_F(LatencyRateLimiterTest, ARefusalDoesNotExtendTheCooldown) {
    EXPECT_TRUE(limiter.allow(target("a.example")).allowed);
    clock->advance(9s);
    EXPECT_FALSE(limiter.allow(target("a.example")).allowed);
    clock->advance(1s);
    EXPECT_TRUE(limiter.allow(target("a.example")).allowed);
    // The allowed request restarts the cooldown.
    clock->advance(9s);
    // The cooldown restarted at 10 s and the clock is now at 19 s, so 1 s is left.
    EXPECT_EQ(limiter.allow(target("a.example")).retryAfter, 1s);
}

// The key is host and port together; a change in either gives a separate cooldown.
TEST_F(LatencyRateLimiterTest, CountsPortsAndHostsApart) {
    EXPECT_TRUE(limiter.allow(target("a.example", 443)).allowed);
    EXPECT_TRUE(limiter.allow(target("a.example", 80)).allowed);
    EXPECT_TRUE(limiter.allow(target("b.example", 443)).allowed);
    EXPECT_FALSE(limiter.allow(target("a.example", 80)).allowed);
}

}  // namespace
}  // namespace tavrin::service
