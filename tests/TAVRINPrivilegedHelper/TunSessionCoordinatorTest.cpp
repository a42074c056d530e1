/*
 * Drives a TunSessionCoordinator against fake runtimes and checks who may start, stop and see its
 * one session. The owner value returned by connect is what start, status, stop and disconnect
 * take. A RuntimeWorld supplies the factory, records each runtime made and lets a test end its
 * process or make its stop fail. Expected pids follow the order of making: 100 for the first
 * runtime of a world, 101 for the second.
 */
#include "TAVRINPrivilegedHelper/TunSessionCoordinator.hpp"

#include "TAVRINPrivilegedHelper/FakeTunRuntime.hpp"

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::helper;
using tavrin::testing::RuntimeWorld;

namespace {

const std::string kConfig =
    "tun:\n  enable: true\nexternal-controller: 127.0.0.1:9090\nsecret: s\n";

void expectHelperError(const Error& error, TunHelperError expected) {
    EXPECT_TRUE(isHelperError(error, expected)) << error.localizedDescription;
}

// Declaration order matters, since members are built from top to bottom: the coordinator takes its
// factory from world, and a and b come from the coordinator. Both are connected before a test body
// runs, so a test about the last connection has to disconnect both.
struct CoordinatorTest : ::testing::Test {
    RuntimeWorld world;
    TunSessionCoordinator coordinator{world.factory()};
    TunSessionCoordinator::Owner a = coordinator.connect().value();
    TunSessionCoordinator::Owner b = coordinator.connect().value();
};

}  // namespace

TEST_F(CoordinatorTest, OwnerStartsStatusesAndStops) {
    auto pid = coordinator.start(a, kConfig);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, 100);
    EXPECT_EQ(world.made[0]->configuration, kConfig);
    EXPECT_EQ(coordinator.status(a).pid, 100);
    EXPECT_EQ(coordinator.status(a).log, "log of 100");
    ASSERT_TRUE(coordinator.stop(a));
    EXPECT_FALSE(world.made[0]->running);
    EXPECT_EQ(coordinator.status(a).pid, 0);
    EXPECT_TRUE(coordinator.stop(a)) << "a stop without a session succeeds";
}

TEST_F(CoordinatorTest, AnotherOwnersLiveSessionIsBusy) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    expectHelperError(coordinator.start(b, kConfig).error(), TunHelperError::busy);
    expectHelperError(coordinator.stop(b).error(), TunHelperError::busy);
    // Status is not refused to b, but it gets pid 0 and an empty log, as if no session existed, so
    // a's output does not reach it.
    EXPECT_EQ(coordinator.status(b).pid, 0);
    EXPECT_EQ(coordinator.status(b).log, "");
    EXPECT_EQ(world.made.size(), 1u);
    EXPECT_TRUE(world.made[0]->running);
}

TEST_F(CoordinatorTest, AnEndedSessionOfAnotherOwnerIsReplacedByAStartButNotStoppedByThem) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    world.made[0]->running = false;
    EXPECT_EQ(coordinator.status(a).pid, 0);
    EXPECT_EQ(coordinator.status(a).log, "log of 100");
    // The process has ended, yet the session still belongs to a until a start replaces it, so a
    // stop from b is refused as busy.
    expectHelperError(coordinator.stop(b).error(), TunHelperError::busy);
    auto pid = coordinator.start(b, kConfig);
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, 101);
    EXPECT_EQ(coordinator.status(b).pid, 101);
}

TEST_F(CoordinatorTest, RestartStopsTheOldRuntimeFirst) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    ASSERT_TRUE(coordinator.start(a, kConfig + "# second\n"));
    EXPECT_FALSE(world.made[0]->running);
    EXPECT_EQ(coordinator.status(a).pid, 101);
}

