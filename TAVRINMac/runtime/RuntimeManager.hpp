#pragma once
#include "TAVRINMac/runtime/RuntimeSeams.hpp"
#include "TAVRINMac/runtime/RuntimeStartRequest.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/runtime/RuntimeModeTransitionPlan.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "platform/process/Process.hpp"
#include "platform/process/UniqueFd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {
class HTTPClient;
}

namespace tavrin::runtime {

class CoreLogStream;
class PackagedServiceDigests;
class ServiceOutputReaders;

// What a successful hot reload hands back so that its caller can undo it.
struct RuntimeConfigRollback {
    std::string exactPreviousConfig;
    bool hadPreviousConfig = false;
};

// The core's traffic totals in bytes.
struct TrafficTotals {
    double up = 0;
    double down = 0;
};

// Where the runtime's files and programs are, and the seams of the system it acts on.
struct RuntimeManagerOptions {
    // The support folder (TAVRINTesk under the data folder), made 0700 on use.
    std::filesystem::path supportDirectory;
    // The folder of TAVRINService and TAVRINCore (the build's or the install's bin/).
    std::optional<std::filesystem::path> executableDirectory;
    // A packaged run: the service must lie in executableDirectory and match the signed build
    // manifest. A development run (false) takes the first service found unchecked.
    bool packaged = true;
    // The manifest's trusted Ed25519 public keys (raw 32 bytes each).
    std::vector<std::string> manifestKeys;
    // Added to the service's environment (tests switch the stand-in core's faults with it).
    std::map<std::string, std::string> serviceEnvironment;
    std::shared_ptr<RuntimeSystemProxy> systemProxy;
    std::shared_ptr<PrivilegedTunService> privilegedService;
    std::shared_ptr<AdministratorRunner> administrator;
    // The administrator's clean-up program; empty: libexec/tavrin/ beside executableDirectory.
    std::filesystem::path administratorProgram;
    std::shared_ptr<platform::HTTPClient> http;
    // What the configuration renderer needs of the machine.
    config::CoreConfigEnvironment configEnvironment;
    // The language of the texts; empty: the stored language setting.
    std::function<std::string()> language;
    // Plain-HTTP targets of the checks through the core (hosts of the implementer's choosing).
    std::vector<std::string> connectivityProbeURLs{
        "http://www.gstatic.com/generate_204", "http://connectivitycheck.gstatic.com/generate_204",
        "http://cp.cloudflare.com/generate_204", "http://captive.apple.com/hotspot-detect.html"};
    std::vector<std::string> nodeProbeTargets{"http://www.gstatic.com/generate_204",
                                              "http://cp.cloudflare.com/generate_204"};
    // The periodic check's target when the user set none; empty: the built-in one.
    std::string healthCheckTarget;
    std::string curlPath = "/usr/bin/curl";
    // The grace period of the service's stop: longer than the service's own 2 s shutdown, so
    // that it removes its configuration copy before it is killed.
    std::chrono::milliseconds serviceGracePeriod{3000};
    // The controller ports a start picks from, first preferred; empty: 19090-19121. Tests that
    // run side by side give each runtime its own.
    std::vector<int> controllerPorts;
};

// Whether the core's counters show the check's traffic: both readings there and one total
// grown; otherwise "Runtime" 41.
Status tunTrafficRouted(const std::optional<TrafficTotals>& before,
                        const std::optional<TrafficTotals>& after, std::string_view language);

// The controller ports of `options`, in order of preference.
std::vector<int> controllerPortCandidates(const RuntimeManagerOptions& options);

// `options` with its folders in the form the ownership tests compare: the links above the
// support folder and of the executable folder resolved. The launch passes these very paths to
// the service, so the command lines read back from /proc match them. The support folder's own
// name is kept: a link there is refused when the folder is made.
RuntimeManagerOptions withResolvedFolders(RuntimeManagerOptions options);

// The one owner of the proxy runtime: the supervisor service it starts in rule and global
// mode, the TUN session of the privileged helper, the controller credential, the service's
// recent output and the runtime files of the support folder.
//
// Every process, port, file and controller operation runs on the serial queue
// "com.tavrin.runtime", one at a time; the synchronous members (named as the operations they
// are) may only be called there, and callers elsewhere await the ...Async wrappers. The state
// below is touched only on the queue; the log stream and the probes read an immutable copy
// taken there.
class RuntimeManager {
public:
    explicit RuntimeManager(RuntimeManagerOptions options);
    // Drops references only: a running runtime keeps running (the termination clean-up stops
    // it). The service's output readers are detached.
    ~RuntimeManager();
    RuntimeManager(const RuntimeManager&) = delete;
    RuntimeManager& operator=(const RuntimeManager&) = delete;

