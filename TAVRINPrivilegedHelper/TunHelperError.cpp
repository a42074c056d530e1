/*
 * Pairs each helper failure code with a fixed English text and one shared error domain. makeError
 * builds the error from the code's number, and isHelperError recognises it by domain and number
 * alone, so a text can be reworded without breaking any comparison.
 */
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

namespace tavrin::helper {

std::string_view description(TunHelperError error) {
    switch (error) {
        case TunHelperError::busy:
            return "Another TAVRIN app connection owns the privileged network session.";
        case TunHelperError::disconnected:
            return "The privileged connection has closed. Reconnect before starting a session.";
        case TunHelperError::invalidConfiguration:
            return "The privileged runtime configuration is invalid or contains unsupported file "
                   "options.";
        case TunHelperError::insecureStorage:
            return "The privileged runtime storage is not a private, safely owned directory.";
        case TunHelperError::invalidBundle:
            return "The privileged helper must run from the signed TAVRIN application bundle.";
        case TunHelperError::stopFailed:
            return "The privileged network process did not exit; a new session has been blocked.";
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer. With no
    // default case, a compiler can warn when a new code lacks its text.
    return "";
}

Error makeError(TunHelperError error) {
    return Error(std::string(kTunHelperErrorDomain), static_cast<std::int64_t>(error),
                 std::string(description(error)));
}

bool isHelperError(const Error& error, TunHelperError code) {
    return error.is(kTunHelperErrorDomain, static_cast<std::int64_t>(code));
}

}  // namespace tavrin::helper
