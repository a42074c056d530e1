/*
 * Chooses what the process does from its arguments and returns the exit code. The modes that take
 * a value are tested first, then "--version" is looked for, and whatever remains goes to the
 * ordinary launch. The two render modes prepare the same controller fields and environment and
 * differ in the renderer they call and in whether the value names a folder or a file. Each returns
 * 0, or 2 after one error line on standard error.
 */
#include "TAVRINMac/app/HeadlessModes.hpp"

#include "TAVRINMac/app/OrdinaryLaunch.hpp"
#include "TAVRINMac/app/RunningIdentity.hpp"
#include "TAVRINMac/runtime/RuntimeControllerSecret.hpp"
#include "TAVRINMac/systemproxy/SystemProxyWatchdogMode.hpp"
#include "TAVRINMacRoutingCore/config/VerificationConfigurations.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/net/DefaultRouteInterface.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace tavrin::app {

namespace {

// An error as one line: its description, else its domain and code.
std::string describe(const Error& error) {
    if (!error.localizedDescription.empty()) return error.localizedDescription;
    return error.domain + " error " + std::to_string(error.code);
}

// The whole message in one write, so it cannot interleave with another writer's.
void writeError(const std::string& message) {
    // write may take only part of the message, so the loop goes on from where it stopped. On an
    // error or a count of 0 the rest is dropped, as there is nowhere else to report it.
    std::size_t written = 0;
    while (written < message.size()) {
        const ssize_t n =
            ::write(STDERR_FILENO, message.data() + written, message.size() - written);
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

int renderProtocolSceneFixtures(const std::string& folder) {
    // Scene groups are ordered in the user's locale.
    text::setCollationLocale("");
    config::RuntimeControllerFields fields;
    fields.controllerSecret = secureRuntimeControllerSecret();
    config::CoreConfigEnvironment environment;
    // Hands over the function itself, not its result, so any lookup of the interface is left to
    // the renderer.
    environment.defaultRouteInterface = &platform::defaultRouteInterfaceName;
    const Status rendered =
        config::VerificationConfigurations::renderProtocolSceneVerificationConfigs(
            std::filesystem::path(folder), fields, environment);
    if (rendered) return 0;
    writeError("protocol-scene fixture render failed: " + describe(rendered.error()) + "\n");
    return 2;
}

int renderOwnNodeFixture(const std::string& file) {
    // Must come before the render call, as in renderProtocolSceneFixtures, so both fixtures are
    // made under the same collation setting.
    text::setCollationLocale("");
    config::RuntimeControllerFields fields;
    fields.controllerSecret = secureRuntimeControllerSecret();
    config::CoreConfigEnvironment environment;
    environment.defaultRouteInterface = &platform::defaultRouteInterfaceName;
    const Status rendered = config::VerificationConfigurations::renderOwnNodeVerificationConfig(
        std::filesystem::path(file), fields, environment);
    if (rendered) return 0;
    writeError("own-node fixture render failed: " + describe(rendered.error()) + "\n");
    return 2;
}

}  // namespace

int runMain(int argc, char** argv) {
    std::vector<std::string> arguments;
    // Copies the program name too, so indexes match argv and the first real argument is at 1.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    return runMain(arguments);
}

// The count includes the program name, so 3 means a flag and one value.
// "--render-own-node-fixture" without a path has a count of 2, matches no mode and ends in the
// ordinary launch.
int runMain(const std::vector<std::string>& arguments) {
    // Headless modes take an exact argument count; anything else is an ordinary launch.
    if (arguments.size() == 3 && arguments[1] == "--render-own-node-fixture") {
        return renderOwnNodeFixture(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--render-protocol-scene-fixtures") {
        return renderProtocolSceneFixtures(arguments[2]);
    }
    if (arguments.size() == 3 && arguments[1] == "--system-proxy-watchdog") {
        // The exit code is the watchdog's own; this function adds nothing to it.
        return systemproxy::runSystemProxyWatchdogMode(arguments[2]);
    }
    // Accepts the flag at any position after the program name. As the modes above come first,
    // "--render-own-node-fixture --version" renders to a file named "--version" instead of
    // printing.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--version") {
            const auto& identity = runningIdentity();
            std::cout << "TAVRINMac " << identity.version << " (build " << identity.build << ")"
                      << (deployment::development ? " (development)" : "") << "\n";
            return 0;
        }
    }
    // Gets the full list, program name and unrecognised flags included.
    return runOrdinaryLaunch(arguments);
}

}  // namespace tavrin::app
