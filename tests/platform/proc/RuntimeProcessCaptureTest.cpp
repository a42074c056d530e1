/*
 * Runs real shell children through RuntimeProcessCapture and RuntimeProcessTermination and checks
 * what a caller gets back: captured text, a typed error or a stopped process. Capture cases go
 * through sh(), whose default limits let a case spell out just the limit it is about. Termination
 * cases spawn a Process themselves, because stop() acts on one that is already running.
 */
#include "platform/proc/RuntimeProcessCapture.hpp"

#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace tavrin::platform {
namespace {

using Code = RuntimeProcessCaptureErrorCode;
using Clock = std::chrono::steady_clock;

Result<std::string> sh(const std::string& script, double timeout = 5, std::size_t cap = 65536,
                       bool includeStandardError = true,
                       const std::function<bool()>& cancelled = {}) {
    return RuntimeProcessCapture::checkedOutput("/bin/sh", {"-c", script}, timeout, cap,
                                                includeStandardError, cancelled);
}

TEST(RuntimeProcessCaptureTest, OutputStatusAndStreams) {
    EXPECT_EQ(sh("printf 'out '; printf err >&2").value(), "out err");
    EXPECT_EQ(sh("printf out; printf err >&2", 5, 65536, false).value(), "out");
    // With nothing printed, the message falls back to the exit status. The exit 4 case below shows
    // that printed text takes its place as the message.
    const auto silent = sh("exit 3");
    ASSERT_TRUE(isRuntimeProcessCaptureError(silent.error(), Code::unsuccessfulExit));
    EXPECT_EQ(silent.error().localizedDescription, "Command exited with status 3.");
    EXPECT_EQ(silent.error().userInfo.at("status"), 3);
    EXPECT_EQ(sh("printf 'no such service'; exit 4").error().localizedDescription,
              "no such service");
    // output() reports no error: the nonzero status turns the printed x into an empty string.
    EXPECT_EQ(RuntimeProcessCapture::output("/bin/sh", {"-c", "printf x; exit 1"}, 5, 100), "");
    EXPECT_FALSE(sh("true", 5, 10).value().size());
    EXPECT_FALSE(RuntimeProcessCapture::checkedOutput("/nonexistent/tool", {}, 5, 10, true).ok());
}

TEST(RuntimeProcessCaptureTest, CapsOutputAndKeepsBadBytesReadable) {
    // 200 KiB: the child never blocks on a full pipe, and exactly the cap is kept.
    const auto big = sh("head -c 204800 /dev/zero | tr '\\0' a", 10, 1000);
    EXPECT_EQ(big.value(), std::string(1000, 'a'));
    // A cut inside a character, and a stray byte, become U+FFFD instead of losing everything.
    EXPECT_EQ(sh("printf 'ab\\342\\202'", 5, 4).value(), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
    // Error text gets the same repair as output. Octal 377 is byte 0xFF, which never occurs in
    // valid UTF-8.
    EXPECT_EQ(sh("printf 'x\\377y'; exit 2").error().localizedDescription, "x\xEF\xBF\xBDy");
}

TEST(RuntimeProcessCaptureTest, TimeLimitAndCancellation) {
    const auto started = Clock::now();
    // A limit of 0 means already expired, not unlimited.
    EXPECT_TRUE(isRuntimeProcessCaptureError(sh("sleep 10", 0).error(), Code::timedOut));
    // Ignoring SIGTERM earns a SIGKILL a quarter second later.
    const auto stubborn = sh("trap '' TERM; sleep 10 & wait", 0.05);
    EXPECT_TRUE(isRuntimeProcessCaptureError(stubborn.error(), Code::timedOut));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

    tavrin::testing::TempDir dir;
    const auto marker = dir / "started";
    // The predicate is true from the start, so the script must not run at all; a marker file would
    // betray it.
    const auto before = sh("touch " + marker.string(), 5, 10, true, [] { return true; });
    EXPECT_TRUE(isCancellationError(before.error()));
    EXPECT_FALSE(std::filesystem::exists(marker));
    int asked = 0;
    // Answers false three times and true on the fourth, so the predicate has to be polled
    // repeatedly while the child sleeps.
    const auto during = sh("sleep 10", 5, 10, true, [&] { return ++asked > 3; });
    EXPECT_TRUE(isCancellationError(during.error()));
}

TEST(RuntimeProcessTerminationTest, GraceThenKill) {
    const auto start = [](const std::string& script) {
        ProcessOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", script};
        return Process::spawn(options).value();
    };
    Process polite = start("sleep 10");
    EXPECT_TRUE(RuntimeProcessTermination::stop(polite, 2, 1).ok());
    EXPECT_EQ(polite.exitStatus()->signalNumber(), SIGTERM);

    Process stubborn = start("trap '' TERM; while :; do sleep 0.05; done");
    // Gives the shell time to install its trap. A SIGTERM that came earlier would end it, and the
    // signal seen below would not be SIGKILL.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(RuntimeProcessTermination::stop(stubborn, 0.1, 1).ok());
    EXPECT_EQ(stubborn.exitStatus()->signalNumber(), SIGKILL);

    // Not running: nothing to do.
    EXPECT_TRUE(RuntimeProcessTermination::stop(stubborn, 0, 0).ok());
}

}  // namespace
}  // namespace tavrin::platform
