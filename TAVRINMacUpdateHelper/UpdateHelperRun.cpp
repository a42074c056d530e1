/*
 * Carries one relaunch from accepted arguments to an exit code: parse, load the transaction with
 * the token, validate the helper, complete the old process's identity, then hand over to the
 * relaunch coordinator. Errors after parsing leave through one local function, which logs them
 * and, once a transaction is loaded, tries to recover it. The environment supplies processes,
 * verifier, log, token and limits, and its process pointer must be set when the old pid is
 * positive or the coordinator is reached.
 */
#include "TAVRINMacUpdateHelper/UpdateHelperRun.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"

namespace tavrin::updatehelper {

std::optional<std::string> tokenFromStandardInputBytes(std::string_view bytes) {
    const auto end = bytes.find('\n');
    // Without a line feed, end is npos and the whole input is the line. "abc\ndef" gives "abc"; a
    // leading line feed gives an empty line, which is refused.
    std::string_view line = bytes.substr(0, end);
    if (line.empty() || line.size() > 64) return std::nullopt;
    return std::string(line);
}

int runUpdateHelper(const std::vector<std::string>& arguments,
                    UpdateHelperEnvironment& environment) {
    auto log = [&](std::string_view line) {
        if (environment.log) environment.log(line);
    };
    auto commandLine = UpdateHelperCommandLine::parse(arguments);
    if (!commandLine) {
        log("Update relaunch helper rejected invalid arguments");
        return rejected;
    }
    // Declared before fail, which captures it by reference: while it is empty there is nothing to
    // recover, and once load succeeds a later failure, validateHelper's included, goes through
    // recovery.
    std::optional<AppUpdateTransaction> activeTransaction;
    auto fail = [&](const Error& error) {
        log("Update relaunch helper failed: " + error.localizedDescription);
        // Recovery is skipped here because it would work on the transaction's files while the
        // replacement may still be running from them.
        if (isAppUpdateRelaunchError(error,
                                     AppUpdateRelaunchError::Kind::replacementProcessDidNotExit)) {
            log("Update recovery deferred because the unconfirmed replacement process is still "
                "running");
            return static_cast<int>(failed);
        }
        if (!activeTransaction) return static_cast<int>(failed);
        if (auto recovered = AppUpdateRecovery::recover(*activeTransaction, environment.verifier);
            recovered)
            log("Update relaunch helper recovered the interrupted transaction");
        else
            log("Update recovery requires manual attention: " +
                recovered.error().localizedDescription);
        // The exit code stays failed even when recovery succeeds, since the update itself did not
        // complete.
        return static_cast<int>(failed);
    };

    // Without a token nothing can load: the same failure as a wrong one.
    if (!environment.token)
        return fail(appUpdateTransactionError(AppUpdateTransactionError::Kind::invalidManifest));
    auto loaded = AppUpdateTransaction::load(commandLine->manifest, environment.token);
    if (!loaded) return fail(loaded.error());
    activeTransaction = *loaded;
    if (auto checked = activeTransaction->validateHelper(); !checked) return fail(checked.error());
    log("Update relaunch helper started phase=waiting_previous destination=" +
        activeTransaction->sanitizedDestination());

    // A copy, so the identity and arguments set for this run do not change the environment's
    // limits.
    AppUpdateRelaunchCoordinator::Options options = environment.limits;
    options.previousProcessIdentity = commandLine->previous;
    // The app handed over its identity in this boot; without the boot id it would never match
    // and the old app would pass for gone while it may still run.
    if (commandLine->previous.processID > 0) {
        // A pid of zero or less names no process to match, so it goes on without a boot id.
        auto boot = environment.processes->currentBootID();
        if (!boot)
            return fail(AppUpdateRelaunchError{
                AppUpdateRelaunchError::Kind::previousProcessIdentityUnavailable,
                {}}.toError());
        options.previousProcessIdentity->bootID = std::move(*boot);
    }
    // Neither a replacement executable nor arguments preset in the limits carry over; verification
    // mode then adds the same pair that parse requires at positions 7 and 8.
    options.replacementExecutableURL.reset();
    options.replacementArgumentsPrefix.clear();
    if (commandLine->verificationMode)
        options.replacementArgumentsPrefix = {
            std::string(AppUpdateVerificationMode::argument),
            std::string(AppUpdateTransaction::tokenOnStandardInput)};
    auto outcome = AppUpdateRelaunchCoordinator::run(
        *activeTransaction, options, *environment.processes, environment.verifier, log);
    if (!outcome) return fail(outcome.error());
    log("Update relaunch helper completed outcome=" + std::string(rawValue(*outcome)));
    return finished;
}

}  // namespace tavrin::updatehelper
