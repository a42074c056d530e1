/*
 * Runs short shell commands and system programs through `runAndCapture` and checks the one result
 * that comes back: two output strings, an exit status, and flags for a timeout and for cut output.
 * A tool that exits with an error, is killed or prints too much still gives a result; in these
 * tests an error stands for a program that could not be started.
 */
#include "platform/process/RunAndCapture.hpp"

#include "platform/process/ProcessError.hpp"
#include "platform/process/ProcessTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using testing::optionsOf;
using testing::ProcessTest;
using testing::shell;

TEST_F(ProcessTest, RunAndCaptureCollectsBothStreamsAndTheExit) {
    const auto run = runAndCapture(shell("echo out; echo err >&2; echo more; exit 3"), 60s);
    ASSERT_TRUE(run.ok()) << run.error().localizedDescription;
    EXPECT_EQ(run->standardOutput, "out\nmore\n");
    EXPECT_EQ(run->standardError, "err\n");
    EXPECT_EQ(run->status, ExitStatus::exitedWith(3));
    EXPECT_FALSE(run->timedOut);
    EXPECT_FALSE(run->outputTruncated);
}

TEST_F(ProcessTest, RunAndCaptureClosesAPipedStandardInput) {
    // `cat` ends when its input does. If the write end of the pipe stayed open, it would wait
    // until the time limit.
    auto options = optionsOf("/bin/cat");
    options.standardInput = StdioMode::pipe;
    const auto run = runAndCapture(options, 60s);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->standardOutput, "");
}

TEST_F(ProcessTest, RunAndCaptureKillsAToolThatOverrunsItsTime) {
    // `exec` puts sleep in the shell's own process, so SIGKILL hits the tool itself. What it
    // printed before the kill is kept.
    const auto run = runAndCapture(shell("echo started; exec sleep 30"), 200ms);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->timedOut);
    EXPECT_EQ(run->status, ExitStatus::killedBy(SIGKILL));
    EXPECT_EQ(run->standardOutput, "started\n");
}

TEST_F(ProcessTest, RunAndCaptureKeepsOutputWithinTheLimit) {
    // Three million bytes are far more than a pipe holds, so the reader must go on draining after
    // the 1000 bytes it keeps. The five bytes of standard error fit and arrive whole.
    const auto run = runAndCapture(shell("head -c 3000000 /dev/zero; echo done >&2"), 60s, 1000);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->status.success()) << "the tool is never left blocked on a full pipe";
    EXPECT_EQ(run->standardOutput, std::string(1000, '\0'));
    EXPECT_EQ(run->standardError, "done\n");
    EXPECT_TRUE(run->outputTruncated);
}

TEST_F(ProcessTest, RunAndCaptureEndsWithTheToolNotWithWhatItLeftRunning) {
    // The background sleep holds the pipes open; the run ends when the shell does, and the
    // sleep left in its group is stopped.
    const auto run = runAndCapture(shell("sleep 30 & echo $!"), 60s);
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(run->timedOut);
    EXPECT_TRUE(run->status.success());
    // `$!` is the process id of the background sleep; `stol` stops at the line break after it.
    const auto grandchild = static_cast<pid_t>(std::stol(run->standardOutput));
    EXPECT_TRUE(testing::diesWithin(grandchild));
}

TEST_F(ProcessTest, RunAndCaptureReportsAStartFailure) {
    const auto run = runAndCapture(optionsOf("/nonexistent/tool"), 60s);
    ASSERT_FALSE(run.ok());
    EXPECT_TRUE(isProcessError(run.error(), ProcessErrorCode::executableNotFound));
}

}  // namespace
}  // namespace tavrin::platform
