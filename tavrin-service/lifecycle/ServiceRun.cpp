/*
 * Runs the core either once for validation or as a supervised child behind the service's own
 * controller server. `run` picks the mode, and `supervise` does its preparation step by step, then
 * starts the core and the server and blocks in a single `io_context`. The core watcher, the parent
 * watcher, the signal handler and the server's callbacks all report to one `FirstEvent`, whose
 * first report stops the context and fixes the exit code. The clean-up then has a fixed order:
 * server, core, configuration copy, signals.
 */
#include "tavrin-service/lifecycle/ServiceRun.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/process/Process.hpp"
#include "platform/process/ProcessError.hpp"
#include "tavrin-service/config/ControllerAddress.hpp"
#include "tavrin-service/config/CoreCopySweep.hpp"
#include "tavrin-service/config/ProxyConfig.hpp"
#include "tavrin-service/config/ReloadFile.hpp"
#include "tavrin-service/front/ControllerServer.hpp"
#include "tavrin-service/latency/LatencyEndpoint.hpp"
#include "tavrin-service/lifecycle/CorePath.hpp"
#include "tavrin-service/lifecycle/RuntimeArgs.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <iostream>
#include <optional>

namespace tavrin::service {

namespace {

namespace asio = boost::asio;

// `watchParent` polls at this pace, so the parent's end is noticed up to about half a second late.
constexpr std::chrono::milliseconds kParentWatchInterval{500};
constexpr std::chrono::milliseconds kServerShutdownGrace{2000};

// An errno kept in the error gives the Go-style text: errno 2 becomes "fork/exec <path>: no such
// file or directory". Without a number the error's own description is used.
std::string processErrorText(const Error& error, const std::filesystem::path& executable) {
    if (const auto* number = error.userInfo.if_contains("errno"); number && number->is_int64()) {
        return pathErrorText("fork/exec", executable.string(),
                             static_cast<int>(number->get_int64()));
    }
    return error.localizedDescription;
}

// The core stays in the service's process group, so that a signal to the group reaches it, and
// dies with the service (the thread that starts it is the one that runs the whole service).
platform::ProcessOptions coreOptions(const std::filesystem::path& corePath,
                                     const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.executable = corePath.string();
    options.arguments = arguments;
    options.ownProcessGroup = false;
    options.parentDeathSignal = SIGKILL;
    return options;
}

// Runs the core with the arguments as given and returns its status (-1 for a signal).
int runCore(const std::filesystem::path& corePath, const std::vector<std::string>& arguments,
            std::ostream& errors) {
    const auto options = coreOptions(corePath, arguments);
    auto child = platform::Process::spawn(options);
    // A core that could not be started, or not be waited for, gives 1, which a core may also
    // return itself; the line in `errors` tells the cases apart.
    if (!child) {
        errors << "TAVRINCore failed: " << processErrorText(child.error(), corePath) << "\n";
        return 1;
    }
    auto status = child->wait();
    if (!status) {
        errors << "TAVRINCore failed: " << status.error().localizedDescription << "\n";
        return 1;
    }
    return status->exitCode();
}

// The first of the run's events wins; the others are ignored. Used on the lifecycle's context.
struct FirstEvent {
    asio::io_context& context;
    bool raised = false;
    int exitCode = 0;
    std::string message;