    static constexpr std::int64_t defaultMixedPort = 20260;
    static constexpr int firstControllerPort = 19090;
    static constexpr int lastControllerPort = 19121;

    SerialExecutor& queue() { return queue_; }
    const RuntimeManagerOptions& options() const { return options_; }
    // Runs `block` on the runtime queue and resumes the caller with its result.
    template <class F>
    auto runOnRuntimeQueue(F block) {
        return queue_.run(std::move(block));
    }

    // --- files and secrets
    // The support folder, made (and tightened) to 0700.
    Result<std::filesystem::path> supportDirectory() const;
    // The same path without failing.
    const std::filesystem::path& supportDirectoryURL() const { return options_.supportDirectory; }
    std::filesystem::path servicePIDURL() const;
    std::filesystem::path privilegedTunPIDURL() const;
    std::filesystem::path privilegedTunStopURL() const;
    std::filesystem::path privilegedTunKeepURL() const;
    static Status secureFile(const std::filesystem::path& path);
    static Result<std::string> sha256Hex(const std::filesystem::path& path);

    // --- recent output (any thread)
    void appendOutput(std::string line);
    std::string tail() const;
    std::vector<std::string> recentOutput() const;

    // --- start and launch (queue)
    Status start(const RuntimeStartRequest& request, bool retryingPortCleanup = false);
    boost::asio::awaitable<Status> startAsync(RuntimeStartRequest request);
    // `ahead`: digests taken while the start did its earlier steps (PackagedService.hpp).
    Result<std::filesystem::path> tavrinServicePath(PackagedServiceDigests* ahead = nullptr) const;
    Status validatePackagedService(const std::filesystem::path& candidate,
                                   PackagedServiceDigests* ahead = nullptr) const;
    std::unique_ptr<PackagedServiceDigests> hashPackagedExecutablesAhead() const;
    Status launchOrdinaryRuntime(const std::filesystem::path& service,
                                 const std::filesystem::path& configURL, const RuntimeLog& onLog);
    Status waitForRuntimePortsToBecomeBindable(std::chrono::milliseconds timeout);
    // After the launch: whether the controller answered before the service exited or the
    // start's wait ran out.
    bool waitForControllerReady();
    // TUN mode: the session runs in the privileged helper (RuntimePrivilegedTun.cpp).
    Status startPrivilegedTun(const std::filesystem::path& service,
                              const std::filesystem::path& configURL,
                              const std::vector<pid_t>& knownRuntimePIDs, const RuntimeLog& onLog);
    std::string readPrivilegedLog();
    bool privilegedTunLogConfirmsReady();
    void appendPrivilegedOutput(const RuntimeLog& onLog);
    static std::set<std::string> networkInterfaceNames();
    // Before a rule or global start: a TUN session, or an older root-run runtime, lets go of
    // the runtime's ports first.
    Status cleanupPrivilegedTunPortsBeforeNonTunStart(bool force, bool allowAdministratorPrompt);
    std::optional<std::string> startupFailureMessage(ProxyMode mode, std::string_view output) const;
    std::string startupError(ProxyMode mode, std::string_view reason) const;
    bool isRuntimePortConflict(std::optional<std::string_view> text) const;
    std::optional<RuntimePortListener> firstBlockingRuntimePortListener(
        const std::vector<RuntimePortListener>& listeners);
    Error runtimePortConflictError(const RuntimePortListener& listener) const;

    // --- stop (queue)
    Status stop(bool allowAdministratorPrompt);
    boost::asio::awaitable<Status> stopAsync(bool allowAdministratorPrompt);
    Status stopPrivilegedServiceIfNeeded(bool allowAdministratorPrompt);
    bool waitForRuntimePortsToClose(std::chrono::milliseconds timeout);
    Status terminateRuntimePortServices(bool allowAdministratorPrompt);
    // Signals the pid only while it is provably an own service or core process.
    void terminateTAVRINService(pid_t pid) const;

