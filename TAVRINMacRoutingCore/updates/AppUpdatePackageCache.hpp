#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

// Downloaded update packages, kept in a private folder so that a package fetched before (in
// whole or in part) is not fetched again. Every file is named after its release; links, other
// file types and foreign names are never used. The file system is the only state.
class AppUpdatePackageCache {
public:
    explicit AppUpdatePackageCache(std::filesystem::path directory)
        : directory_(std::move(directory)) {}
    // "<cache home>/com.tavrin.macos/Updates".
    static AppUpdatePackageCache forCacheHome(const std::filesystem::path& cacheHome);

    const std::filesystem::path& directory() const { return directory_; }

    // "TAVRIN-" + the release key + "." + "zip", "dmg" or "package"; `invalidChecksum` when the
    // expected checksum is not 64 hexadecimal digits.
    static Result<std::string> packageFileName(const AppUpdateDescriptor& descriptor);

    // A quick presence test without hashing: a regular, non-empty file under the name.
    Result<std::optional<std::filesystem::path>> storedPackage(
        const AppUpdateDescriptor& descriptor) const;
    // The stored package when its size and digest fit; a stored file that does not fit (a link
    // included) is deleted and gives nothing.
    Result<std::optional<std::filesystem::path>> verifiedPackage(
        const AppUpdateDescriptor& descriptor, const std::atomic<bool>* stop = nullptr) const;
    // Prepares the folder; the path the downloader writes to (not created here). Anything
    // already there must be a regular file.
    Result<std::filesystem::path> partialPackageURL(const AppUpdateDescriptor& descriptor) const;
    // Copies a finished package in under its name once it fits the descriptor, then keeps only
    // the newest other package or partial file besides it.
    Status store(const std::filesystem::path& source, const AppUpdateDescriptor& descriptor,
                 const std::atomic<bool>* stop = nullptr) const;
    Status remove(const AppUpdateDescriptor& descriptor) const;
    Status removePartial(const AppUpdateDescriptor& descriptor) const;

    // Whether a file name is one this cache writes for a package or its partial download.
    static bool isCacheEntryName(std::string_view name);

private:
    Status prepareFolder() const;
    Status prune(const std::string& keptName) const;

    std::filesystem::path directory_;
};

}  // namespace tavrin
