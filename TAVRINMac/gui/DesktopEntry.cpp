#include "TAVRINMac/gui/DesktopEntry.hpp"

#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMac/logging/AppUpdatePersistentLogger.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/process/Signals.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

namespace tavrin::gui {
namespace {

void persistentLog(std::string_view line) {
    logging::AppUpdatePersistentLogger::write(line);
}

// The launch and quit clean-up of the runtime: services of ours that a killed run left behind
// are stopped (only processes provably ours: their executable and arguments through /proc),
// their pid files and the configuration copies that hold secrets are removed.
void cleanUpOwnRuntimeProcesses(const std::optional<platform::ResourceLocator>& locator) {
    auto options = runtime::applicationRuntimeOptions(locator);
    if (!options) return;
    const std::int64_t port = SettingsStore::standard().integer("mixed_port");
    runtime::RuntimeManager::cleanupForAppLaunch(*options, port);
}

}  // namespace

int runDesktopApplication(const std::vector<std::string>& arguments) {
    limitMallocArenas();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "TAVRINMac needs a graphical display, and none is available "
                     "(DISPLAY or WAYLAND_DISPLAY is not set or cannot be opened).\n";
        return 1;
    }
    (void)platform::ignoreSIGPIPE();
    const bool isolated =
        std::find(arguments.begin(), arguments.end(), "--launch-smoke") != arguments.end();

    std::optional<platform::ResourceLocator> locator;
    if (auto found = platform::ResourceLocator::forRunningExecutable()) locator = *found;

    DesktopOptions options;
    options.webDirectory = locator ? locator->webDirectory() : std::filesystem::path();
    options.log = &persistentLog;
    options.isolatedLaunch = isolated;
    if (auto paths = platform::Paths::current())
        options.windowFrameFile = paths->stateHome() / "TAVRIN" / "TAVRINMainWindow.v1.json";
    options.onPrimaryStartup = [isolated, &locator] {
        if (!isolated) cleanUpOwnRuntimeProcesses(locator);
        persistentLog("TAVRINMac launch started");
    };
    // No model owns the runtime yet: the clean-up at quit is the fallback one.
    options.cleanup = [locator](std::function<void(bool)> done) {
        std::thread([locator, done = std::move(done)] {
            cleanUpOwnRuntimeProcesses(locator);
            done(true);
        }).detach();
    };

    // The user's settings and secrets; without a usable home both stay in memory.
    auto openStores = [] {
        UserStores stores = openUserStores(&persistentLog);
        if (stores.settings) SettingsStore::setStandard(stores.settings);
        return stores;
    };
    DesktopSession session({std::move(options), arguments, openStores, &persistentLog});
    session.start();

    // GApplication must not parse our own arguments (--page and the like).
    std::string program = arguments.empty() ? std::string("TAVRINMac") : arguments.front();
    char* argv[] = {program.data(), nullptr};
    const int status = session.app().run(1, argv);
    session.stop();
    if (!isolated) cleanUpOwnRuntimeProcesses(locator);
    return status;
}

}  // namespace tavrin::gui
