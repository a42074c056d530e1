#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"

#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxyRuntimeAdapter.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "tavrin/DeploymentValues.hpp"

namespace tavrin::runtime {

std::vector<std::string> trustedManifestKeys() {
    std::vector<std::string> keys;
    if (auto key = base64::decode(deployment::manifestPublicKey); key && key->size() == 32)
        keys.push_back(std::move(*key));
    return keys;
}

Result<RuntimeManagerOptions> applicationRuntimeOptions(
    const std::optional<platform::ResourceLocator>& locator) {
    auto paths = platform::Paths::current();
    if (!paths) return paths.takeError();
    RuntimeManagerOptions options;
    options.supportDirectory = paths->supportDirectory();
    if (locator) options.executableDirectory = locator->binDirectory();
    options.packaged = locator.has_value();
    options.manifestKeys = trustedManifestKeys();
    options.systemProxy = systemproxy::MacSystemProxyRuntimeAdapter::forApplication();
    // Full-traffic sessions run in the installed helper, which this build's manifest names.
    if (locator)
        options.privilegedService = makeHelperTunService(
            locator->binDirectory(), options.supportDirectory, options.manifestKeys,
            std::make_shared<PkexecAdministratorRunner>(), {});
    return options;
}

}  // namespace tavrin::runtime
