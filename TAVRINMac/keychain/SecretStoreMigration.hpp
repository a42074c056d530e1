#pragma once
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"
#include "platform/secrets/SecretStoreSelector.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace tavrin {

// Every item the application keeps in the secret store, as found in `files` (the store the
// one-time move to the keyring reads from): the session credentials, the LAN password, and the
// offline manifests the manifest store has listed there.
std::vector<platform::SecretItemName> migratedSecretItems(
    const std::shared_ptr<SecretStore>& files);

// The keyring once the secrets have moved there, with the plain files of an earlier version
// swept as their items change: writing or deleting an item also deletes its file, so that no
// clear leaves a plain copy behind (a move made before the manifests were listed left theirs).
class KeyringWithFileLeftovers final : public SecretStore {
public:
    KeyringWithFileLeftovers(std::shared_ptr<SecretStore> keyring,
                             std::shared_ptr<SecretStore> files);

    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override;
    // The keyring's outcome; the file goes whatever it is.
    SecretStatus remove(std::string_view service, std::string_view account) override;

private:
    std::shared_ptr<SecretStore> keyring_;
    std::shared_ptr<SecretStore> files_;
};

}  // namespace tavrin
