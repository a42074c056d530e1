#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryStorage.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

// One pending usage report: stored before it is sent, re-sent byte for byte until the service
// accepted it.
struct UsageReportRetryState {
    std::string nodeName;
    std::string source;
    std::string deviceID;
    std::int64_t uploadBytes = 0;
    std::int64_t downloadBytes = 0;
    std::int64_t totalBytes = 0;
    // An internet date-time in UTC without fractional seconds.
    std::string recordedAt;
    std::string runtimeEpoch;
    double reportedUploadTotal = 0;
    double reportedDownloadTotal = 0;
    // Absent in reports of the older form, which are sent with the legacy retry token.
    std::optional<std::string> nonce;

    friend bool operator==(const UsageReportRetryState&, const UsageReportRetryState&) = default;

    // The report of the traffic since the baselines, or nothing when there is nothing valid to
    // report (a bad number, no whole byte, a total past the signed 64-bit range). A counter
    // that went backwards (the core restarted) reports its current value.
    static std::optional<UsageReportRetryState> make(
        double currentUploadTotal, double currentDownloadTotal, double baselineUploadTotal,
        double baselineDownloadTotal, std::string nodeName, std::string source,
        std::string deviceID, std::string recordedAt, std::string runtimeEpoch, std::string nonce);

    bool isValid() const;

    // What the service is sent; the epoch and the reported totals stay local.
    boost::json::object requestBody() const;
    // The stored form: a JSON object of the field names.
    std::string storedData() const;
    // A valid report from stored bytes, else invalidPendingReport.
    static Result<UsageReportRetryState> decodeStoredData(std::string_view bytes);

    // The idempotency token of a report without a nonce: "legacy-macos:" and the SHA-256 of
    // the scope identity, a zero byte and the exact stored bytes.
    std::optional<std::string> legacyRetryToken(std::string_view persistedData,
                                                std::string_view scopeIdentity) const;
    // The baselines once this report was accepted: its totals within its own epoch, else 0.
    std::pair<double, double> acknowledgedBaselines(std::string_view currentRuntimeEpoch) const;

    static Result<std::optional<UsageReportRetryState>> load(UsageReportRetryStorage& storage,
                                                             std::string_view key);
    Status persist(UsageReportRetryStorage& storage, std::string_view key) const;
    static Status clear(UsageReportRetryStorage& storage, std::string_view key);
    // Moves a report from the older per-account key to the scoped key of the same storage,
    // copying the bytes unchanged and checking the copy; the older key is removed only when it
    // holds exactly the scoped key's bytes.
    static Result<std::optional<UsageReportRetryState>> migrateLegacy(
        UsageReportRetryStorage& storage, std::string_view legacyKey, std::string_view scopedKey);
};

// The outbox keys.
// "tavrin.usage_report.pending.v2." + the encoded origin + "." + the user id. Every character
// of the origin that is not a letter, mark or number becomes "%XX" per UTF-8 byte.
std::string usageReportRetryStorageKey(const UsageReportSessionScope& scope);
// The same key for an account of the offline data (API base and user id as texts).
std::string usageReportStorageKey(std::string_view apiBase, std::string_view userID);
// "tavrin.usage_report.pending.v1." + the account; empty (no legacy key) without an account.
std::string legacyUsageReportRetryStorageKey(const UsageReportSessionScope& scope);
// Origin, user id and device id joined by NUL characters: the input of the legacy token.
std::string usageReportScopeIdentity(const UsageReportSessionScope& scope);
// The origin encoding of the scoped key.
std::string encodedUsageReportOrigin(std::string_view origin);

}  // namespace tavrin
