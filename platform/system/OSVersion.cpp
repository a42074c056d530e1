/*
 * Parses the kernel release that uname reports into three numbers; when uname fails, all three are
 * 0.
 */
#include "platform/system/OSVersion.hpp"

#include <sys/utsname.h>

#include <cctype>
#include <limits>

namespace tavrin::platform {

OSVersion osVersionFromKernelRelease(const std::string& release) {
    int parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int index = 0; index < 3; ++index) {
        long long value = 0;
        bool digits = false;
        bool overflow = false;
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
            digits = true;
            value = value * 10 + (release[pos] - '0');
            // A part too large for int counts as 0, but its digits are still consumed so that the
            // next part is found: "99999999999.5" gives 0.5.0.
            if (value > std::numeric_limits<int>::max()) {
                overflow = true;
                value = 0;
            }
            ++pos;
        }
        if (!digits) break;
        parts[index] = overflow ? 0 : static_cast<int>(value);
        // Anything but a dot ends the version, so "6.1-rc2" gives 6.1.0.
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    return {parts[0], parts[1], parts[2]};
}

OSVersion currentOSVersion() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return osVersionFromKernelRelease(name.release);
}

}  // namespace tavrin::platform
