#pragma once
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

// The secret-store service of the offline manifest items.
inline constexpr std::string_view offlineManifestService = "com.tavrin.macos.offline";

// The verified offline manifest of each scope, one secret-store item per scope. Keeps no cache:
// every call goes to the store. Store failures are KeychainCredentialError values.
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

private:
    std::shared_ptr<SecretStore> secrets_;
    std::string service_;
};

}  // namespace tavrin
