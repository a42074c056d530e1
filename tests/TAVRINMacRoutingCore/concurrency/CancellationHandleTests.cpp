/*
 * Checks cancellation from the shared flag up to whole coroutines. A handle's copies share one
 * state; callbacks, bindings and waits attach to it, and spawnCancellable ties a flow to it. Most
 * coroutine tests poll until the flow is suspended, cancel, and then pump the actor until the
 * outcome is there. One-hour timers stand for operations that can end in time only by being
 * cancelled. Several tests cancel from another thread to check that the effect still arrives on
 * the flow's own executor.
 */
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using testing::spawn;

TEST(CancellationHandle, CancellationIsStickyAndSharedByCopies) {
    CancellationHandle handle;
    const CancellationHandle copy = handle;
    EXPECT_FALSE(copy.isCancelled());
    EXPECT_NO_THROW(copy.throwIfCancelled());
    handle.cancel();
    // A second cancel must change nothing.
    handle.cancel();
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_THROW(copy.throwIfCancelled(), CancellationError);
    EXPECT_TRUE(copy.sharesStateWith(handle));
    EXPECT_FALSE(CancellationHandle().sharesStateWith(handle));
}

TEST(CancellationHandle, IsCancellationKnowsBothShapes) {
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError())));
    EXPECT_TRUE(isCancellation(
        std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
    EXPECT_FALSE(isCancellation(
        std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset))));
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
    // A null exception_ptr means that no exception occurred, so it isn't a cancellation, and it
    // must not be rethrown to find out.
    EXPECT_FALSE(isCancellation(nullptr));
}

TEST(CancellationHandle, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
    CancellationHandle handle;
    std::vector<int> calls;
    auto first = handle.onCancel([&] { calls.push_back(1); });
    auto dropped = handle.onCancel([&] { calls.push_back(2); });
    auto third = handle.onCancel([&] { calls.push_back(3); });
    // Removes callback 2 before the cancel, which leaves 1 and 3 in their order of registration.
    // The other registrations stay in named variables because letting go of one would remove its
    // callback in the same way.
    dropped.reset();
    handle.cancel();
    handle.cancel();
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    // The handle is already cancelled, so the callback runs inside onCancel and 4 is there on the
    // next line.
    auto late = handle.onCancel([&] { calls.push_back(4); });
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
}

TEST(CancellationHandle, CallbackMayDropItsOwnRegistration) {
    CancellationHandle handle;
    // Declared before it is assigned so that the callback can refer to it by reference.
    CancellationRegistration registration;
    int calls = 0;
    registration = handle.onCancel([&] {
        ++calls;
        registration.reset();  // same thread: must not wait for itself
    });
    handle.cancel();
    EXPECT_EQ(calls, 1);
}

TEST(CancellationHandle, DroppingRegistrationWaitsForCallbackRunningElsewhere) {
    CancellationHandle handle;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> returned{false};
    auto registration = handle.onCancel([&] {
        entered.set_value();
        released.wait();
        // Set as the last step of the callback, so true means that it ran to its end and not
        // merely that it was entered.
        returned.store(true);
    });
    std::thread canceller([&] { handle.cancel(); });
    // Makes sure that the callback is already running. Otherwise reset() could simply remove it,
    // and returned would stay false.
    entered.get_future().wait();
    // The release needs a third thread: the canceller is held inside the callback, and this thread
    // is about to block in reset().
    std::thread releaser([&] { release.set_value(); });
    registration.reset();  // returns only after the callback did
    EXPECT_TRUE(returned.load());
    canceller.join();
    releaser.join();
}

// Waits on a timer that the handle can abort. redirect_error stores the error instead of throwing
// it, so the caller gets operation_aborted as an ordinary value. The handle is taken by value and
// lives in the coroutine frame with the binding, which must stay alive until the wait ends.
asio::awaitable<boost::system::error_code> waitBound(CancellationHandle handle,
                                                     std::chrono::hours duration) {
    auto executor = co_await asio::this_coro::executor;
    CancellationBinding binding(handle, executor);
    asio::steady_timer timer(executor, duration);
    boost::system::error_code error;
    co_await timer.async_wait(binding.bind(asio::redirect_error(asio::use_awaitable, error)));
    co_return error;
}

TEST(CancellationBinding, CancelAbortsAnAwaitedTimer) {
    MainActor actor;
    CancellationHandle handle;
    auto outcome = spawn(actor.executor(), waitBound(handle, std::chrono::hours(1)));
    actor.poll();
    EXPECT_FALSE(outcome->done);
    handle.cancel();
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_EQ(*outcome->value, asio::error::operation_aborted);
}

TEST(CancellationBinding, CancellationBeforeTheOperationStartedStillAborts) {
    MainActor actor;
    CancellationHandle handle;
    // The cancel comes before the binding exists, so the binding has to pass on a state already
    // set and not only later changes. Otherwise the timer would run for its full hour.
    handle.cancel();
    auto outcome = spawn(actor.executor(), waitBound(handle, std::chrono::hours(1)));
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_EQ(*outcome->value, asio::error::operation_aborted);
}

