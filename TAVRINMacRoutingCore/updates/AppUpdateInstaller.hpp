#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// What the installer works from, filled by the view model from the release decision.
struct AppUpdateDescriptor {
    std::string downloadURL;  // must be https
    std::string downloadFileName;
    std::string expectedSHA256;
    std::int64_t expectedFileSize = 0;  // 0: not known, no size check
    std::string targetVersion;
    std::string targetBuild;
    std::string currentVersion;
    std::string currentBuild;
    std::string bundleIdentifier;

    friend bool operator==(const AppUpdateDescriptor&, const AppUpdateDescriptor&) = default;
};

// The largest package the cache and the downloader accept (2 GiB).
inline constexpr std::int64_t appUpdateMaximumPackageSize = 2147483648;

enum class AppUpdateStage { downloading, verifying, extracting, validating, installing };

std::string_view rawValue(AppUpdateStage stage);
std::optional<AppUpdateStage> appUpdateStageFromRawValue(std::string_view raw);

struct AppUpdateProgress {
    AppUpdateStage stage = AppUpdateStage::downloading;
    double fraction = 0;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;

    friend bool operator==(const AppUpdateProgress&, const AppUpdateProgress&) = default;
};

// The installer's failures. Three kinds carry a detail text appended to their prefix.
struct AppUpdateInstallerError {
    enum class Kind {
        downloadFailed = 1,
        packageExtractionFailed,
        installationFailed,
        insecureDownloadURL,
        invalidChecksum,
        invalidFileSize,
        checksumMismatch,
        fileSizeMismatch,
        unsupportedPackage,
        applicationMissing,
        ambiguousApplication,
        invalidBundleIdentifier,
        versionMismatch,
        buildMismatch,
        downgradeRejected,
        invalidCodeSignature,
        signingIdentityMismatch,
        gatekeeperRejected,
        unsafeInstallDestination,
    };

    Kind kind = Kind::downloadFailed;
    std::string detail;  // only for the three kinds that carry a text

    friend bool operator==(const AppUpdateInstallerError&,
                           const AppUpdateInstallerError&) = default;

    static bool carriesText(Kind kind);
    // The English text shown to the user.
    std::string errorDescription() const;
    // As an `Error` of the domain below, its code the kind's number.
    Error toError() const;
    // The installer error an `Error` made by `toError` stands for; nothing for other errors.
    static std::optional<AppUpdateInstallerError> from(const Error& error);
};

inline constexpr std::string_view appUpdateErrorDomain = "AppUpdateInstaller";
// The error a stopped operation ends with (the user cancelled the update).
inline constexpr std::string_view appUpdateCancelledDomain = "AppUpdateCancelled";
Error appUpdateCancelledError();
bool isAppUpdateCancelled(const Error& error);

inline Error appUpdateError(AppUpdateInstallerError::Kind kind, std::string detail = {}) {
    return AppUpdateInstallerError{kind, std::move(detail)}.toError();
}

// Shared between the view model and the pipeline; safe from any thread. Exactly one of
// `cancel()` and the pipeline's move to `installing` takes effect.
class AppUpdateCancellation {
public:
    enum class State { preparing, cancelled, installing, finished };

    // True only when the state was `preparing`; the handler, taken out, runs outside the lock.
    bool cancel();
    void finish();
    bool isCancelled() const;
    bool canCancel() const;

    // The pipeline's side: set while preparing (false otherwise, the handler dropped).
    bool setCancellationHandler(std::function<void()> handler);
    // The point of no return: `preparing` → `installing`; false when cancelled or finished.
    bool beginInstalling();
    State state() const;

private:
    mutable std::mutex lock_;
    State state_ = State::preparing;
    std::function<void()> cancellationHandler_;
};

// Trimmed, lower-cased, and exactly 64 hexadecimal digits; otherwise nothing.
std::optional<std::string> normalizedSHA256(std::string_view text);

// The lower-case hexadecimal SHA-256 of a file's content, read in 1 MiB pieces; ends with
// `appUpdateCancelledError()` when `stop` becomes true. The file is opened without following a
// final symbolic link.
Result<std::string> appUpdateFileSHA256(const std::filesystem::path& path,
                                        const std::atomic<bool>* stop = nullptr);

// An installation's identity as its seal names it, read without checking the seal.
struct BundleMetadata {
    std::string bundleIdentifier;
    std::string version;
    std::string build;
    friend bool operator==(const BundleMetadata&, const BundleMetadata&) = default;
};

// Who sealed an installation: the key id of a seal that verifies (the developer's identity).
struct SigningInformation {
    std::string teamIdentifier;
    std::string bundleIdentifier;  // the identity the verified seal names
};

struct AppUpdateInstaller {
    // The identity in bin/tavrin-manifest.json below an installation's root; a field that is
    // not a text is empty. A manifest that is not an object gives `invalidBundleIdentifier`;
    // read and JSON errors come unchanged.
    static Result<BundleMetadata> bundleMetadata(const std::filesystem::path& application);
    // The key id a release must carry (the deployment's).
    static std::string expectedTeamIdentifier();
    // The seal verified against the trusted keys and the tree; any failure is
    // `invalidCodeSignature`.
    static Result<SigningInformation> signingInformation(const std::filesystem::path& application,
                                                         const AppUpdateTrust& trust,
                                                         const std::atomic<bool>* stop = nullptr);
    // The requirement a release must meet; a malformed identifier or team is
    // `signingIdentityMismatch`.
    static Result<std::string> candidateRequirement(std::string_view bundleIdentifier,
                                                    std::string_view teamIdentifier);
    // The seals of the running installation and of the new one, and the new one's signer.
    static Status validateSignature(const std::filesystem::path& application,
                                    const std::filesystem::path& currentApplication,
                                    std::string_view bundleIdentifier, const AppUpdateTrust& trust,
                                    const std::atomic<bool>* stop = nullptr);
    // The whole decision whether an unpacked installation may replace the running one.
    static Status validateApplication(const std::filesystem::path& application,
                                      const std::filesystem::path& currentApplication,
                                      const AppUpdateDescriptor& descriptor,
                                      const AppUpdateTrust& trust,
                                      const std::atomic<bool>* stop = nullptr);

    // The installer's order of versions and builds: -1 when the first is older, 0 the same,
    // 1 newer.
    // Piece by piece at "." (a missing piece is "0"): two whole 64-bit decimal numbers that
    // differ by value, else case-ignoring text with digit runs by value.
    static int compareVersions(std::string_view a, std::string_view b);
    // The same two rules once over the whole texts.
    static int compareBuilds(std::string_view a, std::string_view b);
};

}  // namespace tavrin
