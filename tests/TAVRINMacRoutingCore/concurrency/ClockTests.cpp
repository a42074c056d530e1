/*
 * Checks the virtual TestClock in detail and the real SystemClock briefly. In virtual time nothing
 * wakes until advance() is called, which steps from one deadline to the next and lets the woken
 * coroutine run and sleep again before going on. A test therefore spawns a flow, polls until it
 * sleeps, advances, and compares exact times. Cancellation may come through a handle or through
 * Asio itself, and either way no sleeper may be left behind. SystemClock tests pump the actor
 * until a condition holds, since real time gives no exact counts.
 */
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::spawn;

class TestClockTest : public ::testing::Test {
protected:
    MainActor actor;
    TestClock clock;
};

TEST_F(TestClockTest, PollLoopRunsEveryIterationInVirtualTime) {
    const auto started = clock.steadyNow();
    std::vector<std::chrono::milliseconds> wokeAt;
    auto poll = [&]() -> asio::awaitable<int> {
        int iterations = 0;
        // 10 s in steps of 50 ms make 200 rounds. The last sleep wakes exactly at 10 s, where the
        // condition turns false.
        while (clock.steadyNow() - started < 10s) {
            co_await clock.sleep(50ms);
            EXPECT_TRUE(actor.isCurrent());
            wokeAt.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - started));
            ++iterations;
        }
        co_return iterations;
    };
    auto outcome = spawn(actor.executor(), poll());
    // Brings the loop to its first sleep; the advance needs a sleeper whose deadline is counted
    // from the start.
    actor.poll();
    clock.advance(1s);
    EXPECT_EQ(wokeAt.size(), 20u);  // one advance runs every iteration that falls due
    clock.advance(9s);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(*outcome->value, 200);
    // The times must be the exact deadlines, 50 ms, 100 ms and so on, not the moment the whole
    // advance ends at.
    for (std::size_t i = 0; i < wokeAt.size(); ++i)
        EXPECT_EQ(wokeAt[i], std::chrono::milliseconds(50 * (i + 1)));
    EXPECT_EQ(clock.steadyNow() - started, 10s);
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(TestClockTest, WallTimeMovesWithAdvanceAndCanBeSet) {
    EXPECT_EQ(clock.now(), TestClock::defaultWallStart());
    clock.advance(90s);
    EXPECT_EQ(clock.now(), TestClock::defaultWallStart() + 90s);
    const auto steady = clock.steadyNow();
    // A jump back by a day, as when the system time is corrected; later advances must count from
    // the new value.
    const auto jumped = TestClock::defaultWallStart() - 24h;
    clock.setNow(jumped);
    EXPECT_EQ(clock.now(), jumped);
    EXPECT_EQ(clock.steadyNow(), steady);  // a wall clock change does not move steady time
    clock.advance(1s);
    EXPECT_EQ(clock.now(), jumped + 1s);

    TestClock custom(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    EXPECT_EQ(custom.now().time_since_epoch(), std::chrono::seconds(1000));
}

TEST_F(TestClockTest, SleepersWakeInDeadlineOrderTiesInCreationOrder) {
    std::vector<std::string> woke;
    const auto start = clock.steadyNow();
    auto sleeper = [&](std::string name, Clock::Duration duration) -> asio::awaitable<void> {
        co_await clock.sleep(duration);
        // Notes the steady time seen on waking, so that a sleeper woken late or at the end of the
        // advance would show a wrong number.
        woke.push_back(name + "@" +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          clock.steadyNow() - start)
                                          .count()));
    };
    struct Case {
        const char* name;
        Clock::Duration duration;
    };
    const Case cases[] = {{"c", 300ms}, {"a", 100ms}, {"b1", 200ms}, {"b2", 200ms}, {"z", 5s}};
    std::vector<std::shared_ptr<testing::Spawned<testing::Nothing>>> outcomes;
    for (const auto& c : cases) {
        outcomes.push_back(spawn(actor.executor(), sleeper(c.name, c.duration)));
        actor.poll();  // each sleep begins in the order listed
    }
    EXPECT_EQ(clock.pendingSleepers(), 5u);
    EXPECT_EQ(clock.nextDeadline(), clock.steadyNow() + 100ms);
    // Passes the deadlines at 100 ms and 200 ms but not the one at 300 ms. The first sleeper sees
    // 100 and not 250, because the clock stops at each deadline on the way.
    clock.advance(250ms);
    EXPECT_EQ(woke, (std::vector<std::string>{"a@100", "b1@200", "b2@200"}));
    clock.advance(50ms);
    EXPECT_EQ(woke.back(), "c@300");
    // Only "z" with its 5 s is left.
    EXPECT_EQ(clock.pendingSleepers(), 1u);
    EXPECT_FALSE(outcomes.back()->done);
}

