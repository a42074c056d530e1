/*
 * Plays whole launches of the app against in-memory stores, to check which secret store
 * `SecretStoreSelector` picks and how it moves items from files to the keyring. A test sets
 * `keyringState`, calls `launch()`, and then looks at the selection, the two stores and the
 * settings that were saved. The backend and both stores live on between launches, while the
 * settings store is made anew, so a launch knows of earlier ones only what was really saved. A
 * migration copies and checks the items, records the keyring as the choice, and then removes the
 * files; a marker in the settings stands for a clean-up still to be done.
 */
#include "platform/secrets/SecretStoreSelector.hpp"

#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

// Settings kept between "launches" of a test, with a switch that makes writes fail.
class MemorySettingsBackend : public SettingsBackend {
public:
    Result<boost::json::object> load() override {
        std::lock_guard lock(mutex);
        return stored;
    }
    // The failure switch is tested before anything is changed, so a failed call leaves the stored
    // settings as they were. In a change, a value sets its key and an empty one removes it.
    Status apply(const SettingsChanges& changes) override {
        std::lock_guard lock(mutex);
        if (failWrites) return Error("Settings", 1, "disk full");
        for (const auto& [key, value] : changes) {
            if (value) {
                stored[key] = *value;
            } else {
                stored.erase(key);
            }
        }
        return {};
    }

    // Public, so that the fixture can lock it when it reads `stored` directly.
    std::mutex mutex;
    boost::json::object stored;
    bool failWrites = false;
};

// The two items the selector is told to migrate. `credentials` comes first in that list, so it is
// also the first to be copied.
const SecretItemName credentials{"com.tavrin.macos.auth", "session-credentials-v1"};
const SecretItemName lan{"com.tavrin.macos.lan", "tavrin.lan.credentials.v1"};

class SecretStoreSelectorTest : public ::testing::Test {
protected:
    // One launch: a fresh settings store over the kept settings, and a selection.
    SecretStoreSelector::Selection launch() {
        // A new store starts from what the backend holds; nothing remembered by the previous one
        // carries over.
        settings = std::make_unique<SettingsStore>(backend);
        // The lambda reads `keyringState` when it is called, so a test changes the keyring's
        // condition for the next launch by assigning to that member.
        SecretStoreSelector selector(*settings, files, keyring, [this] { return keyringState; },
                                     {credentials, lan});
        // Settings are flushed before the selection is returned, because `recorded` and `marked`
        // look at the backend. The flush may fail on purpose in some tests, so its result is not
        // checked.
        auto selection = selector.select();
        (void)settings->flush();
        return selection;
    }

    // The backend name that was saved, or an empty string if there is none or it is not a string.
    // It is read from the backend, so it shows what the next launch will find.
    std::string recorded() const {
        std::lock_guard lock(backend->mutex);
        const auto* value = backend->stored.if_contains(secretBackendSettingsKey);
        return value && value->is_string() ? std::string(value->as_string()) : std::string();
    }
    // The presence of the key is what counts here, not its value.
    bool marked() const {
        std::lock_guard lock(backend->mutex);
        return backend->stored.contains(secretMigrationSettingsKey);
    }

    // Held by shared pointer so that it outlives each settings store. A test assigns a new one to
    // go back to a first use.
    std::shared_ptr<MemorySettingsBackend> backend = std::make_shared<MemorySettingsBackend>();
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<InMemorySecretStore> files = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<InMemorySecretStore> keyring = std::make_shared<InMemorySecretStore>();
    SecretStatus keyringState = SecretStatus::success();
};

