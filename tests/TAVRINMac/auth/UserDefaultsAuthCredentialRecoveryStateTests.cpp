/*
 * Checks that the flag reaches its settings file before the setter returns, and that a failed
 * write comes back to the caller as an error.
 */
#include "TAVRINMac/auth/UserDefaultsAuthCredentialRecoveryState.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tavrin {
namespace {

using testing::TempDir;

// Loads as an empty store but refuses each write, so a test can reach the setter before anything
// fails.
class FailingBackend : public SettingsBackend {
public:
    Result<boost::json::object> load() override { return boost::json::object{}; }
    Status apply(const SettingsChanges&) override { return Error("Settings", 28, "disk full"); }
};

TEST(UserDefaultsAuthCredentialRecoveryState, IsOnDiskWhenTheSetterReturns) {
    TempDir dir;
    const auto file = dir / "settings.v1.json";
    auto defaults =
        std::make_shared<SettingsStore>(std::make_shared<platform::FileSettingsBackend>(file));
    UserDefaultsAuthCredentialRecoveryState flag(defaults);
    EXPECT_EQ(flag.key(), "tavrin.auth.requires_reauthentication");
    // Nothing has been stored yet, and an unset flag must read as false.
    EXPECT_FALSE(flag.requiresReauthentication());

    // True goes first so that the false round has to overwrite a stored value, not just match the
    // unset state.
    for (const bool value : {true, false}) {
        ASSERT_TRUE(flag.setRequiresReauthentication(value).ok());
        EXPECT_EQ(flag.requiresReauthentication(), value);
        // What another process would read right now.
        SettingsStore reader(std::make_shared<platform::FileSettingsBackend>(file));
        // In the false round the value alone could not tell a stored false from a missing key, so
        // the key must also hold a boolean.
        EXPECT_TRUE(reader.isBoolean("tavrin.auth.requires_reauthentication"));
        EXPECT_EQ(reader.boolean("tavrin.auth.requires_reauthentication"), value);
    }
}

TEST(UserDefaultsAuthCredentialRecoveryState, ReportsAFlagThatCouldNotBeStored) {
    auto defaults = std::make_shared<SettingsStore>(std::make_shared<FailingBackend>());
    UserDefaultsAuthCredentialRecoveryState flag(defaults);
    auto status = flag.setRequiresReauthentication(true);
    ASSERT_FALSE(status.ok());
    // The backend's own code, 28, must pass through the store and the flag unchanged.
    EXPECT_EQ(status.error().code, 28);
}

}  // namespace
}  // namespace tavrin
