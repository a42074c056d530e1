/*
 * Answers sign-in recovery questions from the request path, the time-out state and the service's
 * error code, without keeping state.
 */
#include "TAVRINMacRoutingCore/auth/AuthRecoveryPolicy.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

bool AuthRequestRecoveryPolicy::shouldRetryDirectly(std::string_view path, bool isTimeout) {
    // The whole path must match: a timed-out "/auth/login" gives true, "/auth/login/" gives false.
    return isTimeout && (path == "/auth/login" || path == "/auth/login-revoke");
}

bool AuthenticationRecoveryPolicy::requiresEmailCode(std::string_view apiCode) {
    return apiCode == emailCodeRequiredCode;
}

std::optional<std::string> AuthenticationRecoveryPolicy::generatedAccountMessage(
    std::string_view apiCode, std::string_view language) {
    if (apiCode != generatedAccountCode) return std::nullopt;
    return AppLanguageLocalization::text("auth.generatedAccountRecovery", language);
}

}  // namespace tavrin
