#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>
#include <utility>

namespace tavrin {

OfflineManifestCacheStore::OfflineManifestCacheStore(std::shared_ptr<SecretStore> secrets,
                                                     std::string service)
    : secrets_(std::move(secrets)), service_(std::move(service)) {}

std::string OfflineManifestCacheStore::key(const OfflineAccessScope& scope) {
    std::string bytes = scope.normalizedAPIBase();
    bytes.push_back('\0');
    bytes += scope.userID;
    bytes.push_back('\0');
    bytes += scope.deviceID;

    return "manifest.v1." + crypto::sha256Hex(bytes);
}

std::optional<OfflineManifestCacheRecord> OfflineManifestCacheStore::load(
    const OfflineAccessScope& scope, std::chrono::system_clock::time_point now) const {
    if (!scope.isValid()) return std::nullopt;
    const KeychainStringStore item(secrets_, service_, key(scope));
    auto read = item.read();
    if (!read) {
        // A store that cannot be read right now (locked, busy, I/O) is no verdict on the
        // record; only content that is not text is.
        const auto failure = KeychainCredentialError::from(read.error());
        if (!failure || failure->statusCode() != secret_status::success) return std::nullopt;
    } else if (read->has_value()) {
        auto record = OfflineManifestCacheRecord::decode(**read);
        if (record && trimmingSlashes(record->apiBase) == scope.normalizedAPIBase() &&
            record->userID == text::trimWhitespaceAndNewlines(scope.userID) &&
            record->deviceID == text::trimWhitespaceAndNewlines(scope.deviceID) &&
            record->isUsable(now)) {
            return record;
        }
    }
    (void)item.deleteItem();
    return std::nullopt;
}

Status OfflineManifestCacheStore::save(const OfflineAccessScope& scope,
                                       const OfflineManifestCacheRecord& record) const {
    if (!scope.isValid()) return OfflineAccessError::storageFailure("incomplete scope").toError();
    const auto text = record.encoded();
    if (!text::isValidUTF8(text)) {
        return OfflineAccessError::storageFailure("encoded cache record is not UTF-8").toError();
    }
    return KeychainStringStore(secrets_, service_, key(scope)).write(text);
}

Status OfflineManifestCacheStore::clear(const OfflineAccessScope& scope) const {
    if (!scope.isValid()) return {};
    return KeychainStringStore(secrets_, service_, key(scope)).deleteItem();
}

}  // namespace tavrin
