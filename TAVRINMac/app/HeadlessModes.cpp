#include "TAVRINMac/app/HeadlessModes.hpp"

#include "TAVRINMac/app/OrdinaryLaunch.hpp"

#include "tavrin/DeploymentValues.hpp"

#include <cstdio>
#include <iostream>

namespace tavrin::app {

int runMain(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return runMain(arguments);
}

int runMain(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--version") {
            std::cout << "TAVRINMac " << deployment::version
                      << (deployment::development ? " (development)" : "") << "\n";
            return 0;
        }
    }
    return runOrdinaryLaunch(arguments);
}

}  // namespace tavrin::app
