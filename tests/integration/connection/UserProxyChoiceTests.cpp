// What the user does to the desktop's proxy settings while connected in Smart Rules, and what
// the disconnect then leaves: the real service, the stand-in core, GNOME's keyfile settings and
// the real watchdog, as an unprivileged user.
#include "integration/connection/ModeSwitchFixture.hpp"

namespace tavrin::testing {
namespace {

using UserProxyChoice = ModeSwitchFixture;

TEST_F(UserProxyChoice, AnAutomaticModeChosenWhileConnectedStaysAfterTheDisconnect) {
    if (ranUnprivileged()) return;
    setHTTPCredentials(true, "alice", "s3cret");
    makeModel();
    connect(ProxyMode::rule);
    ASSERT_TRUE(systemProxyOnMixedPort());
    const std::string connected = proxySettingsSnapshot();
    EXPECT_NE(connected.find("http-auth=off/alice/s3cret"), std::string::npos) << connected;

    const std::string pac = "http://wpad.corp.example/proxy.pac";
    setProxyAutomatic(pac);
    act(R"({"act":"toggle"})");
    EXPECT_FALSE(model->state().connected) << model->state().errorMessage;
    const std::string after = proxySettingsSnapshot();
    EXPECT_NE(after.find("mode=auto autoconfig=" + pac), std::string::npos) << after;
    EXPECT_NE(after.find("http=proxy.corp.example:3128 http-auth=on/alice/s3cret"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("127.0.0.1:"), std::string::npos) << after;
    EXPECT_TRUE(run(manager->verifyCompleteShutdownAsync(mixedPort, std::chrono::seconds(3))));
}

}  // namespace
}  // namespace tavrin::testing
