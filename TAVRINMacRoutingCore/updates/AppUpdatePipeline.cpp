/*
 * Takes an update from its descriptor to the installed application. The public entry validates the
 * descriptor, ties the cancellation object to an atomic flag and makes a work folder; the body
 * then works on its own copy of the package in there. That copy comes from the cache or a fresh
 * download and is checked for size and digest, extracted, validated and installed, in this order.
 * Since the checks and the extraction read the same copy, later changes in the cache do not affect
 * the run. The flag can end the run until installing begins.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePipeline.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateInstallerError::Kind;

// Marks the folders that the sweep in downloadAndInstall may delete; other names in the work root
// are left alone.
constexpr std::string_view workPrefix = "TAVRINUpdate-";

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank character exists at this point, so the last one is found too: "  1.2 " has first
    // 2 and last 4, which gives 3 characters.
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Best effort: a folder that cannot be removed does not change the outcome of the run.
void removeTree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A byte copy into a new private file; the kernel may share the blocks (same file system).
Status copyPackage(const fs::path& from, const fs::path& to, const std::atomic<bool>& stop) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return files::fileError(errno, "open", from);
    struct stat info {};
    // The loop below relies on st_size, which describes the content only for a regular file.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return files::fileError(EINVAL, "open", from);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return files::fileError(error, "create", to);
    }
    Status result;
    // Counts down from the size at opening. If the source shrinks meanwhile, a round yields 0
    // bytes with some still left, and the copy fails with EIO instead of passing on a short file.
    off_t left = info.st_size;
    bool plain = false;
    std::vector<char> buffer;
    while (left > 0) {
        if (stop.load()) {
            result = appUpdateCancelledError();
            break;
        }
        ssize_t n = -1;
        if (!plain) {
            // At most 64 MiB a round, so the stop flag is looked at in between: 200 MiB take at
            // least four rounds. The null offsets make the call use and advance the positions of
            // both files.
            n = ::copy_file_range(in, nullptr, out, nullptr,
                                  static_cast<std::size_t>(std::min<off_t>(left, 64 << 20)), 0);
            // The kernel cannot do it for this pair of files, so plain reads and writes take over.
            // They go on from the current file positions, so what earlier rounds copied is not
            // repeated.
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                buffer.resize(1 << 20);
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            // A failed write is turned into n = -1, so both ways of copying share the error
            // handling below.
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w =
                    ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0)
                    n = -1;
                else
                    done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = files::fileError(n < 0 ? errno : EIO, "copy", from);
            break;
        }
        left -= n;
    }
    ::close(in);
    if (::close(out) != 0 && result) result = files::fileError(errno, "write", to);
    return result;
}

}  // namespace

Status AppUpdatePipeline::validateDescriptor(const AppUpdateDescriptor& descriptor) {
    const auto colon = descriptor.downloadURL.find(':');
    if (colon == std::string::npos ||
        text::asciiLowercased(descriptor.downloadURL.substr(0, colon)) != "https")
        return appUpdateError(Kind::insecureDownloadURL);
    if (!normalizedSHA256(descriptor.expectedSHA256)) return appUpdateError(Kind::invalidChecksum);
    // 0 passes and stands for an unknown size; the size comparison in body is then left out.
    if (descriptor.expectedFileSize < 0 ||
        descriptor.expectedFileSize > appUpdateMaximumPackageSize)
        return appUpdateError(Kind::invalidFileSize);
    // Text made up of blanks counts as missing.
    if (trimmed(descriptor.targetVersion).empty() || trimmed(descriptor.bundleIdentifier).empty())
        return appUpdateError(Kind::versionMismatch);
    return {};
}

fs::path AppUpdatePipeline::workRoot() const {
    // Beside the cache folder, not in it: for "com.tavrin.macos/Updates" this is
    // "com.tavrin.macos/UpdateWork".
    return env_.cacheFolder.parent_path() / "UpdateWork";
}

std::optional<fs::path> AppUpdatePipeline::cachedPackageURL(
    const AppUpdateDescriptor& descriptor) const {
    // Just a presence test, and an unusable checksum also reads as nothing stored. The install
    // path checks the digest itself, so callers may take this as a hint.
    auto stored = AppUpdatePackageCache(env_.cacheFolder).storedPackage(descriptor);
    if (!stored) return std::nullopt;
    return *stored;
}

Result<AppUpdateInstallResult> AppUpdatePipeline::downloadAndInstall(
    const AppUpdateDescriptor& descriptor, const fs::path& currentApplicationURL,
    const std::shared_ptr<AppUpdateCancellation>& cancellation, const ProgressSink& progress) {
    if (cancellation->isCancelled()) return appUpdateCancelledError();
    if (auto valid = validateDescriptor(descriptor); !valid) return valid.takeError();

    // The handler only raises the flag every step and the download look at.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The handler shares ownership of the flag, so a late call still finds it after this method
    // has returned. If the handler was not taken because the cancellation came first, the flag is
    // raised by hand.
    if (!cancellation->setCancellationHandler([stop] { stop->store(true); }) &&
        cancellation->isCancelled())
        stop->store(true);

    // Wrapped in a lambda so that each early return inside still reaches finish() below.
    auto outcome = [&]() -> Result<AppUpdateInstallResult> {
        if (stop->load()) return appUpdateCancelledError();
        // A private folder of our own: a killed run's folders are gone before this one starts.
        const fs::path root = workRoot();
        if (auto made = files::ensurePrivateDirectory(root, 0700); !made) return made.takeError();
        std::error_code ec;
        // Deletes every folder with the prefix, whoever made it, so runs that share a cache folder
        // must not overlap.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().rfind(workPrefix, 0) == 0) removeTree(it->path());
        }
        const fs::path work = root / (std::string(workPrefix) + makeUUIDString());
        if (::mkdir(work.c_str(), 0700) != 0) return files::fileError(errno, "create", work);
        auto result = body(descriptor, currentApplicationURL, *cancellation, progress, *stop, work);
        // Done after a success as well, so nothing in the result may depend on files in the work
        // folder.
        removeTree(work);
        return result;
    }();
    cancellation->finish();
    // A cancellation can surface as some other error from the step it interrupted and is reported
    // as what it was. A run that succeeded keeps its result even if a cancellation came late.
    if (!outcome && cancellation->isCancelled()) return appUpdateCancelledError();
    return outcome;
}

Result<AppUpdateInstallResult> AppUpdatePipeline::body(const AppUpdateDescriptor& descriptor,
                                                       const fs::path& currentApplicationURL,
                                                       AppUpdateCancellation& cancellation,
                                                       const ProgressSink& progress,
                                                       const std::atomic<bool>& stop,
                                                       const fs::path& work) {
    auto report = [&](AppUpdateStage stage, double fraction) {
        if (progress) progress(AppUpdateProgress{stage, fraction, 0, 0});
    };
    const AppUpdatePackageCache cache(env_.cacheFolder);
    const fs::path package = work / "update-package";

    // A cache error other than a stop does not end the run; it is treated as a miss and leads to
    // the download.
    auto cached = cache.verifiedPackage(descriptor, &stop);
    if (stop.load()) return appUpdateCancelledError();
    const bool fromCache = cached && *cached;
    if (fromCache) {
        if (auto copied = copyPackage(**cached, package, stop); !copied) return copied.takeError();
    } else {
        auto partial = cache.partialPackageURL(descriptor);
        if (!partial) return partial.takeError();
        if (!env_.download) return appUpdateError(Kind::downloadFailed, "no downloader");
        if (auto fetched = env_.download(descriptor.downloadURL, *partial,
                                         descriptor.expectedFileSize, progress, stop);
            !fetched)
            return fetched.takeError();  // the partial file stays for a later resumption
        // The checks below run on this copy, so the partial file stays untouched until they have
        // decided.
        if (auto copied = copyPackage(*partial, package, stop); !copied) return copied.takeError();
    }
    if (stop.load()) return appUpdateCancelledError();

    report(AppUpdateStage::verifying, 0.67);
    struct stat info {};
    // A failed lstat counts as size 0: a mismatch if a size is expected, otherwise left for the
    // digest step to report.
    const std::int64_t size = ::lstat(package.c_str(), &info) == 0 ? info.st_size : 0;
    // remove deletes the partial file along with the package, so the next run starts afresh
    // instead of resuming wrong bytes.
    if (descriptor.expectedFileSize > 0 && descriptor.expectedFileSize != size) {
        (void)cache.remove(descriptor);
        return appUpdateError(Kind::fileSizeMismatch);
    }
    auto digest = appUpdateFileSHA256(package, &stop);
    // Looked at before the digest error, so that hashing cut short by a stop is reported as a
    // cancellation.
    if (stop.load()) return appUpdateCancelledError();
    if (!digest) return digest.takeError();
    if (*digest != normalizedSHA256(descriptor.expectedSHA256)) {
        (void)cache.remove(descriptor);
        return appUpdateError(Kind::checksumMismatch);
    }
    if (stop.load()) return appUpdateCancelledError();

    report(AppUpdateStage::extracting, 0.74);
    // Gathers the failures of extraction and validation in one result, so that the cache is
    // cleaned up in a single place.
    auto checked = [&]() -> Result<fs::path> {
        auto application = AppUpdatePackageExtraction::extractApplication(
            package, descriptor.downloadFileName, descriptor.downloadURL, work, env_.verifier,
            &stop, env_.limits);
        if (!application) return application;
        if (stop.load()) return appUpdateCancelledError();
        report(AppUpdateStage::validating, 0.84);
        if (auto valid = AppUpdateInstaller::validateApplication(
                *application, currentApplicationURL, descriptor, env_.trust, &stop);
            !valid)
            return valid.takeError();
        return application;
    }();
    if (!checked) {
        // A bad package is not offered again; a stopped run leaves the cache as it was.
        if (!stop.load() && !isAppUpdateCancelled(checked.error())) (void)cache.remove(descriptor);
        if (stop.load()) return appUpdateCancelledError();
        return checked.takeError();
    }

    // A package taken from the cache is there already: not copied in again.
    if (!fromCache) (void)cache.store(package, descriptor, &stop);
    (void)cache.removePartial(descriptor);

    // The last point at which a cancellation ends the run. The flag is not looked at below and not
    // handed to installApplication, so it does not break off the installation halfway.
    if (!cancellation.beginInstalling()) return appUpdateCancelledError();
    report(AppUpdateStage::installing, 0.93);
    auto destination = AppUpdateInstallation::installationDestination(currentApplicationURL,
                                                                      env_.transient, env_.roots);
    // Failures from here on leave the cache alone: the package has passed its checks, and a stored
    // copy can serve the next attempt without a download.
    if (!destination) return destination.takeError();
    auto transaction = AppUpdateInstallation::installApplication(
        *checked, currentApplicationURL, *destination, descriptor.bundleIdentifier, env_.verifier);
    if (!transaction) return transaction.takeError();
    report(AppUpdateStage::installing, 1.0);
    // The transaction is moved out, so the caller owns it from here on.
    return AppUpdateInstallResult{*destination, std::move(*transaction)};
}

}  // namespace tavrin
