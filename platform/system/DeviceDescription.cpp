/*
 * Formats the kernel version's three numbers as the device's version text, and builds the default
 * device name from that same text.
 */
#include "platform/system/DeviceDescription.hpp"

#include "TAVRINMacRoutingCore/system/DeviceOSVersion.hpp"
#include "platform/system/OSVersion.hpp"

namespace tavrin::platform {

std::string deviceOSVersionText() {
    const OSVersion version = currentOSVersion();
    return macOSDeviceOSVersion(version.major, version.minor, version.patch);
}

std::string defaultDeviceNameText() {
    return defaultDeviceName(deviceOSVersionText());
}

}  // namespace tavrin::platform
