#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyStatePolicy.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Who owns the system proxy settings now, and which of its mixed ports they may point at.
struct SystemProxyWatchdogLease {
    std::string token;  // the guarding watchdog's UUID, upper-case text
    AppUpdateProcessIdentity owner;
    std::int64_t port = 0;
    std::vector<std::int64_t> previousPorts;  // ascending

    bool operator==(const SystemProxyWatchdogLease&) const = default;

    std::set<std::int64_t> ownedPorts() const;

    std::string toJSONText() const;
    // Every key of the lease and of its owner required, each of its own type; the owner's
    // "bootID" is optional (older leases have none).
    static Result<SystemProxyWatchdogLease> fromJSONText(std::string_view text);
};

// The file names shared by the application and its watchdog in the support folder.
namespace systemproxyfiles {
inline constexpr std::string_view lock = "system-proxy.lock";
inline constexpr std::string_view lease = "system-proxy-owner.json";
inline constexpr std::string_view readyPrefix = "system-proxy-ready-";
inline constexpr std::string_view backup = "macos-system-proxy-backup.json";
}  // namespace systemproxyfiles

// Each kind that points at 127.0.0.1 on one of the ports, on or off, takes the backup's kind;
// every other kind stays as the user left it.
SystemProxyServiceState restoringOwned(const SystemProxyServiceState& current,
                                       const SystemProxyServiceState& backup,
                                       const std::set<std::int64_t>& ports);

// Whether the text is a UUID: 8-4-4-4-12 hexadecimal digits (either case).
bool isUUIDText(std::string_view text);

}  // namespace tavrin
