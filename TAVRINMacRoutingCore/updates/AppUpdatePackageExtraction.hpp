#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrin {

// What one package may unpack to.
struct AppUpdatePackageLimits {
    std::uint64_t maximumEntries = 100000;
    std::uint64_t maximumUnpackedBytes = 8ull * 1024 * 1024 * 1024;
};

// Unpacks an update package (a ZIP of the install tree "TAVRIN") and finds the tree in it.
// Every entry is checked before anything is written: a package that could write outside its
// folder, or is larger than the limits, is refused whole.
struct AppUpdatePackageExtraction {
    using Limits = AppUpdatePackageLimits;

    // Whether the file starts like a ZIP archive ("PK").
    static bool isZip(const std::filesystem::path& package);

    // Unpacks into `into` (created, 0700): folders, regular files and links that stay inside,
    // modes kept without set-id or sticky bits, no owners. Refused before writing: "..",
    // absolute names, links or hard links leaving the tree, special files, two "TAVRIN" trees,
    // too many entries or bytes. `stop` is looked at before every entry. Errors are
    // AppUpdateInstaller errors (packageExtractionFailed with the reason, ambiguousApplication)
    // or the cancellation.
    static Status extractZip(const std::filesystem::path& package,
                             const std::filesystem::path& into,
                             const std::atomic<bool>* stop = nullptr, const Limits& limits = {});

    // The one "TAVRIN" folder below `folder` (never through a link) whose seal names the
    // application: applicationMissing or ambiguousApplication otherwise.
    static Result<std::filesystem::path> findApplication(const std::filesystem::path& folder,
                                                         const AppUpdateTreeVerifier& verifier);

    // The kind by the file name (or the URL's last component), else by content: "zip" is
    // unpacked into workspace/"extracted"; anything else is unsupportedPackage.
    static Result<std::filesystem::path> extractApplication(const std::filesystem::path& package,
                                                            std::string_view fileName,
                                                            std::string_view downloadURL,
                                                            const std::filesystem::path& workspace,
                                                            const AppUpdateTreeVerifier& verifier,
                                                            const std::atomic<bool>* stop = nullptr,
                                                            const Limits& limits = {});
};

}  // namespace tavrin
