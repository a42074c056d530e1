#include "TAVRINMac/gui/DesktopEntry.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperRun.hpp"
#include "platform/logging/AppUpdatePersistentLogger.hpp"
#include "platform/login/ApplicationEntry.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/process/Signals.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "platform/updates/AppUpdateCrashPoints.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The desktop entry that names this executable as the handler of "tavrin:" links (install
// attribution arrives as one), written again when the application moved.
void registerApplicationEntry() {
    auto entry = platform::ApplicationEntry::forCurrentUser();
    auto written = entry ? entry->install() : Result<bool>(entry.error());
    if (!written)
        persistentLog("TAVRINMac desktop entry not written: " +
                      written.error().localizedDescription);
}

// Without a model (a second instance, or before it exists) the quit stops what a runtime of
// ours left, restores the system proxy and checks that nothing is left.
bool fallbackTermination(const std::optional<platform::ResourceLocator>& locator) {
    auto options = runtime::applicationRuntimeOptions(locator);
    if (!options) return true;
    const std::int64_t port = SettingsStore::standard().integer("mixed_port");
    boost::asio::io_context context;
    bool clean = false;
    auto finished = [&clean](std::exception_ptr error, bool result) { clean = !error && result; };
    boost::asio::co_spawn(
        context, runtime::RuntimeManager::prepareFallbackAppTermination(*options, port), finished);
    context.run();
    return clean;
}

// The model the quit cleans up through, once the session has made it.
struct QuitTarget {
    std::weak_ptr<AppModel> model;
    MainActor* actor = nullptr;
};

boost::asio::awaitable<void> terminateThroughModel(std::shared_ptr<AppModel> model,
                                                   std::function<void(bool)> done) {
    // No administrator prompt while an update restarts the application.
    const bool prompt = !model->state().updateRestartPending;
    const bool clean = co_await model->connection().prepareForTermination(prompt);
    if (clean && model->connection().systemProxyUncheckedAtQuit) {
        const std::string note =
            localizedText(model->state().language, UserText::systemProxyNotCheckedAtQuit);
        persistentLog(note);
        std::cerr << note << "\n";
    }
    done(clean);
}

// One line of at most 64 bytes from standard input (the update helper's pipe).
std::optional<std::string> readUpdateToken() {
    std::string bytes;
    char buffer[128];
    while (bytes.size() <= 64 && bytes.find('\n') == std::string::npos) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return updatehelper::tokenFromStandardInputBytes(bytes);
}

}  // namespace

int runDesktopApplication(const std::vector<std::string>& arguments) {
    limitMallocArenas();
    keepGraphicsDriversOut();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "TAVRINMac needs a graphical display, and none is available "
                     "(DISPLAY or WAYLAND_DISPLAY is not set or cannot be opened).\n";
        return 1;
    }
    (void)platform::ignoreSIGPIPE();
    platform::installDevelopmentCrashPoints("TAVRINMac");
    // An update relaunch gets its token on standard input, never on the command line.
    std::optional<std::string> updateToken;
    if (auto at = std::find(arguments.begin(), arguments.end(),
                            AppUpdateTransaction::confirmationArgument);
        at != arguments.end() && arguments.end() - at >= 3 &&
        *(at + 2) == AppUpdateTransaction::tokenOnStandardInput)
        updateToken = readUpdateToken();
    const bool updateVerification = AppUpdateVerificationMode::isEnabled(arguments, updateToken);
    // A verification launch, like a smoke test, leaves the user's system alone.
    const bool isolated = updateVerification || std::find(arguments.begin(), arguments.end(),
                                                          "--launch-smoke") != arguments.end();

    std::optional<platform::ResourceLocator> locator;
    if (auto found = platform::ResourceLocator::forRunningExecutable()) locator = *found;

    DesktopOptions options;
    options.webDirectory = locator ? locator->webDirectory() : std::filesystem::path();
    options.log = &persistentLog;
    options.isolatedLaunch = isolated;
    if (auto paths = platform::Paths::current()) {
        options.windowFrameFile = paths->stateHome() / "TAVRIN" / "TAVRINMainWindow.v1.json";
        options.checkoutDataDirectory = paths->dataHome() / "TAVRIN" / "Checkout";
    }
    options.onPrimaryStartup = [isolated, &locator] {
        if (!isolated) cleanUpOwnRuntimeProcesses(locator);
        if (!isolated) registerApplicationEntry();
        persistentLog("TAVRINMac launch started");
    };
    // The quit's clean-up goes through the model's connection (the bound is the quit
    // negotiation's); without a model it is the fallback one.
    auto quitTarget = std::make_shared<QuitTarget>();
    options.cleanup = [locator, quitTarget](std::function<void(bool)> done) {
        if (auto model = quitTarget->model.lock(); model && quitTarget->actor) {
            boost::asio::co_spawn(quitTarget->actor->executor(),
                                  terminateThroughModel(std::move(model), std::move(done)),
                                  boost::asio::detached);
            return;
        }
        std::thread([locator, done = std::move(done)] {
            done(fallbackTermination(locator));
        }).detach();
    };

    // The user's settings and secrets; without a usable home both stay in memory.
    auto openStores = [] {
        UserStores stores = openUserStores(&persistentLog);
        if (stores.settings) SettingsStore::setStandard(stores.settings);
        return stores;
    };
    DesktopSession::Options sessionOptions;
    sessionOptions.desktop = std::move(options);
    sessionOptions.arguments = arguments;
    sessionOptions.openStores = openStores;
    sessionOptions.log = &persistentLog;
    sessionOptions.updateToken = updateToken;
    sessionOptions.updateVerification = updateVerification;
    DesktopSession session(std::move(sessionOptions));
    quitTarget->model = session.model();
    quitTarget->actor = &session.actor();
    session.start();

    // GApplication must not parse our own arguments (--page and the like). A second launch
    // hands its "tavrin:" URLs to the running instance (the first reads its own arguments).
    std::vector<std::string> handed{arguments.empty() ? std::string("TAVRINMac")
                                                      : arguments.front()};
    if (session.remote()) {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (text::asciiLowercased(arguments[i]).starts_with("tavrin:"))
                handed.push_back(arguments[i]);
        }
    }
    std::vector<char*> argv;
    for (auto& argument : handed) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int status = session.app().run(static_cast<int>(handed.size()), argv.data());
    session.stop();
    if (!isolated) cleanUpOwnRuntimeProcesses(locator);
    return status;
}

}  // namespace tavrin::gui