TEST_F(TestClockTest, SleepWakesAtOnceForZeroDuration) {
    auto flow = [&]() -> asio::awaitable<void> { co_await clock.sleep(0ms); };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(TestClockTest, CancellingTheHandleWakesTheSleeperWithCancellationError) {
    CancellationHandle handle;
    bool after = false;
    auto flow = [&]() -> asio::awaitable<void> {
        co_await clock.sleep(1h, handle);
        // Must not be reached, since the cancelled sleep throws.
        after = true;
    };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    EXPECT_EQ(clock.pendingSleepers(), 1u);
    handle.cancel();
    EXPECT_EQ(clock.pendingSleepers(), 0u);  // forgotten at once
    actor.poll();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->threw<CancellationError>());
    EXPECT_FALSE(after);

    auto again = spawn(actor.executor(), flow());  // a cancelled handle never sleeps
    actor.poll();
    EXPECT_TRUE(again->threw<CancellationError>());
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(TestClockTest, AsioCancellationOfTheCoroutineEndsTheSleep) {
    using namespace asio::experimental::awaitable_operators;
    auto shortSleep = [&]() -> asio::awaitable<void> { co_await clock.sleep(100ms); };
    auto longSleep = [&]() -> asio::awaitable<void> { co_await clock.sleep(1h); };
    auto race = [&]() -> asio::awaitable<std::size_t> {
        // The operator ends the other sleep as soon as one finishes, through Asio's own
        // cancellation and without a handle. Index 0 stands for the left operand, the short sleep.
        auto winner = co_await (shortSleep() || longSleep());
        co_return winner.index();
    };
    auto outcome = spawn(actor.executor(), race());
    actor.poll();
    EXPECT_EQ(clock.pendingSleepers(), 2u);
    clock.advance(100ms);
    // The loser has to be resumed before the combined await can finish, so the actor gets another
    // turn.
    actor.poll();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(*outcome->value, 0u);
    EXPECT_EQ(clock.pendingSleepers(), 0u);  // the loser's sleep was cancelled
}

TEST_F(TestClockTest, RepeatingTimerTicksUntilStopped) {
    int ticks = 0;
    RepeatingTimer timer = clock.every(actor.executor(), 1s, [&] {
        EXPECT_TRUE(actor.isCurrent());
        ++ticks;
    });
    actor.poll();
    EXPECT_TRUE(timer.isActive());
    // Stops one millisecond short of the period to check that no tick comes early; the next
    // millisecond completes it.
    clock.advance(999ms);
    EXPECT_EQ(ticks, 0);
    clock.advance(1ms);
    EXPECT_EQ(ticks, 1);
    // Brings the total to 5 s and so to five ticks, which shows that one advance covers several
    // periods.
    clock.advance(4s);
    EXPECT_EQ(ticks, 5);
    timer.stop();
    EXPECT_FALSE(timer.isActive());
    clock.advance(10s);
    actor.poll();
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(TestClockTest, RepeatingTimerStopsWhenDroppedOrStoppedFromItsTick) {
    int ticks = 0;
    {
        // The inner scope ends the timer's life after two periods. The 5 s that follow must add no
        // ticks.
        RepeatingTimer dropped = clock.every(actor.executor(), 1s, [&] { ++ticks; });
        actor.poll();
        clock.advance(2s);
    }
    clock.advance(5s);
    EXPECT_EQ(ticks, 2);

    // Starts out empty so that the tick can refer to it and stop the timer that is calling it. The
    // 1 s advance has room for ten ticks, but the count must stay at 3.
    RepeatingTimer self;
    int selfTicks = 0;
    self = clock.every(actor.executor(), 100ms, [&] {
        if (++selfTicks == 3) self.stop();
    });
    actor.poll();
    clock.advance(1s);
    EXPECT_EQ(selfTicks, 3);
    // A zero period would fall due again without time moving, so it is refused.
    EXPECT_THROW(clock.every(actor.executor(), 0ms, [] {}), std::invalid_argument);
}

TEST(TestClock, SleeperOnAThreadOfItsOwnResumesThere) {
    TestClock clock;
    SerialExecutor queue("com.tavrin.sleeper");
    // Atomic because the flow writes these on the queue's thread while the test reads them on its
    // own.
    std::atomic<int> woke{0};
    std::atomic<bool> onQueue{true};
    auto flow = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            co_await clock.sleep(200ms);
            if (!queue.isCurrent()) onQueue.store(false);
            woke.fetch_add(1);
        }
    };
    // The test can't poll this executor, so it spins until the first sleep is registered;
    // advancing earlier could find no sleeper.
    auto outcome = spawn(queue.executor(), flow());
    while (clock.pendingSleepers() == 0) std::this_thread::yield();
    clock.advance(1s);  // waits for the queue to resume each sleep in turn
    EXPECT_EQ(woke.load(), 5);
    EXPECT_TRUE(onQueue.load());
    // The count reaches 5 before the coroutine has returned. Draining lets it finish, so that done
    // can be checked.
    queue.drain();
    EXPECT_TRUE(outcome->done);
}

