#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrin {

enum class RuntimeModeTransitionStrategy { reloadConfiguration, restartRuntime };
enum class RuntimeSystemProxyTransitionAction {
    unchanged,
    disableBeforeTransition,
    enableAfterTransition
};

struct RuntimeModeTransitionPlan {
    RuntimeModeTransitionStrategy strategy = RuntimeModeTransitionStrategy::restartRuntime;
    RuntimeSystemProxyTransitionAction systemProxyAction =
        RuntimeSystemProxyTransitionAction::unchanged;
    bool targetTunEnabled = false;

    bool operator==(const RuntimeModeTransitionPlan&) const = default;
};

// The system proxy as last read: some kind points at our loopback mixed port, none does, or
// the settings could not be read.
enum class RuntimeSystemProxyState { enabled, confirmedDisabled, unavailable };

class RuntimeModeHotSwitchPolicy {
public:
    RuntimeModeHotSwitchPolicy() = delete;
    // Mode names are trimmed of white space and line breaks and lower-cased; "rule", "global"
    // and "tun" are the modes, every other name is foreign and forces a restart.
    static RuntimeModeTransitionPlan plan(std::string_view from, std::string_view to,
                                          bool privilegedRuntimeAvailable);
    static RuntimeModeTransitionStrategy strategy(std::string_view from, std::string_view to,
                                                  bool privilegedRuntimeAvailable);
    static bool canHotSwitch(std::string_view from, std::string_view to,
                             bool privilegedRuntimeAvailable);
};

class RuntimeSystemProxyTransitionPolicy {
public:
    RuntimeSystemProxyTransitionPolicy() = delete;
    static bool canEnterTun(RuntimeSystemProxyState state) {
        return state == RuntimeSystemProxyState::confirmedDisabled;
    }
};

// Switches the system proxy off (when asked) and proves it off by one re-read.
class RuntimeSystemProxyDisableTransaction {
public:
    RuntimeSystemProxyDisableTransaction() = delete;
    static constexpr std::string_view errorDomain = "RuntimeSystemProxyDisableTransaction";

    // Fails with code 1 and user info "state" ("enabled" or "unavailable") when the re-read is
    // not confirmedDisabled.
    static Status execute(bool shouldCleanup, const std::function<void()>& cleanup,
                          const std::function<RuntimeSystemProxyState()>& readState);
    static std::string_view stateName(RuntimeSystemProxyState state);
};

// Applies a configuration, validates it, and rolls it back when validation fails.
class RuntimeConfigApplyTransaction {
public:
    RuntimeConfigApplyTransaction() = delete;
    static constexpr std::string_view errorDomain = "RuntimeConfigApplyTransaction";
    // The user info of the two failures: "original" (the validation error) and, for
    // unrecoverable, "recovery" (the rollback error), each as {domain, code, description}.
    static constexpr std::int64_t recoveredCode = 1;
    static constexpr std::int64_t unrecoverableCode = 2;

    template <class T>
    static Result<T> execute(const std::function<Result<T>()>& apply,
                             const std::function<Status(const T&)>& validate,
                             const std::function<Status(const T&)>& rollback) {
        Result<T> applied = apply();
        if (!applied) return applied;
        Status valid = validate(*applied);
        if (valid) return applied;
        Status rolledBack = rollback(*applied);
        if (rolledBack) return recovered(valid.error());
        return unrecoverable(valid.error(), rolledBack.error());
    }

    static Error recovered(const Error& original);
    static Error unrecoverable(const Error& original, const Error& recovery);
    // The validation error (and rollback error) carried by those two.
    static std::optional<Error> original(const Error& error);
    static std::optional<Error> recovery(const Error& error);
};

}  // namespace tavrin
