/*
 * Checks that the version text is the running kernel's three numbers joined by dots, and that the
 * default name wraps it: 6.1.0 gives "Linux (6.1.0)".
 */
#include "platform/system/DeviceDescription.hpp"

#include "platform/system/OSVersion.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::platform {
namespace {

TEST(DeviceDescription, DescribesTheRunningKernel) {
    const OSVersion v = currentOSVersion();
    const std::string expected =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    EXPECT_EQ(deviceOSVersionText(), expected);
    EXPECT_EQ(defaultDeviceNameText(), "Linux (" + expected + ")");
}

}  // namespace
}  // namespace tavrin::platform
