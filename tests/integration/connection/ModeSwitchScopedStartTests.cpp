// The scoped start with the real service and the stand-in core: a start that finds its
// connection replaced stops what it started.
#include "integration/connection/ModeSwitchFixture.hpp"

namespace tavrin::testing {
namespace {

using ScopedStart = ModeSwitchFixture;

struct StartOutcome {
    Status status;
};

TEST_F(ScopedStart, AStartWhoseConnectionWasReplacedStopsItsRuntimeAgain) {
    if (ranUnprivileged()) return;
    makeModel();
    auto& connection = model->connection();
    runtime::RuntimeStartRequest request;
    request.mode = ProxyMode::rule;
    request.manifest = model->manifestSnapshot();
    request.selectedNode = model->nodes().selectedRuntimeNode();
    request.mixedPort = mixedPort;
    request.applySystemProxy = true;
    auto outcome = std::make_shared<StartOutcome>();
    auto flow = [](ConnectionArea& area, runtime::RuntimeStartRequest r,
                   std::shared_ptr<StartOutcome> out) -> boost::asio::awaitable<void> {
        out->status = co_await area.runScopedRuntimeStart(area.runtimeSessionScope(), std::move(r));
    };
    auto running = spawn(actor.executor(), flow(connection, std::move(request), outcome));
    // The start has taken its generation and waits for the runtime queue.
    actor.poll();
    ASSERT_FALSE(running->done.load());
    // A disconnect (or another connect) begins a new connection while the core starts.
    connection.invalidateRuntimeHealthCheck();
    ASSERT_TRUE(actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(outcome->status);
    EXPECT_TRUE(outcome->status.error().is("RuntimeGate", 2));
    EXPECT_EQ(outcome->status.error().localizedDescription,
              "The session changed while the proxy was starting");
    expectNothingLeft();

    // The next start for the current connection runs.
    connect(ProxyMode::rule);
    EXPECT_TRUE(run(manager->isTunRunningAsync()));
    EXPECT_TRUE(systemProxyOnMixedPort());
}

TEST_F(ScopedStart, OneStartAtATimeAndAFailedStartLeavesTheGateFree) {
    if (ranUnprivileged()) return;
    makeModel();
    auto& connection = model->connection();
    auto startIn = [&](ProxyMode mode) {
        runtime::RuntimeStartRequest request;
        request.mode = mode;
        request.manifest = model->manifestSnapshot();
        request.selectedNode = model->nodes().selectedRuntimeNode();
        request.mixedPort = mixedPort;
        return request;
    };
    auto flow = [](ConnectionArea& area, runtime::RuntimeStartRequest r,
                   std::shared_ptr<StartOutcome> out) -> boost::asio::awaitable<void> {
        out->status = co_await area.runScopedRuntimeStart(area.runtimeSessionScope(), std::move(r));
    };
    auto first = std::make_shared<StartOutcome>();
    auto second = std::make_shared<StartOutcome>();
    auto running = spawn(actor.executor(), flow(connection, startIn(ProxyMode::rule), first));
    actor.poll();
    // The second start is refused at once; the first one runs on.
    auto refused = spawn(actor.executor(), flow(connection, startIn(ProxyMode::global), second));
    ASSERT_TRUE(actor.runUntil([&] { return refused->done.load(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(second->status);
    EXPECT_TRUE(second->status.error().is("RuntimeGate", 1));
    EXPECT_EQ(second->status.error().localizedDescription,
              "A proxy operation is already in progress");
    ASSERT_TRUE(actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(first->status) << first->status.error().localizedDescription;
    EXPECT_EQ(coreMode(), "rule");

    // Without the privileged helper a TUN start fails in the runtime manager; the gate is free
    // again for the next start.
    auto failing = std::make_shared<StartOutcome>();
    run(flow(connection, startIn(ProxyMode::tun), failing));
    ASSERT_FALSE(failing->status);
    EXPECT_NE(failing->status.error().domain, "RuntimeGate");
    auto again = std::make_shared<StartOutcome>();
    run(flow(connection, startIn(ProxyMode::rule), again));
    EXPECT_TRUE(again->status) << again->status.error().localizedDescription;
}

}  // namespace
}  // namespace tavrin::testing
