/*
 * Runs the updates area of an AppModel against a test folder where a replacement app is already
 * installed but not yet confirmed, and checks how that transaction ends. It can end in a
 * confirmation at readiness, in a hand-over to a recovery helper after a timeout, or in a rollback
 * to the previous app. Helper launches and log lines go into vectors of the fixture, and time
 * moves only through the test clock, so no process starts and no test waits. The last test covers
 * the record that lets a connection resume after an update.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"
#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One recorded helper launch. The input is kept apart from the arguments so that a test can check
// which of the two carries the token.
struct HelperStart {
    fs::path executable;
    std::vector<std::string> arguments;
    std::string input;
};

// A model whose updates area works on a test folder: the installer has swapped B in.
struct UpdatesInstallFixture : ::testing::Test {
    // Services takes plain pointers to the actor and the port, so both are declared before the
    // model: they exist when it is built and are destroyed after the fixture lets go of it.
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<AppModel> model = std::make_shared<AppModel>(
        AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), {}, clock});
    testing::UpdateFolder f;
    std::vector<std::string> lines;
    std::vector<HelperStart> starts;

    UpdatesInstallFixture() {
        f.installCandidate();
        auto& install = model->updates().install;
        install.runningApplicationURL = f.app;
        install.verifier = f.verifier;
        // Stands in for starting a process: it records the call and reports success, so the area
        // carries on as if the helper were running.
        install.launchHelper = [this](const fs::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::string& input) -> Status {
            starts.push_back({executable, arguments, input});
            return {};
        };
        model->updates().persistentLog = [this](std::string_view line) {
            lines.emplace_back(line);
        };
    }
    UpdatesArea& updates() { return model->updates(); }
    // Moves the clock one second at a time and polls after each step, so work that falls due on
    // the way runs at its own second. One jump of 21 seconds with a single poll would not show
    // when the watchdog acted.
    void advance(std::chrono::seconds by) {
        for (auto s = 0s; s < by; ++s) {
            clock->advance(1s);
            actor.poll();
        }
    }
};

TEST_F(UpdatesInstallFixture, TheHelpersRelaunchConfirmsOnceAtTheFirstReadiness) {
    updates().install.arguments = {"TAVRINMac", "--confirm-update", f.tx.manifestURL.string(), "-"};
    updates().install.confirmationToken = f.tx.authenticationToken;
    updates().confirmUpdateLaunchIfNeeded();
    EXPECT_EQ(lines, std::vector<std::string>{"Update replacement launch confirmed"});
    EXPECT_TRUE(f.tx.isLaunchConfirmed());
    // With the confirmation file removed, a second confirmation would show twice: as another log
    // line and as a confirmed transaction. Neither may appear.
    fs::remove(f.tx.confirmationURL);
    updates().confirmUpdateLaunchIfNeeded();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(f.tx.isLaunchConfirmed());
}

TEST_F(UpdatesInstallFixture, AHandStartedNewTreeCommitsWhenReadyAndItsWatchdogStaysQuiet) {
    auto pending = updates().pendingReadyTransaction();
    ASSERT_TRUE(pending);
    updates().armPendingUpdateRecovery(*pending);
    // Five seconds is well inside the watchdog's twenty. No confirmation arguments are set here,
    // so the commit comes from the pending transaction itself.
    advance(5s);
    updates().confirmUpdateLaunchIfNeeded();
    EXPECT_EQ(lines.back(), "Recovered and committed a pending update after application readiness");
    EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
    // This brings the total to 35 seconds, past the timeout. A watchdog left armed after the
    // commit would have started a helper or asked the app to quit by now.
    advance(30s);
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(port.calls(desktop::DesktopCall::Kind::requestQuit).empty());
}

TEST_F(UpdatesInstallFixture, TwentySecondsOfSilenceHandTheTransactionToAFreshHelper) {
    auto pending = updates().pendingReadyTransaction();
    ASSERT_TRUE(pending);
    updates().armPendingUpdateRecovery(*pending);
    // At 19 seconds nothing may have happened yet; two more seconds make 21, just past the
    // timeout, and exactly one helper has started.
    advance(19s);
    EXPECT_TRUE(starts.empty());
    advance(2s);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].executable, f.tx.helperExecutableURL);
    ASSERT_EQ(starts[0].arguments.size(), 6u);
    EXPECT_EQ(starts[0].arguments[0], f.tx.manifestURL.string());
    EXPECT_EQ(starts[0].arguments[1], "-");
    EXPECT_EQ(starts[0].arguments[2], std::to_string(::getpid()));
    // The token reaches the helper as one line of input. The loop below checks that no argument
    // contains it, since a process's arguments can be listed by other processes.
    EXPECT_EQ(starts[0].input, f.tx.authenticationToken + "\n");
    for (const auto& argument : starts[0].arguments)
        EXPECT_EQ(argument.find(f.tx.authenticationToken), std::string::npos);
    EXPECT_EQ(lines.back(),
              "Pending update readiness timed out; verified recovery helper scheduled");
    EXPECT_TRUE(model->state().updateRestartPending);
    EXPECT_EQ(port.calls(desktop::DesktopCall::Kind::requestQuit).size(), 1u);
}

TEST_F(UpdatesInstallFixture, WithoutAUsableHelperTheWatchdogRollsBack) {
    // Changed helper contents make the relaunch fail before launchHelper is called, which is why
    // starts stays empty. The failed direct call leaves the transaction in place, so the watchdog
    // can still roll it back at the timeout.
    testing::writeFile(f.tx.helperExecutableURL, "altered");
    auto pending = updates().pendingReadyTransaction();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(updates().scheduleUpdateRelaunch(*pending).ok());
    EXPECT_TRUE(starts.empty());
    updates().armPendingUpdateRecovery(*pending);
    advance(21s);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(lines.back(), "Pending update readiness timed out; previous app restored");
    EXPECT_FALSE(model->state().updateRestartPending);
    EXPECT_TRUE(f.appIs(f.previous));
    EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
}

TEST_F(UpdatesInstallFixture, AFailedConfirmationLeavesAWaitingTransactionToTheWatchdog) {
    updates().install.arguments = {"TAVRINMac", "--confirm-update", f.tx.manifestURL.string(), "-"};
    updates().install.confirmationToken = makeUUIDString();  // not this transaction's
    auto pending = updates().pendingReadyTransaction();
    ASSERT_TRUE(pending);
    updates().armPendingUpdateRecovery(*pending);
    updates().confirmUpdateLaunchIfNeeded();
    EXPECT_EQ(lines.back(),
              "Update replacement launch confirmation failed: The update transaction is invalid.");
    // A confirmation with the wrong token must not disarm the watchdog, or the transaction would
    // stay pending with nobody to finish it.
    advance(21s);
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(UpdatesInstallFixture, TheResumeRecordIsKeptForASignedInUserOrAGuestOnly) {
    struct Case {
        const char* name;
        bool signedIn;
        bool guest;
        std::string node;
        bool saved;
    };
    const Case cases[] = {
        {"signed in", true, false, "n1", true},
        {"guest", false, true, "n2", true},
        {"neither", false, false, "n3", false},
        {"signed in, no node", true, false, "", false},
    };
    for (const auto& c : cases) {
        // The cases share one settings store. Without this removal, a case that saves nothing
        // would load the record of the case before it.
        model->settings().remove(UpdateConnectionResume::preferenceKey);
        model->set(&AppState::token, std::string(c.signedIn ? "access" : ""));
        model->set(&AppState::email, std::string(c.signedIn ? "  User@Example.TEST " : ""));
        std::optional<GuestAuthorization> guest;
        if (c.guest) guest = GuestAuthorization{};
        model->set(&AppState::guestAccess, guest);
        model->set(&AppState::selectedNodeId, c.node);
        model->set(&AppState::apiBase, std::string("https://tavrin-a.test/api/v1"));
        updates().persistUpdateConnectionResume();
        auto record = UpdateConnectionResume::load(model->settings());
        ASSERT_EQ(record.has_value(), c.saved) << c.name;
        if (!record) continue;
        EXPECT_EQ(record->nodeID, c.node) << c.name;
        EXPECT_EQ(record->mode, std::string(rawValue(model->state().selectedMode))) << c.name;
        EXPECT_EQ(record->account, c.signedIn ? "user@example.test" : "") << c.name;
        EXPECT_EQ(record->apiBase, "https://tavrin-a.test/api/v1") << c.name;
    }
}

}  // namespace
}  // namespace tavrin
