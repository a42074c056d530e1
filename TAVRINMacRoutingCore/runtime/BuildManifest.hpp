#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One key trusted to sign build manifests: its id (10 upper-case letters or digits, the
// signer's identity) and the raw 32-byte Ed25519 public key. Several keys may share an id.
struct ManifestTrustedKey {
    std::string keyId;
    std::string publicKey;
};

// "KEYID=BASE64" entries; an entry whose id or key is malformed is left out.
std::vector<ManifestTrustedKey> parseManifestKeyList(const std::vector<std::string_view>& entries);
bool isManifestKeyId(std::string_view text);

// The seal of a run-time tree (bin/, libexec/tavrin/, share/tavrin/ under one root), kept as
// bin/tavrin-manifest.json: the installation's identity, the id of the key that signed it and
// every entry of the tree but the manifest itself, signed with Ed25519 over its canonical text
// (canonicalText), so a reader checks exactly what the signer meant whatever the JSON spacing.
struct BuildManifest {
    static constexpr int formatVersion = 2;
    static constexpr std::string_view errorDomain = "BuildManifest";
    static constexpr std::string_view fileName = "tavrin-manifest.json";
    // The manifest's own path in the tree, which it never lists.
    static constexpr std::string_view manifestPath = "bin/tavrin-manifest.json";
    // The folders of the run-time tree, relative to its root.
    static const std::vector<std::string>& treeRoots();

    struct Identity {
        std::string bundleIdentifier;
        std::string version;
        std::string build;
        std::string executable;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    struct Entry {
        enum class Type { file, directory, link };
        Type type = Type::file;
        unsigned mode = 0;      // permission bits (07777); not kept for links
        std::int64_t size = 0;  // files only
        std::string sha256;     // files only: 64 lower-case hexadecimal digits
        std::string target;     // links only: the link's text
        friend bool operator==(const Entry&, const Entry&) = default;

        static Entry file(std::string sha256, std::int64_t size = 0, unsigned mode = 0755);
        static Entry directory(unsigned mode = 0755);
        static Entry link(std::string target);
    };

    Identity identity;
    std::string keyId;
    // Path relative to the tree's root ("bin/TAVRINMac") -> entry, in byte order.
    std::map<std::string, Entry> entries;
    // Raw 64-byte Ed25519 signature.
    std::string signature;

    // "TAVRINBuildManifest 2\n", the identity and key lines, then one tab-separated line an
    // entry: type, mode, size, digest or link target, path.
    std::string canonicalText() const;
    // The JSON document; "tavrinServiceSHA256" repeats the service's digest.
    std::string toJSON() const;
    // A document of this format. Refused: another version, a path that is absolute, climbs,
    // lies outside the tree's folders or names the manifest, a path or text with a control
    // character, a digest that is not 64 lower-case hex digits, an entry listed twice, a
    // missing signature.
    static Result<BuildManifest> parse(std::string_view json);
    // True when the signature verifies with one of the raw keys.
    bool verify(const std::vector<std::string>& publicKeys) const;
    // True when the signature verifies with a trusted key of the manifest's own key id.
    bool verify(const std::vector<ManifestTrustedKey>& trusted) const;
    // The digest of a file by its path relative to the root.
    std::optional<std::string> digestOf(std::string_view relativePath) const;
    // The digest of an executable of bin/ by its name.
    std::optional<std::string> executableDigest(std::string_view name) const;
    // Adds an executable of bin/ (tests and readers that care only for digests).
    void addExecutable(std::string_view name, std::string sha256, std::int64_t size = 0);
};

}  // namespace tavrin
