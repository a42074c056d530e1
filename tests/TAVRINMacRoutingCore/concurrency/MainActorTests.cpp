/*
 * Drives a MainActor in two ways: after start() its own thread runs the posted handlers, and
 * without it, or after stop(), the test thread runs them through poll() or runUntil(). Tests with
 * a started actor pass signals back through promises, while the TurnCoalescer tests leave the
 * actor unstarted so that no turn can begin before they poll. The coalescer is given the actor's
 * executor and an action, and the number of action runs shows how many turns its requests became.
 */
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"

#include "TAVRINMacRoutingCore/concurrency/TurnCoalescer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(MainActor, StartedActorRunsHandlersInOrderOnItsOwnThread) {
    MainActor actor;
    actor.start();
    std::vector<int> order;
    std::promise<std::thread::id> ranOn;
    for (int i = 0; i < 100; ++i) actor.post([&order, i] { order.push_back(i); });
    // order has no lock. This handler is posted after the hundred pushes, so once the future is
    // ready all of them have happened and are visible to the test thread.
    actor.post([&] {
        EXPECT_TRUE(actor.isCurrent());
        ranOn.set_value(std::this_thread::get_id());
    });
    const auto thread = ranOn.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(actor.isCurrent());
    actor.stop();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(MainActor, HandlerExceptionDoesNotStopTheLoop) {
    MainActor actor;
    actor.start();
    std::promise<void> after;
    // A loop that died at this throw would show as a hang in get() below, not as a failed
    // expectation.
    actor.post([] { throw std::runtime_error("boom"); });
    actor.post([&] { after.set_value(); });
    after.get_future().get();  // the loop went on past the throwing handler
    actor.stop();
}

TEST(MainActor, StopFromItsOwnHandlerEndsTheLoop) {
    MainActor actor;
    actor.start();
    std::promise<void> stopped;
    actor.post([&] {
        // A thread cannot join itself, so this call can only ask the loop to end; the second
        // stop(), from the test thread, does the waiting.
        actor.stop();
        stopped.set_value();
    });
    stopped.get_future().get();
    actor.stop();  // joins
    EXPECT_FALSE(actor.isStarted());
    bool ran = false;
    actor.post([&] { ran = true; });
    actor.poll();
    EXPECT_TRUE(ran);
}

TEST(MainActor, StopKeepsQueuedHandlersForTheTestThread) {
    MainActor actor;
    actor.start();
    actor.stop();
    bool ran = false;
    actor.post([&] {
        // The actor counts as current on whichever thread is running its handlers, here the test
        // thread, and only for as long as poll() runs them.
        EXPECT_TRUE(actor.isCurrent());
        ran = true;
    });
    EXPECT_EQ(actor.poll(), 1u);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(actor.isCurrent());
}

// Sets its flag when it goes, as a suspended task's locals do.
struct Gone {
    explicit Gone(std::shared_ptr<std::atomic<bool>> goneFlag) : flag(std::move(goneFlag)) {}
    // The destructor below suppresses the implicit move, so it has to be asked for; declaring it
    // also removes the copy, which leaves one holder of the flag after a chain of moves.
    Gone(Gone&&) noexcept = default;  // the moved-from one has no flag
    ~Gone() {
        // Calling waitLong moves the argument into the coroutine frame and destroys the emptied
        // parameter at once. Without the null check that would dereference an empty pointer.
        if (flag) flag->store(true);
    }
    std::shared_ptr<std::atomic<bool>> flag;
};

// Both parameters live in the coroutine frame, so destroying the suspended frame sets gone's flag.
// resumed is set only when the wait completes normally, as an aborted one throws out of co_await.
boost::asio::awaitable<void> waitLong(Gone gone, std::shared_ptr<std::atomic<bool>> resumed) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    resumed->store(true);
    (void)gone;
}

