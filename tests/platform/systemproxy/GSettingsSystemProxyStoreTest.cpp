/*
 * Drives the GNOME proxy store against settings kept in a keyfile and compares the results with
 * text snapshots of those settings. A test seeds the settings, reads the single service, writes a
 * changed copy and often writes the original back. `write` takes the state it expects to replace,
 * the desired state and a mode argument, and that last argument decides whether the desktop mode
 * follows the kinds, is restored or is left alone.
 */
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"
#include "support/GSettingsKeyfile.hpp"
#include "support/RequiredTools.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

using testing::proxySettingsSnapshot;

class GSettingsSystemProxyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's members are built before SetUp runs, so `store` already exists when the
        // keyfile settings are chosen; its first calls come afterwards.
        if (!testing::useKeyfileProxySettings(dir.path() / "config"))
            TAVRIN_SKIP_UNLESS_CI(
                "GNOME's proxy schema (gsettings-desktop-schemas) is not installed");
    }
    testing::TempDir dir;
    GSettingsSystemProxyStore store;
};

TEST_F(GSettingsSystemProxyStoreTest, ReadsGnomeAsOneServiceAndWritesItBack) {
    testing::seedCorporateProxy();
    // This text is compared again after the restore, so it also catches changes to settings that
    // the service structure does not show.
    const std::string before = proxySettingsSnapshot();
    ASSERT_TRUE(store.available());
    auto services = store.services();
    ASSERT_TRUE(services.ok());
    ASSERT_EQ(services->size(), 1u);
    const SystemProxyService original = services->front();
    EXPECT_EQ(original.name, "GNOME");
    EXPECT_TRUE(store.probe(original));
    EXPECT_EQ(original.desktopMode, "manual");
    EXPECT_EQ(original.state, (SystemProxyServiceState{{true, "proxy.corp.example", 3128},
                                                       {true, "proxy.corp.example", 3128},
                                                       {false, "", 0}}));

    SystemProxyService ours = original;
    const SystemProxyKindState on{true, "127.0.0.1", 7890};
    ours.state = {on, on, on};
    ASSERT_TRUE(store.write(original, ours, {}).ok());
    EXPECT_EQ(store.services()->front().state, ours.state);
    // The ignore list is not part of the proxy state being compared, so it is looked up in the
    // snapshot.
    EXPECT_NE(proxySettingsSnapshot().find("ignore=['localhost', '127.0.0.0/8', '*.corp.example']"),
              std::string::npos);

    ASSERT_TRUE(store.write(ours, original, {true, "manual"}).ok());
    EXPECT_EQ(proxySettingsSnapshot(), before);
}

TEST_F(GSettingsSystemProxyStoreTest, ModeFollowsTheKindsAndARestoreModeComesBack) {
    testing::setProxyMode("auto");
    testing::setProxyKind("http", "old.example", 8080);
    auto original = store.services()->front();
    // A host alone does not make a kind enabled: in "auto" mode it reads as off, while host and
    // port are still reported.
    EXPECT_EQ(original.state.web, (SystemProxyKindState{false, "old.example", 8080}));

    SystemProxyService mixed = original;
    // Two kinds are on, so the mode has to become "manual". The middle one is off and goes in as
    // "keep.example" with port 1; it reads back with an empty host and the same port.
    mixed.state = {
        {true, "127.0.0.1", 7890}, {false, "keep.example", 1}, {true, "127.0.0.1", 7890}};
    ASSERT_TRUE(store.write(original, mixed, {}).ok());
    const auto read = store.services()->front();
    EXPECT_EQ(read.desktopMode, "manual");
    // GNOME has no per-kind switch: a kind that is to be off in manual mode loses its host.
    EXPECT_EQ(read.state.secureWeb, (SystemProxyKindState{false, "", 1}));

    // With "auto" restored, the mode itself keeps the kind off, so "old.example" can return
    // without reading as enabled.
    ASSERT_TRUE(store.write(read, original, {true, "auto"}).ok());
    const auto back = store.services()->front();
    EXPECT_EQ(back.desktopMode, "auto");
    EXPECT_EQ(back.state.web, (SystemProxyKindState{false, "old.example", 8080}));
}

TEST_F(GSettingsSystemProxyStoreTest, AKeptModeGetsOnlyHostsAndTheCredentialsSwitch) {
    testing::setProxyAutomatic("http://wpad.example/proxy.pac");
    testing::setHTTPCredentials(true, "alice", "s3cret");
    auto original = store.services();
    ASSERT_TRUE(original.ok());
    EXPECT_EQ(original->front().webAuthentication, true);
    SystemProxyService desired = original->front();
    desired.state = {{true, "proxy.corp.example", 3128}, {false, "", 0}, {false, "", 0}};
    desired.webAuthentication = false;
    // The flag is false, so neither the enabled kind nor the "none" beside it changes the mode:
    // "auto" and its script address stay. Switching authentication off leaves the user name and
    // password stored.
    ASSERT_TRUE(store.write(original->front(), desired, {false, "none"}).ok());
    const std::string after = proxySettingsSnapshot();
    EXPECT_NE(after.find("mode=auto autoconfig=http://wpad.example/proxy.pac"), std::string::npos)
        << after;
    EXPECT_NE(after.find("http=proxy.corp.example:3128 http-auth=off/alice/s3cret"),
              std::string::npos)
        << after;
}

TEST_F(GSettingsSystemProxyStoreTest, HostileValuesNeverReachTheSettings) {
    testing::seedCorporateProxy();
    const std::string before = proxySettingsSnapshot();
    const auto original = store.services()->front();
    // The hosts hold a space, a line break or 4096 characters; the ports lie on either side of the
    // valid range, 70000 being above 65535 and -1 below zero. Everything else equals the original,
    // so the refusal comes from this one kind.
    for (const SystemProxyKindState& bad :
         {SystemProxyKindState{true, "evil host", 80}, SystemProxyKindState{true, "evil\nhost", 80},
          SystemProxyKindState{true, std::string(4096, 'a'), 80},
          SystemProxyKindState{true, "ok.example", 70000},
          SystemProxyKindState{true, "ok.example", -1}}) {
        SystemProxyService desired = original;
        desired.state.web = bad;
        EXPECT_FALSE(store.write(original, desired, {}).ok());
    }
    // One comparison after the loop covers all five attempts: a refused write must not leave even
    // part of its values behind.
    EXPECT_EQ(proxySettingsSnapshot(), before);
    EXPECT_TRUE(isAcceptableProxyHost("proxy.corp.example"));
    EXPECT_TRUE(isAcceptableProxyHost("[::1]"));
    EXPECT_FALSE(isAcceptableProxyHost(""));
    EXPECT_FALSE(isAcceptableProxyHost("a\tb"));
    EXPECT_FALSE(isAcceptableProxyHost("a\xff"));
}

}  // namespace
}  // namespace tavrin::platform
