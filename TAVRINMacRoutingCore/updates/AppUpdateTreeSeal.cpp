#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"

namespace tavrin {

AppUpdateTreeVerifier appUpdateTreeSealVerifier() {
    return [](const std::filesystem::path& tree) -> std::optional<AppUpdateBundleIdentity> {
        const auto trust = AppUpdateTrust::deployment();
        auto manifest = verifyRunTimeTree(tree, trust.keys);
        // A tree sealed by a key the deployment trusts but not its release key is no version.
        if (!manifest || manifest->keyId != trust.expectedKeyId) return std::nullopt;
        return AppUpdateBundleIdentity{manifest->identity.bundleIdentifier,
                                       manifest->identity.version, manifest->identity.build};
    };
}

}  // namespace tavrin
