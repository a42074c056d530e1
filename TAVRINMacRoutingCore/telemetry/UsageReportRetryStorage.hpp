#pragma once
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Where pending usage reports wait until the service accepted them: bytes under text keys.
class UsageReportRetryStorage {
public:
    virtual ~UsageReportRetryStorage() = default;
    // The key's bytes, or nothing when the key holds none.
    virtual Result<std::optional<std::string>> data(std::string_view key) = 0;
    // Replaces what the key held.
    virtual Status set(std::string_view bytes, std::string_view key) = 0;
    // Removing a missing key succeeds.
    virtual Status removeObject(std::string_view key) = 0;
    // Puts the key's unreadable bytes out of the way, kept for a person to look at, so the key
    // is free again. Here: copied under the key and ".unreadable", then removed.
    virtual Status moveAside(std::string_view key);
};

// Failures of the reports themselves, apart from those of the storage.
inline constexpr std::string_view usageReportRetryStorageErrorDomain = "UsageReportRetryStorage";
enum class UsageReportRetryStorageError : std::int64_t {
    invalidPendingReport = 1,
    migrationVerificationFailed = 2,
};
Error usageReportRetryStorageError(UsageReportRetryStorageError kind);
bool isUsageReportRetryStorageError(const Error& error, UsageReportRetryStorageError kind);

}  // namespace tavrin
