/*
 * Checks co_await queue.run(block): the block runs on the serial queue, and the awaiting coroutine
 * gets the result or exception back on the executor it was spawned on. Except in the last test,
 * that executor belongs to an unstarted MainActor, which the test thread drives with runUntil()
 * until the spawned outcome is done. The last test has a second queue as the caller instead.
 */
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using testing::spawn;

TEST(SerialExecutorRun, BlocksRunSeriallyInOrderAndCallersResumeOnTheirExecutor) {
    MainActor actor;
    SerialExecutor queue("com.tavrin.test");
    std::vector<int> order;  // touched only on the queue
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::shared_ptr<testing::Spawned<int>>> outcomes;
    // A coroutine lambda's captures stay in the lambda object, so caller has to outlive the flows
    // it starts; index is a parameter and is copied into each coroutine frame.
    auto caller = [&](int index) -> asio::awaitable<int> {
        auto block = [&, index] {
            // inside is 0 whenever no block is running, so any other previous value means that two
            // blocks overlapped.
            if (inside.fetch_add(1) != 0) overlapped.store(true);
            EXPECT_TRUE(queue.isCurrent());
            order.push_back(index);
            inside.fetch_sub(1);
            return index * 10;
        };
        const int result = co_await queue.run(std::move(block));
        EXPECT_TRUE(actor.isCurrent());
        co_return result;
    };
    for (int i = 0; i < 20; ++i) outcomes.push_back(spawn(actor.executor(), caller(i)));
    ASSERT_TRUE(actor.runUntil([&] {
        for (const auto& outcome : outcomes)
            if (!outcome->done) return false;
        return true;
    }));
    for (int i = 0; i < 20; ++i) {
        const auto& outcome = outcomes[static_cast<std::size_t>(i)];
        ASSERT_FALSE(outcome->error);
        EXPECT_EQ(*outcome->value, i * 10);
        EXPECT_EQ(outcome->thread, std::this_thread::get_id());  // the actor runs on this thread
    }
    // order is plain data written on the queue, so the queue is drained before the test thread
    // reads it.
    queue.drain();
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped.load());
}

TEST(SerialExecutorRun, RunsAfterBlocksPostedBefore) {
    MainActor actor;
    SerialExecutor queue("com.tavrin.test");
    std::string trace;
    // Both blocks append to trace on the queue, so the string records their order without a lock.
    queue.post([&] { trace += "posted;"; });
    auto caller = [&]() -> asio::awaitable<void> {
        auto block = [&] { trace += "run;"; };
        co_await queue.run(block);
        EXPECT_TRUE(actor.isCurrent());
    };
    auto outcome = spawn(actor.executor(), caller());
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(trace, "posted;run;");
}

TEST(SerialExecutorRun, ExceptionOfTheBlockReachesTheAwaiter) {
    MainActor actor;
    SerialExecutor queue("com.tavrin.test");
    auto caller = [&]() -> asio::awaitable<std::string> {
        auto block = []() -> std::string { throw std::runtime_error("disk full"); };
        try {
            // co_await rethrows the block's exception inside this coroutine, where an ordinary
            // catch handles it, already back on the actor.
            co_return co_await queue.run(block);
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(actor.isCurrent());
            co_return std::string("caught: ") + error.what();
        }
    };
    auto outcome = spawn(actor.executor(), caller());
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_EQ(*outcome->value, "caught: disk full");
}

TEST(SerialExecutorRun, MoveOnlyBlocksAndResults) {
    MainActor actor;
    SerialExecutor queue("com.tavrin.test");
    auto caller = [&]() -> asio::awaitable<int> {
        auto owned = std::make_unique<int>(7);
        // The captured unique_ptr makes the block move-only and the result is move-only too, so a
        // copy anywhere on the way through run() would not compile. The value is 7 * 6 = 42.
        auto block = [owned = std::move(owned)]() { return std::make_unique<int>(*owned * 6); };
        std::unique_ptr<int> result = co_await queue.run(std::move(block));
        co_return *result;
    };
    auto outcome = spawn(actor.executor(), caller());
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_EQ(*outcome->value, 42);
}

TEST(SerialExecutorRun, AwaiterOnAnotherQueueResumesThere) {
    SerialExecutor caller("com.tavrin.caller");
    SerialExecutor worker("com.tavrin.worker");
    auto flow = [&]() -> asio::awaitable<bool> {
        auto block = [&] { return worker.isCurrent(); };
        const bool ranOnWorker = co_await worker.run(block);
        // The first half was evaluated inside the block on the worker; the second is evaluated
        // here, after resuming, and so shows where the flow came back.
        co_return ranOnWorker&& caller.isCurrent();
    };
    // There is no actor to drive here. Both queues advance without the test thread, which just
    // yields until the outcome is done.
    auto outcome = spawn(caller.executor(), flow());
    while (!outcome->done.load()) std::this_thread::yield();
    EXPECT_TRUE(*outcome->value);
}

}  // namespace
}  // namespace tavrin
