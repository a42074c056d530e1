// The root daemon that runs full-traffic sessions for the app's user.
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINPrivilegedHelper/BundledTunRuntime.hpp"
#include "TAVRINPrivilegedHelper/HelperStartup.hpp"
#include "TAVRINPrivilegedHelper/PrivilegedTunListener.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

using namespace tavrin;
using namespace tavrin::helper;

namespace {

// Called only before the coordinator exists, so there is no session to stop on the way out.
[[noreturn]] void failStartup(const Error& error) {
    std::cerr << "TAVRIN privileged helper: " << error.localizedDescription << "\n";
    std::exit(1);
}

struct Arguments {
    std::filesystem::path
        socket;  // development builds: listen here instead of being handed a socket
    std::filesystem::path manifest;  // development builds: another signed manifest
    std::filesystem::path stateParent = PrivateTunDirectory::defaultParent();
    std::filesystem::path serviceRoot;  // development builds: the service's root folder
    uid_t clientUid = 0;
};

Arguments readArguments(int argc, char** argv) {
    Arguments arguments;
#if TAVRIN_DEVELOPMENT_BUILD
    // Options are read as name and value pairs, and a last name without a value is ignored. With
    // argc 4, i = 1 reads argv[1] and argv[2], then i = 3 ends the loop because 4 < 4 is false.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--socket") arguments.socket = argv[i + 1];
        if (name == "--manifest") arguments.manifest = argv[i + 1];
        if (name == "--state-parent") arguments.stateParent = argv[i + 1];
        if (name == "--service-root-dir") arguments.serviceRoot = argv[i + 1];
        if (name == "--client-uid")
            arguments.clientUid = static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
#else
    (void)argc;
    (void)argv;
#endif
    return arguments;
}

// The socket systemd passes (socket activation), else the development one.
Result<platform::UniqueFd> listeningSocket(const Arguments& arguments) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // The pid must be this process's own, because the variables may have been inherited from a
    // parent that was the one activated. Exactly one socket is accepted, and systemd numbers the
    // descriptors it passes from 3.
    if (pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() && std::string_view(fds) == "1") {
        return platform::UniqueFd(3);
    }
    // Outside development builds the path is always empty, so a start without socket activation
    // ends here.
    if (arguments.socket.empty()) return makeError(TunHelperError::insecureStorage);
    return listenAt(arguments.socket, arguments.clientUid);
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) failStartup(makeError(TunHelperError::insecureStorage));
    ::umask(077);
    const Arguments arguments = readArguments(argc, argv);

    std::error_code ec;
    const auto bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const std::vector<std::string> keys = AppUpdateTrust::deployment().publicKeys();
    // Loaded before the socket is taken, because these digests later decide which client
    // executable is accepted.
    auto manifest = loadVerifiedManifest(
        arguments.manifest.empty() ? bin / "tavrin-manifest.json" : arguments.manifest, keys);
    if (!manifest) failStartup(manifest.error());
    auto resources = bundledResources();
    if (!resources) failStartup(resources.error());

    auto listenFd = listeningSocket(arguments);
    if (!listenFd) failStartup(listenFd.error());
    // This uid goes into the listener's PeerRequirement, so the socket settles which user may
    // connect.
    auto clientUid = socketOwner(listenFd->get());
    if (!clientUid) failStartup(clientUid.error());

    // Signals are taken by one thread with sigwait, never by an async handler.
    sigset_t signals;
    // The signals are blocked before this function starts its thread, because new threads inherit
    // the mask. In a thread that left them unblocked, SIGTERM would take its default action and
    // end the process without a shutdown.
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // A helper that starts has no session: whatever an earlier one left behind goes now.
    if (auto swept = PrivateTunDirectory::sweepStale(arguments.stateParent, 0); !swept) {
        std::cerr << "TAVRIN privileged helper: stale sessions remain: "
                  << swept.error().localizedDescription << "\n";
    }

    // The runtime setup and the peer requirement both point to this object, so it must stay in
    // main's frame for as long as the listener runs.
    privileged::BuildManifestDigests digests(std::move(*manifest));
    TunRuntimeSetup setup;
    setup.resources = *resources;
    setup.stateParent = arguments.stateParent;
    setup.serviceRootDirectory = arguments.serviceRoot;
    setup.manifest = &digests;
    // The factory holds setup by reference and runs later, inside the coordinator's start and
    // under its lock. The fields of setup are therefore filled in first and not changed
    // afterwards.
    auto coordinator = std::make_shared<TunSessionCoordinator>(
        [&setup](std::string_view configuration) -> Result<std::unique_ptr<TunRuntime>> {
            auto runtime = BundledTunRuntime::start(configuration, setup);
            if (!runtime) return runtime.takeError();
            return std::unique_ptr<TunRuntime>(std::move(*runtime));
        });
    ListenerOptions options;
    options.client = privileged::PeerRequirement{*clientUid, "TAVRINMac", &digests};
    // The callback leaves through _Exit, which runs no destructors, so other threads never see
    // these objects half destroyed.
    PrivilegedTunListener listener(listenFd->get(), options, coordinator, [] { std::_Exit(0); });

    std::thread([&] {
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            // If the runtime will not stop, the process stays alive with its session and waits for
            // the next signal to try again. Exiting here would leave the network process without
            // anyone to stop it.
            auto stopped = coordinator->shutdown();
            if (stopped) std::_Exit(0);
            std::cerr << "TAVRIN privileged helper shutdown: "
                      << stopped.error().localizedDescription << "\n";
        }
    }).detach();
    listener.run();
    return 0;
}
