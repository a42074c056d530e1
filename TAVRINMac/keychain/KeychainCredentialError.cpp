/*
 * Turns a keychain failure into a general Error and back. Both directions use caseKey and
 * caseName, so the name that toError stores is the one `from` compares; the description is never
 * read back.
 */
#include "TAVRINMac/keychain/KeychainCredentialError.hpp"

#include <limits>
#include <string>

namespace tavrin {

namespace {

constexpr std::string_view caseKey = "case";

std::string_view caseName(KeychainCredentialError::Kind kind) {
    switch (kind) {
        case KeychainCredentialError::Kind::status:
            return "status";
        case KeychainCredentialError::Kind::malformedCredentials:
            return "malformedCredentials";
        case KeychainCredentialError::Kind::legacyCleanupFailed:
            return "legacyCleanupFailed";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "status";
}

}  // namespace

// status(-5) becomes code -5 with the text "KeychainCredentialError.status(-5)"; the other two
// cases have code 0 and no number in the text.
Error KeychainCredentialError::toError() const {
    std::string description = "KeychainCredentialError." + std::string(caseName(kind_));
    if (kind_ == Kind::status) description += "(" + std::to_string(code_) + ")";
    boost::json::object info;
    info[caseKey] = caseName(kind_);
    return Error(std::string(keychainCredentialErrorDomain), kind_ == Kind::status ? code_ : 0,
                 std::move(description), std::move(info));
}

std::optional<KeychainCredentialError> KeychainCredentialError::from(const Error& error) {
    if (error.domain != keychainCredentialErrorDomain) return std::nullopt;
    const std::string name = error.userInfoText(caseKey);
    if (name == caseName(Kind::malformedCredentials)) return malformedCredentials();
    if (name == caseName(Kind::legacyCleanupFailed)) return legacyCleanupFailed();
    // The range is checked before the cast, so a code such as 2147483648 yields nothing instead of
    // a different, narrowed number.
    if (name == caseName(Kind::status) && error.code >= std::numeric_limits<std::int32_t>::min() &&
        error.code <= std::numeric_limits<std::int32_t>::max()) {
        return status(static_cast<std::int32_t>(error.code));
    }
    return std::nullopt;
}

}  // namespace tavrin
