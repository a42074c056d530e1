#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::runtime {

// What the runtime manager needs of its neighbours, each behind a small interface: the system
// proxy, the privileged TUN helper and the administrator prompt. The least forms below stand in
// until those areas replace them.

// One process that listens on a runtime port; port 0 stands for an own process found while a
// requested port could not be bound.
struct RuntimePortListener {
    int port = 0;
    pid_t pid = 0;
    std::string command;
    bool operator==(const RuntimePortListener&) const = default;
};

enum class RuntimePortListenerKind { tavrinService, foreign, unknown };

// The folders that make a command line this system's own.
struct RuntimeOwnedFolders {
    std::filesystem::path configDirectory;
    std::optional<std::filesystem::path> executableDirectory;
};

// The system proxy as the runtime uses it.
class RuntimeSystemProxy {
public:
    enum class State { enabled, confirmedDisabled, unavailable };
    virtual ~RuntimeSystemProxy() = default;
    // Points the system proxy at 127.0.0.1 and the port (under the system-proxy lock).
    virtual Status enable(const std::filesystem::path& runtimeDirectory, std::int64_t port) = 0;
    // Gives back the saved settings of whatever still points at the port (under the lock).
    virtual Status disable(const std::filesystem::path& runtimeDirectory, std::int64_t port) = 0;
    virtual State tavrinState(std::int64_t port) = 0;
    // disable() with every error swallowed; it takes the lock itself, so no caller may hold it.
    virtual void cleanupTAVRINState(const std::filesystem::path& runtimeDirectory,
                                    std::int64_t port) = 0;
};

// Until the system-proxy area lands: it changes no setting, so it can truthfully say that
// nothing points at the port; enable() fails with a "not available yet" text.
class LeastSystemProxy final : public RuntimeSystemProxy {
public:
    Status enable(const std::filesystem::path&, std::int64_t) override;
    Status disable(const std::filesystem::path&, std::int64_t) override { return {}; }
    State tavrinState(std::int64_t) override { return State::confirmedDisabled; }
    void cleanupTAVRINState(const std::filesystem::path&, std::int64_t) override {}
};

struct PrivilegedStatus {
    pid_t pid = 0;
    std::string log;
};

// The privileged helper's TUN session.
class PrivilegedTunService {
public:
    virtual ~PrivilegedTunService() = default;
    virtual Result<pid_t> start(const std::string& configuration) = 0;
    virtual Status stop() = 0;
    virtual Result<PrivilegedStatus> status() = 0;
    virtual void disconnect() = 0;
};

// Until the helper exists: every start fails with the helper's "unavailable" text, and there is
// never a session to stop or report.
class UnavailablePrivilegedTunService final : public PrivilegedTunService {
public:
    static Error unavailable();
    Result<pid_t> start(const std::string&) override { return unavailable(); }
    Status stop() override { return {}; }
    Result<PrivilegedStatus> status() override { return PrivilegedStatus{}; }
    void disconnect() override {}
};

// Runs the installed clean-up program (tavrin-runtime-cleanup) as the administrator with the
// given arguments. A cancelled prompt is "Runtime" -128.
class AdministratorRunner {
public:
    virtual ~AdministratorRunner() = default;
    virtual Status run(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) = 0;
};

// pkexec with an argument list (pkexec <program> <arguments...>): polkit shows the prompt of
// the action file shipped with the program.
class PkexecAdministratorRunner final : public AdministratorRunner {
public:
    // A program that already runs as root (alreadyRoot) runs the program itself.
    explicit PkexecAdministratorRunner(std::string pkexec = "/usr/bin/pkexec",
                                       bool alreadyRoot = ::geteuid() == 0)
        : pkexec_(std::move(pkexec)), alreadyRoot_(alreadyRoot) {}
    Status run(const std::filesystem::path& program,
               const std::vector<std::string>& arguments) override;
    // The error of a finished pkexec run: 126 (dismissed) and 127 (not authorised) are the
    // cancellation -128; anything else keeps its status.
    static Error errorForExit(int status, std::string_view standardError);

private:
    std::string pkexec_;
    bool alreadyRoot_;
};

}  // namespace tavrin::runtime