TEST(MainActor, EndDestroysTheSuspendedAndQueuedWorkBeforeItReturns) {
    MainActor actor;
    actor.start();
    auto suspendedGone = std::make_shared<std::atomic<bool>>(false);
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> spawned;
    actor.post([&] {
        boost::asio::co_spawn(actor.executor(), waitLong(Gone(suspendedGone), resumed),
                              boost::asio::detached);
        spawned.set_value();
    });
    spawned.get_future().get();
    actor.stop();
    auto queuedGone = std::make_shared<std::atomic<bool>>(false);
    bool ran = false;
    // Gone is move-only; holding it through a shared_ptr keeps the lambda copyable.
    actor.post([&ran, gone = std::make_shared<Gone>(queuedGone)] { ran = true; });
    // stop() alone leaves suspended and queued work alive. The same flags turn true only across
    // end().
    EXPECT_FALSE(suspendedGone->load());
    EXPECT_FALSE(queuedGone->load());

    actor.end();
    EXPECT_TRUE(suspendedGone->load());
    EXPECT_TRUE(queuedGone->load());
    EXPECT_FALSE(resumed->load());
    EXPECT_FALSE(ran);
    // Work that arrives afterwards, from a task elsewhere finishing, is dropped unrun.
    actor.post([&ran] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(MainActor, PollRunsWhatHandlersPost) {
    MainActor actor;
    int depth = 0;
    actor.post([&] { actor.post([&] { actor.post([&] { depth = 3; }); }); });
    // One poll() goes on until the queue is empty, including handlers posted while it runs, so the
    // second call finds nothing and returns 0.
    actor.poll();
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(actor.poll(), 0u);
}

TEST(MainActor, RunUntilWaitsForWorkFromOtherThreads) {
    MainActor actor;
    std::atomic<int> seen{0};
    std::thread producer([&] {
        for (int i = 0; i < 10; ++i) actor.post([&] { seen.fetch_add(1); });
    });
    EXPECT_TRUE(actor.runUntil([&] { return seen.load() == 10; }));
    producer.join();
    // A condition that never holds makes runUntil() give up after the limit and return false.
    EXPECT_FALSE(actor.runUntil([] { return false; }, std::chrono::milliseconds(1)));
}

TEST(TurnCoalescer, ManyRequestsInOneTurnRunTheActionOnce) {
    MainActor actor;
    int runs = 0;
    TurnCoalescer coalescer(actor.executor(), [&] { ++runs; });
    actor.post([&] {
        for (int i = 0; i < 50; ++i) coalescer.request();
        EXPECT_TRUE(coalescer.isPending());
        EXPECT_EQ(runs, 0);  // never inside the requesting turn
    });
    actor.poll();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(coalescer.isPending());

    coalescer.request();
    actor.poll();
    EXPECT_EQ(runs, 2);  // a later turn runs again
}

TEST(TurnCoalescer, RequestFromTheActionSchedulesTheNextTurn) {
    MainActor actor;
    int runs = 0;
    // The action needs the coalescer and the coalescer needs an action, so an empty function is
    // captured by reference first and filled in before the first request.
    std::function<void()> action;
    TurnCoalescer coalescer(actor.executor(), [&] { action(); });
    action = [&] {
        if (++runs < 3) coalescer.request();
    };
    coalescer.request();
    // Runs 1 and 2 each request another turn and run 3 does not, since 3 < 3 is false.
    EXPECT_EQ(actor.poll(), 3u);  // one handler per turn
    EXPECT_EQ(runs, 3);
}

TEST(TurnCoalescer, RequestsFromOtherThreadsFoldIntoPendingTurn) {
    MainActor actor;
    int runs = 0;
    TurnCoalescer coalescer(actor.executor(), [&] { ++runs; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) coalescer.request();
        });
    // All 400 requests are made before the first poll. Polling earlier could run a turn between
    // requests, and runs could then be more than 1.
    for (auto& thread : threads) thread.join();
    actor.poll();
    EXPECT_EQ(runs, 1);
}

TEST(TurnCoalescer, DestroyedCoalescerDropsPendingTurn) {
    MainActor actor;
    int runs = 0;
    {
        TurnCoalescer coalescer(actor.executor(), [&] { ++runs; });
        coalescer.request();
    }
    // The turn was requested before the coalescer went away; polling now must not call the action
    // that went with it.
    actor.poll();
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tavrin
