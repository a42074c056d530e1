/*
 * Picks the secret store at start-up and carries secrets over from files to the keyring. The
 * recorded backend setting drives select(): a recorded keyring is taken as it is, while in the
 * other cases the keyring is tested and migrate() attempted. The settings flush inside migrate()
 * is the turning point: before it the files still count and the keyring copies can be undone,
 * after it the files are leftovers for deleteFiles(). The mark stored with the switch carries an
 * unfinished clean-up over to the next launch.
 */
#include "platform/secrets/SecretStoreSelector.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <optional>
#include <utility>

namespace tavrin::platform {

namespace {

constexpr std::string_view fileName = "file";
constexpr std::string_view secretServiceName = "secret-service";
constexpr std::string_view migrationMark = "file-to-secret-service";

std::optional<SecretBackend> recordedBackend(const SettingsStore& settings) {
    const auto value = settings.optionalString(secretBackendSettingsKey);
    if (!value) return std::nullopt;
    if (*value == fileName) return SecretBackend::file;
    if (*value == secretServiceName) return SecretBackend::secretService;
    return std::nullopt;
}

}  // namespace

SecretStoreSelector::SecretStoreSelector(SettingsStore& settings,
                                         std::shared_ptr<SecretStore> fileStore,
                                         std::shared_ptr<SecretStore> keyringStore,
                                         std::function<SecretStatus()> keyringUsable,
                                         std::vector<SecretItemName> items)
    : settings_(settings),
      fileStore_(std::move(fileStore)),
      keyringStore_(std::move(keyringStore)),
      keyringUsable_(std::move(keyringUsable)),
      items_(std::move(items)) {}

std::string_view SecretStoreSelector::backendName(SecretBackend backend) {
    return backend == SecretBackend::file ? fileName : secretServiceName;
}

SecretStoreSelector::Selection SecretStoreSelector::select() {
    const auto recorded = recordedBackend(settings_);
    if (recorded == SecretBackend::secretService) {
        Selection selection{SecretBackend::secretService, keyringStore_, SecretStatus::success()};
        // The result of the clean-up goes into the selection for logging and does not change the
        // store: the keyring already holds every secret that was moved.
        if (settings_.contains(secretMigrationSettingsKey)) selection.migration = deleteFiles();
        return selection;
    }

    if (keyringUsable_().isSuccess()) {
        // Under a recorded "file" the files are the truth, so keyring items they lack are stale.
        auto status = migrate(recorded == SecretBackend::file);
        if (status.isSuccess()) {
            return {SecretBackend::secretService, keyringStore_, deleteFiles()};
        }
        // With "file" recorded, the next launch calls migrate(true) and removes keyring items that
        // have no file, where a first use would have left them alone.
        if (!recorded) {
            settings_.set(secretBackendSettingsKey, boost::json::string(fileName));
            (void)settings_.flush();
        }
        return {SecretBackend::file, fileStore_, std::move(status)};
    }

    if (!recorded) {
        settings_.set(secretBackendSettingsKey, boost::json::string(fileName));
        (void)settings_.flush();
    }
    // A keyring that cannot be used now is not a failed migration, so the status is success.
    return {SecretBackend::file, fileStore_, SecretStatus::success()};
}

SecretStatus SecretStoreSelector::migrate(bool filesAreTruth) {
    // These point into items_, which stays unchanged during the call.
    std::vector<const SecretItemName*> copied;
    auto undo = [&] {
        for (const auto* item : copied) (void)keyringStore_->remove(item->service, item->account);
    };

    for (const auto& item : items_) {
        auto read = fileStore_->read(item.service, item.account);
        if (read.status.isItemNotFound()) {
            // On first use an item without a file may already live in the keyring, so it is left
            // there.
            if (!filesAreTruth) continue;
            auto removed = keyringStore_->remove(item.service, item.account);
            if (removed.isFailure()) {
                undo();
                return removed;
            }
            continue;
        }
        // An error other than "not found" must stop the move: taken for a missing item, the secret
        // would be skipped here and its file deleted later.
        if (!read.found()) {
            undo();
            return read.status;
        }
        if (auto written = keyringStore_->write(item.service, item.account, read.bytes);
            !written.isSuccess()) {
            undo();
            return written;
        }
        // Noted before the read-back, so that undo() also removes a copy that fails the
        // comparison.
        copied.push_back(&item);
        auto back = keyringStore_->read(item.service, item.account);
        if (!back.found() || back.bytes != read.bytes) {
            undo();
            return back.found() ? SecretStatus::failure(secret_status::ioError,
                                                        "the keyring gave back other bytes")
                                : back.status;
        }
    }

    // The switch and the mark are stored together; the files go only once both are on disk.
    settings_.set(secretBackendSettingsKey, boost::json::string(secretServiceName));
    settings_.set(secretMigrationSettingsKey, boost::json::string(migrationMark));
    if (auto flushed = settings_.flush(); !flushed) {
        // Not stored: the next launch would read the files again, so keep using them now.
        settings_.set(secretBackendSettingsKey, boost::json::string(fileName));
        settings_.remove(secretMigrationSettingsKey);
        (void)settings_.flush();
        undo();
        return SecretStatus::failure(
            secret_status::ioError,
            "cannot record the move to the keyring: " + flushed.error().localizedDescription);
    }
    return SecretStatus::success();
}

SecretStatus SecretStoreSelector::deleteFiles() {
    for (const auto& item : items_) {
        if (auto removed = fileStore_->remove(item.service, item.account); removed.isFailure()) {
            return removed;  // the mark stays, so the next launch tries again
        }
    }
    // The mark goes last, after every removal has passed. If this flush does not reach the disk,
    // the mark is still there at the next launch and the deletion is repeated.
    settings_.remove(secretMigrationSettingsKey);
    (void)settings_.flush();
    return SecretStatus::success();
}

}  // namespace tavrin::platform
