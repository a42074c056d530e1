// Stop, ports and listeners, state queries and the shutdown verification.
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeOutput.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/runtime/ExternalTunConflictPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedTunControlStateCleanup.hpp"
#include "TAVRINMacRoutingCore/runtime/TunRuntimeShutdownDrainer.hpp"
#include "platform/proc/ExternalTunConnections.hpp"
#include "platform/proc/ProcFS.hpp"

#include <csignal>
#include <set>
#include <thread>

namespace tavrin::runtime {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::vector<int> controllerPortCandidates(const RuntimeManagerOptions& options) {
    if (!options.controllerPorts.empty()) return options.controllerPorts;
    std::vector<int> ports;
    for (int port = RuntimeManager::firstControllerPort; port <= RuntimeManager::lastControllerPort;
         ++port)
        ports.push_back(port);
    return ports;
}

void RuntimeManager::detachOutputReaders() {
    if (readers_) readers_->detach();
    readers_.reset();
}

std::optional<pid_t> RuntimeManager::readOrdinaryPID() const {
    if (servicePID_) return servicePID_;
    return readPIDFile(servicePIDURL());
}

void RuntimeManager::terminateTAVRINService(pid_t pid) const {
    const auto folders = ownedFolders();
    if (!signalIfOwned(pid, SIGTERM, folders)) return;
    std::this_thread::sleep_for(150ms);
    (void)signalIfOwned(pid, SIGKILL, folders);
}

bool RuntimeManager::waitForPIDToEnd(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isTAVRINServiceRunning(pid)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return !isTAVRINServiceRunning(pid);
}

Status RuntimeManager::stop(bool allowAdministratorPrompt) {
    // 1: the service we started, with a grace period longer than its own shutdown.
    if (process_ && process_->running()) {
        auto ended = process_->terminate(options_.serviceGracePeriod);
        if (!ended) return ended.takeError();
    }
    // 2-6: its output readers, its pid and the pid file.
    detachOutputReaders();
    const auto pid = readOrdinaryPID();
    servicePID_.reset();
    if (pid) terminateTAVRINService(*pid);
    removeQuietly(servicePIDURL());
    removeQuietly(serviceProcessRecordPath(options_.supportDirectory));
    process_.reset();
    publishEndpoint();
    // 7: the privileged runtime.
    if (auto privileged = stopPrivilegedServiceIfNeeded(allowAdministratorPrompt); !privileged)
        return privileged;
    // 8: the ports.
    if (!waitForRuntimePortsToClose(1s)) {
        if (auto terminated = terminateRuntimePortServices(allowAdministratorPrompt); !terminated)
            return terminated;
        (void)waitForRuntimePortsToClose(2s);
    }
    // 9: the system proxy.
    if (systemProxyActive_) {
        auto folder = supportDirectory();
        if (!folder) return folder.takeError();
        if (auto disabled = options_.systemProxy->disable(*folder, activeMixedPort_); !disabled)
            return disabled;
        systemProxyActive_ = false;
        publishEndpoint();
    }
    // 10-11: legacy control files nobody holds any more.
    const bool active = isPrivilegedServiceRunning() || !runtimePortServicePIDs().empty();
    (void)PrivilegedTunControlStateCleanup::removeIfInactive(options_.supportDirectory, active);
    // A service killed after its grace period could not remove its configuration copies.
    if (!active) sweepConfigurationCopies(options_.supportDirectory);
    return {};
}

boost::asio::awaitable<Status> RuntimeManager::stopAsync(bool allowAdministratorPrompt) {
    auto block = [this, allowAdministratorPrompt] { return stop(allowAdministratorPrompt); };
    co_return co_await queue_.run(std::move(block));
}

Status RuntimeManager::stopPrivilegedServiceIfNeeded(bool allowAdministratorPrompt) {
    if (usesPrivilegedHelper_) {
        // Turn TUN off and close connections before the session goes; the drain's answer is
        // not needed, the stop follows whatever it gave.
        const std::string base = "http://127.0.0.1:" + std::to_string(activeControllerPort_);
        const TunRuntimeShutdownDrainer drainer(
            base, controllerSecret_, [&](const ControllerRequest& r) -> std::optional<int> {
                std::optional<std::string> body;
                if (!r.body.empty()) body = r.body;
                auto answer =
                    controllerRequest(r.method, r.url.substr(base.size()), body, 1s, 1500ms);
                if (!answer) return std::nullopt;
                return answer->status;
            });
        Status stopped;
        (void)PrivilegedTunShutdownSequence::run(
            [&] { return drainer.prepareForShutdown(); },
            [&] { stopped = options_.privilegedService->stop(); });
        if (!stopped) return stopped;
        options_.privilegedService->disconnect();
        usesPrivilegedHelper_ = false;
        privilegedPID_.reset();
        publishEndpoint();
        return {};
    }
    auto folder = supportDirectory();
    if (!folder) return folder.takeError();
    const auto pid = privilegedPID_ ? privilegedPID_ : readPIDFile(privilegedTunPIDURL());
    privilegedPID_.reset();
    if (!pid) return {};
    const auto snapshotOf = [](const fs::path& path) -> std::optional<std::string> {
        auto bytes = files::readFile(path);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
    const auto restore = [](const fs::path& path, const std::optional<std::string>& bytes) {
        if (bytes) {
            (void)files::AtomicFileWriter::write(path, *bytes);
        } else {
            removeQuietly(path);
        }
    };
    const fs::path keep = privilegedTunKeepURL();
    const fs::path stopMarker = privilegedTunStopURL();
    const auto keepBefore = snapshotOf(keep);
    const auto stopBefore = snapshotOf(stopMarker);
    cancelPrivilegedTunStartup();
    if (isTAVRINServiceRunning(*pid) && !waitForPIDToEnd(*pid, 2s)) {
        (void)signalIfOwned(*pid, SIGTERM, ownedFolders());
        if (!waitForPIDToEnd(*pid, 1s)) {
            if (!allowAdministratorPrompt) {
                restore(keep, keepBefore);
                restore(stopMarker, stopBefore);
                privilegedPID_ = pid;
                publishEndpoint();
                return privilegedRuntimeStillRunningError(*pid);
            }
            if (auto ran = runAdministratorScript(administratorRuntimePortCleanupArguments({*pid}));
                !ran) {
                if (isTAVRINServiceRunning(*pid)) {
                    restore(keep, keepBefore);
                    restore(stopMarker, stopBefore);
                    privilegedPID_ = pid;
                }
                publishEndpoint();
                return ran;
            }
            if (!waitForPIDToEnd(*pid, 2s)) {
                privilegedPID_ = pid;
                publishEndpoint();
                return texts::runtimeError(51, texts::privilegedDidNotExit(language()));
            }
        }
    }
    removeQuietly(privilegedTunPIDURL());
    removeQuietly(keep);
    removeQuietly(stopMarker);
    return {};
}

bool RuntimeManager::waitForRuntimePortsToClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (runtimePortListeners().empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return runtimePortListeners().empty();
}

Status RuntimeManager::terminateRuntimePortServices(bool allowAdministratorPrompt) {
    const auto pids = runtimePortServicePIDs();
    const std::set<pid_t> unique(pids.begin(), pids.end());
    for (const pid_t pid : unique) {
        terminateTAVRINService(pid);
        if (waitForPIDToEnd(pid, 800ms) || !allowAdministratorPrompt) continue;
        if (auto ran = runAdministratorScript(administratorRuntimePortCleanupArguments({pid}));
            !ran)
            return ran;
        if (!waitForPIDToEnd(pid, 1500ms))
            return texts::runtimeError(51, texts::privilegedDidNotExit(language()));
    }
    return {};
}

Status RuntimeManager::selectControllerPortForStart() {
    // The core listens with address reuse: a port whose last connections are still closing
    // (as every stop leaves its own) is free for it, so the test is the core's own.
    const auto port = selectControllerPort(activeControllerPort_,
                                           controllerPortCandidates(options_), canListenLoopback);
    if (!port) return texts::runtimeError(50, texts::controllerPortsUnavailable(language()));
    activeControllerPort_ = *port;
    publishEndpoint();
    return {};
}

std::vector<RuntimePortListener> RuntimeManager::runtimePortListeners() const {
    return listenersOn({activeControllerPort_, static_cast<int>(activeMixedPort_)}, ownedFolders());
}

std::vector<pid_t> RuntimeManager::runtimePortServicePIDs() {
    std::vector<pid_t> pids;
    for (const auto& listener : runtimePortListeners()) {
        if (usesPrivilegedHelper_ && privilegedPID_ && *privilegedPID_ == listener.pid) {
            auto status = options_.privilegedService->status();
            if (status && status->pid == listener.pid) {
                pids.push_back(listener.pid);
                continue;
            }
        }
        if (classifyListener(listener, ownedFolders()) == RuntimePortListenerKind::tavrinService)
            pids.push_back(listener.pid);
    }
    return pids;
}

Result<std::vector<RuntimePortListener>> RuntimeManager::prepareRuntimePortsForStart(
    ProxyMode mode, bool allowAdministratorPrompt) {
    if (mode != ProxyMode::tun) {
        if (auto cleaned =
                cleanupPrivilegedTunPortsBeforeNonTunStart(false, allowAdministratorPrompt);
            !cleaned)
            return cleaned.takeError();
    }
    auto listeners = runtimePortListeners();
    if (auto blocking = firstBlockingRuntimePortListener(listeners))
        return runtimePortConflictError(*blocking);
    if (listeners.empty()) return listeners;
    if (auto terminated =
            terminateRuntimePortServices(mode != ProxyMode::tun && allowAdministratorPrompt);
        !terminated)
        return terminated.takeError();
    (void)waitForRuntimePortsToClose(2s);
    listeners = runtimePortListeners();
    if (auto blocking = firstBlockingRuntimePortListener(listeners))
        return runtimePortConflictError(*blocking);
    if (listeners.empty()) return listeners;
    if (mode == ProxyMode::tun) return listeners;
    return texts::runtimeError(48, allowAdministratorPrompt
                                       ? texts::oldServiceHoldsPorts(language())
                                       : texts::tunReleasingPorts(language()));
}

bool RuntimeManager::isTAVRINServiceRunning(pid_t pid) {
    if (usesPrivilegedHelper_) {
        if (pid < 1) return false;
        auto status = options_.privilegedService->status();
        return status && status->pid == pid;
    }
    return isOwnedServiceProcess(pid, ownedFolders());
}

bool RuntimeManager::isPrivilegedServiceRunning() {
    if (usesPrivilegedHelper_) {
        auto status = options_.privilegedService->status();
        return status && status->pid > 0 && privilegedPID_ && *privilegedPID_ == status->pid;
    }
    const auto pid = privilegedPID_ ? privilegedPID_ : readPIDFile(privilegedTunPIDURL());
    if (!pid) return false;
    if (isTAVRINServiceRunning(*pid)) return true;
    privilegedPID_.reset();
    return false;
}

bool RuntimeManager::isRuntimeActive() {
    if (process_) {
        (void)process_->tryWait();
        if (process_->running()) return true;
    }
    return isPrivilegedServiceRunning() || !runtimePortServicePIDs().empty();
}

boost::asio::awaitable<bool> RuntimeManager::isTunRunningAsync() {
    auto block = [this] { return isRuntimeActive(); };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<bool> RuntimeManager::hasTrackedPrivilegedRuntimeAsync() {
    auto block = [this] { return isPrivilegedServiceRunning(); };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<bool> RuntimeManager::requiresLegacyAdministratorCleanupAsync() {
    auto block = [this] {
        std::set<pid_t> managed;
        if (privilegedPID_) managed.insert(*privilegedPID_);
        if (auto pid = readPIDFile(privilegedTunPIDURL())) managed.insert(*pid);
        for (const auto& listener : runtimePortListeners()) {
            if (listener.port != 0) continue;
            if (managed.empty() || !managed.count(listener.pid)) return true;
        }
        return false;
    };
    co_return co_await queue_.run(std::move(block));
}

boost::asio::awaitable<std::optional<std::string>> RuntimeManager::externalTunConflictNameAsync(
    bool tunMode) {
    // Another VPN only matters to TUN mode: nothing is asked for the other modes.
    if (!tunMode) co_return std::nullopt;
    auto block = [] {
        return ExternalTunConflictPolicy::conflictingServiceName(
            true, platform::externalTunConnectionList(""));
    };
    co_return co_await queue_.run(std::move(block));
}

Status RuntimeManager::markPrivilegedTunVerified() {
    if (usesPrivilegedHelper_) return {};
    auto folder = supportDirectory();
    if (!folder) return folder.takeError();
    const fs::path keep = *folder / "TAVRINService.tun.keep";
    if (auto written = files::AtomicFileWriter::write(keep, "keep\n"); !written) return written;
    std::error_code ec;
    if (fs::exists(keep, ec)) {
        removeQuietly(*folder / "TAVRINService.tun.stop");
        return {};
    }
    return texts::runtimeError(52, texts::tunConfirmationNotSaved(language()));
}

boost::asio::awaitable<Status> RuntimeManager::markPrivilegedTunVerifiedAsync() {
    auto block = [this] { return markPrivilegedTunVerified(); };
    co_return co_await queue_.run(std::move(block));
}

void RuntimeManager::cancelPrivilegedTunStartup() {
    if (usesPrivilegedHelper_) {
        (void)options_.privilegedService->stop();
        return;
    }
    auto folder = supportDirectory();
    if (!folder) return;
    (void)files::AtomicFileWriter::write(*folder / "TAVRINService.tun.stop", "stop\n");
    removeQuietly(*folder / "TAVRINService.tun.keep");
}

boost::asio::awaitable<void> RuntimeManager::cancelPrivilegedTunStartupAsync() {
    auto block = [this] { cancelPrivilegedTunStartup(); };
    co_await queue_.run(std::move(block));
}

bool RuntimeManager::activeControllerIsTrackedPrivilegedRuntime() {
    if (usesPrivilegedHelper_) return isPrivilegedServiceRunning() && controllerPing();
    const auto tracked = privilegedPID_ ? privilegedPID_ : readPIDFile(privilegedTunPIDURL());
    if (!tracked || !isTAVRINServiceRunning(*tracked) || !controllerPing()) return false;
    // An ordinary runtime of ours means the controller is not the privileged one.
    if ((process_ && process_->running()) || servicePID_) return false;
    const auto listeners = listenersOn({activeControllerPort_}, ownedFolders());
    for (const auto& listener : listeners) {
        if (listener.port != activeControllerPort_) continue;
        if (listener.pid == *tracked ||
            classifyListener(listener, ownedFolders()) == RuntimePortListenerKind::tavrinService)
            return true;
    }
    return false;
}

bool RuntimeManager::hasCompleteShutdownState(std::int64_t port) {
    if (process_) {
        (void)process_->tryWait();
        if (process_->running()) return false;
    }
    if (isPrivilegedServiceRunning()) return false;
    if (!runtimePortServicePIDs().empty()) return false;
    // Settings that cannot be read are not a verified shutdown when this run set the proxy: it
    // may still point here. A run that never set it left nothing there to find.
    const auto proxyState = options_.systemProxy->tavrinState(port);
    const bool unchecked =
        proxyState == RuntimeSystemProxy::State::unavailable && !systemProxySetThisRun_;
    systemProxyUnchecked_.store(unchecked);
    if (!unchecked && proxyState != RuntimeSystemProxy::State::confirmedDisabled) return false;
    return PrivilegedTunControlStateCleanup::removeIfInactive(options_.supportDirectory, false);
}

boost::asio::awaitable<Status> RuntimeManager::verifyCompleteShutdownAsync(
    std::int64_t port, std::chrono::milliseconds timeout) {
    auto block = [this, port, timeout]() -> Status {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hasCompleteShutdownState(port)) break;
            std::this_thread::sleep_for(50ms);
        }
        if (hasCompleteShutdownState(port)) return {};
        return texts::runtimeError(52, texts::notFullyStopped(language()));
    };
    co_return co_await queue_.run(std::move(block));
}

void RuntimeManager::terminatePersistedServices(const RuntimeManagerOptions& options) {
    const RuntimeOwnedFolders folders{options.supportDirectory, options.executableDirectory};
    for (const char* name : {"TAVRINService.pid", "TAVRINService.tun.pid"}) {
        const fs::path file = options.supportDirectory / name;
        if (const auto pid = readPIDFile(file)) {
            if (signalIfOwned(*pid, SIGTERM, folders)) {
                std::this_thread::sleep_for(150ms);
                (void)signalIfOwned(*pid, SIGKILL, folders);
            }
        }
        // Removed whatever it held: text, a huge number or a link are never signalled.
        removeQuietly(file);
    }
    removeQuietly(serviceProcessRecordPath(options.supportDirectory));
}

void RuntimeManager::terminateServiceListening(const RuntimeManagerOptions& options,
                                               const std::vector<int>& ports) {
    const RuntimeOwnedFolders folders{options.supportDirectory, options.executableDirectory};
    std::set<pid_t> signalled;
    for (const auto& listener : platform::proc::tcpListeners(ports)) {
        if (listener.pid <= 0 || !signalled.insert(listener.pid).second) continue;
        // Only a process that is provably ours, never one that merely holds the port.
        if (signalIfOwned(listener.pid, SIGTERM, folders)) {
            std::this_thread::sleep_for(150ms);
            (void)signalIfOwned(listener.pid, SIGKILL, folders);
        }
    }
}

void RuntimeManager::cleanupForAppLaunch(const RuntimeManagerOptions& unresolved,
                                         std::int64_t port) {
    const RuntimeManagerOptions options = withResolvedFolders(unresolved);
    if (port < 1) port = defaultMixedPort;
    if (options.systemProxy)
        options.systemProxy->cleanupTAVRINState(options.supportDirectory, port);
    terminatePersistedServices(options);
    auto ports = controllerPortCandidates(options);
    ports.push_back(static_cast<int>(port));
    terminateServiceListening(options, ports);
    // Copies that hold the controller secret and node credentials, left by a killed run.
    sweepConfigurationCopies(options.supportDirectory);
}

boost::asio::awaitable<bool> RuntimeManager::prepareFallbackAppTermination(
    RuntimeManagerOptions options, std::int64_t port) {
    if (port < 1) port = defaultMixedPort;
    auto manager = std::make_shared<RuntimeManager>(options);
    manager->activeMixedPort_ = port;
    const auto stopped = co_await manager->stopAsync(true);
    if (!stopped) co_return false;
    // The restore takes the system-proxy lock itself; nothing here holds it.
    manager->options_.systemProxy->cleanupTAVRINState(options.supportDirectory, port);
    const auto verified = co_await manager->verifyCompleteShutdownAsync(port, 3s);
    co_return verified.ok();
}

}  // namespace tavrin::runtime
