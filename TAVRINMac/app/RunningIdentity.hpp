#pragma once
#include <string>

namespace tavrin::app {

// The version and build of the running installation, as its seal names them; the compiled
// values where the installation has no readable seal. Read once per process.
struct RunningIdentity {
    std::string version;
    std::string build;
};

const RunningIdentity& runningIdentity();

}  // namespace tavrin::app