    // --- ports and listeners (queue)
    Status selectControllerPortForStart();
    Result<std::vector<RuntimePortListener>> prepareRuntimePortsForStart(
        ProxyMode mode, bool allowAdministratorPrompt);
    std::vector<RuntimePortListener> runtimePortListeners() const;
    std::vector<pid_t> runtimePortServicePIDs();

    // --- state queries
    bool isPrivilegedServiceRunning();
    bool isTAVRINServiceRunning(pid_t pid);
    boost::asio::awaitable<bool> isTunRunningAsync();
    boost::asio::awaitable<bool> hasTrackedPrivilegedRuntimeAsync();
    boost::asio::awaitable<bool> requiresLegacyAdministratorCleanupAsync();
    boost::asio::awaitable<std::optional<std::string>> externalTunConflictNameAsync(bool tunMode);
    Status markPrivilegedTunVerified();
    boost::asio::awaitable<Status> markPrivilegedTunVerifiedAsync();
    void cancelPrivilegedTunStartup();
    boost::asio::awaitable<void> cancelPrivilegedTunStartupAsync();
    bool activeControllerIsTrackedPrivilegedRuntime();
    // Whether any part of the runtime is active (queue).
    bool isRuntimeActive();
    // Records that an enable may have changed the settings (queue).
    void noteSystemProxyEnable(const Status& enabled);

    // --- shutdown verification
    // Settings that cannot be read (a desktop without GNOME's proxy schema) pass only while
    // this run never set the system proxy; the last check then notes that it could not look.
    bool hasCompleteShutdownState(std::int64_t port);
    boost::asio::awaitable<Status> verifyCompleteShutdownAsync(std::int64_t port,
                                                               std::chrono::milliseconds timeout);
    bool systemProxyUncheckedAtLastShutdownCheck() const { return systemProxyUnchecked_.load(); }

    // --- controller client (queue, blocking)
    bool controllerPing();
    Status selectProxyGroup(std::string_view group, std::string_view nodeName,
                            bool closeExistingConnections);
    Status closeConnections();
    // Reads the configuration at `path`, refuses one that opens the mixed port to the LAN
    // without its authentication, then has the core load it and closes the connections.
    Status reloadControllerConfig(const std::filesystem::path& path);
    // The same for a file just written from `written`, whose check `writtenIsSafe` gives (run
    // on another thread meanwhile): the file is still read back, and bytes other than
    // `written` are checked themselves.
    Status reloadControllerConfig(const std::filesystem::path& path, std::string_view written,
                                  std::future<bool>& writtenIsSafe);
    // Whether a configuration that shares the mixed port with the LAN carries the LAN
    // authentication (one that does not share it is safe).
    // `room`: a tape kept from an earlier check, read into and kept again (only the reload's
    // check uses one: its thread has ended before the next reload begins).
    static bool isSafeConfiguration(std::string_view configuration, yaml::YAMLTape* room = nullptr);
    std::optional<std::string> selectedProxyName(std::string_view group);
    boost::asio::awaitable<std::optional<std::string>> selectedProxyNameAsync(std::string group);
    boost::asio::awaitable<bool> activeNodeSelectionMatchesAsync(std::string nodeName);

    // --- probes through the core
    boost::asio::awaitable<Result<std::optional<std::int64_t>>> probeNode(std::string nodeName,
                                                                          int timeoutMs);
    std::optional<std::string> recentFailureSummary() const;
    boost::asio::awaitable<Status> verifyMixedPortTraffic(int timeoutMs);
    boost::asio::awaitable<Status> verifyTunTraffic(int timeoutMs);
    // Nothing ("no reading") when a running core's controller answers outside 2xx or its URL
    // cannot be formed; (0, 0) when nothing runs.
    boost::asio::awaitable<Result<std::optional<TrafficTotals>>> traffic();
    boost::asio::awaitable<Result<int>> diagnoseHTTPViaTun(std::string url, int timeoutMs,
                                                           bool throughMixedPort);

    // --- the core's log stream: lines go to onLine on the stream's own thread until the
    // returned stream is destroyed; it follows the core across restarts.
    std::unique_ptr<CoreLogStream> connectionLogEvents(std::function<void(std::string)> onLine);
    static std::optional<std::string> connectionLogPayload(std::string_view message);

