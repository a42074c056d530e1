#pragma once
#include <string>

namespace tavrin::platform {

// The running system's version as the device descriptions carry it ("6.1.0"), from the kernel
// release.
std::string deviceOSVersionText();
// The default device name of the running system, "Linux (6.1.0)".
std::string defaultDeviceNameText();

}  // namespace tavrin::platform
