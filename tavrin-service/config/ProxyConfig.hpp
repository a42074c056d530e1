#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::service {

// What the service learns from the core configuration.
struct ProxyConfig {
    std::string controllerAddr;  // normalised public controller address
    std::string secret;          // empty: no authorisation
};

// Reads `external-controller` and `secret` from the top-level mapping of the configuration
// (YAML with anchors, bounded in events and depth). Both must be single-line scalars given at
// most once; a missing controller gives kDefaultControllerAddr, a missing or null secret "".
Result<ProxyConfig> parseProxyConfig(std::string_view source);

// The configuration with the top-level `external-controller` value replaced by `addr`: exactly
// that value's bytes change (a quoted value stays quoted, an anchor or tag in front of it
// stays), or, without the key, a line "external-controller: addr" is appended at the mapping's
// indentation. The result must read as carrying `addr` and the same secret (RewriteCheck below:
// read whole, or only its new value where nothing else can read differently).
Result<std::string> rewriteExternalController(std::string_view source, std::string_view addr);

// How the rewrite is checked: `shortest` reads only the new value where the first reading proves
// that nothing else changes (and the whole rewrite otherwise), `whole` always reads the whole
// rewrite. Both give the same answer; `readWhole` says which reading was made.
enum class RewriteCheck { shortest, whole };
struct CheckedRewrite {
    std::string text;
    bool readWhole = true;
};
Result<CheckedRewrite> rewriteExternalControllerChecked(std::string_view source,
                                                        std::string_view addr, RewriteCheck mode);

// Writes the rewritten configuration into a fresh ".tavrin-core-<n>.yaml" (mode 0600, created
// exclusively) in `directory` and returns its path; nothing is left behind on failure. The copy
// is written from the source's pieces around the new value.
Result<std::filesystem::path> writeCoreConfig(std::string_view source, std::string_view addr,
                                              const std::filesystem::path& directory);

// Creates a fresh file "<prefix><random decimal><suffix>" in `directory` with O_EXCL and the
// given mode; returns its descriptor and path. Error texts read "createtemp dir/prefix*suffix".
struct FreshFile {
    int fd = -1;
    std::filesystem::path path;
};
Result<FreshFile> createFreshFile(const std::filesystem::path& directory, std::string_view prefix,
                                  std::string_view suffix, unsigned mode);

}  // namespace tavrin::service
