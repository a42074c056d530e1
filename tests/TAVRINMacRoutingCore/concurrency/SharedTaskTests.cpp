/*
 * Exercises SharedTask, which starts a factory's coroutine for the first get() and lets callers
 * that arrive meanwhile wait for that same run. The fixture's actor is never started, so the test
 * thread moves things on: spawn() queues a flow, actor.poll() lets it join and the run fall
 * asleep, and clock.advance() ends the sleep. The order matters, because advancing before the poll
 * would find no sleeper to wake. Waiter counts, stored results and the run number inside each
 * result string then show which run served whom.
 */
#include "TAVRINMacRoutingCore/concurrency/SharedTask.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::spawn;
using Outcome = std::shared_ptr<testing::Spawned<std::string>>;

// A run that takes one virtual second and counts how often it started.
class SharedTaskTest : public ::testing::Test {
protected:
    // The number is taken before the sleep, so a run that is later cancelled or fails has still
    // used it up. failNext is read after the sleep, so a test may set it at any time before it
    // advances the clock.
    asio::awaitable<std::string> slowFetch() {
        const int run = ++runs;
        co_await clock.sleep(1s);
        if (failNext) throw std::runtime_error("fetch failed");
        co_return "result " + std::to_string(run);
    }

    // The callable captures this, so a task built from it must not start a run after the fixture
    // is gone. Each call makes a new coroutine.
    SharedTask<std::string>::Factory factory() {
        return [this] { return slowFetch(); };
    }

    MainActor actor;
    TestClock clock;
    std::atomic<int> runs{0};
    bool failNext = false;
};

TEST_F(SharedTaskTest, FiftyWaitersOnSeveralExecutorsShareOneRun) {
    SharedTask<std::string> task(actor.executor(), factory());
    std::vector<std::unique_ptr<SerialExecutor>> queues;
    for (int i = 0; i < 3; ++i)
        queues.push_back(std::make_unique<SerialExecutor>("com.tavrin.waiter" + std::to_string(i)));

    struct Waiter {
        Outcome outcome;
        std::shared_ptr<std::atomic<bool>> resumedOnOwnExecutor;
    };
    std::vector<Waiter> waiters;
    // The flag is stored directly after co_await, so it records the executor on which get()
    // resumed the flow.
    auto wait = [&task](std::function<bool()> onOwnExecutor,
                        std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<std::string> {
        std::string value = co_await task.get();
        flag->store(onOwnExecutor());
        co_return value;
    };
    for (int i = 0; i < 50; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Slots 0 to 2 choose a queue and slot 3 the actor: i = 7 gives 7 % 4 = 3. Of the fifty
        // waiters, slots 0 and 1 get 13 each, and slots 2 and 3 get 12.
        const auto slot = static_cast<std::size_t>(i % 4);
        if (slot == 3) {
            waiters.push_back(
                {spawn(actor.executor(), wait([&] { return actor.isCurrent(); }, flag)), flag});
        } else {
            SerialExecutor* queue = queues[slot].get();
            waiters.push_back(
                {spawn(queue->executor(), wait([queue] { return queue->isCurrent(); }, flag)),
                 flag});
        }
    }
    for (auto& queue : queues) queue->drain();  // every waiter on a queue has joined
    actor.poll();
    EXPECT_TRUE(task.isRunning());
    // The clock moves only after all fifty are counted, since a waiter arriving after the run's
    // end would not be sharing it.
    EXPECT_EQ(task.waiterCount(), 50u);
    clock.advance(1s);
    for (auto& queue : queues) queue->drain();
    ASSERT_TRUE(actor.runUntil([&] {
        for (const auto& waiter : waiters)
            if (!waiter.outcome->done) return false;
        return true;
    }));
    // runs counts starts of the fixture's coroutine and runsStarted() is the task's own count; the
    // two have to agree.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(task.runsStarted(), 1u);
    for (const auto& waiter : waiters) {
        ASSERT_FALSE(waiter.outcome->error);
        EXPECT_EQ(*waiter.outcome->value, "result 1");
        EXPECT_TRUE(waiter.resumedOnOwnExecutor->load());
    }
    EXPECT_FALSE(task.isRunning());
}

TEST_F(SharedTaskTest, CompletedRunIsReplayedOrRunFreshByPolicy) {
    struct Case {
        SharedTaskPolicy policy;
        const char* second;
        int runs;
    };
    const Case cases[] = {{SharedTaskPolicy::replay, "result 1", 1},
                          {SharedTaskPolicy::fresh, "result 2", 2}};
    for (const auto& c : cases) {
        // Both rows share the fixture's counter, so it is zeroed to make the first result "result
        // 1" in each.
        runs = 0;
        SharedTask<std::string> task(actor.executor(), factory(), c.policy);
        auto first = spawn(actor.executor(), task.get());
        actor.poll();
        clock.advance(1s);
        ASSERT_TRUE(first->done);
        EXPECT_EQ(*first->value, "result 1");
        // Under fresh, the value goes to the waiters but is not kept, so this is false even after
        // a success.
        EXPECT_EQ(task.hasResult(), c.policy == SharedTaskPolicy::replay);

        auto second = spawn(actor.executor(), task.get());
        actor.poll();
        // Under replay the second caller is served from the stored value and no run is asleep;
        // under fresh this finishes run 2.
        clock.advance(1s);
        ASSERT_TRUE(second->done);
        EXPECT_EQ(*second->value, c.second);
        EXPECT_EQ(runs.load(), c.runs);
    }
}

TEST_F(SharedTaskTest, ResetForgetsTheReplayedResult) {
    SharedTask<std::string> task(actor.executor(), factory(), SharedTaskPolicy::replay);
    auto first = spawn(actor.executor(), task.get());
    actor.poll();
    clock.advance(1s);
    // The policy is still replay, so without this call the second get() would be answered with
    // "result 1" and no new run would start.
    task.reset();
    EXPECT_FALSE(task.hasResult());
    auto second = spawn(actor.executor(), task.get());
    actor.poll();
    clock.advance(1s);
    EXPECT_EQ(*second->value, "result 2");
}

TEST_F(SharedTaskTest, ErrorReachesEveryWaiterAndIsNotReplayed) {
    SharedTask<std::string> task(actor.executor(), factory(), SharedTaskPolicy::replay);
    failNext = true;
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 5; ++i) outcomes.push_back(spawn(actor.executor(), task.get()));
    actor.poll();
    clock.advance(1s);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->done);
        EXPECT_TRUE(outcome->threw<std::runtime_error>());
    }
    // Even under replay only a success is kept. The failed run was number 1, so the retry starts
    // number 2.
    EXPECT_FALSE(task.hasResult());
    failNext = false;
    auto retry = spawn(actor.executor(), task.get());
    actor.poll();
    clock.advance(1s);
    EXPECT_EQ(*retry->value, "result 2");
}

