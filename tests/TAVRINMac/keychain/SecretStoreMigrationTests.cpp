// The offline manifests (node credentials) go to the keyring with the other secrets, and no
// plain copy outlives a clear.
#include "TAVRINMac/keychain/SecretStoreMigration.hpp"

#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "support/OfflineManifestRecords.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tavrin {
namespace {

using namespace std::chrono;

// One fixed instant serves as the fetch time in the records and as the time given to load, so the
// results do not depend on the clock.
const auto fetched = sys_days{year{2026} / 3 / 1} + hours{9};
const OfflineAccessScope scope{"https://api.tavrin-a.test/api/v1", "user-7", "DEVICE-1"};

// Builds an equal record each time for the same scope, which lets the tests compare a loaded
// record with a fresh one instead of keeping the original.
OfflineManifestCacheRecord recordFor(const OfflineAccessScope& s) {
    return testing::offlineRecordFor(s, fetched);
}

// A missing folder counts as empty, because directory_iterator would throw for it. Subfolders
// count as one entry and are not entered.
std::size_t filesIn(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder)) return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

class SecretStoreMigrationTest : public ::testing::Test {
protected:
    // Stays first because folder and files are built from it. Being destroyed last, it also
    // outlives the store that works inside it.
    testing::TempDir home;
    std::filesystem::path folder = home / "secrets";
    std::shared_ptr<platform::FileSecretStore> files =
        std::make_shared<platform::FileSecretStore>(folder);
    std::shared_ptr<InMemorySecretStore> keyring = std::make_shared<InMemorySecretStore>();
};

TEST_F(SecretStoreMigrationTest, TheMoveToTheKeyringTakesTheOfflineManifestsAlong) {
    // A second scope with another server and user but the same device, so the move has to carry
    // more than one manifest.
    const OfflineAccessScope other{"https://api.tavrin-b.test/api/v1", "user-8", "DEVICE-1"};
    ASSERT_TRUE(OfflineManifestCacheStore(files).save(scope, recordFor(scope)));
    ASSERT_TRUE(OfflineManifestCacheStore(files).save(other, recordFor(other)));
    ASSERT_TRUE(files
                    ->write(KeychainCredentialStore::defaultService,
                            KeychainCredentialStore::defaultAccount,
                            R"({"access":"a","refresh":"r"})")
                    .isSuccess());

    SettingsStore settings(std::make_shared<platform::FileSettingsBackend>(home / "settings.json"));
    // The settings start by naming the file store, while select must end on the secret service.
    // That change is what calls for the move.
    settings.set(platform::secretBackendSettingsKey, boost::json::string("file"));
    // The manifests are stored under keys made from their scopes, so no fixed list of items could
    // name them; migratedSecretItems is therefore given the file store that holds them.
    platform::SecretStoreSelector selector(
        settings, files, keyring, [] { return SecretStatus::success(); },
        migratedSecretItems(files));
    const auto selection = selector.select();
    ASSERT_EQ(selection.backend, platform::SecretBackend::secretService)
        << selection.migration.description;
    ASSERT_TRUE(selection.migration.isSuccess()) << selection.migration.description;

    // Reads through the store that select returned, since that is the one a caller goes on to use.
    OfflineManifestCacheStore moved(selection.store);
    EXPECT_EQ(moved.load(scope, fetched), recordFor(scope));
    EXPECT_EQ(moved.load(other, fetched), recordFor(other));
    // Covers the credential item as well as the two manifests, because the whole folder must be
    // empty.
    EXPECT_EQ(filesIn(folder), 0u) << "no plain copy of any secret is left";
}

// A keyring chosen by an earlier version that moved no manifest: the plain copy goes as soon as
// its item is written again or cleared.
TEST_F(SecretStoreMigrationTest, EveryWriteOrClearRemovesAPlainCopyLeftBehind) {
    struct Case {
        const char* name;
        bool save;
    };
    // Both rounds share one folder and one keyring, so a round has to clean up after itself for
    // the count of one file to hold in the next.
    for (const Case c : {Case{"clear", false}, Case{"save", true}}) {
        SCOPED_TRACE(c.name);
        // Plants the plain copy directly in the file store, under the service and key that the
        // manifest store will use.
        ASSERT_TRUE(files
                        ->write(offlineManifestService, OfflineManifestCacheStore::key(scope),
                                recordFor(scope).encoded())
                        .isSuccess());
        ASSERT_EQ(filesIn(folder), 1u);
        auto store = std::make_shared<KeyringWithFileLeftovers>(keyring, files);
        OfflineManifestCacheStore manifests(store);
        if (c.save) {
            ASSERT_TRUE(manifests.save(scope, recordFor(scope)));
            EXPECT_EQ(manifests.load(scope, fetched), recordFor(scope));
        } else {
            ASSERT_TRUE(manifests.clear(scope));
            // The record was only in the file in this round, so finding it in the keyring would
            // mean that clearing had moved it there.
            EXPECT_FALSE(
                keyring->read(offlineManifestService, OfflineManifestCacheStore::key(scope))
                    .found());
        }
        // Checked before the clear below, which could remove the file itself and hide a save that
        // had left it behind.
        EXPECT_FALSE(
            files->read(offlineManifestService, OfflineManifestCacheStore::key(scope)).found());
        ASSERT_TRUE(manifests.clear(scope));
        EXPECT_EQ(filesIn(folder), 0u);
    }
}

}  // namespace
}  // namespace tavrin
