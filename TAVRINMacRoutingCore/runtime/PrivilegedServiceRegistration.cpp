#include "TAVRINMacRoutingCore/runtime/PrivilegedServiceRegistration.hpp"

namespace tavrin {

PrivilegedServiceRegistration::State PrivilegedServiceRegistration::stateFromRawValue(long raw) {
    switch (raw) {
        case 0:
            return State::notRegistered;
        case 1:
            return State::enabled;
        case 2:
            return State::requiresApproval;
        default:
            return State::notFound;
    }
}

Status PrivilegedServiceRegistration::ensureEnabled(
    const Actions& actions, const std::optional<std::string>& installedFingerprint,
    const std::optional<std::string>& registeredFingerprint) {
    // Another build's helper is registered: take it away before registering this one.
    State state = actions.status();
    if (installedFingerprint && registeredFingerprint &&
        *installedFingerprint != *registeredFingerprint &&
        (state == State::enabled || state == State::requiresApproval)) {
        if (auto removed = actions.unregisterService(); !removed) return removed;
    }
    state = actions.status();
    if (state == State::notRegistered || state == State::notFound) {
        if (auto registered = actions.registerService(); !registered) {
            if (actions.status() != State::requiresApproval) return registered;
        }
    }
    switch (actions.status()) {
        case State::enabled:
            if (installedFingerprint) actions.recordFingerprint(*installedFingerprint);
            return {};
        case State::requiresApproval:
            if (installedFingerprint) actions.recordFingerprint(*installedFingerprint);
            actions.requestApproval();
            return Error(std::string(errorDomain), requiresApprovalCode, "requires approval");
        case State::notRegistered:
        case State::notFound:
            break;
    }
    return Error(std::string(errorDomain), unavailableCode, "unavailable");
}

}  // namespace tavrin
