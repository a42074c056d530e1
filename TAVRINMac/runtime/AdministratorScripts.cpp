// The administrator path: the root clean-up script, its runner and its errors.
#include "TAVRINMac/runtime/ControllerPaths.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <set>

namespace tavrin::runtime {
namespace fs = std::filesystem;

// The program only selects and signals: root touches no file of the user's folder (the
// markers are the unprivileged program's), and a pid is signalled only while /proc shows it as
// one of our own service or core processes.
std::vector<std::string> RuntimeManager::administratorRuntimePortCleanupArguments(
    const std::vector<pid_t>& knownPIDs) const {
    std::vector<std::string> arguments{
        standardizedPath(options_.supportDirectory).string(),
        options_.executableDirectory ? standardizedPath(*options_.executableDirectory).string()
                                     : std::string("/nonexistent")};
    std::set<int> ports;
    for (const int port : controllerPortCandidates(options_)) ports.insert(port);
    if (activeMixedPort_ > 0 && activeMixedPort_ <= 65535)
        ports.insert(static_cast<int>(activeMixedPort_));
    for (const int port : ports) arguments.push_back(std::to_string(port));
    arguments.push_back("--");
    const std::set<pid_t> known(knownPIDs.begin(), knownPIDs.end());
    for (const pid_t pid : known) {
        if (pid > 0) arguments.push_back(std::to_string(pid));
    }
    return arguments;
}

std::filesystem::path RuntimeManager::administratorProgram() const {
    if (!options_.administratorProgram.empty()) return options_.administratorProgram;
    const fs::path bin = options_.executableDirectory.value_or(fs::path("/usr/bin"));
    return bin.parent_path() / "libexec/tavrin/tavrin-runtime-cleanup";
}

Status RuntimeManager::runAdministratorScript(const std::vector<std::string>& arguments) const {
    return options_.administrator->run(administratorProgram(), arguments);
}

bool RuntimeManager::isAdministratorAuthorizationCancellation(const Error& error) {
    if (error.domain == "Runtime" && error.code == -128) return true;
    const std::string lower = text::lowercased(error.localizedDescription);
    for (const char* phrase : {"user canceled", "user cancelled", "用户取消", "已取消"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

Error RuntimeManager::privilegedRuntimeStillRunningError(pid_t pid) const {
    return texts::runtimeError(51, texts::privilegedStillRunning(language(), pid));
}

}  // namespace tavrin::runtime
