// The device key in the stores the application really keeps secrets in: the desktop keyring
// through the Secret Service, and the file store. A restart opens the store afresh.
#include "integration/guest/GuestAccessFixture.hpp"

#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/SecretServiceStore.hpp"
#include "support/TempDir.hpp"

#include <cstdlib>
#include <set>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

enum class Backend { secretService, files };

// The keyring case runs under tests/support/run-with-keyring.sh (a private bus and keyring in
// a temporary HOME); run bare, it skips.
class GuestKeyStore : public GuestAccessFixture, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::secretService) {
            if (const char* why = std::getenv("TAVRIN_KEYRING_UNAVAILABLE")) {
                GTEST_SKIP() << "no keyring to test against: " << why;
            }
            if (std::getenv("TAVRIN_KEYRING_TESTS") == nullptr) {
                GTEST_SKIP() << "needs the private keyring of tests/support/run-with-keyring.sh";
            }
        }
        secrets = openStore();
        GuestAccessFixture::SetUp();
    }

    std::shared_ptr<SecretStore> openStore() {
        if (GetParam() == Backend::files) {
            return std::make_shared<platform::FileSecretStore>(folder.path() / "secrets");
        }
        platform::SecretServiceStore::Options options;
        options.timeout = 30s;  // generous: the machine may be loaded
        return std::make_shared<platform::SecretServiceStore>(options);
    }

    // The process ends and starts again: the store and the model are new.
    void restart() {
        model.reset();
        actor.poll();
        secrets = openStore();
        makeModel();
    }

    TempDir folder;
};

TEST_P(GuestKeyStore, TheDeviceKeyOutlivesRestartsAndABrokenItemIsReplaced) {
    bootstrap();
    ASSERT_TRUE(model->state().guestAccess) << lastLog();
    const std::string key = devicePublicKey();
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(service().deviceKeys(), std::set<std::string>{key});

    // Within the capability the stored cache serves, under the same key.
    restart();
    bootstrap();
    EXPECT_TRUE(model->state().guestAccess) << lastLog();
    EXPECT_EQ(service().authorizeCount(), 1u);
    EXPECT_EQ(devicePublicKey(), key);

    // After it, the same key authorizes afresh.
    model.reset();
    actor.poll();
    clock->setNow(clock->now() + 301s);
    restart();
    bootstrap();
    EXPECT_TRUE(model->state().guestAccess) << lastLog();
    EXPECT_EQ(service().authorizeCount(), 2u);
    EXPECT_EQ(service().deviceKeys(), std::set<std::string>{key});
    ASSERT_TRUE(cacheItem());

    std::set<std::string> keys{key};
    for (const std::string& broken :
         {std::string("not base64 at all!"), guestBase64URLEncode(std::string(31, 'x'))}) {
        KeychainStringStore item(openStore(), std::string(MacGuestAccessService::identityService),
                                 std::string(MacGuestAccessService::identityAccount));
        ASSERT_TRUE(item.write(broken));
        const auto authorizations = service().authorizeCount();
        restart();
        bootstrap();
        // A new key: the cache bound to the old one is dropped and a new authorization made.
        ASSERT_TRUE(model->state().guestAccess) << lastLog();
        EXPECT_EQ(service().authorizeCount(), authorizations + 1);
        const std::string replaced = devicePublicKey();
        EXPECT_EQ(replaced.size(), 43u);
        EXPECT_TRUE(keys.insert(replaced).second) << "the key was not replaced";
        EXPECT_EQ(service().deviceKeys(), keys);

        // The replacement was stored, not only used.
        restart();
        auto identity = guest().service().identity();
        ASSERT_TRUE(identity) << identity.error().localizedDescription;
        EXPECT_EQ(identity->encodedPublicKey(), replaced);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, GuestKeyStore,
                         ::testing::Values(Backend::secretService, Backend::files),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                             return param.param == Backend::files ? "Files" : "SecretService";
                         });

}  // namespace
}  // namespace tavrin::testing
