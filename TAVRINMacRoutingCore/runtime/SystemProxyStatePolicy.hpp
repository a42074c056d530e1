#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin {

// One proxy kind (HTTP, HTTPS or SOCKS) of one network service.
struct SystemProxyKindState {
    bool enabled = false;
    std::string server;     // empty: no server set
    std::int64_t port = 0;  // 0: no port set

    bool operator==(const SystemProxyKindState&) const = default;

    boost::json::value toJSON() const;
    // Every key required, each of its own type.
    static Result<SystemProxyKindState> fromJSON(const boost::json::value& value);
};

struct SystemProxyServiceState {
    SystemProxyKindState web;
    SystemProxyKindState secureWeb;
    SystemProxyKindState socks;

    bool operator==(const SystemProxyServiceState&) const = default;

    boost::json::value toJSON() const;
    static Result<SystemProxyServiceState> fromJSON(const boost::json::value& value);
};

// One step that moves one kind of one service towards its wanted state.
struct SystemProxyNetworkSetupAction {
    struct SetEndpoint {
        std::string server;
        std::int64_t port = 0;
        bool operator==(const SetEndpoint&) const = default;
    };
    struct SetEnabled {
        bool enabled = false;
        bool operator==(const SetEnabled&) const = default;
    };
    std::variant<SetEndpoint, SetEnabled> step;

    static SystemProxyNetworkSetupAction setEndpoint(std::string server, std::int64_t port) {
        return {SetEndpoint{std::move(server), port}};
    }
    static SystemProxyNetworkSetupAction setEnabled(bool enabled) { return {SetEnabled{enabled}}; }
    bool operator==(const SystemProxyNetworkSetupAction&) const = default;
};

// The loopback host text that marks this system's own proxy kinds.
inline constexpr std::string_view systemProxyLoopbackServer = "127.0.0.1";

class SystemProxyNetworkSetupPolicy {
public:
    SystemProxyNetworkSetupPolicy() = delete;
    // The steps from `original` to `desired`; nothing when `desired` is on without a server or
    // with a port outside 1...65535. A set endpoint also switches the kind on.
    static std::optional<std::vector<SystemProxyNetworkSetupAction>> actions(
        const SystemProxyKindState& original, const SystemProxyKindState& desired);
};

class SystemProxyStatePolicy {
public:
    SystemProxyStatePolicy() = delete;
    static SystemProxyServiceState enabling(const SystemProxyServiceState& state,
                                            std::string_view server, std::int64_t port);
    // Kinds that are on at exactly this server and port are switched off; nothing else moves.
    static SystemProxyServiceState disablingOwned(const SystemProxyServiceState& state,
                                                  std::string_view server, std::int64_t port);
    // A kind of ours at any of the ports, on or off: exact server text, exact port.
    static bool isOwned(const SystemProxyKindState& kind, const std::set<std::int64_t>& ports);
};

class SystemProxyActivationScopePolicy {
public:
    SystemProxyActivationScopePolicy() = delete;
    static std::set<std::string> serviceNamesToModify(
        const std::set<std::string>& enabledServiceNames,
        const std::optional<std::set<std::string>>& backedUpServiceNames);
};

class SystemProxyBackupIdentityPolicy {
public:
    SystemProxyBackupIdentityPolicy() = delete;
    static bool matches(const std::optional<std::string>& backupServiceID,
                        std::string_view backupServiceName, std::string_view currentServiceID,
                        std::string_view currentServiceName);
};

class SystemProxyPreferencesLockPolicy {
public:
    SystemProxyPreferencesLockPolicy() = delete;
    static constexpr std::int32_t busyStatus = 3002;
    static bool shouldRetry(std::int32_t status, std::int64_t attempt,
                            std::int64_t maximumAttempts) {
        return attempt < maximumAttempts && status == busyStatus;
    }
};

}  // namespace tavrin
