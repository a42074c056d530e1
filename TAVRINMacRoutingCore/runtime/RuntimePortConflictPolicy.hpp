#pragma once
#include "TAVRINMacRoutingCore/runtime/RuntimePortListener.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// What to make of a process that holds one of the runtime's ports. Pure functions of their
// arguments; the command lines come from outside, so the name tests are hand-written scans.
class RuntimePortConflictPolicy {
public:
    RuntimePortConflictPolicy() = delete;

    // From the command line alone: empty -> unknown; the executable TAVRINService or TAVRINCore
    // (at the start or after "/", followed by white space or the end) -> tavrinService.
    static RuntimePortListenerKind classify(const RuntimePortListener& listener);
    // As above, but a service or core that is not this installation's own counts as foreign.
    static RuntimePortListenerKind classify(
        const RuntimePortListener& listener, std::string_view ownedConfigDirectory,
        std::optional<std::string_view> ownedExecutableDirectory);
    static bool isOwnedTAVRINServiceCommand(
        std::string_view command, std::string_view ownedConfigDirectory,
        std::optional<std::string_view> ownedExecutableDirectory);

    // The text shown when the listener blocks a start, in `language` (normalised; English as
    // fallback).
    static std::string blockingMessage(const RuntimePortListener& listener,
                                       std::int64_t controllerPort,
                                       std::optional<std::string_view> ownedConfigDirectory,
                                       std::optional<std::string_view> ownedExecutableDirectory,
                                       std::string_view language);
    // A short program name: an application bundle's name, else the last component of the
    // first word, else the unknown-program text of `language`.
    static std::string displayName(std::string_view command, std::string_view language = "en");

    // Whether `command` names the executable `name` ("TAVRINService", "TAVRINCore") at its
    // start or after a "/", followed by white space or the end.
    static bool namesExecutable(std::string_view command, std::string_view name);
    // Either of the two.
    static bool namesServiceOrCore(std::string_view command);
};

class RuntimeControllerOwnershipPolicy {
public:
    RuntimeControllerOwnershipPolicy() = delete;

    static bool isTrackedPrivilegedController(std::int64_t activeControllerPort,
                                              std::optional<std::int32_t> trackedPrivilegedPID,
                                              std::optional<std::int32_t> ordinaryRuntimePID,
                                              const std::vector<RuntimePortListener>& listeners,
                                              const std::set<std::int32_t>& ownedRuntimePIDs);
};

// A listener left by the older administrator-started TUN path that only an administrator can
// end: an inferred (port 0) service or core whose pid the client does not manage.
class LegacyPrivilegedRuntimeRecovery {
public:
    LegacyPrivilegedRuntimeRecovery() = delete;

    static bool requiresAdministratorCleanup(const std::vector<RuntimePortListener>& listeners,
                                             const std::set<std::int32_t>& managedPIDs);
};

}  // namespace tavrin
