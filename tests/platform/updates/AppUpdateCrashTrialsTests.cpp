// An update killed with SIGKILL at every durable step, and at random moments: the next launch
// of whatever is installed always finds one whole tree and finishes or undoes the transaction.
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRecovery.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"
#include "platform/updates/AppUpdateProcesses.hpp"
#include "support/Orphans.hpp"
#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

struct Trial {
    // The apps the update launches run in sessions of their own: when the update is killed,
    // they come to the test, which kills them too, as a power cut would.
    ScopedSubreaper subreaper;
    std::set<pid_t> childrenBefore = childrenOfThisProcess();
    UpdateFolder f{TAVRIN_UPDATE_STANDIN_APP};
    fs::path newTree = f.temp.path() / "work" / "TAVRIN";
    fs::path launches = f.temp.path() / "launches.log";

    explicit Trial(const std::string& behaviour) {
        fs::remove(f.tx.helperExecutableURL);
        writeFile(f.app / "bin" / "TAVRINUpdateHelper", "#!/bin/sh\nexit 0\n");
        ::chmod((f.app / "bin" / "TAVRINUpdateHelper").c_str(), 0755);
        makeSealedTree(newTree, f.candidate, TAVRIN_UPDATE_STANDIN_APP);
        writeFile(newTree / "bin" / "behaviour", behaviour);
        ::setenv("TAVRIN_TEST_STANDIN_LOG", launches.c_str(), 1);
    }
    ~Trial() {
        killWhatTheUpdateStarted();
        ::unsetenv("TAVRIN_TEST_STANDIN_LOG");
    }

    // After the update's own process is gone: else a relaunched app that is still confirming
    // races the next launch's scan.
    void killWhatTheUpdateStarted() {
        for (const pid_t pid : childrenOfThisProcess())
            if (!childrenBefore.contains(pid)) killAndReap(pid);
    }

    // The old application's install and the helper's relaunch, in a child that dies at `step`
    // (or whenever the parent kills it).
    pid_t startUpdate(const std::string& step) {
        const pid_t child = ::fork();
        if (child != 0) return child;
        if (!step.empty())
            setAppUpdateCrashHook([step](std::string_view at) {
                if (at == step) ::raise(SIGKILL);
            });
        auto installed = AppUpdateInstallation::installApplication(
            newTree, f.app, f.app, AppUpdateTransaction::bundleIdentifier, f.verifier);
        if (!installed) ::_exit(10);
        platform::AppUpdateProcesses processes;
        AppUpdateRelaunchCoordinator::Options options;
        options.confirmationTimeout = 3;
        options.pollInterval = 0.02;
        options.replacementTermWait = 0.3;
        options.replacementKillWait = 0.5;
        auto outcome =
            AppUpdateRelaunchCoordinator::run(*installed, options, processes, f.verifier, {});
        ::_exit(outcome ? 0 : 11);
    }

    // The next launch of the installed tree: its start-up scan, then its readiness.
    void launchOnce() {
        AppUpdateRecovery::recoverSafeTransactions(f.app, f.verifier, {});
        if (AppUpdateRecovery::pendingReadyTransaction(f.app, f.verifier)) {
            ASSERT_TRUE(AppUpdateRecovery::commitPendingReadyLaunch(f.app, f.verifier).ok());
        }
    }

    void expectWholeAndClean(const std::string& what) {
        const bool previous = f.appIs(f.previous);
        const bool candidate = f.appIs(f.candidate);
        EXPECT_TRUE(previous || candidate) << what;
        // A kill before the first manifest leaves a stage no manifest names; the next install
        // clears it.
        AppUpdateInstallation::removeUnrecordedLeftovers(f.folder);
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"}) << what;
    }
};

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(AppUpdateCrashTrials, AKillAtEachDurableStepLeavesAWholeInstall) {
    struct Case {
        const char* step;
        const char* behaviour;
    };
    const Case cases[] = {
        {"install.prepared", "confirm"},       {"install.exchanged", "confirm"},
        {"install.moved", "confirm"},          {"install.candidateInstalled", "confirm"},
        {"commit.confirmed", "confirm"},       {"commit.backupRemoved", "confirm"},
        {"rollback.rollingBack", "crash"},     {"rollback.exchanged", "crash"},
        {"rollback.candidateParked", "crash"},
    };
    for (const auto& c : cases) {
        Trial trial(c.behaviour);
        const int status = waitFor(trial.startUpdate(c.step));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.step << " " << status;
        trial.killWhatTheUpdateStarted();
        trial.launchOnce();
        trial.expectWholeAndClean(c.step);
    }
}

TEST(AppUpdateCrashTrials, AKillAtARandomMomentLeavesAWholeInstall) {
    // scripts/update-crash-test asks for many more.
    int trials = 12;
    if (const char* asked = std::getenv("TAVRIN_UPDATE_CRASH_TRIALS")) trials = std::atoi(asked);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int i = 0; i < trials; ++i) {
        Trial trial(i % 2 ? "confirm" : "crash");
        const pid_t child = trial.startUpdate("");
        const auto delay = std::chrono::microseconds(random() % 150000);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        waitFor(child);
        trial.killWhatTheUpdateStarted();
        trial.launchOnce();
        trial.expectWholeAndClean("trial " + std::to_string(i) + " (seed " + std::to_string(seed) +
                                  ") after " + std::to_string(delay.count()) + " us");
    }
}

}  // namespace
}  // namespace tavrin::testing
