#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Which application a tree is: the identity its seal names.
struct AppUpdateBundleIdentity {
    std::string bundleIdentifier;
    std::string version;
    std::string build;

    bool operator==(const AppUpdateBundleIdentity&) const = default;
};

// The identity of an install tree whose seal verifies with a trusted key and which matches its
// seal exactly; nothing for any other tree. The update code never trusts a tree without it.
using AppUpdateTreeVerifier =
    std::function<std::optional<AppUpdateBundleIdentity>(const std::filesystem::path& tree)>;

// Development builds stop the process at named durable steps (the crash test); a no-op
// unless a program installed a hook.
void setAppUpdateCrashHook(std::function<void(std::string_view step)> hook);
void appUpdateCrashPoint(std::string_view step);

enum class AppUpdateTransactionPhase {
    prepared,
    backupReady,
    candidateInstalled,
    rollingBack,
    confirmed
};

std::string_view rawValue(AppUpdateTransactionPhase phase);
std::optional<AppUpdateTransactionPhase> appUpdateTransactionPhaseFromRawValue(
    std::string_view raw);

// Failures of the transaction code, as Errors of the domain "AppUpdateTransaction" (the code is
// the kind, a detail in user info "detail"). File operations fail with their own "File" errors.
struct AppUpdateTransactionError {
    enum class Kind {
        recoveryFailed = 1,
        invalidManifest,
        launchNotConfirmed,
        backupMissing,
        runningApplicationMismatch,
        applicationValidationFailed,
        helperValidationFailed,
    };
    static constexpr std::string_view domain = "AppUpdateTransaction";

    Kind kind = Kind::invalidManifest;
    std::string detail;

    std::string description() const;
    Error toError() const;
    static std::optional<AppUpdateTransactionError> from(const Error& error);
    bool operator==(const AppUpdateTransactionError&) const = default;
};

Error appUpdateTransactionError(AppUpdateTransactionError::Kind kind, std::string detail = {});
bool isAppUpdateTransactionError(const Error& error, AppUpdateTransactionError::Kind kind);

// The journal of one replacement of the installed tree "TAVRIN" by a new one. It lives as a
// manifest beside the install, with its siblings named by the identifier; every process that
// acts on an update re-reads and re-checks it first.
struct AppUpdateTransaction {
    static constexpr std::string_view applicationName = "TAVRIN";
    static constexpr std::string_view bundleIdentifier = "com.tavrin.macos";
    static constexpr std::string_view confirmationArgument = "--confirm-update";
    // Stands where the token would be on a command line: the token itself comes on standard
    // input, since every user can read /proc/<pid>/cmdline.
    static constexpr std::string_view tokenOnStandardInput = "-";

    std::string identifier;
    std::string authenticationToken;
    std::filesystem::path applicationURL;
    std::filesystem::path backupApplicationURL;
    std::filesystem::path stagedApplicationURL;
    std::filesystem::path failedApplicationURL;
    std::filesystem::path helperExecutableURL;
    std::filesystem::path manifestURL;
    std::filesystem::path confirmationURL;
    AppUpdateBundleIdentity originalIdentity;
    AppUpdateBundleIdentity candidateIdentity;
    std::string helperSHA256;
    AppUpdateTransactionPhase phase = AppUpdateTransactionPhase::prepared;

    bool operator==(const AppUpdateTransaction&) const = default;

    // Every field; the locations standardized and the digest lower-cased.
    static AppUpdateTransaction make(AppUpdateTransaction fields);
    // The siblings of `applicationURL` for `identifier`, a fresh token, empty identities and
    // digest, phase prepared (it passes the layout rule once those are filled in).
    static AppUpdateTransaction named(const std::filesystem::path& applicationURL,
                                      std::string identifier);

    bool hasValidPathLayout() const;

    Status persist() const;
    Status recordPhase(AppUpdateTransactionPhase newPhase) const;
    // The manifest at `location`, checked; the token is compared exactly when given.
    static Result<AppUpdateTransaction> load(const std::filesystem::path& location,
                                             const std::optional<std::string>& token);
    Status validateHelper() const;

    // "--confirm-update", the manifest's path, and "-": the token goes on standard input.
    std::vector<std::string> launchConfirmationArguments() const;
    // The install's location for log lines, the home folder written "~".
    std::string sanitizedDestination() const;
    std::string sanitizedDestination(const std::filesystem::path& home) const;

    // Whether the confirmation file holds exactly the token.
    bool isLaunchConfirmed() const;
    // In the relaunched application: `arguments` are its command line (the token position
    // holds "-"), `token` what came on its standard input; `runningApplicationURL` its own
    // tree, or none to skip the location check.
    static Result<bool> confirmLaunchIfRequested(
        const std::vector<std::string>& arguments, const std::optional<std::string>& token,
        const std::optional<std::filesystem::path>& runningApplicationURL,
        const AppUpdateTreeVerifier& verifier);
    Status commit(const AppUpdateTreeVerifier& verifier) const;
    Status rollback(const AppUpdateTreeVerifier& verifier) const;

    // The encoded manifest (sorted keys, no indentation).
    std::string encoded() const;
    static std::optional<AppUpdateTransaction> decoded(std::string_view bytes);

    // Shared with the recovery and the installer.
    static bool applicationMatches(const AppUpdateBundleIdentity& identity,
                                   const std::filesystem::path& location,
                                   const AppUpdateTreeVerifier& verifier);
    static Status removeIfPresent(const std::filesystem::path& location);
    static bool exists(const std::filesystem::path& location);
    static Status synchronizeFile(const std::filesystem::path& location);
    static Status synchronizeDirectory(const std::filesystem::path& location);
    static Status synchronizeTree(const std::filesystem::path& root);
    // Writes the token as the confirmation file (0600, flushed with its folder).
    Status writeConfirmation() const;
};

// Exchanges two names in one step (renameat2 RENAME_EXCHANGE); fails with the errno, nothing
// moved. There is no non-atomic fallback.
int exchangeAtomically(const std::filesystem::path& a, const std::filesystem::path& b);
// Moves without ever replacing what is at `to` (RENAME_NOREPLACE).
Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A file location's "file://" URL (percent-encoded path) and back.
std::string fileURLString(const std::filesystem::path& path);
std::optional<std::filesystem::path> pathFromFileURLString(std::string_view url);

}  // namespace tavrin
