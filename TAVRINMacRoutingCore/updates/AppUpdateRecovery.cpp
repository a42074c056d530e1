/*
 * Finds update manifests lying beside an application and settles each transaction by committing
 * it, rolling it back or sweeping up its leftovers. The start-up scan, the lookup of a waiting
 * transaction and the commit after a launch take the same route: list candidate names, load each
 * one, then compare the running tree with the transaction's candidate. Decisions rest on the
 * manifest, the confirmation and the trees found on disk. Recognising a verification launch from
 * its arguments is a separate check at the end.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"

#include <algorithm>
#include <system_error>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using Kind = AppUpdateTransactionError::Kind;

// Makes two spellings of one place compare equal: symbolic links in the existing part are
// resolved, and a trailing slash is dropped, so "/opt/App/" becomes "/opt/App". If resolving
// fails, the purely textual form is used; a bare root stays as it is.
fs::path resolvedLocation(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path.lexically_normal(), ec);
    if (ec) out = path.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix, and `substr` would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The path alone is not enough, since the previous tree can stand at the same location after a
// rollback; the content must match the candidate too. The cheaper path comparison runs first and
// spares the tree check for other installs.
bool isSameApplication(const AppUpdateTransaction& transaction, const fs::path& running,
                       const AppUpdateTreeVerifier& verifier) {
    return resolvedLocation(transaction.applicationURL) == resolvedLocation(running) &&
           AppUpdateTransaction::applicationMatches(transaction.candidateIdentity, running,
                                                    verifier);
}

Status removeLeftovers(const AppUpdateTransaction& t) {
    // The manifest goes last: if an earlier removal fails, the function returns with it still in
    // place, and the next scan can find the transaction again.
    for (const auto& item : {t.stagedApplicationURL, t.failedApplicationURL, t.helperExecutableURL,
                             t.confirmationURL, t.manifestURL})
        if (auto removed = AppUpdateTransaction::removeIfPresent(item); !removed) return removed;
    return AppUpdateTransaction::synchronizeDirectory(t.applicationURL.parent_path());
}

}  // namespace

std::vector<fs::path> AppUpdateRecovery::manifestCandidates(const fs::path& folder, bool& listed) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator walk(folder, ec);
    // `listed` separates a folder that could not be opened from one without manifests; both give
    // an empty list.
    listed = !ec;
    if (ec) return out;
    const std::string prefix =
        "." + std::string(AppUpdateTransaction::applicationName) + "-update-";
    for (auto end = fs::directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) break;
        const std::string name = walk->path().filename().string();
        // The strict length test, with 5 for ".json", demands at least one character between
        // prefix and extension.
        if (name.compare(0, prefix.size(), prefix) == 0 && endsWith(name, ".json") &&
            name.size() > prefix.size() + 5)
            out.push_back(walk->path());
    }
    return out;
}

Status AppUpdateRecovery::recover(const AppUpdateTransaction& given,
                                  const AppUpdateTreeVerifier& verifier) {
    // The phase may have moved on since the caller read it, so the manifest is loaded afresh; the
    // given copy serves only when that fails.
    auto loaded = AppUpdateTransaction::load(given.manifestURL, given.authenticationToken);
    const AppUpdateTransaction t = loaded ? std::move(loaded).value() : given;
    using Phase = AppUpdateTransactionPhase;
    // A confirmed launch is tested before everything else, because a backup that still exists
    // would otherwise lead to the rollback below.
    if (t.isLaunchConfirmed()) return t.commit(verifier);
    const bool backupThere = AppUpdateTransaction::exists(t.backupApplicationURL);
    const bool appThere = AppUpdateTransaction::exists(t.applicationURL);
    // The new tree is in place and the backup is already gone, so only the small files remain to
    // be removed.
    if (t.phase == Phase::confirmed && !backupThere &&
        AppUpdateTransaction::applicationMatches(t.candidateIdentity, t.applicationURL, verifier))
        return removeLeftovers(t);
    // Any of these signs calls for a rollback: a backup exists, the original tree sits at the
    // staged location, a rollback had already begun, or no application is in place.
    if (backupThere ||
        (AppUpdateTransaction::exists(t.stagedApplicationURL) &&
         AppUpdateTransaction::applicationMatches(t.originalIdentity, t.stagedApplicationURL,
                                                  verifier)) ||
        t.phase == Phase::rollingBack || !appThere)
        return t.rollback(verifier);
    // Here the original was never displaced, so dropping the staged tree and the other leftovers
    // is enough.
    if (t.phase == Phase::prepared &&
        AppUpdateTransaction::applicationMatches(t.originalIdentity, t.applicationURL, verifier))
        return removeLeftovers(t);
    return appUpdateTransactionError(Kind::recoveryFailed,
                                     "no verified rollback or commit state was available");
}

void AppUpdateRecovery::recoverSafeTransactions(const fs::path& beside,
                                                const AppUpdateTreeVerifier& verifier,
                                                const Log& log) {
    bool listed = false;
    auto candidates = manifestCandidates(beside.lexically_normal().parent_path(), listed);
    if (!listed) return;
    for (const auto& candidate : candidates) {
        auto transaction = AppUpdateTransaction::load(candidate, std::nullopt);
        if (!transaction) {
            if (log)
                log("Update recovery requires manual attention: " +
                    transaction.error().localizedDescription);
            continue;
        }
        // This launch's own update may still be waiting for its confirmation; recovering it now
        // could roll back the tree that is running. Once confirmed, or when a rollback has begun,
        // it is handled like the others.
        if (isSameApplication(*transaction, beside, verifier) &&
            transaction->phase != AppUpdateTransactionPhase::rollingBack &&
            !transaction->isLaunchConfirmed())
            continue;
        if (auto recovered = recover(*transaction, verifier); recovered) {
            if (log) log("Recovered interrupted update transaction id=" + transaction->identifier);
        } else if (log) {
            // A failure is only logged, so one stuck transaction does not keep the remaining ones
            // from being recovered.
            log("Update recovery requires manual attention: " +
                recovered.error().localizedDescription);
        }
    }
}

std::optional<AppUpdateTransaction> AppUpdateRecovery::pendingReadyTransaction(
    const fs::path& running, const AppUpdateTreeVerifier& verifier) {
    bool listed = false;
    // `listed` is not consulted, as an unreadable folder yields no candidates and ends in the same
    // empty result.
    auto candidates = manifestCandidates(running.lexically_normal().parent_path(), listed);
    for (const auto& candidate : candidates) {
        auto transaction = AppUpdateTransaction::load(candidate, std::nullopt);
        if (!transaction) continue;
        if (transaction->phase == AppUpdateTransactionPhase::rollingBack) continue;
        if (transaction->isLaunchConfirmed()) continue;
        if (isSameApplication(*transaction, running, verifier)) return std::move(*transaction);
    }
    return std::nullopt;
}

Result<bool> AppUpdateRecovery::commitPendingReadyLaunch(const fs::path& running,
                                                         const AppUpdateTreeVerifier& verifier) {
    bool listed = false;
    auto candidates = manifestCandidates(running.lexically_normal().parent_path(), listed);
    if (!listed) return false;
    for (const auto& candidate : candidates) {
        auto transaction = AppUpdateTransaction::load(candidate, std::nullopt);
        if (!transaction || !isSameApplication(*transaction, running, verifier)) continue;
        // The confirmation is written before the commit, so an interrupted commit leaves a record
        // that `recover` can act on by committing. The first matching transaction ends the search;
        // false means that none matched or the folder could not be listed.
        if (auto written = transaction->writeConfirmation(); !written) return written.takeError();
        if (auto committed = transaction->commit(verifier); !committed)
            return committed.takeError();
        return true;
    }
    return false;
}

bool AppUpdateVerificationMode::isEnabled(const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& token) {
    auto find = [&](std::string_view name) {
        return std::find(arguments.begin(), arguments.end(), name) - arguments.begin();
    };
    const auto mode = static_cast<std::size_t>(find(argument));
    const auto confirm = static_cast<std::size_t>(find(AppUpdateTransaction::confirmationArgument));
    // An absent argument gives an index equal to the size, which is refused before the subtraction
    // can mislead. The mode needs one value after it and the confirmation two, manifest and token:
    // with five arguments and the confirmation at index 2, 5 - 2 = 3 just suffices.
    if (mode >= arguments.size() || arguments.size() - mode < 2) return false;
    if (confirm >= arguments.size() || arguments.size() - confirm < 3) return false;
    auto actual = [&](const std::string& text) -> std::optional<std::string> {
        if (text == AppUpdateTransaction::tokenOnStandardInput) return token;
        return text;
    };
    const auto value = actual(arguments[mode + 1]);
    const auto presented = actual(arguments[confirm + 2]);
    // Both places must present the same token, and a placeholder without a token from standard
    // input fails here, before the manifest is read.
    if (!value || !presented || *value != *presented) return false;
    auto loaded = AppUpdateTransaction::load(arguments[confirm + 1], value);
    return loaded && loaded->authenticationToken == *value;
}

}  // namespace tavrin
