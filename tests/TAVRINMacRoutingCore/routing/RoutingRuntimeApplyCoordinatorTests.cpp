/*
 * Drives the coordinator on a single io_context and checks that queued applies run one after
 * another, whatever their outcome. Each test spawns apply() calls whose operations write to a
 * shared event list, then runs the context until no work is left and compares the list with the
 * expected order. Nothing executes before context.run(), so results may only be read after it.
 */
#include "TAVRINMacRoutingCore/routing/RoutingRuntimeApplyCoordinator.hpp"

#include "support/Spawned.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using testing::spawn;

class CoordinatorTest : public ::testing::Test {
protected:
    // An operation that yields a few turns (so others could overlap it) and records its start
    // and end.
    RoutingRuntimeApplyCoordinator::Operation step(std::string name, bool fail = false) {
        // The lambda is itself a coroutine and reads its captures through the closure object, so
        // the Operation must stay alive until the coroutine ends, not just until it is called.
        return [this, name, fail]() -> asio::awaitable<Status> {
            events.push_back("start " + name);
            for (int i = 0; i < 3; ++i) co_await asio::post(context, asio::use_awaitable);
            events.push_back("end " + name);
            if (fail) co_return Error("Test", 1, name + " failed");
            co_return Status{};
        };
    }

    std::shared_ptr<testing::Spawned<Status>> queue(std::int64_t revision, std::string name,
                                                    bool fail = false) {
        return spawn(context.get_executor(), coordinator.apply(revision, step(name, fail)));
    }

    asio::io_context context;
    RoutingRuntimeApplyCoordinator coordinator;
    std::vector<std::string> events;
};

TEST_F(CoordinatorTest, RunsInOrderOneAtATimeAlsoAfterAFailure) {
    // Revisions 5, 9, 7 are deliberately out of order: they run in the order queued, and the final
    // value is 9, the highest, although 7 finished last.
    auto first = queue(5, "a", true);
    auto second = queue(9, "b");
    auto third = queue(7, "c");
    context.run();
    EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c",
                                                "end c"}));
    ASSERT_TRUE(first->value);
    ASSERT_FALSE(*first->value);
    EXPECT_EQ(first->value->error().localizedDescription, "a failed");
    EXPECT_TRUE(*second->value);
    EXPECT_TRUE(*third->value);
    EXPECT_EQ(coordinator.lastCompletedRevision(), 9);
    EXPECT_FALSE(coordinator.busy());
}

TEST_F(CoordinatorTest, HighestRevisionAfterEachApply) {
    std::vector<std::int64_t> seen;
    // Kept in a named local because the running coroutine reaches its captures through this
    // closure until run() returns.
    auto flow = [&]() -> asio::awaitable<void> {
        for (std::int64_t revision : {5, 9, 7}) {
            (void)co_await coordinator.apply(revision, step(std::to_string(revision)));
            seen.push_back(coordinator.lastCompletedRevision());
        }
        (void)co_await coordinator.apply(11, step("failing", true));
        // Revision 11 failed, so the value stays at 9: a failed apply does not raise it.
        seen.push_back(coordinator.lastCompletedRevision());
    };
    auto done = spawn(context.get_executor(), flow());
    context.run();
    ASSERT_TRUE(done->value);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{5, 9, 9, 9}));
}

TEST_F(CoordinatorTest, ACancelledCallerDoesNotCancelItsQueuedApply) {
    auto first = queue(1, "a");
    asio::cancellation_signal signal;
    bool finished = false;
    bool succeeded = false;
    auto done = [&](std::exception_ptr error, Status status) {
        finished = true;
        succeeded = !error && status.ok();
    };
    // The slot ties the signal to this one caller; the signal is a local that outlives run(), as
    // the bound handler needs.
    asio::co_spawn(context, coordinator.apply(2, step("b")),
                   asio::bind_cancellation_slot(signal.slot(), std::move(done)));
    // Posted so that it fires inside run(), behind the two spawns, while "a" still has turns to go
    // and "b" is waiting. Terminal is the type that co_spawn coroutines react to by default.
    asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    context.run();
    EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(coordinator.lastCompletedRevision(), 2);
}

}  // namespace
}  // namespace tavrin
