/*
 * Tests the per-folder proxy lock and the wait for an owner process to exit, using real child
 * processes as rival holder and as owner. `withLock` runs a body while the lock is held and
 * returns the body's status, or a timeout error if the lock stays taken. `waitForOwnerExit` calls
 * a ready callback and then waits until the process is gone (true) or the lease is no longer
 * current (false).
 */
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"
#include "platform/systemproxy/SystemProxyWatchdog.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A child that holds the folder's lock until it is killed.
Process holdLock(const std::filesystem::path& dir) {
    ProcessOptions options;
    options.executable = "/usr/bin/flock";
    options.arguments = {"-x", (dir / "system-proxy.lock").string(), "/bin/sleep", "30"};
    auto spawned = Process::spawn(options);
    EXPECT_TRUE(spawned.ok());
    // Spawning returns before flock has taken the lock, so this tries with no waiting time until
    // an attempt fails. Each successful attempt releases the lock again and pauses 10 ms, which
    // lets the child in; 200 rounds give it about two seconds.
    for (int i = 0; i < 200; ++i) {
        if (!SystemProxyWatchdog::withLock(dir, 0, [] { return Status(); }).ok()) break;
        std::this_thread::sleep_for(10ms);
    }
    return std::move(*spawned);
}

TEST(SystemProxyLockTest, ExcludesOtherHoldersAndIsNotReentrant) {
    TempDir dir;
    EXPECT_TRUE(SystemProxyWatchdog::withLock(dir.path(), 0, [] { return Status(); }).ok());
    EXPECT_EQ(testing::modeOf(dir / "system-proxy.lock"), 0600u);
    EXPECT_EQ(SystemProxyWatchdog::inheritedLockDescriptor(), std::nullopt);

    const Status nested = SystemProxyWatchdog::withLock(dir.path(), 1, [&]() -> Status {
        const auto outer = SystemProxyWatchdog::inheritedLockDescriptor();
        EXPECT_TRUE(outer);
        TempDir other;
        EXPECT_TRUE(SystemProxyWatchdog::withLock(other.path(), 0, [&] {
                        // While the other folder's lock is held, its descriptor is the one
                        // reported; the outer one is reported again once that body returns.
                        EXPECT_NE(SystemProxyWatchdog::inheritedLockDescriptor(), outer);
                        return Status();
                    }).ok());
        EXPECT_EQ(SystemProxyWatchdog::inheritedLockDescriptor(), outer);
        const auto started = std::chrono::steady_clock::now();
        // The outer call in this same thread holds the lock, so waiting can only time out. A
        // caller must not nest calls on one folder.
        const Status inner =
            SystemProxyWatchdog::withLock(dir.path(), 0.1, [] { return Status(); });
        EXPECT_TRUE(inner.error().is("POSIX", ETIMEDOUT));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        // The body's own error comes back unchanged through `withLock`, and the lock is released
        // on this path too.
        return Error("Body", 7, "failed inside");
    });
    EXPECT_TRUE(nested.error().is("Body", 7));
    EXPECT_EQ(SystemProxyWatchdog::inheritedLockDescriptor(), std::nullopt);

    Process holder = holdLock(dir.path());
    EXPECT_TRUE(SystemProxyWatchdog::withLock(dir.path(), 0, [] { return Status(); })
                    .error()
                    .is("POSIX", ETIMEDOUT));
    (void)holder.signalGroup(SIGKILL);  // flock(1) and the sleep that inherited its lock
    (void)holder.wait();
    EXPECT_TRUE(SystemProxyWatchdog::withLock(dir.path(), 1, [] { return Status(); }).ok());

    std::filesystem::remove(dir / "system-proxy.lock");
    // A link in place of the lock file is refused with ELOOP and not followed.
    std::filesystem::create_symlink(dir / "target", dir / "system-proxy.lock");
    EXPECT_TRUE(SystemProxyWatchdog::withLock(dir.path(), 0, [] { return Status(); })
                    .error()
                    .is("POSIX", ELOOP));
}

TEST(SystemProxyLockTest, OwnerWaitEndsOnExitOrWhenTheLeaseStopsBeingCurrent) {
    ProcessOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    auto owner = Process::spawn(options);
    ASSERT_TRUE(owner.ok());
    // The identity is captured while the owner is certainly still running, since it sleeps for 30
    // seconds.
    const auto identity = proc::captureProcessIdentity(owner->pid());
    ASSERT_TRUE(identity);

    int readies = 0;
    std::atomic<bool> current{true};
    // The owner outlives this wait, so only the flag, cleared after 50 ms, can end it. The result
    // is then false, and the ready callback has run exactly once.
    std::thread stop([&] {
        std::this_thread::sleep_for(50ms);
        current = false;
    });
    const auto notCurrent = SystemProxyWatchdog::waitForOwnerExit(
        *identity, [&] { return ++readies, Status(); }, [&] { return current.load(); });
    stop.join();
    EXPECT_EQ(notCurrent.value(), false);
    EXPECT_EQ(readies, 1);

    std::thread kill([&] {
        std::this_thread::sleep_for(50ms);
        (void)owner->signal(SIGKILL);
    });
    // The lease stays current here, so only the kill can end the wait. `owner->wait()` comes
    // afterwards, so the wait cannot depend on the test having reaped the process first.
    EXPECT_EQ(SystemProxyWatchdog::waitForOwnerExit(
                  *identity, [] { return Status(); }, [] { return true; })
                  .value(),
              true);
    kill.join();
    (void)owner->wait();

    // The owner has been reaped and the start time is shifted by one microsecond, so this identity
    // matches no running process. The answer is true, and the error from the ready callback does
    // not surface.
    auto reused = *identity;
    reused.startMicroseconds += 1;
    EXPECT_EQ(SystemProxyWatchdog::waitForOwnerExit(
                  reused, [] { return Error("x", 1); }, [] { return true; })
                  .value(),
              true);
    // The test's own process is alive, so the ready callback is reached, and its error ends the
    // wait and is returned.
    EXPECT_TRUE(SystemProxyWatchdog::waitForOwnerExit(
                    *proc::captureProcessIdentity(::getpid()), [] { return Error("Ready", 3); },
                    [] { return true; })
                    .error()
                    .is("Ready", 3));
}

}  // namespace
}  // namespace tavrin::platform
