/*
 * Holds one process-wide callable, empty until the setter replaces it; running it forwards the
 * arguments and returns the callable's status, or prints an explanation to stderr and returns 1.
 */
#include "TAVRINMac/app/OrdinaryLaunch.hpp"

#include <iostream>
#include <utility>

namespace tavrin::app {
namespace {

OrdinaryLaunch& installed() {
    static OrdinaryLaunch launch;
    return launch;
}

}  // namespace

void setOrdinaryLaunch(OrdinaryLaunch launch) {
    installed() = std::move(launch);
}

int runOrdinaryLaunch(const std::vector<std::string>& arguments) {
    if (installed()) return installed()(arguments);
    std::cerr << "TAVRINMac: this build has only the headless modes; the desktop window needs "
                 "the GUI build (TAVRIN_HEADLESS=OFF).\n";
    return 1;
}

}  // namespace tavrin::app
