#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavrin {

namespace crypto {
class Ed25519Signer;
}

// The keys this deployment trusts to seal an installation, and the key id a release must
// carry (the first key's: the id plays the developer's team identifier).
struct AppUpdateTrust {
    std::vector<ManifestTrustedKey> keys;
    std::string expectedKeyId;

    static AppUpdateTrust deployment();
    // The raw keys alone, for the readers that check only a signature.
    std::vector<std::string> publicKeys() const;
};

// Failures of reading, sealing and checking a run-time tree.
inline constexpr std::string_view appUpdateSealErrorDomain = "AppUpdateSeal";
enum class AppUpdateSealFailure {
    unreadableTree = 1,  // a folder or file could not be read
    unsupportedEntry,    // a special file, a setuid or setgid bit, a name with a control character
    missingSeal,         // no manifest, or one that does not parse
    untrustedSeal,       // no trusted key of its key id verifies it
    treeMismatch,        // an entry missing, extra or changed, or a link out of the tree
};

// Every entry below the tree's folders (bin/, libexec/tavrin/, share/tavrin/) but the manifest,
// read without following links. A folder of the three that is missing is simply not listed;
// one that is a link is refused.
Result<std::map<std::string, BuildManifest::Entry>> scanRunTimeTree(
    const std::filesystem::path& root, const std::atomic<bool>* stop = nullptr);

// Seals the tree: scans it, signs the manifest with the key and writes it as
// bin/tavrin-manifest.json (mode 0644); an identical manifest is left untouched.
Result<BuildManifest> sealRunTimeTree(const std::filesystem::path& root,
                                      const BuildManifest::Identity& identity,
                                      const std::string& keyId,
                                      const crypto::Ed25519Signer& signer);

// The tree's manifest, signed by one of the trusted keys of its own key id, and the tree as it
// lists it exactly: nothing missing, extra or changed, no link that leaves the tree, no setuid
// or setgid bit, no special file. The manifest is returned when all of that holds.
Result<BuildManifest> verifyRunTimeTree(const std::filesystem::path& root,
                                        const std::vector<ManifestTrustedKey>& trusted,
                                        const std::atomic<bool>* stop = nullptr);

// The same with the deployment's trusted keys.
Result<BuildManifest> verifyRunTimeTree(const std::filesystem::path& root);

}  // namespace tavrin
