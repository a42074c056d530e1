/*
 * Judges a TUN start from observations passed in, and picks the recovery step when it fails. The
 * evaluate function can be called repeatedly with fresh observations until it stops answering
 * waiting. Failure output is then reduced to three flags, which the recovery decision weighs
 * together with the listeners found on the ports. No state is kept between calls, and the order of
 * the tests in each function sets which finding wins.
 */
#include "TAVRINMacRoutingCore/runtime/TunStartupReadinessPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin {

TunStartupReadinessDecision TunStartupReadinessPolicy::evaluate(
    const std::set<std::string>& baselineInterfaces, const std::set<std::string>& currentInterfaces,
    bool processRunning, const std::optional<std::string>& failureMessage,
    bool runtimeLogConfirmsReady, bool timedOut) {
    // An empty message counts as no failure, so evaluation goes on.
    if (failureMessage && !failureMessage->empty())
        return TunStartupReadinessDecision::failed(*failureMessage);
    // Tested before the signs of readiness, because the log of a process that has exited can still
    // hold its ready line.
    if (!processRunning)
        return TunStartupReadinessDecision::failed("TAVRINService exited during TUN startup");
    if (runtimeLogConfirmsReady) return TunStartupReadinessDecision::ready();
    // Only a name absent from the baseline counts: baseline {utun0, utun1} and current {utun0,
    // utun4} give ready because of utun4, while the loss of utun1 has no effect.
    const bool appeared =
        std::any_of(currentInterfaces.begin(), currentInterfaces.end(),
                    [&](const std::string& name) { return !baselineInterfaces.count(name); });
    if (appeared) return TunStartupReadinessDecision::ready();
    // Comes last, so an interface that shows up by the deadline still counts as ready.
    if (timedOut)
        return TunStartupReadinessDecision::failed(
            "TUN interface did not become ready; permission may be required");
    return TunStartupReadinessDecision::waiting();
}

TunStartupFailureSignals::TunStartupFailureSignals(std::string_view output) {
    // The search words below are written in lower case and match only because the output is
    // lowered first.
    const std::string lower = text::lowercased(output);
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    hasControllerPortConflict =
        has("external controller listen error") && (has("address already in use") || has("bind:"));
    hasTunPermissionFailure = has("start tun listening error") || has("configure tun interface") ||
                              has("operation not permitted") || has("permission denied");
    // This is the lower-case start of evaluate's timeout message, so that message can be fed back
    // in as output. Change the two together.
    hasTunReadinessTimeout = has("tun interface did not become ready");
}

TunControllerRecoveryDecision TunControllerRecoveryPolicy::decision(
    bool controllerReady, const TunStartupFailureSignals& signals,
    const std::vector<RuntimePortListenerKind>& conflicts) {
    using Kind = TunControllerRecoveryDecision::Kind;
    // Two separate passes let a foreign listener win wherever it stands: {unknown, foreign} gives
    // blockForeign, not blockUnknown.
    for (const auto& kind : conflicts)
        if (kind.isForeign()) return {Kind::blockForeign, kind.displayName};
    for (const auto& kind : conflicts)
        if (kind.tag == RuntimePortListenerKind::Tag::unknown) return {Kind::blockUnknown, {}};
    const bool ownService = std::any_of(conflicts.begin(), conflicts.end(), [](const auto& kind) {
        return kind.tag == RuntimePortListenerKind::Tag::tavrinService;
    });
    // A permission failure is enough by itself, but a readiness timeout leads to a privileged
    // start only while the controller answers. With no conflicts ownService is false, so the plain
    // privileged start is chosen.
    if (signals.hasTunPermissionFailure || (signals.hasTunReadinessTimeout && controllerReady))
        return {ownService ? Kind::startPrivilegedAfterTAVRINCleanup : Kind::startPrivileged, {}};
    return {Kind::fail, {}};
}

}  // namespace tavrin
