#pragma once
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyModeSwitchPhase.hpp"
#include "TAVRINMacRoutingCore/runtime/RuntimeModeTransitionPlan.hpp"

#include <string_view>

namespace tavrin {

// The runtime as a connected switch found it before it changed anything.
struct ProxyModeRuntimeSnapshot {
    bool wasConnected = false;
    bool systemProxyEnabled = false;
    bool tunRunning = false;
    bool operator==(const ProxyModeRuntimeSnapshot&) const = default;
};

// How a connected switch moves the running core.
enum class ProxyModeSwitchRoad {
    // The runtime is started again in the target mode.
    restart,
    // The system proxy is taken off and proved off, then the core reloads.
    disableThenReload,
    // The core reloads (and the system proxy is put on afterwards when the plan says so).
    reload,
};

// Where a failed switch goes.
enum class ProxyModeSwitchFailureOutcome {
    // The connection it worked on is gone: nothing is reported.
    abandon,
    // The core could not be put back: everything is stopped.
    safeDisconnect,
    // Leaving full traffic was cancelled at the administrator prompt while TUN still runs.
    keepFullTraffic,
    // The previous mode is restored and proved.
    restore,
};

// How the previous mode is restored.
enum class ProxyModeSwitchRestoreWay {
    // The core already runs the previous configuration: only the system proxy is put back.
    systemProxyOnly,
    // A reload that had succeeded is undone with the configuration it replaced.
    undoHotReload,
    // The runtime is started again in the previous mode.
    restart,
};

// The decisions of a mode switch, from their inputs alone.
class ProxyModeSwitchPolicy {
public:
    ProxyModeSwitchPolicy() = delete;

    static constexpr std::string_view reloadRecoveredDomain = "RuntimeConfigReloadRecovered";
    static constexpr std::string_view rollbackFatalDomain = "RuntimeConfigRollbackFatal";

    // Another connection operation, or a switch still applying or rolling back.
    static bool refusesEntry(bool loading, ProxyModeSwitchPhase phase);
    // Whether the watchdog and the reconnect may act: no switch is applying or rolling back.
    static bool noSwitchRunning(ProxyModeSwitchPhase phase);
    static ProxyModeSwitchRoad road(const RuntimeModeTransitionPlan& plan);
    // Every plan but a pure reload between rule and global reads the runtime first.
    static bool takesSnapshot(const RuntimeModeTransitionPlan& plan);
    static ProxyModeSwitchFailureOutcome failureOutcome(bool stillCurrent,
                                                        std::string_view errorDomain,
                                                        ProxyMode previous,
                                                        bool administratorCancelled,
                                                        bool tunStillRunning);
    static ProxyModeSwitchRestoreWay restoreWay(std::string_view errorDomain,
                                                bool hasHotReloadRollback);
    // The phase a switch leaves when its connection went stale after it began applying: the
    // one it found, so that the next switch is admitted.
    static ProxyModeSwitchPhase staleEndPhase(ProxyModeSwitchPhase phaseBefore);
    // Whether the mode the core reports (its "mode" and whether TUN is on) is the one asked.
    static bool coreRunsMode(ProxyMode asked, std::string_view coreMode, bool tunEnabled);
};

}  // namespace tavrin
