#include "TAVRINMac/app/RunningIdentity.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "platform/resources/ResourceLocator.hpp"

namespace tavrin::app {

namespace {

RunningIdentity compiledIdentity() {
#if defined(TAVRIN_APP_VERSION) && defined(TAVRIN_APP_BUILD)
    return {TAVRIN_APP_VERSION, TAVRIN_APP_BUILD};
#else
    return {"1.3.1", "0"};
#endif
}

}  // namespace

const RunningIdentity& runningIdentity() {
    static const RunningIdentity identity = [] {
        RunningIdentity out = compiledIdentity();
        // The check, the cached decision and the downgrade test must agree with what an update
        // replaces: the seal's identity, read without checking it (the launch checks the seal).
        auto locator = platform::ResourceLocator::forRunningExecutable();
        if (!locator) return out;
        auto metadata = AppUpdateInstaller::bundleMetadata(locator->root());
        if (!metadata || metadata->version.empty()) return out;
        out.version = metadata->version;
        out.build = metadata->build;
        return out;
    }();
    return identity;
}

}  // namespace tavrin::app
