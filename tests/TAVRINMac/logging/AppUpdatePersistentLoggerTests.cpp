/*
 * Writes log lines into a temporary directory with a fixed time stamp and compares the resulting
 * bytes. The tests cover appending to a file whose directories do not exist yet, and rotation
 * under a small size bound. Path, time and bound are passed in, so the results depend on neither
 * the clock nor the user's own log.
 */
#include "TAVRINMac/logging/AppUpdatePersistentLogger.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace tavrin::logging {
namespace {

TEST(AppUpdatePersistentLogger, AppendsTimeStampedLinesToAPrivateFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "state/TAVRIN/TAVRINMac.log";
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    AppUpdatePersistentLogger::write("TAVRINMac launch started", file, at);
    AppUpdatePersistentLogger::write("second", file, at);
    EXPECT_EQ(
        testing::readFile(file),
        "[2024-05-01T12:00:00.123Z] TAVRINMac launch started\n[2024-05-01T12:00:00.123Z] second\n");
    EXPECT_EQ(testing::modeOf(file), 0600u);
    // The first write makes the missing directories; the one that holds the file must be closed to
    // group and others.
    EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
}

// A long-running app never fills the disk: past the bound the log starts again and keeps the one
// before it; lines are never split between the two.
TEST(AppUpdatePersistentLogger, RotatesPastItsBoundKeepingThePreviousFile) {
    testing::TempDir dir;
    const auto file = dir.path() / "TAVRINMac.log";
    auto previous = file;
    // Appends to the file name itself, giving TAVRINMac.log.1 beside the log; /= would add a
    // directory level.
    previous += ".1";
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800123));
    const std::size_t lineSize = AppUpdatePersistentLogger::formatLine("line 00", at).size();
    constexpr std::uintmax_t bound = 100;
    for (int i = 0; i < 20; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %02d", i);
        AppUpdatePersistentLogger::write(text, file, at, bound);
        EXPECT_LE(std::filesystem::file_size(file), bound) << i;
    }
    const std::size_t perFile = bound / lineSize;  // 2 lines of 35 bytes
    const auto current = testing::readFile(file);
    const auto older = testing::readFile(previous);
    // Twenty lines go out in pairs: 16 and 17 end up in the older file, 18 and 19 in the current
    // one.
    EXPECT_EQ(older.size(), perFile * lineSize);
    EXPECT_EQ(older.substr(0, lineSize),
              AppUpdatePersistentLogger::formatLine("line 16", at).substr(0, lineSize));
    EXPECT_EQ(current, AppUpdatePersistentLogger::formatLine("line 18", at) +
                           AppUpdatePersistentLogger::formatLine("line 19", at));
    EXPECT_EQ(testing::modeOf(file), 0600u);
    EXPECT_EQ(testing::modeOf(previous), 0600u);

    // A single line longer than the bound is still written whole.
    const std::string longLine(3 * bound, 'x');
    // The log already holds two lines, so this write rotates first and leaves the 300-character
    // line alone in the new file.
    AppUpdatePersistentLogger::write(longLine, file, at, bound);
    EXPECT_EQ(testing::readFile(file), AppUpdatePersistentLogger::formatLine(longLine, at));
}

}  // namespace
}  // namespace tavrin::logging
