#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialStoring.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrin {

// The vault's own failures; every other failure it reports is a store's, unchanged.
// As an Error: domain authCredentialVaultErrorDomain, code = value.
enum class AuthCredentialVaultError : std::int32_t {
    incompleteCredentials = 1,  // replace was given a pair that is not complete
    verificationFailed,         // the secure store did not read back the pair just written
};

inline constexpr std::string_view authCredentialVaultErrorDomain = "TAVRIN.AuthCredentialVault";
std::string_view authCredentialVaultErrorName(AuthCredentialVaultError error);
Error makeAuthCredentialVaultError(AuthCredentialVaultError error);
// The case of an error of the domain above; nothing for any other error.
std::optional<AuthCredentialVaultError> authCredentialVaultError(const Error& error);

// The one place through which the service's token pair is read, written and removed.
//
// - Only complete pairs are kept.
// - A written pair is read back and compared before the write counts as done.
// - Every write or delete sequence is bracketed by the persistent recovery flag: raised (on
//   disk) before the first change and lowered only when the sequence completed. A restore that
//   finds it raised deletes whatever is stored and returns nothing, so a crash or a failure in
//   the middle of a sequence sends the user back to sign-in instead of using a doubtful pair.
// - Reading is never a reason to delete: a store that cannot be read right now (a locked
//   keyring) fails the restore and changes nothing, legacy tokens included.
//
// All store access runs on one private serial queue in submission order. The blocking forms
// wait for it; called from a block already on the queue (a completion, say) they run at once
// instead of waiting for themselves. The asynchronous forms call their completion on the queue:
// hop to your own executor there. Destroying the vault first runs everything already
// submitted; never destroy it on its own queue.
class AuthCredentialVault {
public:
    using RestoreResult = Result<std::optional<AuthCredentialPair>>;
    static constexpr std::string_view queueLabel = "com.tavrin.auth-credential-vault";

    AuthCredentialVault(std::shared_ptr<SecureAuthCredentialStoring> secure,
                        std::shared_ptr<LegacyAuthCredentialStoring> legacy,
                        std::shared_ptr<AuthCredentialRecoveryStateStoring> recoveryState);
    ~AuthCredentialVault() = default;
    AuthCredentialVault(const AuthCredentialVault&) = delete;
    AuthCredentialVault& operator=(const AuthCredentialVault&) = delete;

    // The stored pair, migrated from the legacy store when only that holds one; nothing when
    // no pair can be used.
    RestoreResult restore();
    // Stores a new pair; fails with incompleteCredentials for a pair that is not complete.
    Status replace(const AuthCredentialPair& pair);
    // Removes the pair and every legacy item.
    Status clear();

    void restoreAsync(std::function<void(RestoreResult)> completion);
    void replaceAsync(AuthCredentialPair pair, std::function<void(Status)> completion);
    void clearAsync(std::function<void(Status)> completion);
    // Submits a clear and returns at once; its failure is dropped (the flag stays raised, so
    // the next restore discards whatever is left).
    void clearInBackground();

    SerialExecutor& operationQueue() { return operationQueue_; }

private:
    RestoreResult restoreOnQueue();
    Status replaceOnQueue(const AuthCredentialPair& pair);
    Status clearOnQueue();
    Status discardInvalidatedCredentials();
    RestoreResult migrateOnQueue(const AuthCredentialPair& pair);
    // Writes the pair and reads it back.
    Status writeVerified(const AuthCredentialPair& pair);
    static bool isComplete(const AuthCredentialPair& pair) { return pair.isComplete(); }

    Status mark();
    // Lowers the flag; nothing to write when it is not raised.
    Status unmark();
    void bestEffortLegacyDelete();
    // The end of a restore that failed after something may have changed: the flag stays
    // raised and the legacy items go.
    RestoreResult failRestore(Error error);

    template <class T>
    T runBlocking(std::function<T()> work);

    std::shared_ptr<SecureAuthCredentialStoring> secure_;
    std::shared_ptr<LegacyAuthCredentialStoring> legacy_;
    std::shared_ptr<AuthCredentialRecoveryStateStoring> recoveryState_;
    // Last, so that it is destroyed first and runs what was submitted while the stores live.
    SerialExecutor operationQueue_{std::string(queueLabel)};
};

}  // namespace tavrin
