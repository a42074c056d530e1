#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrin {

namespace {

using Kind = AppUpdateInstallerError::Kind;

std::string_view fixedText(Kind kind) {
    switch (kind) {
        case Kind::downloadFailed:
            return "The update download failed: ";
        case Kind::packageExtractionFailed:
            return "The update package could not be opened: ";
        case Kind::installationFailed:
            return "The update could not be installed: ";
        case Kind::insecureDownloadURL:
            return "The update download URL must use HTTPS.";
        case Kind::invalidChecksum:
            return "The update does not include a valid SHA-256 checksum.";
        case Kind::invalidFileSize:
            return "The update package size is invalid.";
        case Kind::checksumMismatch:
            return "The downloaded update failed SHA-256 verification.";
        case Kind::fileSizeMismatch:
            return "The downloaded update size does not match the release metadata.";
        case Kind::unsupportedPackage:
            // No disk images here: an update is a ZIP archive of the install tree.
            return "The update package must be a ZIP file.";
        case Kind::applicationMissing:
            return "The update package does not contain TAVRIN.app.";
        case Kind::ambiguousApplication:
            return "The update package contains more than one TAVRIN app.";
        case Kind::invalidBundleIdentifier:
            return "The update app has an unexpected bundle identifier.";
        case Kind::versionMismatch:
            return "The update app version does not match the release metadata.";
        case Kind::buildMismatch:
            return "The update app build does not match the release metadata.";
        case Kind::downgradeRejected:
            return "The update app is not newer than the installed version.";
        case Kind::invalidCodeSignature:
            return "The update app has an invalid code signature.";
        case Kind::signingIdentityMismatch:
            return "The update app was signed by a different developer.";
        case Kind::gatekeeperRejected:
            return "macOS could not verify the update with Gatekeeper.";
        case Kind::unsafeInstallDestination:
            return "TAVRIN could not find a safe writable installation location.";
    }
    return "The update could not be installed: ";
}

constexpr std::string_view detailKey = "detail";

}  // namespace

std::string_view rawValue(AppUpdateStage stage) {
    switch (stage) {
        case AppUpdateStage::downloading:
            return "downloading";
        case AppUpdateStage::verifying:
            return "verifying";
        case AppUpdateStage::extracting:
            return "extracting";
        case AppUpdateStage::validating:
            return "validating";
        case AppUpdateStage::installing:
            return "installing";
    }
    return "downloading";
}

std::optional<AppUpdateStage> appUpdateStageFromRawValue(std::string_view raw) {
    for (auto stage : {AppUpdateStage::downloading, AppUpdateStage::verifying,
                       AppUpdateStage::extracting, AppUpdateStage::validating,
                       AppUpdateStage::installing}) {
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

bool AppUpdateInstallerError::carriesText(Kind kind) {
    return kind == Kind::downloadFailed || kind == Kind::packageExtractionFailed ||
           kind == Kind::installationFailed;
}

std::string AppUpdateInstallerError::errorDescription() const {
    std::string text(fixedText(kind));
    if (carriesText(kind)) text += detail;
    return text;
}

Error AppUpdateInstallerError::toError() const {
    boost::json::object info;
    if (carriesText(kind)) info[detailKey] = detail;
    return Error(std::string(appUpdateErrorDomain), static_cast<std::int64_t>(kind),
                 errorDescription(), std::move(info));
}

std::optional<AppUpdateInstallerError> AppUpdateInstallerError::from(const Error& error) {
    if (error.domain != appUpdateErrorDomain) return std::nullopt;
    if (error.code < static_cast<std::int64_t>(Kind::downloadFailed) ||
        error.code > static_cast<std::int64_t>(Kind::unsafeInstallDestination))
        return std::nullopt;
    AppUpdateInstallerError result{static_cast<Kind>(error.code), {}};
    if (carriesText(result.kind)) result.detail = error.userInfoText(detailKey);
    return result;
}

Error appUpdateCancelledError() {
    return Error(std::string(appUpdateCancelledDomain), 1, "The update was cancelled.");
}

bool isAppUpdateCancelled(const Error& error) { return error.domain == appUpdateCancelledDomain; }

bool AppUpdateCancellation::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (state_ != State::preparing) return false;
        state_ = State::cancelled;
        handler = std::exchange(cancellationHandler_, nullptr);
    }
    if (handler) handler();
    return true;
}

void AppUpdateCancellation::finish() {
    std::function<void()> dropped;
    std::lock_guard guard(lock_);
    if (state_ != State::cancelled) state_ = State::finished;
    dropped = std::exchange(cancellationHandler_, nullptr);
}

bool AppUpdateCancellation::isCancelled() const {
    std::lock_guard guard(lock_);
    return state_ == State::cancelled;
}

bool AppUpdateCancellation::canCancel() const {
    std::lock_guard guard(lock_);
    return state_ == State::preparing;
}

bool AppUpdateCancellation::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    if (state_ != State::preparing) return false;
    cancellationHandler_ = std::move(handler);
    return true;
}

bool AppUpdateCancellation::beginInstalling() {
    std::function<void()> dropped;
    std::lock_guard guard(lock_);
    if (state_ != State::preparing) return false;
    state_ = State::installing;
    dropped = std::exchange(cancellationHandler_, nullptr);
    return true;
}

AppUpdateCancellation::State AppUpdateCancellation::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<std::string> normalizedSHA256(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.size() != 64) return std::nullopt;
    std::string result;
    result.reserve(64);
    for (char c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        result.push_back(c);
    }
    return result;
}

Result<std::string> appUpdateFileSHA256(const std::filesystem::path& path,
                                        const std::atomic<bool>* stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return files::fileError(errno, "open", path);
    auto digest = crypto::sha256HexOfDescriptor(fd, stop);
    ::close(fd);
    if (!digest && stop && stop->load()) return appUpdateCancelledError();
    return digest;
}

}  // namespace tavrin
