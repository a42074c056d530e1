#include "platform/updates/AppUpdateCrashPoints.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace tavrin::platform {

void installDevelopmentCrashPoints() {
    if constexpr (deployment::development) {
        const char* step = std::getenv("TAVRIN_DEV_CRASH_AT");
        if (!step || !*step) return;
        const std::string wanted = step;
        setAppUpdateCrashHook([wanted](std::string_view at) {
            if (at == wanted) ::raise(SIGKILL);
        });
    }
}

}  // namespace tavrin::platform
