#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The build manifest beside the executables: the SHA-256 of every executable of bin/ by its
// path relative to bin/, in a format with a version, signed with Ed25519 when it is built.
// The signature covers the canonical text of the entries (canonicalText), so a reader checks
// exactly what the signer meant whatever the JSON spacing.
struct BuildManifest {
    static constexpr int formatVersion = 1;
    static constexpr std::string_view errorDomain = "BuildManifest";

    // Relative path -> 64 lower-case hexadecimal digits.
    std::map<std::string, std::string> files;
    // Raw 64-byte Ed25519 signature.
    std::string signature;

    // "TAVRINBuildManifest 1\n" then one "<sha256>  <path>\n" line a file, paths in order.
    std::string canonicalText() const;
    // The JSON document; "tavrinServiceSHA256" repeats the service's entry.
    std::string toJSON() const;
    // A document of this format: a version other than 1, a path that is absolute or climbs
    // out of bin/, a digest that is not 64 lower-case hex digits, or a missing signature is
    // refused.
    static Result<BuildManifest> parse(std::string_view json);
    // True when the signature verifies with one of the keys (raw 32 bytes each).
    bool verify(const std::vector<std::string>& publicKeys) const;
    std::optional<std::string> digestOf(std::string_view relativePath) const;
};

}  // namespace tavrin
