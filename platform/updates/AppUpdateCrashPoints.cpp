#include "platform/updates/AppUpdateCrashPoints.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <csignal>
#include <cstdlib>
#include <string>

namespace tavrin::platform {

void installDevelopmentCrashPoints(std::string_view program) {
    if constexpr (deployment::development) {
        const char* step = std::getenv("TAVRIN_DEV_CRASH_AT");
        if (!step || !*step) return;
        std::string wanted = step;
        if (const auto colon = wanted.find(':'); colon != std::string::npos) {
            if (std::string_view(wanted).substr(0, colon) != program) return;
            wanted.erase(0, colon + 1);
        }
        setAppUpdateCrashHook([wanted](std::string_view at) {
            if (at == wanted) ::raise(SIGKILL);
        });
    }
}

}  // namespace tavrin::platform