TEST_F(SharedTaskTest, CancelledWaiterLeavesWhileTheRunGoesOn) {
    SharedTask<std::string> task(actor.executor(), factory());
    CancellationHandle leaving;
    auto staying = spawn(actor.executor(), task.get());
    // Only this waiter is given the handle, so cancelling it brings the count from 2 to 1 and
    // leaves the run asleep for the one that stays.
    auto left = spawn(actor.executor(), task.get(leaving));
    actor.poll();
    EXPECT_EQ(task.waiterCount(), 2u);
    leaving.cancel();
    actor.poll();
    ASSERT_TRUE(left->done);
    EXPECT_TRUE(left->threw<CancellationError>());
    EXPECT_EQ(task.waiterCount(), 1u);
    EXPECT_TRUE(task.isRunning());
    clock.advance(1s);
    ASSERT_TRUE(staying->done);
    EXPECT_EQ(*staying->value, "result 1");
}

TEST_F(SharedTaskTest, RunGoesOnWhenEveryWaiterLeaves) {
    SharedTask<std::string> task(actor.executor(), factory(), SharedTaskPolicy::replay);
    CancellationHandle leaving;
    auto left = spawn(actor.executor(), task.get(leaving));
    actor.poll();
    leaving.cancel();
    actor.poll();
    EXPECT_TRUE(left->threw<CancellationError>());
    // The run belongs to the task and not to its waiters, so it goes on with nobody waiting.
    EXPECT_TRUE(task.isRunning());
    clock.advance(1s);
    EXPECT_TRUE(task.hasResult());  // finished for nobody, kept for the next caller
    // No advance() follows this call: the stored result answers it during the poll, and runs stays
    // at 1.
    auto later = spawn(actor.executor(), task.get());
    actor.poll();
    EXPECT_EQ(*later->value, "result 1");
    EXPECT_EQ(runs.load(), 1);

    CancellationHandle cancelledBefore;
    cancelledBefore.cancel();
    // A handle cancelled beforehand is refused even though a stored result is ready to be handed
    // out.
    auto refused = spawn(actor.executor(), task.get(cancelledBefore));
    actor.poll();
    EXPECT_TRUE(refused->threw<CancellationError>());
}

TEST_F(SharedTaskTest, CancelStopsTheRunAndTheNextCallStartsFresh) {
    SharedTask<std::string> task(actor.executor(), factory());
    auto first = spawn(actor.executor(), task.get());
    auto second = spawn(actor.executor(), task.get());
    actor.poll();
    EXPECT_EQ(clock.pendingSleepers(), 1u);
    // Unlike cancelling a waiter's handle, this ends the run itself, so both waiters receive
    // CancellationError.
    task.cancel();
    actor.poll();
    EXPECT_TRUE(first->threw<CancellationError>());
    EXPECT_TRUE(second->threw<CancellationError>());
    EXPECT_EQ(clock.pendingSleepers(), 0u);  // the run's own sleep was cancelled
    EXPECT_FALSE(task.isRunning());

    auto fresh = spawn(actor.executor(), task.get());
    actor.poll();
    clock.advance(1s);
    // The cancelled run had already taken number 1 before it slept, which makes the fresh one
    // number 2.
    EXPECT_EQ(*fresh->value, "result 2");
}

