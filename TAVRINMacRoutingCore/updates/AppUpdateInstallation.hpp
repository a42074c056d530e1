#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <filesystem>
#include <string_view>

namespace tavrin {

// Puts a verified new install tree where the installed one is, never leaving that place empty
// or half-written, and leaves the transaction the update helper finishes.
struct AppUpdateInstallation {
    // The folders a new install may go to; tests pass their own.
    struct Roots {
        std::filesystem::path systemFolder = "/opt";
        // $XDG_DATA_HOME: the user's own installs go to "tavrin-app/TAVRIN" below it.
        std::filesystem::path dataHome;
    };

    // In place when the running tree is a "TAVRIN" of the user's in a writable folder of the
    // user's and not on a transient mount; else "/opt/TAVRIN" when /opt is writable; else the
    // user's own folder. Fails with unsafeInstallDestination.
    static Result<std::filesystem::path> installationDestination(
        const std::filesystem::path& currentApplicationURL, bool transient, const Roots& roots);

    // Stages `newTree` and the running tree's update helper beside `destination`, records the
    // transaction and swaps the new tree in; the transaction is in phase candidateInstalled.
    // Errors are AppUpdateInstaller errors.
    static Result<AppUpdateTransaction> installApplication(
        const std::filesystem::path& newTree, const std::filesystem::path& currentApplicationURL,
        const std::filesystem::path& destination, std::string_view bundleIdentifier,
        const AppUpdateTreeVerifier& verifier);

    // A copy that keeps modes and symbolic links (as links) and drops set-id and sticky bits;
    // anything but folders, regular files and links is refused. `to` must not exist.
    static Status copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

    // The sealed folders of an install tree (bin/, libexec/tavrin/, share/tavrin/) into a new
    // folder `to`, as copyTree copies them.
    static Status copyRunTimeTree(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

    // Removes ".TAVRIN-" stages and helper copies beside the install that no manifest names
    // (left by a kill before the first manifest was written).
    static void removeUnrecordedLeftovers(const std::filesystem::path& folder);
};

}  // namespace tavrin
