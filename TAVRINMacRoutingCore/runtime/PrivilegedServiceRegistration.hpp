#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Whether the privileged helper this build ships is the registered one and allowed to run.
// Every system action comes in as a function, so the decision itself holds no state.
class PrivilegedServiceRegistration {
public:
    PrivilegedServiceRegistration() = delete;

    enum class State { notRegistered, enabled, requiresApproval, notFound };
    static constexpr std::string_view errorDomain = "PrivilegedServiceRegistration";
    static constexpr std::int64_t requiresApprovalCode = 0;
    static constexpr std::int64_t unavailableCode = 1;

    // 0, 1 and 2 are the three states; anything else is notFound.
    static State stateFromRawValue(long raw);

    struct Actions {
        std::function<State()> status;
        std::function<Status()> registerService;
        std::function<void()> requestApproval;
        std::function<Status()> unregisterService;
        std::function<void(const std::string&)> recordFingerprint;
    };

    // Nothing when enabled; the requiresApproval or unavailable failure, or the unchanged error
    // of a registration or unregistration.
    static Status ensureEnabled(const Actions& actions,
                                const std::optional<std::string>& installedFingerprint,
                                const std::optional<std::string>& registeredFingerprint);
    static bool isFailure(const Error& error, std::int64_t code) {
        return error.is(errorDomain, code);
    }
};

}  // namespace tavrin
