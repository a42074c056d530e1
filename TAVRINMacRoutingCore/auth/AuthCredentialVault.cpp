/*
 * Reads, migrates, replaces and removes the token pair across a secure and a legacy store, with a
 * persistent flag that outlives an interrupted change. Blocking and asynchronous entry points lead
 * to the same functions on the serial queue, so one sequence ends before the next begins. A change
 * raises the flag, touches the secure store, then the legacy store, and lowers the flag last.
 * Failures on the way return early and mostly leave it raised, which the next restore acts on
 * before it reads either store.
 */
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"

#include <future>
#include <string>

namespace tavrin {

std::string_view authCredentialVaultErrorName(AuthCredentialVaultError error) {
    switch (error) {
        case AuthCredentialVaultError::incompleteCredentials:
            return "incompleteCredentials";
        case AuthCredentialVaultError::verificationFailed:
            return "verificationFailed";
    }
    return "unknown";
}

Error makeAuthCredentialVaultError(AuthCredentialVaultError error) {
    return Error(std::string(authCredentialVaultErrorDomain), static_cast<std::int64_t>(error),
                 std::string(authCredentialVaultErrorName(error)));
}

std::optional<AuthCredentialVaultError> authCredentialVaultError(const Error& error) {
    // The domain has to match first because small codes recur elsewhere: a "POSIX" error with code
    // 2 is not verificationFailed, although that case also has the value 2.
    if (error.domain != authCredentialVaultErrorDomain) return std::nullopt;
    switch (error.code) {
        case static_cast<std::int64_t>(AuthCredentialVaultError::incompleteCredentials):
            return AuthCredentialVaultError::incompleteCredentials;
        case static_cast<std::int64_t>(AuthCredentialVaultError::verificationFailed):
            return AuthCredentialVaultError::verificationFailed;
        default:
            return std::nullopt;
    }
}

AuthCredentialVault::AuthCredentialVault(
    std::shared_ptr<SecureAuthCredentialStoring> secure,
    std::shared_ptr<LegacyAuthCredentialStoring> legacy,
    std::shared_ptr<AuthCredentialRecoveryStateStoring> recoveryState)
    : secure_(std::move(secure)),
      legacy_(std::move(legacy)),
      recoveryState_(std::move(recoveryState)) {}

template <class T>
T AuthCredentialVault::runBlocking(std::function<T()> work) {
    // Waiting here on the queue itself would deadlock, since the posted task could not start until
    // this one returned.
    if (operationQueue_.isCurrent()) return work();
    // A packaged_task can only be moved; the shared pointer keeps the posted lambda copyable. An
    // exception thrown by the work is stored in the future and rethrown by get() in the waiting
    // caller.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    operationQueue_.post([task] { (*task)(); });
    return result.get();
}

AuthCredentialVault::RestoreResult AuthCredentialVault::restore() {
    return runBlocking<RestoreResult>([this] { return restoreOnQueue(); });
}

Status AuthCredentialVault::replace(const AuthCredentialPair& pair) {
    // Capturing the caller's pair by reference holds only because runBlocking does not return
    // before the work has run. replaceAsync returns earlier and therefore owns its pair.
    return runBlocking<Status>([this, &pair] { return replaceOnQueue(pair); });
}

Status AuthCredentialVault::clear() {
    return runBlocking<Status>([this] { return clearOnQueue(); });
}

void AuthCredentialVault::restoreAsync(std::function<void(RestoreResult)> completion) {
    operationQueue_.post([this, completion = std::move(completion)] {
        auto result = restoreOnQueue();
        if (completion) completion(std::move(result));
    });
}

void AuthCredentialVault::replaceAsync(AuthCredentialPair pair,
                                       std::function<void(Status)> completion) {
    operationQueue_.post([this, pair = std::move(pair), completion = std::move(completion)] {
        auto result = replaceOnQueue(pair);
        if (completion) completion(std::move(result));
    });
}

void AuthCredentialVault::clearAsync(std::function<void(Status)> completion) {
    operationQueue_.post([this, completion = std::move(completion)] {
        auto result = clearOnQueue();
        if (completion) completion(std::move(result));
    });
}

void AuthCredentialVault::clearInBackground() {
    operationQueue_.post([this] { (void)clearOnQueue(); });
}

Status AuthCredentialVault::mark() {
    return recoveryState_->setRequiresReauthentication(true);
}

Status AuthCredentialVault::unmark() {
    if (!recoveryState_->requiresReauthentication()) return {};
    return recoveryState_->setRequiresReauthentication(false);
}

void AuthCredentialVault::bestEffortLegacyDelete() {
    (void)legacy_->deleteLegacyCredentials();
}

// Both clean-up results are dropped so that the caller receives the failure that ended the
// restore, not a later one.
AuthCredentialVault::RestoreResult AuthCredentialVault::failRestore(Error error) {
    (void)mark();
    bestEffortLegacyDelete();
    return error;
}

// Leaves the flag and a partly done write alone; the callers differ in how they recover. A missing
// pair and a different one both count as verificationFailed, while a failed read-back returns the
// store's own error.
Status AuthCredentialVault::writeVerified(const AuthCredentialPair& pair) {
    if (auto written = secure_->writeCredentials(pair); !written) return written;
    auto readBack = secure_->readCredentials();
    if (!readBack) return readBack.takeError();
    if (!readBack->has_value() || **readBack != pair) {
        return makeAuthCredentialVaultError(AuthCredentialVaultError::verificationFailed);
    }
    return {};
}

AuthCredentialVault::RestoreResult AuthCredentialVault::restoreOnQueue() {
    using Nothing = std::optional<AuthCredentialPair>;
    // Tested before any read, so a pair left by an interrupted sequence is never returned, even if
    // it looks complete.
    if (recoveryState_->requiresReauthentication()) {
        if (auto discarded = discardInvalidatedCredentials(); !discarded) {
            return discarded.takeError();
        }
        return Nothing();
    }

    // A failed read changes nothing: an unreadable store (a locked keyring) must not cost the
    // user the tokens that are still only in the legacy store.
    auto stored = secure_->readCredentials();
    if (!stored) return stored.takeError();

    if (stored->has_value()) {
        const AuthCredentialPair pair = std::move(**stored);
        if (!isComplete(pair)) {
            if (auto cleared = clearOnQueue(); !cleared) return failRestore(cleared.takeError());
            return Nothing();
        }
        // The secure pair wins: legacy tokens are deleted here without being read. If that fails,
        // the restore fails too, although the secure pair was complete.
        if (auto deleted = legacy_->deleteLegacyCredentials(); !deleted) {
            return failRestore(deleted.takeError());
        }
        if (auto unmarked = unmark(); !unmarked) return failRestore(unmarked.takeError());
        return Nothing(pair);
    }

    auto legacyPair = legacy_->readLegacyCredentials();
    if (!legacyPair) return legacyPair.takeError();
    if (!legacyPair->has_value()) {
        // Nothing to migrate; remove stray items.
        if (auto deleted = legacy_->deleteLegacyCredentials(); !deleted) {
            return failRestore(deleted.takeError());
        }
        return Nothing();
    }
    // A legacy pair such as access "a" with an empty refresh token is not migrated; both stores
    // are cleared and the caller gets nothing.
    if (!isComplete(**legacyPair)) {
        if (auto cleared = clearOnQueue(); !cleared) return failRestore(cleared.takeError());
        return Nothing();
    }
    return migrateOnQueue(**legacyPair);
}

AuthCredentialVault::RestoreResult AuthCredentialVault::migrateOnQueue(
    const AuthCredentialPair& pair) {
    // Nothing is written without the mark on disk. A mark that may only be in memory is taken
    // back, or the next restore would discard the legacy tokens this one left alone.
    if (auto marked = mark(); !marked) {
        (void)unmark();
        return marked.takeError();
    }

    if (auto written = writeVerified(pair); !written) {
        // The legacy items are still the only good copy. When what the write may have left can
        // be taken back, keep them for the next start to try again.
        if (secure_->deleteCredentials() && unmark()) return written.takeError();
        // Reached when the secure delete failed, or when it succeeded but the flag would not come
        // down. The legacy pair is then given up as well.
        return failRestore(written.takeError());
    }
    // The legacy copy goes only after the new one has been read back equal, so a failed write can
    // still fall back on it.
    if (auto deleted = legacy_->deleteLegacyCredentials(); !deleted) {
        return failRestore(deleted.takeError());
    }
    if (auto unmarked = unmark(); !unmarked) return failRestore(unmarked.takeError());
    return std::optional<AuthCredentialPair>(pair);
}

Status AuthCredentialVault::replaceOnQueue(const AuthCredentialPair& pair) {
    const bool complete = isComplete(pair);
    // Raised for an incomplete pair too. With access "a" and refresh " ", the secure store is not
    // touched, yet the old pair there is discarded by the next restore.
    if (auto marked = mark(); !marked) return marked;
    if (!complete) {
        // The pair being replaced is stale; the raised flag has the next restore discard it.
        bestEffortLegacyDelete();
        return makeAuthCredentialVaultError(AuthCredentialVaultError::incompleteCredentials);
    }
    // Unlike a migration, nothing is taken back here: the secure store may hold the old pair, the
    // new one or none, and the raised flag covers all three.
    if (auto written = writeVerified(pair); !written) {
        bestEffortLegacyDelete();
        return written;
    }
    if (auto deleted = legacy_->deleteLegacyCredentials(); !deleted) {
        // A second attempt whose result is ignored; the first failure is the one returned.
        bestEffortLegacyDelete();
        return deleted;
    }
    return unmark();
}

// Also used by restore for an incomplete pair, so it must run on the queue and not post to it.
Status AuthCredentialVault::clearOnQueue() {
    // A clear removes what it can even when the mark cannot be stored: signing out must not
    // leave the tokens behind. Once both stores are empty the flag only has to come down.
    (void)mark();
    if (auto deleted = secure_->deleteCredentials(); !deleted) {
        bestEffortLegacyDelete();
        return deleted;
    }
    if (auto deleted = legacy_->deleteLegacyCredentials(); !deleted) {
        bestEffortLegacyDelete();
        return deleted;
    }
    return unmark();
}

Status AuthCredentialVault::discardInvalidatedCredentials() {
    Status deleted = secure_->deleteCredentials();
    // Skipped when the secure delete failed; the best-effort call below then still tries the
    // legacy items, and the secure store's error is kept.
    if (deleted) deleted = legacy_->deleteLegacyCredentials();
    if (!deleted) {
        bestEffortLegacyDelete();
        (void)mark();
        return deleted;
    }
    // Lowered only after both deletes succeeded, so a later restore starts from empty stores and
    // an unraised flag.
    return unmark();
}

}  // namespace tavrin