// An Asio cancellation signal isn't thread-safe, so a cancel from elsewhere has to be carried over
// to the operation's executor. The flag records that the wait was aborted and that the flow
// resumed on the queue.
TEST(CancellationBinding, CancelFromAnotherThreadIsEmittedOnTheOperationsExecutor) {
    SerialExecutor queue("test.binding");
    CancellationHandle handle;
    std::atomic<bool> waiting{false};
    std::atomic<bool> emittedOnQueue{false};
    auto flow = [&]() -> asio::awaitable<void> {
        CancellationBinding binding(handle, queue.executor());
        asio::steady_timer timer(queue.executor(), std::chrono::hours(1));
        boost::system::error_code error;
        // Set just before the wait starts, so the cancel may arrive shortly before or after it;
        // both orders must abort the timer.
        waiting.store(true);
        co_await timer.async_wait(binding.bind(asio::redirect_error(asio::use_awaitable, error)));
        emittedOnQueue.store(error == asio::error::operation_aborted && queue.isCurrent());
    };
    auto outcome = spawn(queue.executor(), flow());
    while (!waiting.load()) std::this_thread::yield();
    std::thread([&] { handle.cancel(); }).join();
    while (!outcome->done.load()) std::this_thread::yield();
    EXPECT_TRUE(emittedOnQueue.load());
}

// Never returns by itself and knows nothing of a handle. It can end only when an aborted wait
// throws out of the loop, in which case finished isn't raised.
asio::awaitable<int> countTimers(std::atomic<int>* finished) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        finished->fetch_add(1);
    }
}

TEST(SpawnCancellable, CancellingTheHandleCancelsTheFlowsAwaits) {
    MainActor actor;
    CancellationHandle handle;
    std::atomic<int> finished{0};
    std::exception_ptr ended;
    bool doneCalled = false;
    auto flow = [&]() -> asio::awaitable<void> { co_await countTimers(&finished); };
    spawnCancellable(actor.executor(), flow(), handle, [&](std::exception_ptr error) {
        // The cancel is called on another thread, yet the completion has to run on the actor, so
        // the plain variables here need no lock.
        EXPECT_TRUE(actor.isCurrent());
        ended = error;
        doneCalled = true;
    });
    actor.poll();
    EXPECT_FALSE(doneCalled);
    std::thread([&] { handle.cancel(); }).join();
    ASSERT_TRUE(actor.runUntil([&] { return doneCalled; }));
    EXPECT_TRUE(isCancellation(ended));
    EXPECT_EQ(finished.load(), 0);
}

TEST(SpawnCancellable, CancelledHandleKeepsTheFlowFromRunning) {
    MainActor actor;
    CancellationHandle handle;
    // Cancelled before the spawn: the body must not run at all, but the completion callback is
    // still owed its call, with a cancellation.
    handle.cancel();
    bool ran = false;
    bool doneCalled = false;
    auto flow = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    spawnCancellable(actor.executor(), flow(), handle, [&](std::exception_ptr error) {
        EXPECT_TRUE(isCancellation(error));
        doneCalled = true;
    });
    actor.poll();
    EXPECT_TRUE(doneCalled);
    EXPECT_FALSE(ran);
}

TEST(SpawnCancellable, FlowExceptionReachesDone) {
    MainActor actor;
    std::exception_ptr ended;
    auto flow = []() -> asio::awaitable<void> {
        throw std::runtime_error("failed");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // flow() directly, before spawnCancellable was called.
        co_return;
    };
    spawnCancellable(actor.executor(), flow(), CancellationHandle(),
                     [&](std::exception_ptr error) { ended = error; });
    actor.poll();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(isCancellation(ended));
}

TEST(CancellationHandleWait, CompletesOnCancelOnTheAwaitersExecutor) {
    MainActor actor;
    CancellationHandle handle;
    auto waiter = [&]() -> asio::awaitable<bool> {
        co_await handle.wait();
        co_return actor.isCurrent();
    };
    auto outcome = spawn(actor.executor(), waiter());
    actor.poll();
    EXPECT_FALSE(outcome->done);
    std::thread([&] { handle.cancel(); }).join();
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_TRUE(*outcome->value);

    // The handle is already cancelled, so the wait ends at once. It ends without an error, because
    // for wait() the cancellation is the awaited event and not a failure.
    auto already = spawn(actor.executor(), handle.wait());
    ASSERT_TRUE(actor.runUntil([&] { return already->done.load(); }));
    EXPECT_FALSE(already->error);
}

TEST(CancellationHandleWait, CancelledWaiterLeavesWithoutCancellingTheHandle) {
    MainActor actor;
    CancellationHandle handle;
    int laterCallbacks = 0;
    for (int i = 0; i < 20; ++i) {
        // This handle cancels the waiting flow, while the outer one is what the flow waits for.
        // Cancelling the first must end the wait and leave the second untouched.
        CancellationHandle each;
        bool done = false;
        auto wait = [&]() -> asio::awaitable<void> { co_await handle.wait(); };
        spawnCancellable(actor.executor(), wait(), each, [&](std::exception_ptr error) {
            EXPECT_TRUE(isCancellation(error));
            done = true;
        });
        actor.poll();
        each.cancel();
        ASSERT_TRUE(actor.runUntil([&] { return done; }));
    }
    EXPECT_FALSE(handle.isCancelled());
    // After twenty abandoned waits the outer handle must still work: it accepts a callback and
    // runs it once.
    auto registration = handle.onCancel([&] { ++laterCallbacks; });
    handle.cancel();
    EXPECT_EQ(laterCallbacks, 1);
}

}  // namespace
}  // namespace tavrin
