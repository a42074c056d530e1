#include "TAVRINMacRoutingCore/nodes/NodeLatencyBatchRunner.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyTestSession.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

namespace tavrin {
namespace {

TEST(NodeLatencyTestSession, StaleAndRepeatedResultsAreRefused) {
    NodeLatencyTestSession session;
    const auto first = session.begin();
    const auto id = session.begin();
    EXPECT_FALSE(session.prepare({"a"}, first));
    EXPECT_TRUE(session.prepare({"a", "b", "a"}, id));
    EXPECT_EQ(session.totalCount, 2);
    EXPECT_TRUE(session.complete("a", id));
    EXPECT_FALSE(session.complete("a", id));
    EXPECT_FALSE(session.complete("c", id));
    EXPECT_EQ(session.completedCount, 1);
    EXPECT_TRUE(session.complete("b", id));
    EXPECT_TRUE(session.finish(id));
    EXPECT_FALSE(session.finish(id));
    EXPECT_FALSE(session.isCurrent(id));
    EXPECT_EQ(session.completedCount, 2);  // the finished run's figures stay
    const auto next = session.begin();
    session.prepare({"x"}, next);
    session.cancel();
    EXPECT_FALSE(session.complete("x", next));
    EXPECT_EQ(session.totalCount, 1);
}

// Measurements on a pool that report how many ran at once; `stopAt` ends the batch there.
struct BatchProbe {
    std::atomic<int> inFlight{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};
    std::vector<std::int64_t> order;
    int handed = 0;
};

void runBatch(std::int64_t count, std::int64_t concurrency, BatchProbe& probe, int stopAt = -1) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(16);
    using Runner = NodeLatencyBatchRunner<std::int64_t>;
    Runner::Measure measure = [&](std::int64_t index, CancellationHandle cancel,
                                  Runner::Deliver deliver) {
        ++probe.started;
        boost::asio::post(pool, [&, index, cancel, deliver] {
            const int now = ++probe.inFlight;
            int peak = probe.peak.load();
            while (now > peak && !probe.peak.compare_exchange_weak(peak, now)) {
            }
            for (int i = 0; i < 20 && !cancel.isCancelled(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --probe.inFlight;
            deliver(index);
        });
    };
    Runner::OnResult onResult = [&](std::int64_t index) -> boost::asio::awaitable<bool> {
        probe.order.push_back(index);
        ++probe.handed;
        co_return probe.handed != stopAt;
    };
    boost::asio::co_spawn(io, Runner::run(count, concurrency, measure, onResult),
                          boost::asio::detached);
    io.run();
    EXPECT_EQ(probe.inFlight.load(), 0) << "run returned before its measurements ended";
}

TEST(NodeLatencyBatchRunner, BoundsConcurrencyAndStops) {
    struct Case {
        std::int64_t count, concurrency;
        int stopAt;
        int handed, started, peakAtMost;
    } cases[] = {
        {20, 8, -1, 20, 20, 8}, {0, 8, -1, 0, 0, 0}, {5, 0, -1, 5, 5, 1},
        {3, 50, -1, 3, 3, 3},   {20, 8, 1, 1, 8, 8},
    };
    for (const auto& c : cases) {
        BatchProbe probe;
        runBatch(c.count, c.concurrency, probe, c.stopAt);
        EXPECT_EQ(probe.handed, c.handed) << c.count << "/" << c.concurrency;
        EXPECT_EQ(probe.started.load(), c.started) << c.count << "/" << c.concurrency;
        EXPECT_LE(probe.peak.load(), c.peakAtMost) << c.count << "/" << c.concurrency;
    }
}

TEST(NodeLatencyBatchRunner, CancelledCallerGetsNoFurtherResults) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(4);
    const CancellationHandle caller;
    int handed = 0;
    std::atomic<int> delivered{0};
    using Runner = NodeLatencyBatchRunner<int>;
    Runner::Measure measure = [&](std::int64_t, CancellationHandle cancel,
                                  Runner::Deliver deliver) {
        boost::asio::post(pool, [&, cancel, deliver] {
            while (!cancel.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++delivered;
            deliver(0);
        });
    };
    Runner::OnResult onResult = [&](int) -> boost::asio::awaitable<bool> {
        ++handed;
        co_return true;
    };
    boost::asio::co_spawn(io, Runner::run(10, 4, measure, onResult, caller), boost::asio::detached);
    boost::asio::post(io, [&] { caller.cancel(); });
    io.run();
    EXPECT_EQ(handed, 0);
    EXPECT_EQ(delivered.load(), 4);
}

}  // namespace
}  // namespace tavrin