TEST_F(SecretStoreSelectorTest, FirstUseChoosesByWhetherTheKeyringIsUsable) {
    struct Case {
        const char* name;
        SecretStatus state;
        SecretBackend expected;
        const char* record;
    };
    const std::vector<Case> cases = {
        {"usable", SecretStatus::success(), SecretBackend::secretService, "secret-service"},
        {"locked", SecretStatus::failure(secret_status::interactionNotAllowed, "locked"),
         SecretBackend::file, "file"},
        {"absent", SecretStatus::failure(secret_status::notAvailable, "no bus"),
         SecretBackend::file, "file"},
    };
    for (const auto& c : cases) {
        // A new backend has no record, so every case is a first use. The two secret stores stay
        // empty throughout, which leaves nothing to migrate.
        backend = std::make_shared<MemorySettingsBackend>();
        keyringState = c.state;
        const auto selection = launch();
        EXPECT_EQ(selection.backend, c.expected) << c.name;
        // Comparing addresses shows which of the two objects was handed out; the casts bring both
        // to the type that the selection holds.
        EXPECT_EQ(selection.store.get(), c.expected == SecretBackend::file
                                             ? static_cast<SecretStore*>(files.get())
                                             : static_cast<SecretStore*>(keyring.get()))
            << c.name;
        EXPECT_EQ(recorded(), c.record) << c.name;
        EXPECT_FALSE(marked()) << c.name;
    }
}

TEST_F(SecretStoreSelectorTest, TheRecordedChoiceHoldsOnLaterLaunches) {
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    // With no usable keyring at first, files are chosen.
    ASSERT_EQ(launch().backend, SecretBackend::file);

    // Chosen once: a keyring that goes away later does not send us back to files.
    backend = std::make_shared<MemorySettingsBackend>();
    keyringState = SecretStatus::success();
    ASSERT_EQ(launch().backend, SecretBackend::secretService);
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    EXPECT_EQ(launch().backend, SecretBackend::secretService);
    EXPECT_EQ(recorded(), "secret-service");
}

TEST_F(SecretStoreSelectorTest, FilesMoveToTheKeyringOnceItBecomesUsable) {
    keyringState = SecretStatus::failure(secret_status::interactionNotAllowed, "locked");
    ASSERT_EQ(launch().backend, SecretBackend::file);
    // Written straight into the store, as the app would have done while files were in use.
    ASSERT_TRUE(files->write(credentials.service, credentials.account, "{\"a\":1}").isSuccess());
    // A stale keyring copy of an item the files no longer hold must not come back.
    ASSERT_TRUE(keyring->write(lan.service, lan.account, "old password").isSuccess());

    keyringState = SecretStatus::success();
    const auto selection = launch();
    EXPECT_EQ(selection.backend, SecretBackend::secretService);
    EXPECT_TRUE(selection.migration.isSuccess()) << selection.migration.description;
    EXPECT_EQ(keyring->read(credentials.service, credentials.account).bytes, "{\"a\":1}");
    // While the record says "file", the files are the truth, also about what is missing. So the
    // old `lan` item is deleted from the keyring and not kept.
    EXPECT_TRUE(keyring->read(lan.service, lan.account).status.isItemNotFound());
    EXPECT_EQ(files->itemCount(), 0u);
    EXPECT_EQ(recorded(), "secret-service");
    // The files are gone, so no clean-up is left to mark.
    EXPECT_FALSE(marked());
}

TEST_F(SecretStoreSelectorTest, FirstUseWithAUsableKeyringTakesOverLeftoverFiles) {
    ASSERT_TRUE(files->write(lan.service, lan.account, "password").isSuccess());
    // Without a record nothing says the keyring is stale: its items stay.
    ASSERT_TRUE(keyring->write(credentials.service, credentials.account, "kept").isSuccess());
    // No launch came before, so there is no record. The leftover file is still moved, but a
    // keyring item without a file is left alone, unlike in the test above.
    EXPECT_EQ(launch().backend, SecretBackend::secretService);
    EXPECT_EQ(keyring->read(lan.service, lan.account).bytes, "password");
    EXPECT_EQ(keyring->read(credentials.service, credentials.account).bytes, "kept");
    EXPECT_EQ(files->itemCount(), 0u);
}

