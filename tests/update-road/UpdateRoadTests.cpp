// The update road with the real programs: the update helper started as the app starts it, the
// real app of the new tree confirming by its page, and the tree the user ends up with.
#include "update-road/UpdateRoad.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"

#include <algorithm>
#include <iostream>
#include <map>

namespace tavrin::testing {
namespace {

struct AppUpdateRoad : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(SealedTrees::shared().made) << "TAVRINReleaseTool could not seal the trees";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the road runs under xvfb-run";
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "the road runs under dbus-run-session";
    }
};

TEST_F(AppUpdateRoad, TheHelperRelaunchesTheNewTreeAndKeepsItOnlyOnceItsPageIsReady) {
    struct Case {
        const char* name;
        fs::path SealedTrees::*tree;
        bool crashReplacement;  // SIGKILL the relaunched app as soon as it runs
        bool verification;      // the helper's nine-element form
        std::string versionAfter;
        std::vector<std::string> lines;  // in the update log, in this order
    };
    const Case cases[] = {
        {"B's page becomes ready",
         &SealedTrees::b,
         false,
         false,
         kVersionB,
         {"Update relaunch helper started phase=waiting_previous",
          "Update replacement launch confirmed", "Update transaction committed",
          "Update relaunch helper completed outcome=committed"}},
        {"B's page never becomes ready",
         &SealedTrees::bNeverReady,
         false,
         false,
         kVersionA,
         {"Update relaunch helper started phase=waiting_previous", "Update transaction rolled back",
          "Update relaunch helper completed outcome=rolledBack"}},
        {"B crashes before it is ready",
         &SealedTrees::b,
         true,
         false,
         kVersionA,
         {"Update relaunch helper started phase=waiting_previous", "Update transaction rolled back",
          "Update relaunch helper completed outcome=rolledBack"}},
        {"B relaunched in verification mode",
         &SealedTrees::b,
         false,
         true,
         kVersionB,
         {"Update relaunch helper started phase=waiting_previous",
          "Authenticated packaged update verification mode initialized",
          "Update replacement launch confirmed", "Update transaction committed",
          "Update relaunch helper completed outcome=committed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.install(SealedTrees::shared().*(c.tree));
        ASSERT_TRUE(road.tx);
        // A damaged record of another update beside the install: an ordinary launch's
        // start-up recovery reports it, a verification launch leaves update files alone.
        const std::string damaged = ".TAVRIN-update-" + makeUUIDString() + ".json";
        writeFile(road.folder / damaged, "{}");

        platform::Process old = road.startOldApp();
        auto identity = platform::proc::captureProcessIdentity(old.pid());
        ASSERT_TRUE(identity);
        platform::Process helper = road.startHelper(*identity, c.verification);
        // The old app quits once the helper runs.
        std::this_thread::sleep_for(200ms);
        (void)old.signal(SIGTERM);
        (void)old.wait();

        // While the helper works: no command line of the road holds the token.
        std::set<pid_t> seen;
        std::vector<std::string> leaks;
        std::optional<pid_t> crashed;
        std::optional<SteadyClock::time_point> crashedAt;
        std::optional<platform::ExitStatus> exit;
        const auto deadline = SteadyClock::now() + 90s;
        while (!exit && SteadyClock::now() < deadline) {
            for (const pid_t pid : processesFrom(road.folder)) {
                seen.insert(pid);
                const auto line = platform::proc::commandLine(pid).value_or("");
                if (line.find(road.tx->authenticationToken) != std::string::npos)
                    leaks.push_back(line);
            }
            if (c.crashReplacement && !crashed) {
                if (auto apps = road.runningApps(); !apps.empty()) {
                    crashed = apps.front();
                    seen.insert(*crashed);
                    crashedAt = SteadyClock::now();
                    ::kill(*crashed, SIGKILL);
                }
            }
            auto status = helper.waitFor(50ms);
            ASSERT_TRUE(status.ok());
            if (status->has_value()) exit = **status;
        }
        ASSERT_TRUE(exit) << "the helper did not finish";
        EXPECT_EQ(exit->exitCode(), 0);
        EXPECT_TRUE(leaks.empty()) << leaks.front();
        EXPECT_GE(seen.size(), 2u) << "the helper and the relaunched app were seen running";
        if (crashedAt) {
            // Seen gone at the next poll, far before the 20 s the helper would wait.
            EXPECT_LT(SteadyClock::now() - *crashedAt, 15s);
        }

        EXPECT_EQ(road.installedVersion(), c.versionAfter);
        EXPECT_EQ(road.names(), (std::set<std::string>{"TAVRIN", damaged}));
        const auto lines = road.logLines();
        auto at = lines.begin();
        for (const auto& expected : c.lines) {
            at = std::find_if(at, lines.end(), [&](const std::string& line) {
                return line.find("] " + expected) != std::string::npos;
            });
            EXPECT_NE(at, lines.end()) << "missing, or out of order: " << expected;
            if (at == lines.end()) break;
        }
        // The new app keeps running once committed; the old one is started after a rollback.
        EXPECT_TRUE(road.waitForRunningApp(60s));
        EXPECT_NE(versionLine(road.app).find("TAVRINMac " + c.versionAfter + " "),
                  std::string::npos);
        const bool recoveryRan = road.logged(
            "Update recovery requires manual attention: The update transaction is "
            "invalid.");
        EXPECT_EQ(recoveryRan, !c.verification);
        if (HasFailure())
            for (const auto& line : road.logLines()) std::cerr << "  " << line << "\n";
    }
}

// B launched by the user while its transaction waits: its readiness commits; a B that stays
// silent for 20 s hands the update to a new helper, which undoes it.
TEST_F(AppUpdateRoad, ANewTreeStartedByHandFinishesOrHandsBackTheUpdate) {
    struct Case {
        const char* name;
        fs::path SealedTrees::*tree;
        std::string versionAfter;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ready",
         &SealedTrees::b,
         kVersionB,
         {"Pending update recovery watchdog armed",
          "Recovered and committed a pending update after application readiness"}},
        {"never ready",
         &SealedTrees::bNeverReady,
         kVersionA,
         {"Pending update recovery watchdog armed",
          "Pending update readiness timed out; verified recovery helper scheduled",
          "Update relaunch helper started phase=waiting_previous", "Update transaction rolled back",
          "Update relaunch helper completed outcome=rolledBack"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.install(SealedTrees::shared().*(c.tree));
        ASSERT_TRUE(road.tx);
        platform::Process byHand = road.launchInstalled();
        EXPECT_TRUE(road.waitForLogged(c.lines.back(), 90s));
        const auto lines = road.logLines();
        auto at = lines.begin();
        for (const auto& expected : c.lines) {
            at = std::find_if(at, lines.end(), [&](const std::string& line) {
                return line.find("] " + expected) != std::string::npos;
            });
            EXPECT_NE(at, lines.end()) << "missing, or out of order: " << expected;
            if (at == lines.end()) break;
        }
        EXPECT_EQ(road.installedVersion(), c.versionAfter);
        EXPECT_EQ(road.names(), std::set<std::string>{"TAVRIN"});
        EXPECT_TRUE(road.waitForRunningApp(30s));
        (void)byHand.signal(SIGKILL);
        (void)byHand.wait();
    }
}

}  // namespace
}  // namespace tavrin::testing
