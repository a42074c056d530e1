#include "TAVRINMac/logging/AppUpdatePersistentLogger.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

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
    EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
}

}  // namespace
}  // namespace tavrin::logging
