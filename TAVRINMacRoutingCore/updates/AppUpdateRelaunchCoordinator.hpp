#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class AppUpdateRelaunchOutcome { committed, rolledBack };
std::string_view rawValue(AppUpdateRelaunchOutcome outcome);

// Errors of the domain "AppUpdateRelaunch"; the launcher's detail in user info "detail".
struct AppUpdateRelaunchError {
    enum class Kind {
        restoredApplicationLaunchFailed = 1,
        previousProcessDidNotExit,
        previousProcessIdentityUnavailable,
        replacementProcessDidNotExit,
        restoredExecutableMissing,
    };
    static constexpr std::string_view domain = "AppUpdateRelaunch";

    Kind kind = Kind::previousProcessDidNotExit;
    std::string detail;

    std::string description() const;
    Error toError() const;
    bool operator==(const AppUpdateRelaunchError&) const = default;
};

bool isAppUpdateRelaunchError(const Error& error, AppUpdateRelaunchError::Kind kind);

// What the coordinator asks of the system's processes (the platform implements it).
class AppUpdateProcessControl {
public:
    class Child {
    public:
        virtual ~Child() = default;
        virtual bool running() = 0;
        virtual void signal(int signalNumber) = 0;
    };

    virtual ~AppUpdateProcessControl() = default;
    // Starts `executable` with `arguments`, output to the null device, in a session of its
    // own; `input`, when given, is written to a pipe at its standard input, which is then
    // closed. The child runs on once the handle is dropped.
    virtual Result<std::unique_ptr<Child>> start(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::optional<std::string>& input) = 0;
    virtual bool matchesRunningProcess(const AppUpdateProcessIdentity& identity) = 0;
    // The id of the boot this runs in: what an identity taken from a command line (always of
    // this boot) is completed with.
    virtual std::optional<std::string> currentBootID() = 0;
    // Sends the signal only while the id still names that very process.
    virtual void signalIfMatching(const AppUpdateProcessIdentity& identity, int signalNumber) = 0;
};

// The update helper's whole job once it holds a checked transaction: wait for (or stop) the old
// application, start the new one and wait for its confirmation, then commit, or roll back and
// start the restored one. Blocks its thread.
struct AppUpdateRelaunchCoordinator {
    using Log = std::function<void(std::string_view)>;

    struct Options {
        std::optional<AppUpdateProcessIdentity> previousProcessIdentity;
        std::optional<std::filesystem::path> replacementExecutableURL;
        std::vector<std::string> replacementArgumentsPrefix;
        double previousExitTimeout = 20;
        double confirmationTimeout = 20;
        double pollInterval = 0.1;
        // Limits of the forced stops (seconds), shortened by tests.
        double previousTermWait = 3;
        double previousKillWait = 2;
        double replacementTermWait = 2;
        double replacementKillWait = 2;
    };

    static Result<AppUpdateRelaunchOutcome> run(const AppUpdateTransaction& transaction,
                                                const Options& options,
                                                AppUpdateProcessControl& processes,
                                                const AppUpdateTreeVerifier& verifier,
                                                const Log& log);

    // The tree's bin/TAVRINMac when it is a regular file; nothing otherwise.
    static std::optional<std::filesystem::path> executableURL(const std::filesystem::path& tree);
    static Result<AppUpdateRelaunchOutcome> rollbackAndRelaunch(
        const AppUpdateTransaction& transaction, AppUpdateProcessControl& processes,
        const AppUpdateTreeVerifier& verifier, const Log& log);
    static Status stopPreviousProcessIfNeeded(const AppUpdateProcessIdentity& identity,
                                              const Options& options,
                                              AppUpdateProcessControl& processes, const Log& log);
};

}  // namespace tavrin
