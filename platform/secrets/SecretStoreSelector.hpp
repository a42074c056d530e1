#pragma once
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class SettingsStore;
}

namespace tavrin::platform {

enum class SecretBackend { file, secretService };

// The settings key that records the backend ("file" or "secret-service"), and the one that marks
// a move to the keyring whose clean-up of the files is not finished.
inline constexpr std::string_view secretBackendSettingsKey = "tavrin.secrets.backend.v1";
inline constexpr std::string_view secretMigrationSettingsKey = "tavrin.secrets.migration.v1";

struct SecretItemName {
    std::string service;
    std::string account;
};

// Chooses where secrets live, once, and moves them to the keyring once it can.
//
// The rule, applied by select() at start-up:
// - Nothing recorded (first use; a value we do not know counts as nothing): when the keyring is
//   usable now (reachable, default collection present and unlocked), the items found in files are
//   copied to it and "secret-service" is recorded; otherwise "file" is recorded.
// - "file" recorded and the keyring usable now: the one-time migration. Every known item is read
//   from its file; one that exists is written to the keyring and read back to compare, one that
//   does not is removed from the keyring (the files are the truth until the switch). Only when
//   all are verified is "secret-service" recorded, together with the migration mark, and the
//   settings flushed; then the files are deleted and the mark cleared. Any failure before the
//   switch undoes this attempt's keyring copies and keeps "file"; a later launch tries again.
// - "secret-service" recorded: the keyring, for good (also when it is unavailable: its calls then
//   fail rather than read stale files). A mark left by an interrupted migration makes select()
//   delete the files that remain first.
// Items exist only by name here, so the migration moves exactly the items named to the selector:
// every owner of a secret must be listed.
class SecretStoreSelector {
public:
    struct Selection {
        SecretBackend backend = SecretBackend::file;
        std::shared_ptr<SecretStore> store;
        // Why a due migration or clean-up did not finish (for logs); success otherwise.
        SecretStatus migration;
    };

    SecretStoreSelector(SettingsStore& settings, std::shared_ptr<SecretStore> fileStore,
                        std::shared_ptr<SecretStore> keyringStore,
                        std::function<SecretStatus()> keyringUsable,
                        std::vector<SecretItemName> items);

    // Blocking (keyring calls and a settings flush): call once at start-up, off the GTK thread
    // when possible.
    Selection select();

    static std::string_view backendName(SecretBackend backend);

private:
    SecretStatus migrate(bool filesAreTruth);
    SecretStatus deleteFiles();

    SettingsStore& settings_;
    std::shared_ptr<SecretStore> fileStore_;
    std::shared_ptr<SecretStore> keyringStore_;
    std::function<SecretStatus()> keyringUsable_;
    std::vector<SecretItemName> items_;
};

}  // namespace tavrin::platform
