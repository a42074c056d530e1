#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

bool ProxyModeSwitchPolicy::refusesEntry(bool loading, ProxyModeSwitchPhase phase) {
    return loading || !noSwitchRunning(phase);
}

bool ProxyModeSwitchPolicy::noSwitchRunning(ProxyModeSwitchPhase phase) {
    return phase != ProxyModeSwitchPhase::applying && phase != ProxyModeSwitchPhase::rollback;
}

ProxyModeSwitchRoad ProxyModeSwitchPolicy::road(const RuntimeModeTransitionPlan& plan) {
    if (plan.strategy == RuntimeModeTransitionStrategy::restartRuntime)
        return ProxyModeSwitchRoad::restart;
    if (plan.systemProxyAction == RuntimeSystemProxyTransitionAction::disableBeforeTransition)
        return ProxyModeSwitchRoad::disableThenReload;
    return ProxyModeSwitchRoad::reload;
}

bool ProxyModeSwitchPolicy::takesSnapshot(const RuntimeModeTransitionPlan& plan) {
    return !(plan.strategy == RuntimeModeTransitionStrategy::reloadConfiguration &&
             plan.systemProxyAction == RuntimeSystemProxyTransitionAction::unchanged);
}

ProxyModeSwitchFailureOutcome ProxyModeSwitchPolicy::failureOutcome(bool stillCurrent,
                                                                    std::string_view errorDomain,
                                                                    ProxyMode previous,
                                                                    bool administratorCancelled,
                                                                    bool tunStillRunning) {
    if (!stillCurrent) return ProxyModeSwitchFailureOutcome::abandon;
    // Tested before the prompt's case: the runtime manager has stopped the runtime already.
    if (errorDomain == rollbackFatalDomain) return ProxyModeSwitchFailureOutcome::safeDisconnect;
    if (previous == ProxyMode::tun && administratorCancelled && tunStillRunning)
        return ProxyModeSwitchFailureOutcome::keepFullTraffic;
    return ProxyModeSwitchFailureOutcome::restore;
}

ProxyModeSwitchRestoreWay ProxyModeSwitchPolicy::restoreWay(std::string_view errorDomain,
                                                            bool hasHotReloadRollback) {
    if (errorDomain == reloadRecoveredDomain) return ProxyModeSwitchRestoreWay::systemProxyOnly;
    if (hasHotReloadRollback) return ProxyModeSwitchRestoreWay::undoHotReload;
    return ProxyModeSwitchRestoreWay::restart;
}

ProxyModeSwitchPhase ProxyModeSwitchPolicy::staleEndPhase(ProxyModeSwitchPhase phaseBefore) {
    return noSwitchRunning(phaseBefore) ? phaseBefore : ProxyModeSwitchPhase::active;
}

bool ProxyModeSwitchPolicy::coreRunsMode(ProxyMode asked, std::string_view coreMode,
                                         bool tunEnabled) {
    const std::string mode = text::asciiLowercased(text::trimmed(coreMode));
    switch (asked) {
        case ProxyMode::tun:
            return tunEnabled && (mode == "rule" || mode == "global");
        case ProxyMode::rule:
        case ProxyMode::global:
            return !tunEnabled && mode == rawValue(asked);
    }
    return false;
}

}  // namespace tavrin
