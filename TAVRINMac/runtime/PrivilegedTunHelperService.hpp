#pragma once
#include "TAVRINMac/runtime/PrivilegedTunClient.hpp"
#include "TAVRINMac/runtime/RuntimeSeams.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::runtime {

// What the approval of the helper looks at and acts on. The system's units are only ever
// changed by the install script, run through the administrator runner.
struct HelperApprovalOptions {
    std::filesystem::path binDirectory;      // the build's bin/: the helper and the signed manifest
    std::filesystem::path libexecDirectory;  // the build's install-tun-helper
    // Root's installed copy of the script, run instead of the build's when it is root's alone.
    std::filesystem::path installedScript =
        std::filesystem::path(deployment::helperFolder) / "install-tun-helper";
    std::filesystem::path unitDirectory = "/etc/systemd/system";
    std::filesystem::path fingerprintFile;  // the fingerprint of the last registered helper
    // The running app, checked against its own manifest entry; empty: not checked (tests).
    std::filesystem::path selfExecutable;
    std::string userName;
    std::vector<std::string> manifestKeys;
    std::shared_ptr<AdministratorRunner> administrator;
    std::function<std::string()> language;
    // Called before an installed helper of another build is replaced.
    std::function<void()> disconnect;
};

inline constexpr std::string_view kHelperSocketUnit = "tavrin-tun-helper.socket";

// The SHA-256 of the helper executable, the install script that writes its units and the build
// manifest, one after the other, as lower-case hex.
Result<std::string> helperFingerprint(const std::filesystem::path& helper,
                                      const std::filesystem::path& script,
                                      const std::filesystem::path& manifest);

// Whether a file and every folder above it are root's and writable by nobody else (a sticky
// folder above the file's own excepted).
bool rootOnly(const std::filesystem::path& file);

// Registers this build's helper when it is not (pkexec runs the install script with an
// argument list); an error of domain "TAVRIN.PrivilegedTun", code 1, with the situation's
// text, or the runner's error unchanged.
Status ensureHelperApproved(const HelperApprovalOptions& options);

// The runtime's view of the helper: the socket client, with a status that a slow helper
// answers with the last one it gave.
class HelperTunService final : public PrivilegedTunService {
public:
    explicit HelperTunService(PrivilegedTunClientOptions options);
    Result<pid_t> start(const std::string& configuration) override;
    Status stop() override;
    Result<PrivilegedStatus> status() override;
    void disconnect() override;

private:
    PrivilegedTunClient client_;
    PrivilegedStatus last_;
};

// The service over the installed helper for an app run from binDirectory: approval (the helper
// there checked against the signed manifest, then installed) asked before every start.
std::shared_ptr<PrivilegedTunService> makeHelperTunService(
    const std::filesystem::path& binDirectory, const std::filesystem::path& supportDirectory,
    std::vector<std::string> manifestKeys, std::shared_ptr<AdministratorRunner> administrator,
    std::function<std::string()> language);

}  // namespace tavrin::runtime
