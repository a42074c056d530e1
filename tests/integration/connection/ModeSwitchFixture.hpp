/*
 * Puts the rig into the GoogleTest life cycle. SetUp seeds the proxy settings, records them in
 * userProxy and prepares the installation; a test then builds the model, connects and switches
 * modes, and expectNothingLeft compares the end state with that record. In a root process none of
 * this is prepared, so a test body has to return first when ranUnprivileged() is true.
 */
#pragma once
// The switches' tests over the rig. As root (CI) the service would take its root road, so each
// test runs its body again as the unprivileged user 65534 (run-unprivileged.sh).
#include "integration/connection/ModeSwitchRig.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "support/RequiredTools.hpp"

#include <gtest/gtest.h>

namespace tavrin::testing {

class ModeSwitchFixture : public ::testing::Test, public ModeSwitchRig {
public:
    // True in the root parent, which has run this test again as 65534 and reported its result.
    bool ranUnprivileged() const { return reran_; }

    void SetUp() override {
        if (::geteuid() == 0) {
            rerunUnprivileged();
            return;
        }
        if (!useKeyfileProxySettings(dir.path() / "config"))
            TAVRIN_SKIP_UNLESS_CI(
                "GNOME's proxy schema (gsettings-desktop-schemas) is not installed");
        seedCorporateProxy();
        // Taken after the seeding and before any connection, since expectNothingLeft expects
        // exactly this text back.
        userProxy = proxySettingsSnapshot();
        Status prepared = prepare();
        ASSERT_TRUE(prepared) << prepared.error().localizedDescription;
    }

    void TearDown() override {
        if (!reran_) stopAll();
    }

    // Hides the rig's connect, so the call inside has to be qualified or it would recurse. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    void connect(ProxyMode mode) {
        Status connected = ModeSwitchRig::connect(mode);
        ASSERT_TRUE(connected) << connected.error().localizedDescription << "\n" << manager->tail();
    }
    void finish(const std::shared_ptr<Spawned<Nothing>>& running) {
        ASSERT_TRUE(finishAct(running));
    }
    void act(const std::string& json) { finish(post(json)); }
    void switchMode(ProxyMode mode) {
        act(R"({"act":"mode","mode":")" + std::string(rawValue(mode)) + R"("})");
    }

    // Nothing of the runtime is left and the user's own proxy settings are back.
    void expectNothingLeft() {
        EXPECT_FALSE(run(manager->isTunRunningAsync()));
        EXPECT_TRUE(run(manager->verifyCompleteShutdownAsync(mixedPort, std::chrono::seconds(3))));
        EXPECT_TRUE(platform::proc::tcpListeners({mixedPort}).empty());
        const runtime::RuntimeOwnedFolders folders{support, bin};
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Entries of /proc that are not process numbers give no pid and pass; the message
            // reads *pid only on failure, when it is set.
            const auto pid = platform::proc::parsePID(entry.path().filename().string());
            EXPECT_FALSE(pid && runtime::isOwnedServiceProcess(*pid, folders)) << *pid;
        }
        EXPECT_EQ(proxySettingsSnapshot(), userProxy);
    }

private:
    void rerunUnprivileged() {
        // Set before any step that can fail, so TearDown leaves the unprepared rig alone.
        reran_ = true;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        platform::ProcessOptions options;
        options.executable =
            std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/support/run-unprivileged.sh";
        // The filter picks just this test, for example
        // --gtest_filter=ScopedStart.OneStartAtATimeAndAFailedStartLeavesTheGateFree.
        options.arguments = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name};
        options.standardOutput = platform::StdioMode::pipe;
        options.standardError = platform::StdioMode::pipe;
        auto ran = platform::runAndCapture(std::move(options), std::chrono::minutes(5));
        ASSERT_TRUE(ran) << ran.error().localizedDescription;
        EXPECT_TRUE(ran->status.exited() && ran->status.exitCode() == 0)
            << ran->standardOutput << ran->standardError;
        // Exit code 0 is not enough: GoogleTest also returns it when the test was skipped or the
        // filter matched nothing, and then reports 0 tests passed.
        EXPECT_NE(ran->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos)
            << ran->standardOutput;
    }

    bool reran_ = false;
};

}  // namespace tavrin::testing
