/*
 * Declares the values and rules that take a TUN start from observation to outcome. Log text goes
 * through TunStartupLogEvidence, whose answer is one input of the readiness policy; on failure,
 * text becomes TunStartupFailureSignals, which the recovery policy reads. The decisions are plain
 * comparable values, and the policies are static functions on classes that cannot be instantiated,
 * so callers hold all the state, including the interface baseline.
 */
#pragma once
#include "TAVRINMacRoutingCore/runtime/RuntimePortListener.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin {

// Build it through the three factories, which keep kind and message consistent: only failed
// carries text. A default-constructed value means waiting.
struct TunStartupReadinessDecision {
    enum class Kind { failed, waiting, ready };
    Kind kind = Kind::waiting;
    std::string message;  // for failed

    static TunStartupReadinessDecision failed(std::string text) {
        return {Kind::failed, std::move(text)};
    }
    static TunStartupReadinessDecision waiting() { return {Kind::waiting, {}}; }
    static TunStartupReadinessDecision ready() { return {Kind::ready, {}}; }
    bool operator==(const TunStartupReadinessDecision&) const = default;
};

class TunStartupReadinessPolicy {
public:
    TunStartupReadinessPolicy() = delete;
    // The baseline has to be taken before the core creates its interface; otherwise the new name
    // is in both sets and cannot count as a sign of readiness.
    static TunStartupReadinessDecision evaluate(const std::set<std::string>& baselineInterfaces,
                                                const std::set<std::string>& currentInterfaces,
                                                bool processRunning,
                                                const std::optional<std::string>& failureMessage,
                                                bool runtimeLogConfirmsReady, bool timedOut);
};

class TunStartupLogEvidence {
public:
    TunStartupLogEvidence() = delete;
    static constexpr std::string_view readyMarker = "[TUN] Tun adapter listening at:";
    // The match is case-sensitive and may lie anywhere in the text. Pass the output gathered so
    // far, since a marker split between two separate calls is found in neither.
    static bool confirmsReady(std::string_view output) {
        return output.find(readyMarker) != std::string_view::npos;
    }
};

// The flags are independent, so one output can set several of them, and all false means that no
// known failure was recognised.
struct TunStartupFailureSignals {
    bool hasControllerPortConflict = false;
    bool hasTunPermissionFailure = false;
    bool hasTunReadinessTimeout = false;

    TunStartupFailureSignals() = default;
    // Three bools in a row are easily swapped without a compiler error; the order is that of the
    // fields.
    TunStartupFailureSignals(bool conflict, bool permission, bool timeout)
        : hasControllerPortConflict(conflict),
          hasTunPermissionFailure(permission),
          hasTunReadinessTimeout(timeout) {}
    // Being explicit, it keeps a piece of text from silently turning into signals where the
    // recovery policy expects them.
    explicit TunStartupFailureSignals(std::string_view output);
    bool operator==(const TunStartupFailureSignals&) const = default;
};

struct TunControllerRecoveryDecision {
    enum class Kind {
        blockForeign,
        startPrivileged,
        startPrivilegedAfterTAVRINCleanup,
        blockUnknown,
        fail
    };
    // Defaults to fail, so a decision left unset starts nothing.
    Kind kind = Kind::fail;
    std::string displayName;  // for blockForeign

    bool operator==(const TunControllerRecoveryDecision&) const = default;
};

class TunControllerRecoveryPolicy {
public:
    TunControllerRecoveryPolicy() = delete;
    // The conflicts may be empty. Their order matters only among foreign listeners, where the
    // first one supplies displayName.
    static TunControllerRecoveryDecision decision(
        bool controllerReady, const TunStartupFailureSignals& failureSignals,
        const std::vector<RuntimePortListenerKind>& portConflicts);
};

}  // namespace tavrin