    // --- the nodes of a start or reload (queue). Nodes made from a manifest are kept and
    // reused while acts bring the same manifest (the same shared object) and the defaults'
    // language is the same; a manifest that lists none gives the fallback alone, never kept.
    // What a new manifest replaces goes to `released`, for the caller to let go after its
    // answer: thousands of nodes take a while to free.
    struct KeptNodes {
        SharedManifest manifest;
        std::string language;
        std::shared_ptr<const std::vector<ProxyNode>> nodes;
        bool listedNone = true;  // the manifest lists no node object: the fallback stands in
    };
    std::shared_ptr<const std::vector<ProxyNode>> runtimeNodes(
        const SharedManifest& manifest, const std::optional<ProxyNode>& fallback,
        KeptNodes& released);

    // --- hot reload and the switches on the running core
    Result<RuntimeConfigRollback> hotReloadRouting(ProxyMode mode,
                                                   const std::vector<ProxyNode>& nodes,
                                                   const ProxyNode& selectedNode,
                                                   std::int64_t mixedPort, bool lanSharing,
                                                   const AccountRoutingSnapshot& routing);
    boost::asio::awaitable<Result<RuntimeConfigRollback>> hotReloadRoutingAsync(
        ProxyMode mode, SharedManifest manifest, std::optional<ProxyNode> selectedNode,
        std::int64_t mixedPort, bool lanSharing, AccountRoutingSnapshot routing);
    Status rollbackHotReload(const RuntimeConfigRollback& rollback);
    boost::asio::awaitable<Status> rollbackHotReloadAsync(RuntimeConfigRollback rollback);
    Error recoveredHotReloadError(const Error& error) const;
    Error fatalHotReloadRecoveryError(const Error& original, const Error& recovery) const;
    Error fatalSceneSwitchRecoveryError(const Error& original, const Error& recovery) const;
    boost::asio::awaitable<RuntimeModeTransitionPlan> connectedModeTransitionPlanAsync(
        ProxyMode from, ProxyMode to);
    boost::asio::awaitable<Result<RuntimeConfigRollback>> hotSwitchConnectedModeAsync(
        ProxyMode target, ProxyMode current, SharedManifest manifest,
        std::optional<ProxyNode> selectedNode, std::int64_t mixedPort, bool lanSharing,
        AccountRoutingSnapshot routing);
    boost::asio::awaitable<Status> switchProtocolSceneAsync(ProtocolScene target,
                                                            std::string selectedNodeName);

    // --- the system proxy around a connected switch, and the mode the core reports. The
    // enable proves the settings read back as ours ("SystemProxy" 2 when not); the clean-up
    // never fails. Both keep the runtime's own record of an active system proxy in step, so
    // that a later stop restores what a switch turned on.
    boost::asio::awaitable<Status> enableSystemProxyAsync(std::int64_t port, RuntimeLog onLog);
    boost::asio::awaitable<bool> hasTAVRINSystemProxyAsync(std::int64_t port);
    boost::asio::awaitable<RuntimeSystemProxy::State> verifiedTAVRINSystemProxyStateAsync(
        std::int64_t port);
    boost::asio::awaitable<void> cleanupTAVRINStateAsync(std::int64_t port);
    struct CoreModeAnswer {
        std::string mode;
        bool tunEnabled = false;
    };
    // GET /configs of the running core.
    boost::asio::awaitable<Result<CoreModeAnswer>> coreModeAsync();

    // --- launch and quit clean-ups that need no model (any thread). They signal only
    // processes that are provably this system's own; never one that merely holds a port.
    static void terminatePersistedServices(const RuntimeManagerOptions& options);
    static void terminateServiceListening(const RuntimeManagerOptions& options,
                                          const std::vector<int>& ports);
    static void cleanupForAppLaunch(const RuntimeManagerOptions& options, std::int64_t port);
    static boost::asio::awaitable<bool> prepareFallbackAppTermination(RuntimeManagerOptions options,
                                                                      std::int64_t port);

    // --- the administrator path
    // The clean-up program's arguments: the owned folders, the scanned ports (the controller
    // candidates and the mixed port) and the known pids, each a typed value.
    std::vector<std::string> administratorRuntimePortCleanupArguments(
        const std::vector<pid_t>& knownPIDs) const;
    Status runAdministratorScript(const std::vector<std::string>& arguments) const;
    std::filesystem::path administratorProgram() const;
    static bool isAdministratorAuthorizationCancellation(const Error& error);
    Error privilegedRuntimeStillRunningError(pid_t pid) const;

