#pragma once
// The privileged helper as the tests and benches run it: the real daemon as root on a socket in
// a temporary root-owned folder, trusting this program as the app, inside a network namespace
// of the caller's own.
#include "TAVRINMac/runtime/PrivilegedTunClient.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/process/Process.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/TempDir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::testing {

inline const std::filesystem::path kHelperBin = TAVRIN_HELPER_STAGE_DIR "/bin";
inline constexpr const char* kHelperTunDevice = "tavrin-e2e0";
inline constexpr const char* kHelperAppSecret = "app-secret-e2e";

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// Moves the calling thread (and every child it starts) into a fresh network namespace with
// its loopback up, and back out at the end.
class ScopedNetworkNamespace {
public:
    ScopedNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ::ioctl(control, SIOCGIFFLAGS, &request);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok_ = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
        ::close(control);
    }
    ~ScopedNetworkNamespace() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
    }
    bool ok() const { return ok_; }

private:
    int original_ = -1;
    bool ok_ = false;
};

struct HelperSession {
    // The app's uid as the helper serves it (the tests: the unprivileged 65534, the bench: root),
    // and the program it runs, whose digest the manifest names as the app's.
    uid_t clientUid;
    std::filesystem::path appExecutable;
    TempDir dir;
    std::filesystem::path socketFolder = dir / "run";
    std::filesystem::path socket = socketFolder / "tun-helper.sock";
    std::filesystem::path state = dir / "state";
    std::filesystem::path manifestPath = dir / "manifest.json";
    // The service's root folder (root's /run/tavrin otherwise): each service sweeps its folder at
    // start, so sessions side by side keep theirs apart.
    std::filesystem::path serviceRoot = dir / "service-root";
    std::unique_ptr<privileged::MapManifest> digests;
    std::optional<platform::Process> daemon;
    std::uint16_t controllerPort = static_cast<std::uint16_t>(freeLoopbackPort());
    std::uint16_t mixedPort = static_cast<std::uint16_t>(freeLoopbackPort());

    explicit HelperSession(uid_t client = 0, std::filesystem::path app = "/proc/self/exe")
        : clientUid(client), appExecutable(std::move(app)) {
        // As /run/tavrin-helper: root's folder that others may pass, but not list or change.
        ::chmod(dir.path().c_str(), 0711);
        std::filesystem::create_directories(socketFolder);
        ::chmod(socketFolder.c_str(), 0711);
        std::filesystem::create_directories(state);
        ::chmod(state.c_str(), 0755);
        BuildManifest manifest;
        manifest.addExecutable("TAVRINMac", crypto::sha256HexOfFile(appExecutable).value());
        for (const char* name : {"TAVRINService", "TAVRINCore", "TAVRINPrivilegedHelper"})
            manifest.addExecutable(name, crypto::sha256HexOfFile(kHelperBin / name).value());
        auto signer = crypto::Ed25519Signer::fromPEMFile(TAVRIN_HELPER_SOURCE_DIR
                                                         "/cmake/keys/manifest-dev.pem");
        manifest.signature = signer->sign(manifest.canonicalText()).value();
        writeFile(manifestPath, manifest.toJSON());
        std::map<std::string, std::string, std::less<>> entries;
        for (const auto& [path, entry] : manifest.entries)
            entries.emplace(path.substr(4), entry.sha256);
        digests = std::make_unique<privileged::MapManifest>(entries);
    }
    ~HelperSession() { killDaemon(); }

    // Starts the daemon; false when its socket does not appear.
    bool startDaemon() {
        std::filesystem::remove(socket);
        platform::ProcessOptions options;
        options.executable = (kHelperBin / "TAVRINPrivilegedHelper").string();
        options.arguments = {"--socket",           socket.string(),
                             "--manifest",         manifestPath.string(),
                             "--client-uid",       std::to_string(clientUid),
                             "--state-parent",     state.string(),
                             "--service-root-dir", serviceRoot.string()};
        // Its complaints (a failed start, stale sessions, a failed shutdown) stand in the test's
        // output.
        options.standardError = platform::StdioMode::inherit;
        daemon = platform::Process::spawn(options).value();
        return eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5));
    }
    void killDaemon() {
        if (daemon && daemon->running()) {
            (void)daemon->signal(SIGKILL);
            (void)daemon->wait();
        }
    }
    runtime::PrivilegedTunClientOptions clientOptions() const {
        runtime::PrivilegedTunClientOptions options;
        options.socketPath = socket;
        options.ensureApproved = [] { return Status(); };
        return options;
    }
    std::string configuration() const {
        return "mixed-port: " + std::to_string(mixedPort) +
               "\nallow-lan: false\nmode: rule\nlog-level: info\n"
               "external-controller: 127.0.0.1:" +
               std::to_string(controllerPort) + "\nsecret: " + kHelperAppSecret +
               "\ntun:\n  enable: true\n  device: " + kHelperTunDevice +
               "\n  inet4-address:\n    - 198.18.0.1/30\n  mtu: 1500\n"
               "proxies: []\nrules:\n  - MATCH,DIRECT\n";
    }
    std::filesystem::path helperFolder() const { return state / "tavrin-helper"; }
};

// A UDP datagram into the TUN device's network: the system routes it to the core.
inline void sendIntoTun() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "198.18.0.2", &target.sin_addr);
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ::close(fd);
}

}  // namespace tavrin::testing
