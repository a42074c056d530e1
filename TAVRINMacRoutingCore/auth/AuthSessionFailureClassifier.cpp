#include "TAVRINMacRoutingCore/auth/AuthSessionFailureClassifier.hpp"

#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tavrin {

AuthFailureDisposition AuthSessionFailureClassifier::disposition(int /*status*/,
                                                                 std::string_view apiCode) {
    const std::string code = text::uppercased(text::trimWhitespaceAndNewlines(apiCode));
    const bool terminal =
        std::find(terminalCodes.begin(), terminalCodes.end(), code) != terminalCodes.end();
    return terminal ? AuthFailureDisposition::terminal : AuthFailureDisposition::transient;
}

AuthFailureDisposition AuthSessionFailureClassifier::disposition(const Error& error) {
    // The status takes no part in the decision; it is passed along for the record only.
    const auto status = static_cast<int>(std::clamp<std::int64_t>(
        error.code, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return disposition(status, error.userInfoText(apiCodeKey));
}

}  // namespace tavrin