    // --- what the runtime currently is (queue, or a copy taken there)
    struct Snapshot {
        bool processRunning = false;
        bool usesPrivilegedHelper = false;
        std::optional<pid_t> servicePID;
        std::optional<pid_t> privilegedPID;
        bool systemProxyActive = false;
        ProtocolScene activeProtocolScene = ProtocolScene::automatic;
        std::int64_t activeMixedPort = defaultMixedPort;
        int activeControllerPort = firstControllerPort;
        std::string controllerSecret;
    };
    Snapshot snapshot() const;
    boost::asio::awaitable<Snapshot> snapshotAsync();

    // The language of the texts made now.
    std::string language() const;
    // The owned folders a listener's command line is judged against.
    RuntimeOwnedFolders ownedFolders() const;

private:
    struct ControllerAnswer {
        int status = 0;
        std::string body;
    };
    Result<ControllerAnswer> controllerRequest(std::string method, std::string path,
                                               std::optional<std::string> body,
                                               std::chrono::milliseconds limit,
                                               std::chrono::milliseconds wait) const;
    boost::asio::awaitable<Result<ControllerAnswer>> controllerRequestAsync(
        const Snapshot& endpoint, std::string path, std::chrono::milliseconds limit) const;
    // The published copy with the running check of the probes, taken on the queue.
    boost::asio::awaitable<Snapshot> probeSnapshot();
    void publishEndpoint();
    void detachOutputReaders();
    std::optional<pid_t> readOrdinaryPID() const;
    bool waitForPIDToEnd(pid_t pid, std::chrono::milliseconds timeout);
    Result<std::string> renderCandidate(const RuntimeStartRequest& request,
                                        const std::vector<ProxyNode>& nodes, const ProxyNode& node,
                                        ProtocolScene scene, std::string buffer = {}) const;
    Status reloadCheckedControllerConfig(const std::filesystem::path& path, bool safe);
    // The helper's session replaced by one of the file's configuration.
    Status reloadPrivilegedSession(const std::filesystem::path& path);
    Status writeConfigFile(const std::filesystem::path& path, std::string_view bytes) const;
    Status restoreActiveAndReload(const std::filesystem::path& active,
                                  const RuntimeConfigRollback& previous, bool activeHoldsNew);
    void recordServiceProcess(pid_t pid) const;
    Result<std::string> runCurl(const std::vector<std::string>& arguments,
                                const std::string& bypass) const;
    Result<std::string> runSingleConnectivityCurlProbe(const std::string& url, int seconds,
                                                       bool throughMixedPort,
                                                       std::int64_t mixedPort) const;
    Result<std::string> runConnectivityCurlProbe(int seconds, bool throughMixedPort,
                                                 std::int64_t mixedPort) const;

    RuntimeManagerOptions options_;
    SerialExecutor queue_;

    // Queue-only state.
    std::optional<platform::Process> process_;
    std::unique_ptr<ServiceOutputReaders> readers_;
    std::optional<pid_t> servicePID_;
    std::optional<pid_t> privilegedPID_;
    bool systemProxyActive_ = false;
    // An enable reached the settings in this run (never cleared).
    bool systemProxySetThisRun_ = false;
    std::atomic<bool> systemProxyUnchecked_{false};
    bool usesPrivilegedHelper_ = false;
    ProtocolScene activeProtocolScene_ = ProtocolScene::automatic;
    std::int64_t activeMixedPort_ = defaultMixedPort;
    int activeControllerPort_ = firstControllerPort;
    std::string controllerSecret_;
    // The room of the last hot reload's text (wiped), kept for the next one: megabytes of fresh
    // memory are faulted in page by page, a few milliseconds a reload.
    std::string reloadTextRoom_;
    // The nodes of the last manifest a start or reload brought (runtimeNodes): between reloads
    // about one more copy of the manifest's node objects, and the manifest itself.
    KeptNodes keptNodes_;
    // The active file the last reload replaced, held open: its blocks are freed at its last
    // close, which the reload's block makes after the caller has its answer (inside the rename
    // that is a few milliseconds for megabytes).
    platform::UniqueFd replacedActive_;
    // The reload's LAN check's tape (offsets into a text, no text of its own), kept so that
    // the next check writes into memory it already has.
    yaml::YAMLTape lanCheckTape_;

    // The copy of the controller's address and credential that readers off the queue use.
    mutable std::mutex endpointLock_;
    Snapshot endpoint_;

    // The recent output, appended by the pipe readers.
    mutable std::mutex lock_;
    std::deque<std::string> recentOutput_;
};

}  // namespace tavrin::runtime
