#pragma once
#include "TAVRINMacRoutingCore/common/UUID.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Whether the user wants a connection, whether one came up, and the back-off of reconnects.
struct RuntimeAutoReconnectState {
    bool connectionDesired = false;
    bool hasEstablishedConnection = false;
    bool retryScheduled = false;
    std::int64_t attempt = 0;

    bool operator==(const RuntimeAutoReconnectState&) const = default;

    void beginConnectionIntent();
    void adoptRunningConnection();
    void markConnected();
    void markRuntimeStarted();
    void cancel() { *this = {}; }
    // The delay of the reconnect to schedule: base x 2^min(attempt, 30), at most the maximum.
    std::optional<double> scheduleRetry(bool permanentlyBlocked, double baseDelay,
                                        double maximumDelay);
    bool beginScheduledRetry(bool permanentlyBlocked);
};

// The random token of the current connection; results captured under an older token, or under
// another session scope, are dropped.
class RuntimeConnectionGeneration {
public:
    RuntimeConnectionGeneration() : value_(makeUUIDString()) {}

    const std::string& capture() const { return value_; }
    const std::string& invalidate() {
        value_ = makeUUIDString();
        return value_;
    }

    // The scopes are compared in session generation, API base, normalised API origin, user,
    // normalised account and device; tokens and language are not part of the test.
    template <class Scope>
    bool permits(std::string_view captured, const Scope& scope, const Scope& current,
                 bool cancelled) const {
        if (cancelled || captured != value_) return false;
        return scope.sessionGeneration == current.sessionGeneration &&
               scope.apiBase == current.apiBase &&
               scope.normalizedAPIOrigin == current.normalizedAPIOrigin &&
               scope.userID == current.userID &&
               scope.normalizedAccount == current.normalizedAccount &&
               scope.deviceID == current.deviceID;
    }

private:
    std::string value_;
};

// What a launch-time auto-connect captured when it was scheduled.
struct StartupAutoConnectScope {
    std::uint64_t sessionGeneration = 0;
    std::string apiBase;
    std::string connectionGeneration;

    bool permits(std::uint64_t currentSessionGeneration, std::string_view currentAPIBase,
                 std::string_view currentConnectionGeneration, bool enabled, bool canUseProxy,
                 bool cancelled) const {
        return enabled && canUseProxy && !cancelled &&
               currentSessionGeneration == sessionGeneration && currentAPIBase == apiBase &&
               currentConnectionGeneration == connectionGeneration;
    }
};

// Which lines of the service's and core's output reach the visible log, and under which level.
class RuntimeLogVisibilityPolicy {
public:
    RuntimeLogVisibilityPolicy() = delete;
    // Nothing for a per-connection line ("[TCP]", "[UDP]" in any case) or a debug/info line.
    static std::optional<std::string> presentationLevel(std::string_view line,
                                                        std::string_view fallbackLevel);
};

}  // namespace tavrin
