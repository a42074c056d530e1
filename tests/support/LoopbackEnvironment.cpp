// Every test program starts with the outside services the client would ask pointed at loopback
// or at nothing; a test that needs one maps it to a stand-in of its own. What the tests start
// inherits the same.
#include "support/LoopbackEnvironment.inc"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const bool applied = [] {
    std::string_view rest = tavrinTestLoopbackEnvironment;
    while (!rest.empty()) {
        const auto bar = rest.find('|');
        const std::string_view entry = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        // A value the caller set (ctest's, or a wrapper's) stands.
        ::setenv(std::string(entry.substr(0, equals)).c_str(),
                 std::string(entry.substr(equals + 1)).c_str(), 0);
    }
    return true;
}();

}  // namespace