TEST_F(SecretStoreSelectorTest, AFailedMigrationKeepsTheFilesAndUndoesItsCopies) {
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    ASSERT_EQ(launch().backend, SecretBackend::file);
    ASSERT_TRUE(files->write(credentials.service, credentials.account, "tokens").isSuccess());
    ASSERT_TRUE(files->write(lan.service, lan.account, "password").isSuccess());
    keyringState = SecretStatus::success();

    struct Fault {
        const char* name;
        std::function<void()> inject;
    };
    // The faults follow the order of a migration: reading the file, writing to the keyring,
    // reading back to check, and saving the new choice. At the last one all copies are already
    // made and must still be taken back.
    const std::vector<Fault> faults = {
        {"file read", [&] { files->failNextRead(secret_status::ioError); }},
        {"keyring write", [&] { keyring->failNextWrite(secret_status::ioError); }},
        // The first item was copied; the read-back of the check fails.
        {"keyring read-back", [&] { keyring->failNextRead(secret_status::interactionNotAllowed); }},
        {"settings flush", [&] { backend->failWrites = true; }},
    };
    // Every round must end in the state it began with: two files, an empty keyring, "file" on
    // record and no marker. The next fault therefore starts from the same point.
    for (const auto& fault : faults) {
        fault.inject();
        const auto selection = launch();
        // Switched off at once, so that the next round is not hit by this fault as well.
        backend->failWrites = false;
        EXPECT_EQ(selection.backend, SecretBackend::file) << fault.name;
        EXPECT_TRUE(selection.migration.isFailure()) << fault.name;
        EXPECT_EQ(recorded(), "file") << fault.name;
        EXPECT_FALSE(marked()) << fault.name;
        EXPECT_EQ(files->itemCount(), 2u) << fault.name;
        EXPECT_EQ(keyring->itemCount(), 0u) << fault.name;
    }

    // The next launch finishes the job.
    const auto selection = launch();
    // The earlier failures left nothing behind that would stop a later attempt.
    EXPECT_EQ(selection.backend, SecretBackend::secretService);
    EXPECT_EQ(keyring->read(lan.service, lan.account).bytes, "password");
    EXPECT_EQ(files->itemCount(), 0u);
}

TEST_F(SecretStoreSelectorTest, AnInterruptedCleanUpResumesOnTheNextLaunch) {
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    ASSERT_EQ(launch().backend, SecretBackend::file);
    ASSERT_TRUE(files->write(credentials.service, credentials.account, "tokens").isSuccess());
    keyringState = SecretStatus::success();

    // This fault strikes after the switch to the keyring has been saved. The choice therefore
    // stands, the migration is reported as failed, and the marker and the one file remain.
    files->failNextRemove(secret_status::ioError);
    auto selection = launch();
    EXPECT_EQ(selection.backend, SecretBackend::secretService);
    EXPECT_TRUE(selection.migration.isFailure());
    EXPECT_TRUE(marked());
    EXPECT_EQ(files->itemCount(), 1u);

    // Even with the keyring gone the files (no longer the truth) are cleaned up.
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    // The marker is enough to resume: only files have to be deleted, and the tokens have been in
    // the keyring since the launch before.
    selection = launch();
    EXPECT_EQ(selection.backend, SecretBackend::secretService);
    EXPECT_TRUE(selection.migration.isSuccess());
    EXPECT_FALSE(marked());
    EXPECT_EQ(files->itemCount(), 0u);
    EXPECT_EQ(keyring->read(credentials.service, credentials.account).bytes, "tokens");
}

TEST_F(SecretStoreSelectorTest, AnUnknownRecordCountsAsFirstUse) {
    // A name the selector does not know is treated like no record: it chooses by the keyring's
    // state and writes its own choice over the old value.
    backend->stored[secretBackendSettingsKey] = "something-newer";
    keyringState = SecretStatus::failure(secret_status::notAvailable, "no bus");
    EXPECT_EQ(launch().backend, SecretBackend::file);
    EXPECT_EQ(recorded(), "file");
}

}  // namespace
}  // namespace tavrin::platform
