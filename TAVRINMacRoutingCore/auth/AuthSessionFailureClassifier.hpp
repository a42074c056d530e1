#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <array>
#include <string_view>

namespace tavrin {

enum class AuthFailureDisposition {
    transient,  // the session goes on; the request may be tried again later
    terminal,   // the service will not accept this session again: sign in anew
};

// Decides whether a refusal of the service ends the session. Only the service's error code
// counts; the HTTP status does not (a 401 without one of the codes is transient).
class AuthSessionFailureClassifier {
public:
    AuthSessionFailureClassifier() = delete;

    static constexpr std::array<std::string_view, 4> terminalCodes{
        "AUTH_SESSION_REVOKED", "AUTH_ACCOUNT_DISABLED", "AUTH_REFRESH_EXPIRED",
        "AUTH_REFRESH_INVALID"};

    // The code trimmed of white space and line breaks and upper-cased, then looked up.
    static AuthFailureDisposition disposition(int status, std::string_view apiCode);
    // The disposition of an error by its `api_code` (absent: transient), whatever its domain.
    static AuthFailureDisposition disposition(const Error& error);
    static bool isTerminal(const Error& error) {
        return disposition(error) == AuthFailureDisposition::terminal;
    }
};

}  // namespace tavrin
