/*
 * Checks that three integers join with dots, zeros kept and nothing padded, and that a version
 * string is wrapped as "Linux (6.1.0)".
 */
#include "TAVRINMacRoutingCore/system/DeviceOSVersion.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(DeviceOSVersion, JoinsTheThreeNumbers) {
    EXPECT_EQ(macOSDeviceOSVersion(13, 6, 0), "13.6.0");
    EXPECT_EQ(macOSDeviceOSVersion(6, 12, 105), "6.12.105");
    EXPECT_EQ(macOSDeviceOSVersion(0, 0, 0), "0.0.0");
    EXPECT_EQ(defaultDeviceName("6.1.0"), "Linux (6.1.0)");
}

}  // namespace
}  // namespace tavrin
