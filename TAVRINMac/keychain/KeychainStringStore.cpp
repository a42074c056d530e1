/*
 * Reads, writes and deletes one secret item, turning the store's status codes into
 * KeychainCredentialError. A missing item is no failure, neither for read nor for deleteItem.
 */
#include "TAVRINMac/keychain/KeychainStringStore.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

namespace {

Error statusError(std::int32_t code) {
    return KeychainCredentialError::status(code).toError();
}

}  // namespace

KeychainStringStore::KeychainStringStore(std::shared_ptr<SecretStore> secrets, std::string service,
                                         std::string account)
    : secrets_(std::move(secrets)), service_(std::move(service)), account_(std::move(account)) {}

Result<std::optional<std::string>> KeychainStringStore::read() const {
    auto result = secrets_->read(service_, account_);
    // Tested before isSuccess, which would otherwise turn a missing item into an error.
    if (result.status.isItemNotFound()) return std::optional<std::string>();
    if (!result.status.isSuccess()) return statusError(result.status.code);
    // The store itself succeeded and has no failure code to give, so the error carries the success
    // code.
    if (!text::isValidUTF8(result.bytes)) return statusError(secret_status::success);
    return std::optional<std::string>(std::move(result.bytes));
}

Status KeychainStringStore::write(std::string_view text) const {
    // After this, read gives nothing rather than an empty string.
    if (text.empty()) return deleteItem();
    const auto status = secrets_->write(service_, account_, text);
    if (!status.isSuccess()) return statusError(status.code);
    return {};
}

Status KeychainStringStore::deleteItem() const {
    const auto status = secrets_->remove(service_, account_);
    // Asks for isFailure, not for the lack of success, so that removing a missing item passes.
    if (status.isFailure()) return statusError(status.code);
    return {};
}

}  // namespace tavrin