TEST_F(CoordinatorTest, ARuntimeThatWillNotStopKeepsItsSession) {
    const struct {
        const char* name;
        bool stopFails;
        bool stopIgnored;
    } cases[] = {{"stop reports an error", true, false}, {"process lives on", false, true}};
    for (const auto& c : cases) {
        // Each row needs its own world and coordinator, because the stuck runtime blocks
        // everything that follows and would spoil the next row.
        RuntimeWorld w;
        TunSessionCoordinator coord(w.factory());
        const auto owner = coord.connect().value();
        const auto other = coord.connect().value();
        ASSERT_TRUE(coord.start(owner, kConfig));
        w.made[0]->stopFails = c.stopFails;
        w.made[0]->stopIgnored = c.stopIgnored;
        auto restart = coord.start(owner, kConfig);
        ASSERT_FALSE(restart) << c.name;
        if (c.stopIgnored) expectHelperError(restart.error(), TunHelperError::stopFailed);
        EXPECT_EQ(w.made.size(), 1u) << c.name << ": no second runtime";
        EXPECT_FALSE(coord.stop(owner)) << c.name;
        // Disconnecting the owner does not free the session while its runtime lives: the next
        // start, from other, still finds it busy.
        coord.disconnect(owner);
        expectHelperError(coord.start(other, kConfig).error(), TunHelperError::busy);
        coord.disconnect(other);
        EXPECT_FALSE(coord.beginIdleShutdown()) << c.name << ": a live runtime keeps the helper";
        EXPECT_FALSE(coord.shutdown()) << c.name;
    }
}

TEST_F(CoordinatorTest, RefusedStartsLeaveTheSessionAlone) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    expectHelperError(coordinator.start(a, "").error(), TunHelperError::invalidConfiguration);
    expectHelperError(coordinator.start(a, std::string("\xff\xfe", 2)).error(),
                      TunHelperError::invalidConfiguration);
    EXPECT_TRUE(world.made[0]->running);
    // A stop count of 0 shows that the text is checked before the old runtime is touched; a
    // refused restart must not cost the owner a working session.
    EXPECT_EQ(world.made[0]->stops, 0);
    EXPECT_EQ(coordinator.status(a).pid, 100);

    ASSERT_TRUE(coordinator.stop(a));
    world.factoryFails = true;
    expectHelperError(coordinator.start(a, kConfig).error(), TunHelperError::invalidBundle);
    EXPECT_EQ(coordinator.status(a).pid, 0);
}

TEST_F(CoordinatorTest, DisconnectStopsTheOwnersSessionAndEndsItsRights) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    coordinator.disconnect(a);
    EXPECT_FALSE(world.made[0]->running);
    expectHelperError(coordinator.start(a, kConfig).error(), TunHelperError::disconnected);
    EXPECT_EQ(world.made.size(), 1u);
    EXPECT_TRUE(coordinator.start(b, kConfig));
}

TEST_F(CoordinatorTest, IdleShutdownWaitsForTheLastConnectionAndHappensOnce) {
    coordinator.disconnect(a);
    EXPECT_FALSE(coordinator.beginIdleShutdown());
    coordinator.disconnect(b);
    EXPECT_TRUE(coordinator.beginIdleShutdown());
    // True is given a single time, and from then on connect is refused, so no client can join a
    // helper that is already leaving.
    EXPECT_FALSE(coordinator.beginIdleShutdown());
    expectHelperError(coordinator.connect().error(), TunHelperError::disconnected);
}

TEST_F(CoordinatorTest, ShutdownStopsTheSessionAndRefusesEveryoneAfter) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    ASSERT_TRUE(coordinator.shutdown());
    EXPECT_FALSE(world.made[0]->running);
    expectHelperError(coordinator.connect().error(), TunHelperError::disconnected);
    expectHelperError(coordinator.start(b, kConfig).error(), TunHelperError::disconnected);
}

TEST_F(CoordinatorTest, ASessionWhoseProcessesAreGoneCleansUpAndKeepsItsLastOutput) {
    ASSERT_TRUE(coordinator.start(a, kConfig));
    world.made[0]->running = false;  // the service exited by itself
    const auto status = coordinator.status(a);
    EXPECT_EQ(status.pid, 0);
    EXPECT_EQ(status.log, "log of 100");
    // The test never called stop, so the one counted came from the status call, which noticed the
    // ended process and cleaned up while keeping the log.
    EXPECT_EQ(world.made[0]->stops, 1);
    // The owner's next start replaces it.
    ASSERT_TRUE(coordinator.start(a, kConfig));
    EXPECT_EQ(coordinator.status(a).pid, 101);
}
