/*
 * Maps a release descriptor to a fixed file name in one folder, so the same release finds its
 * package again on a later run. Lookups rebuild that name and test what lies there; one looks at
 * metadata alone, the other hashes the content. A download goes to the ".part" sibling of the
 * final name, while storing copies a finished file to a temporary, checks the copy, renames it
 * into place and then prunes. No index is kept, so pruning goes by the folder listing and
 * modification times. The paths that write prepare the folder first, the lookups do not create it.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageCache.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

namespace tavrin {

namespace {

using Kind = AppUpdateInstallerError::Kind;
namespace fs = std::filesystem;

// Also ends the temporary files of store. Those begin with a dot, so isCacheEntryName does not
// match them, whereas a partial download counts as an entry.
constexpr std::string_view partSuffix = ".part";

// The last path component of a URL, without query or fragment.
std::string lastURLComponent(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        // The host is dropped along with the scheme, so a URL without a path gives an empty name.
        // Otherwise a host ending in ".zip" would pass for a ZIP file name.
        url.remove_prefix(scheme + 3);
        const auto slash = url.find('/');
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The descriptor's own file name wins over the URL. Anything but "zip" and "dmg" becomes
// "package", for example "App.tar.gz" with its "gz". This keeps the endings to the three that
// isCacheEntryName accepts; a new one must be added in both places or prune will pass over such
// files.
std::string packageExtension(const AppUpdateDescriptor& descriptor) {
    const std::string name = descriptor.downloadFileName.empty()
                                 ? lastURLComponent(descriptor.downloadURL)
                                 : descriptor.downloadFileName;
    const auto dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    const std::string extension = dot == std::string::npos || dot == 0
                                      ? std::string{}
                                      : text::asciiLowercased(name.substr(dot + 1));
    return extension == "zip" || extension == "dmg" ? extension : "package";
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing file counts as success, so a removal can be repeated. For a link, unlink takes away
// the link and not its target.
Status unlinkIfPresent(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return files::fileError(errno, "remove", path);
    }
    return {};
}

// Whether the file at path fits the descriptor: a regular file (never through a link) of an
// acceptable size whose digest is the expected one. Only a stop is an error.
Result<bool> matches(const fs::path& path, const AppUpdateDescriptor& descriptor,
                     const std::atomic<bool>* stop) {
    const auto expected = normalizedSHA256(descriptor.expectedSHA256);
    if (!expected) return false;
    // Non-blocking so that a FIFO under the name cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    // Type and size are read from the open descriptor, so the file that is hashed is the one
    // inspected, even if the name is replaced meanwhile. An expected size of 0 or less means
    // unknown; then just the bounds from 1 to the maximum apply. A wrong size spares the hashing.
    bool fits = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 1 &&
                info.st_size <= appUpdateMaximumPackageSize &&
                (descriptor.expectedFileSize <= 0 || info.st_size == descriptor.expectedFileSize);
    if (fits) {
        auto digest = crypto::sha256HexOfDescriptor(fd, stop);
        // A failed digest is a cancellation only while the flag is set. Any other read failure
        // falls through and makes the file unfit.
        if (!digest && stop && stop->load()) {
            ::close(fd);
            return appUpdateCancelledError();
        }
        fits = digest && *digest == *expected;
    }
    ::close(fd);
    return fits;
}

}  // namespace

AppUpdatePackageCache AppUpdatePackageCache::forCacheHome(const fs::path& cacheHome) {
    return AppUpdatePackageCache(cacheHome / "com.tavrin.macos" / "Updates");
}

Result<std::string> AppUpdatePackageCache::packageFileName(const AppUpdateDescriptor& descriptor) {
    const auto checksum = normalizedSHA256(descriptor.expectedSHA256);
    if (!checksum) return appUpdateError(Kind::invalidChecksum);
    // The newlines keep neighbouring fields apart: "1.2" with "3" and "1." with "23" hash
    // differently. As the checksum is part of the key, a package rebuilt under the same version
    // gets a name of its own.
    const std::string keyText = descriptor.bundleIdentifier + "\n" + descriptor.targetVersion +
                                "\n" + descriptor.targetBuild + "\n" + *checksum;
    return "TAVRIN-" + crypto::sha256Hex(keyText) + "." + packageExtension(descriptor);
}

bool AppUpdatePackageCache::isCacheEntryName(std::string_view name) {
    constexpr std::string_view prefix = "TAVRIN-";
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    // 64 digits and the dot make 65 characters, so this length test must come first for name[64]
    // to be in range.
    if (name.size() < 65 || !isLowerHex(name.substr(0, 64)) || name[64] != '.') return false;
    name.remove_prefix(65);
    // One ".part" is taken off: "zip.part" becomes "zip" and passes, "zip.part.part" becomes
    // "zip.part" and is refused.
    if (name.size() >= partSuffix.size() &&
        name.substr(name.size() - partSuffix.size()) == partSuffix)
        name.remove_suffix(partSuffix.size());
    return name == "zip" || name == "dmg" || name == "package";
}

Status AppUpdatePackageCache::prepareFolder() const {
    fs::path partial;
    // mkdir makes a single level, so the path is built up from its first component; levels that
    // exist report EEXIST and are passed.
    for (const auto& component : directory_) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return files::fileError(errno, "create folder", partial);
        }
    }
    struct stat info {};
    if (::lstat(directory_.c_str(), &info) != 0) {
        return files::fileError(errno, "inspect", directory_);
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        return appUpdateError(Kind::unsafeInstallDestination);
    }
    // The mode is changed through a descriptor opened with O_NOFOLLOW, so it reaches a real folder
    // even if the name was exchanged after the lstat above.
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return appUpdateError(Kind::unsafeInstallDestination);
        return files::fileError(errno, "open", directory_);
    }
    // Set explicitly because the folder may have existed with a wider mode. The error is saved
    // before close can overwrite errno.
    const int failed = ::fchmod(fd, 0700) != 0 ? errno : 0;
    ::close(fd);
    if (failed != 0) return files::fileError(failed, "set permissions", directory_);
    return {};
}

Result<std::optional<fs::path>> AppUpdatePackageCache::storedPackage(
    const AppUpdateDescriptor& descriptor) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    const fs::path path = directory_ / *name;
    struct stat info {};
    // Any lstat failure reads as no package, not just a missing file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return std::optional<fs::path>{};
    }
    return std::optional<fs::path>{path};
}

Result<std::optional<fs::path>> AppUpdatePackageCache::verifiedPackage(
    const AppUpdateDescriptor& descriptor, const std::atomic<bool>* stop) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    const fs::path path = directory_ / *name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<fs::path>{};
        return files::fileError(errno, "inspect", path);
    }
    auto fits = matches(path, descriptor, stop);
    // A stop during hashing returns here, ahead of the unlink below, so an interrupted check does
    // not delete the file.
    if (!fits) return fits.takeError();
    if (*fits) return std::optional<fs::path>{path};
    // A folder under the name is not ours to remove.
    if (!S_ISDIR(info.st_mode)) {
        if (auto removed = unlinkIfPresent(path); !removed) return removed.takeError();
    }
    return std::optional<fs::path>{};
}

Result<fs::path> AppUpdatePackageCache::partialPackageURL(
    const AppUpdateDescriptor& descriptor) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    if (auto prepared = prepareFolder(); !prepared) return prepared.takeError();
    fs::path path = directory_ / (*name + std::string(partSuffix));
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        // A regular file left by an earlier download is kept as it is, so the downloader can
        // resume it.
        if (!S_ISREG(info.st_mode)) return appUpdateError(Kind::unsafeInstallDestination);
    } else if (errno != ENOENT) {
        return files::fileError(errno, "inspect", path);
    }
    return path;
}

Status AppUpdatePackageCache::store(const fs::path& source, const AppUpdateDescriptor& descriptor,
                                    const std::atomic<bool>* stop) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    if (auto prepared = prepareFolder(); !prepared) return prepared.takeError();

    // The temporary lies in the destination folder because rename cannot cross file systems. The
    // UUID keeps two stores running at once apart.
    const fs::path temporary = directory_ / ("." + makeUUIDString() + std::string(partSuffix));
    // Clears the temporary on every return below. After a successful rename the name is gone and
    // the unlink merely fails.
    struct TemporaryRemover {
        const fs::path& path;
        ~TemporaryRemover() { ::unlink(path.c_str()); }
    } remover{temporary};

    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return files::fileError(errno, "open", source);
    const int out =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return files::fileError(error, "create", temporary);
    }
    Status copied;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            copied = files::fileError(errno, "read", source);
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than offered: if 600000 of 1048576 are taken, the next round
        // offers the other 448576.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                copied = files::fileError(errno, "write", temporary);
                break;
            }
            written += w;
        }
        if (!copied) break;
        if (stop && stop->load()) {
            copied = appUpdateCancelledError();
            break;
        }
    }
    // The mode given to open passes through the umask, so the exact one is set here.
    if (copied && ::fchmod(out, 0600) != 0)
        copied = files::fileError(errno, "set permissions", temporary);
    ::close(in);
    // close can report a delayed write error. It counts only if nothing failed earlier, so the
    // first error is the one returned.
    if (::close(out) != 0 && copied) copied = files::fileError(errno, "write", temporary);
    if (!copied) return copied;

    // The copy is checked rather than the source, so a source that changes during copying cannot
    // end up under the cache name.
    auto fits = matches(temporary, descriptor, stop);
    if (!fits) return fits.takeError();
    if (!*fits) return appUpdateError(Kind::checksumMismatch);

    const fs::path destination = directory_ / *name;
    // One rename replaces an older file of the same name in a single step.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        return files::fileError(errno, "move", destination);
    }
    (void)prune(*name);
    // The package is in place by now, so a failed prune does not fail the store.
    return {};
}

Status AppUpdatePackageCache::prune(const std::string& keptName) const {
    DIR* folder = ::opendir(directory_.c_str());
    if (!folder) return files::fileError(errno, "list", directory_);
    struct Candidate {
        std::string name;
        struct timespec modified;
    };
    std::vector<Candidate> candidates;
    const int folderFD = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // The kept name does not become a candidate, so it does not use up the one place left for
        // another file.
        if (name == keptName || !isCacheEntryName(name)) continue;
        struct stat info {};
        // A file that vanished since the listing is skipped. The lookup goes through the listing's
        // own descriptor, which closedir releases.
        if (::fstatat(folderFD, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        candidates.push_back({name, info.st_mtim});
    }
    ::closedir(folder);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.modified.tv_sec != b.modified.tv_sec)
                             return a.modified.tv_sec > b.modified.tv_sec;
                         return a.modified.tv_nsec > b.modified.tv_nsec;
                     });
    // Sorted newest first, so index 0 stays: with times 30, 20 and 10, the files of 20 and 10 go.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (auto removed = unlinkIfPresent(directory_ / candidates[i].name); !removed) {
            return removed;
        }
    }
    return {};
}

Status AppUpdatePackageCache::remove(const AppUpdateDescriptor& descriptor) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    // If the package cannot be removed, the partial file is left alone too.
    if (auto removed = unlinkIfPresent(directory_ / *name); !removed) return removed;
    return removePartial(descriptor);
}

Status AppUpdatePackageCache::removePartial(const AppUpdateDescriptor& descriptor) const {
    auto name = packageFileName(descriptor);
    if (!name) return name.takeError();
    return unlinkIfPresent(directory_ / (*name + std::string(partSuffix)));
}

}  // namespace tavrin
