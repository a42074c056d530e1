#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view keychainCredentialErrorDomain =
    "TAVRINMac.KeychainCredentialError";

// The failures of the keychain stores. They travel as an Error of the domain above, the case
// in the user info under "case" and, for status, the store's code as the Error's code; the
// text is for logs only.
class KeychainCredentialError {
public:
    enum class Kind { status, malformedCredentials, legacyCleanupFailed };

    // A secret-store or random-source call failed with this code.
    static KeychainCredentialError status(std::int32_t code) { return {Kind::status, code}; }
    // Stored data did not decode or encode, or a value read back differs from the one written.
    static KeychainCredentialError malformedCredentials() {
        return {Kind::malformedCredentials, 0};
    }
    // The legacy tokens were still there after they were removed.
    static KeychainCredentialError legacyCleanupFailed() { return {Kind::legacyCleanupFailed, 0}; }

    Kind kind() const { return kind_; }
    std::int32_t statusCode() const { return code_; }

    Error toError() const;
    // The case of an error of this domain; nothing for any other error.
    static std::optional<KeychainCredentialError> from(const Error& error);

    friend bool operator==(const KeychainCredentialError&,
                           const KeychainCredentialError&) = default;

private:
    KeychainCredentialError(Kind kind, std::int32_t code) : kind_(kind), code_(code) {}

    Kind kind_;
    std::int32_t code_;
};

}  // namespace tavrin
