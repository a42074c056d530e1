#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <string>
#include <string_view>

namespace tavrin {

// The authentication of the LAN sharing proxy: one fixed user and the stored password.
class LANProxyAuthentication {
public:
    LANProxyAuthentication() = delete;

    static constexpr std::string_view errorDomain = "LANProxyAuthentication";
    static constexpr std::string_view username = "tavrin";

    // Exactly 32 bytes, each an ASCII letter, digit, "-" or "_".
    static bool isValidPassword(std::string_view password);

    // The core's "authentication" and "skip-auth-prefixes" block (five lines, no trailing line
    // feed); a password of another form fails with code 1.
    static Result<std::string> mihomoConfiguration(std::string_view password);

    // "LAN proxy credentials are unavailable", code 1.
    static Error credentialsUnavailable();
};

}  // namespace tavrin
