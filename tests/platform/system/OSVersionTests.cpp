/*
 * Checks how kernel release strings become three numbers, and that the running kernel yields a
 * major version above zero.
 */
#include "platform/system/OSVersion.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(OSVersion, ReadsTheKernelRelease) {
    struct Case {
        const char* release;
        int major, minor, patch;
    };
    // Missing or unreadable parts become 0, each on its own: in the last row the major overflows
    // an int, yet 1 and 2 are still read.
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"6.8", 6, 8, 0},
        {"4.19.0+", 4, 19, 0},
        {"", 0, 0, 0},
        {"garbage", 0, 0, 0},
        {"99999999999999.1.2", 0, 1, 2},
    };
    for (const auto& c : cases) {
        const auto v = osVersionFromKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.patch, c.patch) << c.release;
    }
}

TEST(OSVersion, RunningKernelHasAMajorVersion) {
    EXPECT_GT(currentOSVersion().major, 0);
}

}  // namespace
}  // namespace tavrin::platform
