/*
 * Races a clean-up coroutine against a time limit on a test clock and checks which of them decides
 * the outcome, and when. Each case starts the wait on the actor, moves the clock past both
 * deadlines and then inspects the result, so no real time is spent.
 */
#include "TAVRINMacRoutingCore/runtime/ApplicationTerminationCleanup.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Outcome = ApplicationTerminationCleanupOutcome;
using testing::spawn;

class ApplicationTerminationCleanupTest : public ::testing::Test {
protected:
    MainActor actor;
    TestClock clock;
};

TEST_F(ApplicationTerminationCleanupTest, TheFirstToFinishGivesTheOneOutcome) {
    struct Case {
        double limit;
        Clock::Duration cleanupTakes;
        bool cleanupResult;
        Outcome expected;
        Clock::Duration reportedAfter;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits of zero, below zero or NaN time out at once, and a huge limit is held to one hour:
    // 1e9 reports after 3600s although the clean-up needs 7200s.
    const std::vector<Case> cases = {
        {20, 1s, true, Outcome::succeeded, 1s},       {20, 1s, false, Outcome::failed, 1s},
        {0.05, 10s, true, Outcome::timedOut, 50ms},   {0, 1s, true, Outcome::timedOut, 0s},
        {-1, 1s, true, Outcome::timedOut, 0s},        {nan, 1s, true, Outcome::timedOut, 0s},
        {1e9, 7200s, true, Outcome::timedOut, 3600s},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        int cleanupEnds = 0;
        auto cleanup = [&]() -> boost::asio::awaitable<bool> {
            co_await clock.sleep(c.cleanupTakes);
            ++cleanupEnds;
            co_return c.cleanupResult;
        };
        const auto started = clock.steadyNow();
        std::optional<Clock::Duration> reportedAt;
        auto waiting = [&]() -> boost::asio::awaitable<Outcome> {
            const Outcome outcome =
                co_await ApplicationTerminationCleanup::wait(clock, c.limit, cleanup);
            reportedAt = clock.steadyNow() - started;
            co_return outcome;
        };
        auto outcome = spawn(actor.executor(), waiting());
        // Starts the wait before time moves, so its sleeps count from the same instant as started.
        actor.poll();
        // Must also pass the end of a clean-up that lost the race, since it still refers to this
        // iteration's locals: with 0.05 and 10s the clock moves 11s.
        clock.advance(std::max(c.cleanupTakes, c.reportedAfter) + 1s);
        actor.poll();
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(*outcome->value, c.expected);
        EXPECT_EQ(*reportedAt, c.reportedAfter);
        // The clean-up is never interrupted, and a late result resumes nobody twice.
        EXPECT_EQ(cleanupEnds, 1);
        // With a limit of 20 and a clean-up of 1s the clock moves only 2s, so the timeout's sleep
        // has to be withdrawn, not merely run out.
        EXPECT_EQ(clock.pendingSleepers(), 0u);
    }
}

}  // namespace
}  // namespace tavrin
