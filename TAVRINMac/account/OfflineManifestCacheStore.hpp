#pragma once
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The secret-store service of the offline manifest items.
inline constexpr std::string_view offlineManifestService = "com.tavrin.macos.offline";

// The verified offline manifest of each scope, one secret-store item per scope. Keeps no cache:
// every call goes to the store. Store failures are KeychainCredentialError values.
//
// The items are named by a digest of their scope, so the store also keeps a list of the names it
// has written (the item `indexAccount`): a move of the secrets to another store (the one-time
// move to the keyring) can then take the manifests, which hold node credentials, along.
class OfflineManifestCacheStore {
public:
    OfflineManifestCacheStore(std::shared_ptr<SecretStore> secrets,
                              std::string service = std::string(offlineManifestService));

    const std::string& service() const { return service_; }

    // "manifest.v1." and the SHA-256 (lower-case hex) of the API base without surrounding "/",
    // a zero byte, the user id, a zero byte and the device id (the ids exactly as given).
    static std::string key(const OfflineAccessScope& scope);

    // The record of the scope when it is readable, belongs to that scope and is usable now.
    // A record that is unreadable, mismatched or no longer usable is deleted. A failed read of
    // the store says nothing about the record, so it leaves the item in place.
    std::optional<OfflineManifestCacheRecord> load(const OfflineAccessScope& scope,
                                                   std::chrono::system_clock::time_point now) const;
    // Replaces the scope's item with the record; an invalid scope or a record whose text is not
    // UTF-8 fails with OfflineAccessError storageFailure and writes nothing.
    Status save(const OfflineAccessScope& scope, const OfflineManifestCacheRecord& record) const;
    // Deletes the scope's item; a missing item counts as deleted, an invalid scope does nothing.
    Status clear(const OfflineAccessScope& scope) const;

    static constexpr std::string_view indexAccount = "manifest.index.v1";
    // The accounts of the items this store's service holds in `secrets`: every listed record's,
    // then the list itself (last, so that a move deleting them in order never loses the list
    // before the records). Empty when there is no list or it cannot be read.
    static std::vector<std::string> storedAccounts(
        const std::shared_ptr<SecretStore>& secrets,
        std::string service = std::string(offlineManifestService));

private:
    Status deleteRecord(const std::string& account) const;
    // Keeps the list of written records in step; best effort, as a record without its entry
    // is still used, it only stays behind in a move.
    void remember(const std::string& account) const;
    void forget(const std::string& account) const;

    std::shared_ptr<SecretStore> secrets_;
    std::string service_;
};

}  // namespace tavrin
