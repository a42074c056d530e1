#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageCache.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageExtraction.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

// An installed new tree and the transaction, in phase candidateInstalled, the helper finishes.
struct AppUpdateInstallResult {
    std::filesystem::path applicationURL;
    AppUpdateTransaction transaction;
};

// From one release descriptor to a verified new tree in place: the package from the cache or
// the resumable download, its size and digest, unpacking, the seal and identity checks, then the
// installation. One call runs on the caller's thread until it ends; the user cancels through the
// `AppUpdateCancellation` until the installation begins.
class AppUpdatePipeline {
public:
    using ProgressSink = std::function<void(const AppUpdateProgress&)>;
    // Fetches `url` into `partial` (continuing what is there), reporting progress, until done,
    // failed, or `stop` becomes true (then `appUpdateCancelledError()`).
    using PackageDownload = std::function<Status(
        const std::string& url, const std::filesystem::path& partial, std::int64_t expectedSize,
        const ProgressSink& progress, const std::atomic<bool>& stop)>;

    struct Environment {
        // "<cache home>/com.tavrin.macos/Updates"; the work folders go beside it.
        std::filesystem::path cacheFolder;
        PackageDownload download;
        AppUpdateTreeVerifier verifier;
        AppUpdateTrust trust;
        AppUpdateInstallation::Roots roots;
        // The running tree lies on a read-only or an AppImage mount: never updated in place.
        bool transient = false;
        AppUpdatePackageLimits limits;
    };

    explicit AppUpdatePipeline(Environment environment) : env_(std::move(environment)) {}

    // The descriptor's checks, before anything is touched; the first failure.
    static Status validateDescriptor(const AppUpdateDescriptor& descriptor);

    // The whole road. Ends with the result, an AppUpdateInstaller error, a file error, or
    // `appUpdateCancelledError()` whenever the cancellation took effect.
    Result<AppUpdateInstallResult> downloadAndInstall(
        const AppUpdateDescriptor& descriptor, const std::filesystem::path& currentApplicationURL,
        const std::shared_ptr<AppUpdateCancellation>& cancellation, const ProgressSink& progress);

    // The package the cache holds for the descriptor (not hashed); none on any error.
    std::optional<std::filesystem::path> cachedPackageURL(
        const AppUpdateDescriptor& descriptor) const;

    // Where the per-run work folders go (private, "TAVRINUpdate-<UUID>" each).
    std::filesystem::path workRoot() const;

    const Environment& environment() const { return env_; }

private:
    Result<AppUpdateInstallResult> body(const AppUpdateDescriptor& descriptor,
                                        const std::filesystem::path& currentApplicationURL,
                                        AppUpdateCancellation& cancellation,
                                        const ProgressSink& progress, const std::atomic<bool>& stop,
                                        const std::filesystem::path& work);

    Environment env_;
};

}  // namespace tavrin
