#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::platform {

// The cross-process lock of the system proxy settings, the ownership lease and the owner wait,
// all over files of one folder (the support folder).
class SystemProxyWatchdog {
public:
    SystemProxyWatchdog() = delete;

    // Runs body while holding an exclusive flock on <directory>/system-proxy.lock, tried every
    // 20 ms until timeoutSeconds pass (at least once), then ETIMEDOUT. Not re-entrant: a nested
    // call on the same folder opens its own descriptor and times out. While the body runs, the
    // descriptor is this thread's inheritedLockDescriptor().
    static Status withLock(const std::filesystem::path& directory, double timeoutSeconds,
                           const std::function<Status()>& body);
    // The lock descriptor the calling thread holds (innermost), or nothing.
    static std::optional<int> inheritedLockDescriptor();

    // The lease and the backup belong to the desktop settings of one session bus: a second
    // instance of the same user on another bus keeps its own pair (the lock stays shared).
    // The user's usual bus (DBUS_SESSION_BUS_ADDRESS unset, or $XDG_RUNTIME_DIR/bus) keeps the
    // plain names; any other bus adds "-" and 16 hex digits of its address's SHA-256.
    static std::string sessionScope();
    static std::filesystem::path leaseURL(const std::filesystem::path& directory);
    static std::filesystem::path readyURL(const std::filesystem::path& directory,
                                          const std::string& token);
    static std::filesystem::path backupURL(const std::filesystem::path& directory);

    // A lease file that is missing, not a regular file, a link, or malformed is an error.
    static Result<SystemProxyWatchdogLease> lease(const std::filesystem::path& directory);
    // Atomically, mode 0600.
    static Status save(const SystemProxyWatchdogLease& lease,
                       const std::filesystem::path& directory);

    // True when the owner exited (also at once when its pid now names another process) or
    // when `stopDescriptor` (when not -1) turns readable: the watchdog is being ended and
    // restores as if the owner had gone. False when isCurrent() stops holding. `ready` runs
    // once the exit is being watched (a pidfd); its error is passed on. The wait costs nothing
    // while the owner runs: it sleeps on the pidfd in 1 s slices to notice a lease that
    // stopped being current.
    static Result<bool> waitForOwnerExit(const AppUpdateProcessIdentity& owner,
                                         const std::function<Status()>& ready,
                                         const std::function<bool()>& isCurrent,
                                         int stopDescriptor = -1);
};

}  // namespace tavrin::platform
