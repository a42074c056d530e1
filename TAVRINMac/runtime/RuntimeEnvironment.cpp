/*
 * Assembles the options for a runtime manager: the user's paths first, then the located
 * installation's folder and the trusted keys, then the proxy adapter and the helper service.
 * Failing to get the paths ends it with that error; a missing installation does not, but leaves
 * the run unpackaged and sets no helper service here. Development builds may redirect the probes
 * at the end.
 */
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"

#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxyRuntimeAdapter.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <cstdlib>
#include <sstream>

namespace tavrin::runtime {

namespace {

// Development builds only: the checks through the core go to local targets
// (TAVRIN_DEV_PROBE_URLS, separated by blanks), so that the demo and the tests stay on loopback.
void applyDevelopmentProbeTargets(RuntimeManagerOptions& options) {
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    if constexpr (deployment::development) {
        const char* listed = std::getenv("TAVRIN_DEV_PROBE_URLS");
        if (listed == nullptr) return;
        std::vector<std::string> urls;
        std::istringstream words{std::string(listed)};
        for (std::string url; words >> url;) urls.push_back(url);
        // Blanks alone give no words: the targets stay as they were, and front() below never meets
        // an empty list. With "a b", both probe lists get a and b, the health check only a.
        if (urls.empty()) return;
        options.connectivityProbeURLs = urls;
        options.nodeProbeTargets = urls;
        options.healthCheckTarget = urls.front();
    }
#else
    (void)options;
#endif
}

}  // namespace

std::vector<std::string> trustedManifestKeys() {
    return AppUpdateTrust::deployment().publicKeys();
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
    // Comes after the folders are set and before the helper service is made, which takes the
    // support folder as this call leaves it.
    options = withResolvedFolders(std::move(options));
    options.systemProxy = systemproxy::MacSystemProxyRuntimeAdapter::forApplication();
    // Full-traffic sessions run in the installed helper, which this build's manifest names.
    if (locator)
        options.privilegedService = makeHelperTunService(
            locator->binDirectory(), options.supportDirectory, options.manifestKeys,
            std::make_shared<PkexecAdministratorRunner>(), {});
    applyDevelopmentProbeTargets(options);
    return options;
}

}  // namespace tavrin::runtime
