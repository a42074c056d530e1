#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"

namespace tavrin::platform {

// The update road's processes on Linux: children through Process (a session of their own,
// output to /dev/null, released when dropped), identities from /proc, and signals through a
// pidfd opened before the identity is checked, so a pid reused in between is never hit.
class AppUpdateProcesses final : public AppUpdateProcessControl {
public:
    Result<std::unique_ptr<Child>> start(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input) override;
    bool matchesRunningProcess(const AppUpdateProcessIdentity& identity) override;
    std::optional<std::string> currentBootID() override;
    void signalIfMatching(const AppUpdateProcessIdentity& identity, int signalNumber) override;
};

}  // namespace tavrin::platform
