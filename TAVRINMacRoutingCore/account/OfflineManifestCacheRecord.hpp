#pragma once
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A verified manifest kept for use while the service is unreachable, with the scope it belongs
// to and what the subscription looked like when it was fetched. Stored as one JSON object whose
// keys are the field names; manifestData travels as standard Base64.
struct OfflineManifestCacheRecord {
    std::int64_t schemaVersion = 1;
    std::string apiBase;
    std::string userID;
    std::string deviceID;
    std::string fetchedAt;         // OfflineAccessDate form
    std::string offlineExpiresAt;  // OfflineAccessDate form
    std::int64_t planLevel = 0;
    std::string planName;
    std::string subscriptionStatus;
    std::string subscriptionAccessMessage;
    std::string subscriptionExpiresAt;  // may be empty or not a date
    std::string configVersion;
    std::string manifestData;  // the manifest's JSON text, as bytes

    // How long a saved copy may stand in for the service.
    static constexpr std::chrono::seconds offlineValidity{86400};

    // The record a save writes: the scope (base without surrounding "/", ids trimmed), the plan
    // fields of the subscription object under their usual names, the manifest's version, and a
    // 24-hour window from now cut to milliseconds. Fails with an OfflineAccessError when the
    // scope is incomplete (callers check it first, quietly), the manifest holds a non-finite
    // number or no nodes, or the window is not usable at once (a subscription that has already
    // ended is never cached).
    static Result<OfflineManifestCacheRecord> make(const OfflineAccessScope& scope,
                                                   const boost::json::object& manifest,
                                                   const boost::json::object& subscription,
                                                   std::chrono::system_clock::time_point now);

    // The record's own scope.
    OfflineAccessScope scope() const { return {apiBase, userID, deviceID}; }

    // The validity window is well-formed and holds now (fetchedAt <= now < offlineExpiresAt),
    // the record's scope is valid, the manifest is an object with a non-empty "nodes" array,
    // and a subscription end date, when it parses, is still ahead.
    bool isUsable(std::chrono::system_clock::time_point now) const;

    // The JSON text of the stored form.
    std::string encoded() const;
    // The stored form back; nothing when it is not JSON, a key is missing or a value has the
    // wrong type (integers must be whole numbers, manifestData valid Base64). Other keys are
    // ignored.
    static std::optional<OfflineManifestCacheRecord> decode(std::string_view text);

    friend bool operator==(const OfflineManifestCacheRecord&,
                           const OfflineManifestCacheRecord&) = default;
};

}  // namespace tavrin
