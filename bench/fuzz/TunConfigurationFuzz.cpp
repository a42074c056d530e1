// The check of a configuration before the root core may run it: any text the app's user can
// send. A crash or a sanitizer report is the failure; what passes is checked by the unit tests.
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tavrin::helper::TunConfiguration::validate(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
