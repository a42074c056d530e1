#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"

namespace tavrin {

AppUpdateTreeVerifier appUpdateTreeSealVerifier() {
    // The build's manifest names no identity yet, so no tree can be proven to be a version:
    // every tree fails the identity test and an update moves nothing.
    return [](const std::filesystem::path&) -> std::optional<AppUpdateBundleIdentity> {
        return std::nullopt;
    };
}

}  // namespace tavrin
