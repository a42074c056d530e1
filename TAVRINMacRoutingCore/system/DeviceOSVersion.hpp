#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// The operating-system version text of the device descriptions sent to the service: the three
// numbers in decimal joined by "." (the patch also when it is 0), for example 6.1.0.
inline std::string macOSDeviceOSVersion(int major, int minor, int patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The name this device goes by towards the service unless the user names it.
inline std::string defaultDeviceName(std::string_view osVersionText) {
    return "Linux (" + std::string(osVersionText) + ")";
}

}  // namespace tavrin
