#pragma once
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <optional>

namespace tavrin::platform {
class ResourceLocator;
}

namespace tavrin::runtime {

// The options of this application's runtime managers: the support folder of the user's data
// folder, the executables of the located installation (a packaged run, checked against the
// signed build manifest), and the manifest key this build trusts. Without a located
// installation the run is a development one.
Result<RuntimeManagerOptions> applicationRuntimeOptions(
    const std::optional<platform::ResourceLocator>& locator);

// The trusted manifest keys of this build (raw bytes).
std::vector<std::string> trustedManifestKeys();

}  // namespace tavrin::runtime
