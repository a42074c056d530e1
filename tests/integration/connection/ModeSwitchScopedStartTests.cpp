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
    ConnectionArea::ScopedStartRequest request;
    request.mode = ProxyMode::rule;
    request.manifest = model->state().manifest;
    request.selectedNode = model->nodes().selectedRuntimeNode();
    request.mixedPort = mixedPort;
    request.applySystemProxy = true;
    auto outcome = std::make_shared<StartOutcome>();
    auto flow = [](ConnectionArea& area, ConnectionArea::ScopedStartRequest r,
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

}  // namespace
}  // namespace tavrin::testing
