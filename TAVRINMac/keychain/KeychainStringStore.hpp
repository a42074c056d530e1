#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// One item of the secret store, named by service and account, read and written as UTF-8 text.
// A plain value: copies name the same item, and any thread may use it. Failures are
// KeychainCredentialError.
class KeychainStringStore {
public:
    KeychainStringStore(std::shared_ptr<SecretStore> secrets, std::string service,
                        std::string account);

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    // The item's text; nothing when there is no item. A stored value that is not UTF-8 fails
    // with status(0).
    Result<std::optional<std::string>> read() const;
    // Stores the text; an empty text deletes the item instead.
    Status write(std::string_view text) const;
    // Deletes the item; an item that does not exist counts as deleted.
    Status deleteItem() const;

private:
    std::shared_ptr<SecretStore> secrets_;
    std::string service_;
    std::string account_;
};

}  // namespace tavrin