TEST(SystemClock, SleepsAndHonoursCancellation) {
    MainActor actor;
    SystemClock clock;
    // The wide margin tolerates a slow machine; only a clock unrelated to system time should fail.
    EXPECT_LE(std::chrono::abs(clock.now() - std::chrono::system_clock::now()), 1min);

    auto shortSleep = [&]() -> asio::awaitable<void> { co_await clock.sleep(1ms); };
    auto slept = spawn(actor.executor(), shortSleep());
    ASSERT_TRUE(actor.runUntil([&] { return slept->done.load(); }));
    EXPECT_FALSE(slept->error);

    CancellationHandle handle;
    auto longSleep = [&]() -> asio::awaitable<void> { co_await clock.sleep(1h, handle); };
    auto cancelled = spawn(actor.executor(), longSleep());
    actor.poll();
    std::thread([&] { handle.cancel(); }).join();
    ASSERT_TRUE(actor.runUntil([&] { return cancelled->done.load(); }));
    EXPECT_TRUE(cancelled->threw<CancellationError>());

    // Reuses the same cancelled handle, so the one-hour sleep must end with the error straight
    // away.
    auto precancelled = spawn(actor.executor(), longSleep());
    ASSERT_TRUE(actor.runUntil([&] { return precancelled->done.load(); }));
    EXPECT_TRUE(precancelled->threw<CancellationError>());
}

TEST(SystemClock, RepeatingTimerTicksAndStops) {
    MainActor actor;
    SystemClock clock;
    int ticks = 0;
    RepeatingTimer timer = clock.every(actor.executor(), 1ms, [&] { ++ticks; });
    // Real time may produce more than three ticks before the check, so the exact count is read
    // only after stop().
    ASSERT_TRUE(actor.runUntil([&] { return ticks >= 3; }));
    timer.stop();
    const int stoppedAt = ticks;
    // Runs whatever was still queued on the actor at the stop; none of it may tick.
    actor.poll();
    EXPECT_EQ(ticks, stoppedAt);
}

}  // namespace
}  // namespace tavrin
