// The system-proxy watchdog on its own: the same mode as `TAVRINMac --system-proxy-watchdog`,
// without the desktop libraries, so that arming it on each connect costs a small process start.
#include "TAVRINMac/systemproxy/SystemProxyWatchdogMode.hpp"

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--system-proxy-watchdog") {
        std::cerr << "usage: TAVRINSystemProxyWatchdog --system-proxy-watchdog <runtime directory> "
                     "(the token on standard input)\n";
        return 2;
    }
    return tavrin::systemproxy::runSystemProxyWatchdogMode(argv[2]);
}
