/*
 * Checks the update log writer through real files in temporary folders: line format, file modes,
 * rotation at a size bound, two processes writing together, and a target that cannot be opened.
 * The writer is called through static functions that take the file, the time and, where rotation
 * matters, the bound, so a fixed time makes the bytes predictable. Expected lines come from
 * literal text or from the writer's own formatLine.
 */
#include "platform/logging/AppUpdatePersistentLogger.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace tavrin::logging {
namespace {

TEST(AppUpdatePersistentLogger, AppendsTimeStampedLinesToAPrivateFile) {
    testing::TempDir dir;
    // Neither state nor TAVRIN exists yet, so the first write has to create both folders.
    const auto file = dir.path() / "state/TAVRIN/TAVRINMac.log";
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    AppUpdatePersistentLogger::write("TAVRINMac launch started", file, at);
    AppUpdatePersistentLogger::write("second", file, at);
    EXPECT_EQ(
        testing::readFile(file),
        "[2024-05-01T12:00:00.123Z] TAVRINMac launch started\n[2024-05-01T12:00:00.123Z] second\n");
    // File and folder are open to their owner alone, whatever the log may come to hold.
    EXPECT_EQ(testing::modeOf(file), 0600u);
    EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
}

// A long-running app never fills the disk: past the bound the log starts again and keeps the one
// before it; lines are never split between the two.
TEST(AppUpdatePersistentLogger, RotatesPastItsBoundKeepingThePreviousFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "TAVRINMac.log";
    auto previous = file;
    // The name is extended, not given a new extension: TAVRINMac.log becomes TAVRINMac.log.1.
    previous += ".1";
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    // The stamp with its brackets and space takes 27 bytes, the text 7 and the newline 1, which
    // makes 35.
    const std::size_t lineSize = AppUpdatePersistentLogger::formatLine("line 00", at).size();
    constexpr std::uintmax_t bound = 100;
    for (int i = 0; i < 20; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %02d", i);
        AppUpdatePersistentLogger::write(text, file, at, bound);
        // Checked after each write, so rotation has to come before the line that would pass the
        // bound: two lines make 70 bytes, a third would make 105.
        EXPECT_LE(std::filesystem::file_size(file), bound) << i;
    }
    const std::size_t perFile = bound / lineSize;  // 2 lines of 35 bytes
    const auto current = testing::readFile(file);
    const auto older = testing::readFile(previous);
    // Twenty lines at two per file fill ten files in turn. The last holds 18 and 19, the one
    // before it 16 and 17, and the older ones are gone.
    EXPECT_EQ(older.size(), perFile * lineSize);
    EXPECT_EQ(older.substr(0, lineSize),
              AppUpdatePersistentLogger::formatLine("line 16", at).substr(0, lineSize));
    EXPECT_EQ(current, AppUpdatePersistentLogger::formatLine("line 18", at) +
                           AppUpdatePersistentLogger::formatLine("line 19", at));
    EXPECT_EQ(testing::modeOf(file), 0600u);
    EXPECT_EQ(testing::modeOf(previous), 0600u);

    // A single line longer than the bound is still written whole.
    const std::string longLine(3 * bound, 'x');
    // The current file already holds 70 bytes, so this line rotates them away and then stands
    // alone, though it exceeds the bound by itself.
    AppUpdatePersistentLogger::write(longLine, file, at, bound);
    EXPECT_EQ(testing::readFile(file), AppUpdatePersistentLogger::formatLine(longLine, at));
}

// The application and the update helper write at once: every line arrives whole, none lost,
// also across a rotation.
TEST(AppUpdatePersistentLogger, TwoProcessesWritingAtOnceNeverInterleave) {
    testing::TempDir dir;
    const auto file = dir.path() / "TAVRINMac.log";
    // The count is tied to the 32 KiB bound. Lines of 72 to 74 bytes give 22090 bytes per writer
    // and 44180 in all, enough for one rotation but not two. A second rotation would drop the
    // oldest lines and break the final count.
    constexpr int perWriter = 300;
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    pid_t writers[2] = {};
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            // Each writer fills its lines with its own letter, so a mixed line shows up as a wrong
            // filler.
            const std::string filler(40, static_cast<char>('a' + w));
            // The child leaves through _exit, so it neither runs the remaining tests nor flushes
            // output buffers inherited from the parent.
            for (int i = 0; i < perWriter; ++i)
                AppUpdatePersistentLogger::write(
                    std::to_string(w) + " " + std::to_string(i) + " " + filler, file, at,
                    32 * 1024);
            ::_exit(0);
        }
    }
    // Both writers must have ended before the files are read, or the count would depend on timing.
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto previous = file;
    previous += ".1";
    // The rotated file goes first, so that each writer's numbers rise through the joined text.
    std::string all = std::filesystem::exists(previous) ? testing::readFile(previous) : "";
    all += testing::readFile(file);
    // Holds the index expected next from each writer; a missing key starts at 0.
    std::map<int, int> next;
    std::istringstream in(all);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        ASSERT_EQ(line.rfind("[2024-05-01T12:00:00.123Z] ", 0), 0u) << line;
        // Skips the 27 characters of the stamp just checked.
        std::istringstream fields(line.substr(27));
        int writer = -1;
        int index = -1;
        std::string filler;
        fields >> writer >> index >> filler;
        ASSERT_TRUE(writer == 0 || writer == 1) << line;
        EXPECT_EQ(filler, std::string(40, static_cast<char>('a' + writer))) << line;
        // Lines of the two writers may alternate in any way, but within one writer a gap, repeat
        // or swap fails here.
        EXPECT_EQ(index, next[writer]++) << line;
    }
    EXPECT_EQ(count, 2 * perWriter);
}

TEST(AppUpdatePersistentLogger, AFolderInPlaceOfTheFileDropsTheLineQuietly) {
    testing::TempDir dir;
    const auto file = dir.path() / "TAVRINMac.log";
    // A folder under the log's own name makes opening it for writing fail.
    std::filesystem::create_directories(file);
    ::testing::internal::CaptureStderr();
    // The call gives no result to check, so the message on stderr is the sign of the failure.
    AppUpdatePersistentLogger::write("lost", file, std::chrono::system_clock::now());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("TAVRIN update log failed: ", 0), 0u) << said;
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

}  // namespace
}  // namespace tavrin::logging
