/*
 * Names the secret items to move from the file store to the keyring, and puts a store over both
 * for the time after the move. Reads use the keyring alone, while writes and removals touch the
 * keyring first and the files second. The files' outcome is discarded, so callers see only the
 * keyring's.
 */
#include "TAVRINMac/keychain/SecretStoreMigration.hpp"

#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"
#include "TAVRINMac/keychain/LANProxyCredentialStore.hpp"

#include <string>
#include <utility>

namespace tavrin {

std::vector<platform::SecretItemName> migratedSecretItems(
    const std::shared_ptr<SecretStore>& files) {
    // These two are listed whether or not `files` holds them, so whoever walks the list must
    // expect absent items. With two manifest accounts stored, the list has four entries.
    std::vector<platform::SecretItemName> items{
        {std::string(KeychainCredentialStore::defaultService),
         std::string(KeychainCredentialStore::defaultAccount)},
        {std::string(LANProxyCredentialStore::service),
         std::string(LANProxyCredentialStore::account)},
    };
    for (auto& account : OfflineManifestCacheStore::storedAccounts(files)) {
        items.push_back({std::string(offlineManifestService), std::move(account)});
    }
    return items;
}

KeyringWithFileLeftovers::KeyringWithFileLeftovers(std::shared_ptr<SecretStore> keyring,
                                                   std::shared_ptr<SecretStore> files)
    : keyring_(std::move(keyring)), files_(std::move(files)) {}

SecretReadResult KeyringWithFileLeftovers::read(std::string_view service,
                                                std::string_view account) {
    return keyring_->read(service, account);
}

SecretStatus KeyringWithFileLeftovers::write(std::string_view service, std::string_view account,
                                             std::string_view bytes) {
    // The file is removed only after the keyring has accepted the bytes; a failed write leaves the
    // older copy in place.
    SecretStatus written = keyring_->write(service, account, bytes);
    // The keyring now holds the item; an older plain copy is only a leak.
    if (written.isSuccess()) (void)files_->remove(service, account);
    return written;
}

SecretStatus KeyringWithFileLeftovers::remove(std::string_view service, std::string_view account) {
    SecretStatus removed = keyring_->remove(service, account);
    (void)files_->remove(service, account);
    return removed;
}

}  // namespace tavrin
