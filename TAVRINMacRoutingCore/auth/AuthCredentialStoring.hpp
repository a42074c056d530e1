#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <optional>

// The stores the credential vault is built over. Their calls are synchronous; the vault makes
// them on its own queue only, one at a time.
namespace tavrin {

// Where the current pair lives.
class SecureAuthCredentialStoring {
public:
    virtual ~SecureAuthCredentialStoring() = default;
    // The stored pair, nothing when none is stored, or the store's failure.
    virtual Result<std::optional<AuthCredentialPair>> readCredentials() = 0;
    // Stores the pair in one step, replacing any previous one: a reader sees the old pair or
    // the new one, never one token of each.
    virtual Status writeCredentials(const AuthCredentialPair& pair) = 0;
    // Removing an absent pair succeeds.
    virtual Status deleteCredentials() = 0;
};

// The pair an older installation left, read once for the migration and then removed.
class LegacyAuthCredentialStoring {
public:
    virtual ~LegacyAuthCredentialStoring() = default;
    // Nothing when neither token is there; a pair with one empty token may be returned.
    virtual Result<std::optional<AuthCredentialPair>> readLegacyCredentials() = 0;
    // Removes every legacy item; removing absent items succeeds.
    virtual Status deleteLegacyCredentials() = 0;
};

// The persistent mark that the stored credentials cannot be trusted.
class AuthCredentialRecoveryStateStoring {
public:
    virtual ~AuthCredentialRecoveryStateStoring() = default;
    // The flag as last set; false when it was never set.
    virtual bool requiresReauthentication() const = 0;
    // Sets the flag and returns only once it would survive a crash of the process: the vault
    // relies on the mark being on disk before it writes or deletes a credential. A failure
    // says the flag may not have been stored.
    virtual Status setRequiresReauthentication(bool value) = 0;
};

}  // namespace tavrin
