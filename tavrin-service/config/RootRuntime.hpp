#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::service {

// The owner's user id of a path itself (a final symbolic link is not followed).
using OwnerLookup = std::function<Result<std::int64_t>(const std::filesystem::path&)>;

// What the root-only start depends on; tests inject their own.
struct RootRuntimeEnvironment {
    std::filesystem::path directory = "/run/tavrin";
    std::int64_t euid = 0;
    std::int64_t requiredOwner = 0;
    std::int64_t invokingUID = -1;  // who ran the service through pkexec or sudo, -1 unknown
    OwnerLookup ownerOf;
};

inline constexpr std::uintmax_t kRootRuntimeMaxConfigBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kRootRuntimeConfigName = "tavrinservice.yaml";

RootRuntimeEnvironment currentRootRuntimeEnvironment();

// Root's folder for the copies: "/run/tavrin". Development builds take another absolute one from
// TAVRIN_DEV_SERVICE_ROOT_DIR when nobody ran the service through pkexec or sudo (the helper
// starts it so, with an environment of its own), so that sessions side by side in tests keep
// apart the copies each start sweeps.
std::filesystem::path rootRuntimeDirectory(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    std::int64_t invokingUID);

// PKEXEC_UID, then SUDO_UID: the first that holds a decimal integer of at least 0; else -1.
std::int64_t invokingUserID(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

Result<std::int64_t> fileOwner(const std::filesystem::path& path);

struct RootRuntime {
    std::filesystem::path rootDirectory;  // empty when not root
    std::filesystem::path runtimeConfigPath;
};

// As root, copies the configuration (a regular file, not a link, owned by the invoking user or
// root, at most 16 MiB) into "tavrinservice.yaml" (0600) of the root-only directory and returns
// that copy; otherwise returns the configuration path unchanged.
Result<RootRuntime> prepareRootRuntime(const RootRuntimeEnvironment& environment,
                                       const std::filesystem::path& configPath);

// Creates the directory (0700) or accepts an existing real directory owned by `owner`, and sets
// its mode to 0700.
Status ensureOwnedPrivateDirectory(const std::filesystem::path& directory, std::int64_t owner,
                                   const OwnerLookup& ownerOf);

}  // namespace tavrin::service