TEST_F(SharedTaskTest, DestroyingTheTaskCancelsItsRun) {
    Outcome waiter;
    {
        SharedTask<std::string> task(actor.executor(), factory());
        waiter = spawn(actor.executor(), task.get());
        actor.poll();
    }
    // The waiter's flow outlives the task object; this poll lets it finish with the error.
    actor.poll();
    EXPECT_TRUE(waiter->threw<CancellationError>());
    EXPECT_EQ(clock.pendingSleepers(), 0u);
}

TEST_F(SharedTaskTest, VoidTasks) {
    int done = 0;
    auto work = [this, &done]() -> asio::awaitable<void> {
        co_await clock.sleep(10ms);
        ++done;
    };
    // A void task has no value to compare, so done counts finished runs: two waiters, one
    // increment.
    SharedTask<void> task(actor.executor(), work);
    auto a = spawn(actor.executor(), task.get());
    auto b = spawn(actor.executor(), task.get());
    actor.poll();
    clock.advance(10ms);
    EXPECT_TRUE(a->done && b->done);
    EXPECT_FALSE(a->error || b->error);
    EXPECT_EQ(done, 1);
}

// A process-wide task outlives the actors whose flows wait on it: a flow whose context ends
// goes with it, and the run's later end leaves that context alone.
TEST_F(SharedTaskTest, AWaiterGoesWithItsEndedContext) {
    struct EndableContext : asio::io_context {
        // shutdown() is protected in the Asio base class. Exposing it lets the test destroy the
        // context's pending work while the context object still exists.
        void end() { shutdown(); }
    };
    struct Mark {
        explicit Mark(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
        // Runs when the last shared_ptr to the Mark goes, which ties the flag to the lifetime of
        // the frame that holds it.
        ~Mark() { *gone = true; }
        std::shared_ptr<std::atomic<bool>> gone;
    };
    enum class End { value, error, cancelledRun };
    struct Row {
        const char* name;
        End end;
        bool withHandle;
    };
    const Row rows[] = {
        {"the run succeeds", End::value, false},
        {"the run fails", End::error, false},
        {"the run is cancelled", End::cancelledRun, false},
        {"a cancellable wait, the run succeeds", End::value, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture's flag carries over between rows, so it is set anew for each one.
        failNext = row.end == End::error;
        SharedTask<std::string> task(actor.executor(), factory());
        CancellationHandle handle;
        auto flowGone = std::make_shared<std::atomic<bool>>(false);
        auto resumed = std::make_shared<std::atomic<bool>>(false);
        // This waiter lives on the actor and serves as the control: the run must still answer it
        // after the other waiter's context has ended.
        auto stayer = spawn(actor.executor(), task.get());
        {
            auto io = std::make_unique<EndableContext>();
            // Captures nothing and takes all it needs as parameters, which the coroutine frame
            // holds, so the flow does not depend on the lambda object.
            auto flow = [](SharedTask<std::string>& shared, std::optional<CancellationHandle> h,
                           std::shared_ptr<Mark> held,
                           std::shared_ptr<std::atomic<bool>> out) -> asio::awaitable<void> {
                // From here the frame has the only reference to the Mark, so the flag turns true
                // when the frame is destroyed.
                auto keep = std::move(held);
                if (h) {
                    (void)co_await shared.get(*h);
                } else {
                    (void)co_await shared.get();
                }
                *out = true;
            };
            asio::co_spawn(*io,
                           flow(task, row.withHandle ? std::optional(handle) : std::nullopt,
                                std::make_shared<Mark>(flowGone), resumed),
                           asio::detached);
            // The flow first has to reach get() on its own context, and the actor is polled after
            // it. The count of 2 then shows that the flow is waiting when its context ends.
            io->poll();
            actor.poll();
            ASSERT_EQ(task.waiterCount(), 2u);
            io->end();
            EXPECT_TRUE(*flowGone) << "the waiting flow outlived its context's end";
        }
        // The context is gone; the run ends after it.
        if (row.end == End::cancelledRun) {
            task.cancel();
        } else {
            clock.advance(1s);
        }
        // The flow that was given this handle is already destroyed and the run is over, so
        // cancelling now must find nothing to resume.
        if (row.withHandle) handle.cancel();
        actor.poll();
        EXPECT_FALSE(*resumed);
        ASSERT_TRUE(stayer->done);  // the actor's own waiter is answered as before
        // A failed or cancelled run also leaves the stayer done, but without a value.
        EXPECT_EQ(stayer->value.has_value(), row.end == End::value);
    }
}

}  // namespace
}  // namespace tavrin
