#pragma once
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Secrets as files, for machines without a keyring: one file a item, mode 0600, in a folder of
// mode 0700. A file is named by the lower-case hex SHA-256 of service + '\0' + account, so the
// names reveal neither. Writes are atomic; nothing is cached, so stores over one folder (in one
// process or several) see each other's writes at once. The bytes are kept as they are: without
// a keyring there is no safer place, and the folder's mode is the protection.
class FileSecretStore : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    SecretReadResult read(std::string_view service, std::string_view account) override;
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override;
    SecretStatus remove(std::string_view service, std::string_view account) override;

    static std::string itemFileName(std::string_view service, std::string_view account);

private:
    // Not found when the folder does not exist yet; a failure when it is not ours.
    SecretStatus checkExistingFolder() const;

    std::filesystem::path folder_;
};

}  // namespace tavrin::platform
