/*
 * Converts switch phases to raw text and back; the reverse search calls rawValue, so the two
 * directions cannot disagree.
 */
#include "TAVRINMacRoutingCore/model/ProxyModeSwitchPhase.hpp"

namespace tavrin {

std::string_view rawValue(ProxyModeSwitchPhase phase) {
    switch (phase) {
        case ProxyModeSwitchPhase::idle:
            return "idle";
        case ProxyModeSwitchPhase::applying:
            return "applying";
        case ProxyModeSwitchPhase::active:
            return "active";
        case ProxyModeSwitchPhase::failed:
            return "failed";
        case ProxyModeSwitchPhase::rollback:
            return "rollback";
    }
    // Reached only by a value outside the enumerators, which then reads as "idle".
    return "idle";
}

std::optional<ProxyModeSwitchPhase> proxyModeSwitchPhaseFromRawValue(std::string_view raw) {
    // The search covers just the phases listed in allProxyModeSwitchPhases, and unknown text gives
    // nullopt.
    for (ProxyModeSwitchPhase phase : allProxyModeSwitchPhases) {
        if (rawValue(phase) == raw) return phase;
    }
    return std::nullopt;
}

}  // namespace tavrin
