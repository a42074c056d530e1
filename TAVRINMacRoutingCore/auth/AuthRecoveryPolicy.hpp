#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Whether a sign-in request that timed out through the proxy may be sent once more over the
// direct session: only the two sign-in paths, only after a time-out.
class AuthRequestRecoveryPolicy {
public:
    AuthRequestRecoveryPolicy() = delete;
    static bool shouldRetryDirectly(std::string_view path, bool isTimeout);
};

// The service's sign-in error codes, compared exactly.
class AuthenticationRecoveryPolicy {
public:
    AuthenticationRecoveryPolicy() = delete;
    static constexpr std::string_view emailCodeRequiredCode = "AUTH_LOGIN_CAPTCHA_REQUIRED";
    static constexpr std::string_view generatedAccountCode =
        "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED";

    static bool requiresEmailCode(std::string_view apiCode);
    // The catalogue's "auth.generatedAccountRecovery" text for the generated-account code.
    static std::optional<std::string> generatedAccountMessage(std::string_view apiCode,
                                                              std::string_view language);
};

}  // namespace tavrin
