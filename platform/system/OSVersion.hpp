#pragma once
#include <string>

namespace tavrin::platform {

// The operating system's version as three numbers, taken from the kernel release.
struct OSVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// Reads the leading "major.minor.patch" of a kernel release text ("6.1.0-18-amd64" gives
// 6.1.0); missing or unreadable parts are 0.
OSVersion osVersionFromKernelRelease(const std::string& release);
// The running kernel's version (uname).
OSVersion currentOSVersion();

}  // namespace tavrin::platform
