/*
 * Writes small application trees with a plain-text seal and reads that seal back as the tree's
 * identity. makeSealedTree() writes the three lines that fakeTreeSeal() parses, so both must keep
 * the same order. Nothing is hashed or signed, so changing other files in a tree does not affect
 * the result.
 */
#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::testing {

// A seal for tests: bin/seal names the tree's identity ("<id>\n<version>\n<build>\n"); a tree
// with bin/tampered, or without a seal, does not verify.
inline std::optional<AppUpdateBundleIdentity> fakeTreeSeal(const std::filesystem::path& tree) {
    // The error_code overload does not throw; a lookup that fails counts as no marker.
    std::error_code ec;
    if (std::filesystem::exists(tree / "bin" / "tampered", ec)) return std::nullopt;
    std::ifstream in(tree / "bin" / "seal");
    if (!in) return std::nullopt;
    AppUpdateBundleIdentity identity;
    // All three lines are needed: a seal that ends after the version gives nullopt, not a
    // half-filled identity.
    if (!std::getline(in, identity.bundleIdentifier) || !std::getline(in, identity.version) ||
        !std::getline(in, identity.build))
        return std::nullopt;
    return identity;
}

inline AppUpdateTreeVerifier fakeTreeSealVerifier() {
    return &fakeTreeSeal;
}

inline AppUpdateBundleIdentity appIdentity(std::string version, std::string build) {
    return {std::string(AppUpdateTransaction::bundleIdentifier), std::move(version),
            std::move(build)};
}

// A tree "bin/seal" and a small page, optionally with an executable copied in as bin/TAVRINMac.
inline void makeSealedTree(const std::filesystem::path& tree,
                           const AppUpdateBundleIdentity& identity,
                           const std::filesystem::path& executable = {}) {
    std::filesystem::create_directories(tree / "bin");
    std::filesystem::create_directories(tree / "share" / "tavrin" / "web");
    // The temporary stream closes at the end of the statement, so the seal can be read from then
    // on.
    std::ofstream(tree / "bin" / "seal") << identity.bundleIdentifier << "\n"
                                         << identity.version << "\n"
                                         << identity.build << "\n";
    std::ofstream(tree / "share" / "tavrin" / "web" / "index.html") << identity.version;
    if (!executable.empty()) {
        // Overwriting lets a tree be built again in the same place.
        std::filesystem::copy_file(executable, tree / "bin" / "TAVRINMac",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((tree / "bin" / "TAVRINMac").c_str(), 0755);
    }
}

}  // namespace tavrin::testing