    // Null means an orderly end and leaves the exit code 0; a text makes it 1. There is no lock,
    // so callers must be on the context's thread.
    void raise(std::optional<std::string> failure) {
        if (raised) return;
        raised = true;
        if (failure) {
            exitCode = 1;
            message = std::move(*failure);
        }
        // After this `run()` returns without calling the handlers still queued, so a watcher may
        // stay suspended until the context is destroyed.
        context.stop();
    }
};

// Both pointers must stay valid while the wait is pending. The core's own code is not passed on: a
// core leaving with 3 yields "TAVRINCore stopped: exit status 3" and a service exit code of 1,
// while a core leaving with 0 ends the service with 0.
asio::awaitable<void> watchCore(platform::Process* core, FirstEvent* first) {
    auto status = co_await core->asyncWait();
    if (!status) {
        first->raise("TAVRINCore stopped: " + status.error().localizedDescription);
    } else if (!status->success()) {
        first->raise("TAVRINCore stopped: " + exitStatusText(*status));
    } else {
        first->raise(std::nullopt);
    }
}

// The check comes before the first wait, so a parent that is already gone ends the service at
// once. Losing the parent counts as an orderly end, with exit code 0.
asio::awaitable<void> watchParent(long parentPID, FirstEvent* first) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (parentProcessAlive(parentPID)) {
        timer.expires_after(kParentWatchInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    first->raise(std::nullopt);
}

// Covers the early returns through its destructor and the normal end through `removeNow`. Clearing
// the path makes a second call do nothing, and a failed removal is ignored.
struct TempConfigRemover {
    std::filesystem::path path;
    void removeNow() {
        if (path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        path.clear();
    }
    ~TempConfigRemover() { removeNow(); }
};

// A bare "config.yaml" has no parent path, so "." is used and the result is the current directory,
// cleaned of the "/." tail. On failure the result is empty and `error` is set, so callers test
// `error` first.
std::string absoluteDirectoryOf(const std::filesystem::path& file, std::error_code& error) {
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    const auto absolute = std::filesystem::absolute(parent, error);
    if (error) return {};
    return cleanSlashPath(absolute.string());
}

int supervise(const RuntimeArgs& parsed, const std::filesystem::path& corePath,
              const ServiceEnvironment& environment, std::ostream& errors) {
    const std::string configPath = findConfigPath(parsed.runtimeArgs);
    if (configPath.empty()) {
        errors << "TAVRINService requires -f <config> when running as controller wrapper\n";
        return 1;
    }
    std::error_code directoryError;
    // Taken from the path the user gave, whereas `coreConfigDir` below comes from the path
    // `prepareRootRuntime` returns. The two may differ, so they are not interchangeable.
    const std::string userStateDirectory = absoluteDirectoryOf(configPath, directoryError);
    if (directoryError) {
        errors << "failed to resolve TAVRINService state directory: " << directoryError.message()
               << "\n";
        return 1;
    }
    const RootRuntimeEnvironment rootEnvironment = environment.rootEnvironment();
    auto root = prepareRootRuntime(rootEnvironment, configPath);
    if (!root) {
        errors << "failed to prepare root-owned TAVRIN runtime config: "
               << root.error().localizedDescription << "\n";
        return 1;
    }
    // The file is read once: the settings parsed here and the core's copy written later come from
    // the same bytes, even if the file changes in between.
    auto source = files::readFile(root->runtimeConfigPath);
    if (!source) {
        errors << "failed to read TAVRINService config: "
               << pathErrorText("open", root->runtimeConfigPath.string(),
                                static_cast<int>(source.error().code))
               << "\n";
        return 1;
    }
    auto proxyConfig = parseProxyConfig(*source);
    if (!proxyConfig) {
        errors << "failed to parse TAVRINService config: "
               << proxyConfig.error().localizedDescription << "\n";
        return 1;
    }
    // The configured controller address goes to the service's own server. The core gets this
    // reserved one, written into its copy and handed to the server as well, so both must use the
    // same value.
    auto coreControllerAddr = reserveLoopbackAddress();
    if (!coreControllerAddr) {
        errors << "failed to reserve internal controller address: "
               << coreControllerAddr.error().localizedDescription << "\n";
        return 1;
    }
    const std::string coreConfigDir = absoluteDirectoryOf(root->runtimeConfigPath, directoryError);
    if (directoryError) {
        errors << "failed to resolve TAVRINCore config directory: " << directoryError.message()
               << "\n";
        return 1;
    }
    // Declared before the context: its pending wait refers to the core.
    platform::Process core;
    asio::io_context context;
    FirstEvent first{context, false, 0, {}};
    // Signals are taken before the copy is made and given back only after it is removed: a
    // stop at any moment ends the service through its clean-up, never by the default action
    // that would leave the copy (and the core, unwatched) behind.
    asio::signal_set signals(context, SIGINT, SIGTERM);
    // A cancelled wait arrives with an error set and is no stop request.
    auto onSignal = [&first](const boost::system::error_code& error, int) {
        if (!error) first.raise(std::nullopt);
    };
    // One wait is enough, because the first event stops the context. A second SIGTERM during the
    // clean-up is merely queued by the set.
    signals.async_wait(onSignal);

    // Copies that a killed run could not remove still hold the secret and node credentials.
    (void)sweepStaleCoreCopies(coreConfigDir, ::geteuid());
    auto tempConfig = writeCoreConfig(*source, *coreControllerAddr, coreConfigDir);
    if (!tempConfig) {
        errors << "failed to prepare TAVRINCore config: " << tempConfig.error().localizedDescription
               << "\n";
        return 1;
    }
    // From here the copy has an owner: the return after a failed start of the core removes it too.
    TempConfigRemover remover{*tempConfig};
    // "-f a.yaml" becomes "-f <copy> -d <coreConfigDir>", and a "-d" already present is redirected
    // rather than doubled.
    const auto coreArgs = replaceConfigDirectory(
        replaceConfigPath(parsed.runtimeArgs, tempConfig->string()), coreConfigDir);

    auto started = platform::Process::spawn(coreOptions(corePath, coreArgs));
    if (!started) {
        errors << "failed to start TAVRINCore: " << processErrorText(started.error(), corePath)
               << "\n";
        return 1;
    }
    // The watcher below keeps the address of `core`, so the process must be in its final place
    // before that watcher is spawned.
    core = std::move(started.value());
    // Nothing runs before `context.run()`, so a core that dies while the server is starting is
    // reported only then.
    asio::co_spawn(context, watchCore(&core, &first), asio::detached);

    ControllerFrontSettings settings;
    settings.listenAddress = normalizeListenAddr(proxyConfig->controllerAddr);
    settings.coreControllerAddr = *coreControllerAddr;
    settings.secret = proxyConfig->secret;
    settings.reload.coreConfigDirectory = coreConfigDir;
    // Reloads name files of the configuration's own folder only, in both modes.
    settings.reload.reloadSourceDirectory = userStateDirectory;
    settings.reload.filePolicy =
        reloadFilePolicyFor(rootEnvironment.euid, rootEnvironment.invokingUID);
    // Posting moves the report onto the context's thread, whichever thread the server calls from,
    // because `FirstEvent` has no lock.
    auto onShutdown = [&context, &first] {
        auto raise = [&first] { first.raise(std::nullopt); };
        asio::post(context, raise);
    };
    settings.shutdown = onShutdown;
    auto onFailure = [&context, &first](Error error) {
        auto raise = [&first, text = error.localizedDescription] {
            first.raise("TAVRINService controller stopped: " + text);
        };
        asio::post(context, raise);
    };
    // A failed start does not return here, since the core is already running: it is raised as the
    // first event and takes the same clean-up as any other end.
    auto server = ControllerServer::start(std::move(settings), onFailure);
    if (!server) {
        first.raise("TAVRINService controller stopped: " + server.error().localizedDescription);
    } else if (parsed.parentPID > 0) {
        asio::co_spawn(context, watchParent(parsed.parentPID, &first), asio::detached);
    }

    // Skipped when the server's start has failed; otherwise this blocks until one of the events is
    // raised.
    if (!first.raised) context.run();

    // The server goes before the core and the locals: its callbacks refer to `context` and
    // `first`, which must outlive it.
    if (server) server.value()->shutdown(kServerShutdownGrace);
    if (core.running()) {
        (void)core.signalGroup(SIGKILL);
        // Polls the pidfd first: the pending asynchronous wait has made it non-blocking.
        (void)core.waitFor(std::chrono::seconds(10));
    }
    remover.removeNow();
    boost::system::error_code ignored;
    // The context has stopped, so the cancelled handler is not called. `clear` then gives both
    // signals back.
    signals.cancel(ignored);
    signals.clear(ignored);
    if (!first.message.empty()) errors << first.message << "\n";
    return first.exitCode;
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
    return run(arguments, ServiceEnvironment{});
}

int run(const std::vector<std::string>& arguments, const ServiceEnvironment& environment) {
    std::ostream& errors = environment.errors ? *environment.errors : std::cerr;
    std::ostream& output = environment.output ? *environment.output : std::cout;
    // Counts only as the first argument and is handled before the others are parsed, so it needs
    // neither a configuration nor a core.
    if (!arguments.empty() && arguments.front() == "--icmp-latency") {
        return runLatencyCLI(arguments, output);
    }
    auto parsed = parseRuntimeArgs(arguments);
    if (!parsed) {
        errors << "invalid TAVRINService arguments: " << parsed.error().localizedDescription
               << "\n";
        return 1;
    }
    auto executable = environment.executablePath();
    if (!executable) {
        errors << executable.error().localizedDescription << "\n";
        return 1;
    }
    auto corePath = tavrinCorePath(*executable);
    if (!corePath) {
        errors << corePath.error().localizedDescription << "\n";
        return 1;
    }
    // The parent option has already been taken out, so the core does not see it. This run uses the
    // user's own configuration, with no copy, server or parent watch.
    if (hasValidationArg(parsed->runtimeArgs))
        return runCore(*corePath, parsed->runtimeArgs, errors);
    return supervise(*parsed, *corePath, environment, errors);
}

}  // namespace tavrin::service
