// The start road and the ordinary launch of the service.
#include "TAVRINMac/runtime/PackagedService.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeNodeSelection.hpp"
#include "TAVRINMac/runtime/RuntimeOutput.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <thread>

namespace tavrin::runtime {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Marks an error as a failure of the node, for connection control's node-failure handling.
Error markedNodeFailure(Error error) {
    error.userInfo["TAVRINNodeConnectionFailure"] = true;
    return error;
}

ProtocolScenePhysicalProxies physicalNames(std::string_view nodeName) {
    return {std::string(nodeName) + " · VLESS", std::string(nodeName) + " · Hysteria2"};
}

// The names the checks through the core ask for, each once. An address needs no rule: the
// user's rules name domains.
std::vector<std::string> checkHostsOf(const RuntimeManagerOptions& options) {
    std::vector<std::string> hosts;
    const auto add = [&hosts](const std::string& url) {
        std::string host = normalizedRoutingHost(url);
        boost::system::error_code notAnAddress;
        (void)boost::asio::ip::make_address(host, notAnAddress);
        if (host.empty() || !notAnAddress || host.find(':') != std::string::npos) return;
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(std::move(host));
    };
    for (const std::string& url : options.connectivityProbeURLs) add(url);
    if (!options.healthCheckTarget.empty()) add(options.healthCheckTarget);
    return hosts;
}

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

Status RuntimeManager::waitForRuntimePortsToBecomeBindable(std::chrono::milliseconds timeout) {
    const std::vector<int> ports{activeControllerPort_, static_cast<int>(activeMixedPort_)};
    if (!waitUntilBindable(ports, timeout, 100ms))
        return texts::runtimeError(50, texts::portsStillReleasing(language()));
    return {};
}

void RuntimeManager::recordServiceProcess(pid_t pid) const {
    // Both describe a process of this boot only: no sync, which a busy disk makes slow.
    (void)files::AtomicFileWriter::writeWithoutSync(servicePIDURL(), std::to_string(pid) + "\n");
    writeServiceProcessRecord(options_.supportDirectory, pid);
}

Status RuntimeManager::launchOrdinaryRuntime(const fs::path& service, const fs::path& configURL,
                                             const RuntimeLog& onLog) {
    if (auto bindable = waitForRuntimePortsToBecomeBindable(35s); !bindable) return bindable;
    {
        std::lock_guard guard(lock_);
        recentOutput_.clear();
    }
    platform::ProcessOptions options;
    options.executable = service.string();
    options.arguments = {"-f", configURL.string()};
    for (const auto& [name, value] : options_.serviceEnvironment)
        options.environment.set(name, value);
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    auto spawned = platform::Process::spawn(options);
    if (!spawned) return spawned.takeError();
    platform::Process child = std::move(*spawned);
    auto append = [this](std::string line) { appendOutput(std::move(line)); };
    readers_ = std::make_unique<ServiceOutputReaders>(child.takeStandardOutput(),
                                                      child.takeStandardError(), append, onLog);
    servicePID_ = child.pid();
    process_ = std::move(child);
    recordServiceProcess(*servicePID_);
    publishEndpoint();
    return {};
}

std::optional<std::string> RuntimeManager::startupFailureMessage(ProxyMode mode,
                                                                 std::string_view output) const {
    const std::string lower = text::lowercased(output);
    const auto has = [&](std::string_view needle) {
        return lower.find(needle) != std::string::npos;
    };
    if (mode == ProxyMode::tun) {
        if (has("start tun listening error")) return texts::tunGrantPermission(language());
        if (has("configure tun interface") || has("operation not permitted") ||
            has("permission denied"))
            return texts::tunLacksPermission(language());
    }
    if (has("bind: address already in use") || has("address already in use"))
        return texts::portInUse(language());
    return std::nullopt;
}

std::string RuntimeManager::startupError(ProxyMode mode, std::string_view reason) const {
    std::string out(reason);
    out += ". ";
    out += mode == ProxyMode::tun ? texts::tunHint(language()) : texts::portsHint(language());
    const std::string lines = tail();
    if (!lines.empty()) {
        // A bounded tail: a few lines, a few KiB, whatever the service wrote.
        out += "\n";
        out += lines.size() > 4096 ? lines.substr(lines.size() - 4096) : lines;
    }
    return out;
}

bool RuntimeManager::isRuntimePortConflict(std::optional<std::string_view> textValue) const {
    const std::string lower = text::lowercased(textValue.value_or(""));
    if (lower.find("address already in use") != std::string::npos ||
        lower.find("bind:") != std::string::npos)
        return true;
    return texts::isPortInUseInAnyLanguage(lower);
}

std::optional<RuntimePortListener> RuntimeManager::firstBlockingRuntimePortListener(
    const std::vector<RuntimePortListener>& listeners) {
    for (const auto& listener : listeners) {
        if (usesPrivilegedHelper_ && privilegedPID_ && *privilegedPID_ == listener.pid) {
            auto status = options_.privilegedService->status();
            if (status && status->pid == listener.pid) continue;
        }
        if (classifyListener(listener, ownedFolders()) == RuntimePortListenerKind::tavrinService)
            continue;
        return listener;
    }
    return std::nullopt;
}

Error RuntimeManager::runtimePortConflictError(const RuntimePortListener& listener) const {
    return texts::runtimeError(49, blockingMessage(listener, activeControllerPort_, language()));
}

Result<std::string> RuntimeManager::renderCandidate(const RuntimeStartRequest& request,
                                                    const std::vector<ProxyNode>& nodes,
                                                    const ProxyNode& node, ProtocolScene scene,
                                                    std::string buffer) const {
    config::RuntimeControllerFields fields;
    fields.activeControllerPort = activeControllerPort_;
    fields.controllerSecret = controllerSecret_;
    fields.usesPrivilegedHelper = usesPrivilegedHelper_;
    // What the renderer leaves out is told to the one who asked for the start as well.
    config::CoreConfigEnvironment environment = options_.configEnvironment;
    if (environment.checkHosts.empty()) environment.checkHosts = checkHostsOf(options_);
    if (request.onLog) {
        environment.log = [own = options_.configEnvironment.log, asked = request.onLog](
                              std::string_view level, std::string_view message) {
            if (own) own(level, message);
            asked(level, message);
        };
    }
    const config::CoreConfigRenderer renderer(fields, std::move(environment));
    return renderer.renderConfig(request.mode, scene, nodes, node, request.mixedPort,
                                 request.lanSharing, request.routing, std::nullopt,
                                 std::move(buffer));
}

Status RuntimeManager::writeConfigFile(const fs::path& path, std::string_view bytes) const {
    if (auto written = files::AtomicFileWriter::write(path, bytes, 0600); !written) return written;
    return secureFile(path);
}

bool RuntimeManager::waitForControllerReady() {
    // About 5 s (100 pauses of 0.05 s), bounded by the time spent, pings included: a controller
    // that accepts and never answers costs each ping its whole limit, and must not stretch the
    // wait (and the queue it blocks) to many times that. A pause ends early when the service
    // writes: the core says so when its controller listens, and a failing one says why before
    // it exits.
    constexpr std::chrono::steady_clock::duration budget = 100 * 50ms;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::uint64_t seen = readers_ ? readers_->activity() : 0;
    for (;;) {
        if (controllerPing()) return true;
        (void)process_->tryWait();
        // A service that has exited will not answer: no reason to wait out the tries. Its
        // last lines (a port already in use) may still be on their way through the pipes.
        if (!process_->running()) {
            if (readers_) (void)readers_->waitForEnd(500ms);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto pause = std::min<std::chrono::steady_clock::duration>(50ms, deadline - now);
        if (readers_) {
            seen = readers_->waitForActivity(seen,
                                             std::chrono::ceil<std::chrono::milliseconds>(pause));
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

Status RuntimeManager::start(const RuntimeStartRequest& request, bool retryingPortCleanup) {
    const std::string lang = language();
    const RuntimeLog& onLog = request.onLog;
    // 1-2: the node and the scene.
    // The nodes are kept for the reloads that bring the same manifest.
    KeptNodes released;
    const auto nodes = runtimeNodes(request.manifest, request.selectedNode, released);
    const auto node = selectRuntimeNode(*nodes, request.selectedNode);
    if (!node) return markedNodeFailure(texts::runtimeError(1, texts::noNodeSelected(lang)));
    auto effective =
        config::RuntimeNodeChoice::effectiveProtocolSceneForStart(request.scene, *node, lang);
    if (!effective) return effective.takeError();
    // The packaged executables are read while the steps before their check run.
    const auto ahead = hashPackagedExecutablesAhead();
    // 3: whatever still runs goes first. A helper flag left by a failed TUN start counts too,
    // or the rule-mode configuration would carry the helper's placeholder secret.
    if (process_ || servicePID_ || privilegedPID_ || systemProxyActive_ || usesPrivilegedHelper_) {
        if (auto stopped = stop(false); !stopped) return stopped;
        usesPrivilegedHelper_ = false;
    }
    // 4-6: ports.
    if (auto selected = selectControllerPortForStart(); !selected) return selected;
    activeMixedPort_ = request.mixedPort;
    publishEndpoint();
    auto listeners =
        prepareRuntimePortsForStart(request.mode, request.allowAdministratorPromptForPortCleanup);
    if (!listeners) return listeners.takeError();
    // No service of ours runs now: copies of the configuration a killed service left (they
    // hold the controller secret and the nodes' credentials) go.
    sweepConfigurationCopies(options_.supportDirectory);
    // 7: the scene.
    activeProtocolScene_ = *effective;
    publishEndpoint();
    if (*effective != request.scene && onLog) onLog("warn", texts::sceneFallback(lang));
    // 8-9: the candidate, removed on every way out.
    auto folder = supportDirectory();
    if (!folder) return folder.takeError();
    const fs::path active = *folder / "TAVRINService.yaml";
    const fs::path candidate = *folder / "TAVRINService.yaml.candidate";
    RemoveOnExit removeCandidate{candidate};
    auto rendered = renderCandidate(request, *nodes, *node, *effective);
    if (!rendered) return rendered.takeError();
    if (auto written = writeConfigFile(candidate, *rendered); !written) return written;
    // 10: the packaged service.
    auto service = tavrinServicePath(ahead.get());
    if (!service) return service.takeError();
    // 11-12: run it.
    if (request.mode == ProxyMode::tun) {
        {
            std::lock_guard guard(lock_);
            recentOutput_.clear();
        }
        std::vector<pid_t> known;
        for (const auto& listener : *listeners) known.push_back(listener.pid);
        if (auto started = startPrivilegedTun(*service, candidate, known, onLog); !started)
            return started;
    } else {
        if (auto launched = launchOrdinaryRuntime(*service, candidate, onLog); !launched)
            return launched;
        (void)process_->tryWait();
        if (!process_->running()) {
            publishEndpoint();
            return markedNodeFailure(
                texts::runtimeError(3, startupError(request.mode, texts::coreProcessExited(lang))));
        }
        const bool ready = waitForControllerReady();
        if (ready) {
            if (auto message = startupFailureMessage(request.mode, tail())) {
                const std::string error = startupError(request.mode, *message);
                (void)stop(false);
                return texts::runtimeError(5, error);
            }
        } else {
            const auto message = startupFailureMessage(request.mode, tail());
            const std::string error = startupError(request.mode, texts::controllerNotReady(lang));
            (void)stop(false);
            if (!retryingPortCleanup && message && isRuntimePortConflict(*message)) {
                if (auto cleaned = cleanupPrivilegedTunPortsBeforeNonTunStart(
                        true, request.allowAdministratorPromptForPortCleanup);
                    !cleaned)
                    return cleaned;
                return start(request, true);
            }
            return texts::runtimeError(4, error);
        }
    }
    // 13: activate.
    Status activated;
    std::error_code ec;
    fs::rename(candidate, active, ec);
    if (ec) activated = files::fileError(ec.value(), "rename", candidate);
    if (activated) activated = secureFile(active);
    if (!activated) {
        const std::string description =
            texts::configNotSavedPrefix(lang) + activated.error().localizedDescription;
        (void)stop(false);
        return texts::runtimeError(11, description);
    }
    // 15: select the node.
    const auto plan = ProtocolScenePolicy::plan(*effective, node->name, physicalNames(node->name));
    (void)selectProxyGroup("PROXY", plan.groupName, true);
    if (request.mode == ProxyMode::global) (void)selectProxyGroup("GLOBAL", "PROXY", true);
    // 16: the system proxy.
    if (request.applySystemProxy) {
        auto enabled = options_.systemProxy->enable(*folder, request.mixedPort);
        noteSystemProxyEnable(enabled);
        if (!enabled) return enabled;
        systemProxyActive_ = true;
        publishEndpoint();
        if (onLog) onLog("ok", texts::systemProxySet(lang) + std::to_string(request.mixedPort));
    }
    return {};
}

boost::asio::awaitable<Status> RuntimeManager::startAsync(RuntimeStartRequest request) {
    auto block = [this, request = std::move(request)] { return start(request, false); };
    co_return co_await queue_.run(std::move(block));
}

}  // namespace tavrin::runtime
