/*
 * Turns traffic counter readings into a pending usage report, checks it, and keeps it as JSON
 * under a key in the given storage until it is cleared. Counters and baselines go through make to
 * become a report, persist writes it, and load decodes it again; the same validity check guards
 * both the write and the read. Once a report is accepted, its saved totals supply the baselines
 * for the next one. The functions at the end build the storage keys, and migrateLegacy carries a
 * report from the older key to the newer one. All state lies in the report and the storage passed
 * in, so nothing is remembered here between calls.
 */
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/connection/UsageAPIOrigin.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <glib.h>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>

namespace tavrin {

namespace {

// 2^63 is exact as a double, while the largest signed 64-bit value is not, so the range check
// compares against this with >=.
constexpr double twoToThe63 = 9223372036854775808.0;
constexpr std::size_t maximumIdentifierLength = 128;

// Whole bytes since the baseline; a counter below its baseline started again from zero.
double delta(double current, double baseline) {
    // With a baseline of 1000, a counter at 1500.9 gives 500.9 and then 500; a counter at 300 lies
    // below the baseline and counts as 300.
    const double difference = current < baseline ? current : current - baseline;
    return std::floor(difference < 0 ? 0 : difference);
}

// The length is counted in graphemes, after trimming, so a character of several bytes counts once.
// The caller's text itself stays untrimmed.
bool validIdentifier(std::string_view text) {
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
    return !trimmed.empty() && text::graphemeCount(trimmed) <= maximumIdentifierLength;
}

// An internet date-time with seconds and a zone, without a fraction.
bool validRecordedAt(std::string_view text) {
    // The search for a dot refuses a fraction without depending on how the parser treats one.
    return text.find('.') == std::string_view::npos &&
           OfflineAccessDate::parseInternetDateTime(text).has_value();
}

boost::json::value totalValue(double total) {
    // Whole totals are written as integers, as they read.
    if (std::isfinite(total) && std::floor(total) == total &&
        std::fabs(total) < 9007199254740992.0) {
        // Below 2^53 every whole double converts exactly, so 1500.0 is written as 1500 without
        // loss. Larger or fractional totals stay doubles, and numberField reads both forms.
        return static_cast<std::int64_t>(total);
    }
    return total;
}

const boost::json::string* stringField(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// Only a value held as a signed 64-bit integer counts; a double or an unsigned value gives null,
// so a byte count is never rounded or wrapped on reading.
const std::int64_t* integerField(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_int64() : nullptr;
}

std::optional<double> numberField(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (const auto* i = value->if_int64()) return static_cast<double>(*i);
    if (const auto* u = value->if_uint64()) return static_cast<double>(*u);
    if (const auto* d = value->if_double()) return *d;
    return std::nullopt;
}

Error invalidPendingReport() {
    return usageReportRetryStorageError(UsageReportRetryStorageError::invalidPendingReport);
}

// Uses the Unicode category, so letters outside ASCII pass too. Punctuation and symbols such as
// ".", ":" and "%" fall to the default.
bool isLetterMarkOrNumber(char32_t c) {
    switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Only the numbers are checked here. The texts are taken as given, so a report with a blank device
// id can be made, but persist will refuse it.
std::optional<UsageReportRetryState> UsageReportRetryState::make(
    double currentUploadTotal, double currentDownloadTotal, double baselineUploadTotal,
    double baselineDownloadTotal, std::string nodeName, std::string source, std::string deviceID,
    std::string recordedAt, std::string runtimeEpoch, std::string nonce) {
    // This must come before the arithmetic: NaN compares false with everything and would slip past
    // the later range check into the integer cast.
    for (double number :
         {currentUploadTotal, currentDownloadTotal, baselineUploadTotal, baselineDownloadTotal}) {
        if (!std::isfinite(number) || number < 0) return std::nullopt;
    }
    const double upload = delta(currentUploadTotal, baselineUploadTotal);
    const double download = delta(currentDownloadTotal, baselineDownloadTotal);
    // Converting a double outside the signed 64-bit range is undefined, so both values are bounded
    // before the casts.
    if (upload >= twoToThe63 || download >= twoToThe63) return std::nullopt;
    UsageReportRetryState report;
    report.uploadBytes = static_cast<std::int64_t>(upload);
    report.downloadBytes = static_cast<std::int64_t>(download);
    // Two values that fit can still overflow together: 2^62 plus 2^62 is 2^63. Growth of 0.9 and
    // 0.7 floors to 0 and 0, which leaves no report.
    if (__builtin_add_overflow(report.uploadBytes, report.downloadBytes, &report.totalBytes) ||
        report.totalBytes < 1) {
        return std::nullopt;
    }
    report.nodeName = std::move(nodeName);
    report.source = std::move(source);
    report.deviceID = std::move(deviceID);
    report.recordedAt = std::move(recordedAt);
    report.runtimeEpoch = std::move(runtimeEpoch);
    // The raw counters are kept, not the differences, because acknowledgedBaselines later returns
    // them as the new starting point.
    report.reportedUploadTotal = currentUploadTotal;
    report.reportedDownloadTotal = currentDownloadTotal;
    report.nonce = std::move(nonce);
    return report;
}

bool UsageReportRetryState::isValid() const {
    if (!validIdentifier(deviceID)) return false;
    if (text::trimWhitespaceAndNewlines(runtimeEpoch).empty()) return false;
    // An absent nonce is allowed, a blank one is not.
    if (nonce && !validIdentifier(*nonce)) return false;
    std::int64_t sum = 0;
    if (uploadBytes < 0 || downloadBytes < 0 ||
        __builtin_add_overflow(uploadBytes, downloadBytes, &sum)) {
        return false;
    }
    // The total is stored separately, so it must agree with its parts: 4 up, 5 down and a total of
    // 10 is refused.
    if (totalBytes < 1 || totalBytes != sum) return false;
    // A difference from a non-negative baseline can't exceed its counter, so a reported total
    // below the byte count means the fields don't belong together.
    if (!std::isfinite(reportedUploadTotal) || !std::isfinite(reportedDownloadTotal) ||
        reportedUploadTotal < static_cast<double>(uploadBytes) ||
        reportedDownloadTotal < static_cast<double>(downloadBytes)) {
        return false;
    }
    return validRecordedAt(recordedAt);
}

boost::json::object UsageReportRetryState::requestBody() const {
    boost::json::object body{
        {"node_name", nodeName},           {"source", source},
        {"device_id", deviceID},           {"upload_bytes", uploadBytes},
        {"download_bytes", downloadBytes}, {"total_bytes", totalBytes},
        {"recorded_at", recordedAt},
    };
    if (nonce) {
        // The nonce is trimmed only for sending; storedData keeps it as it is.
        const std::string_view trimmed = text::trimWhitespaceAndNewlines(*nonce);
        if (!trimmed.empty()) body["nonce"] = trimmed;
    }
    return body;
}

std::string UsageReportRetryState::storedData() const {
    boost::json::object object{
        {"nodeName", nodeName},
        {"source", source},
        {"deviceID", deviceID},
        {"uploadBytes", uploadBytes},
        {"downloadBytes", downloadBytes},
        {"totalBytes", totalBytes},
        {"recordedAt", recordedAt},
        {"runtimeEpoch", runtimeEpoch},
        {"reportedUploadTotal", totalValue(reportedUploadTotal)},
        {"reportedDownloadTotal", totalValue(reportedDownloadTotal)},
    };
    if (nonce) object["nonce"] = *nonce;
    return boost::json::serialize(object);
}

Result<UsageReportRetryState> UsageReportRetryState::decodeStoredData(std::string_view bytes) {
    // A report is one flat object; anything nested deeper is not one.
    auto parsed = json::parseJSON(bytes, 4);
    if (!parsed || !parsed->is_object()) return invalidPendingReport();
    const boost::json::object& object = parsed->as_object();
    UsageReportRetryState report;
    for (auto [key, field] : {std::pair{"nodeName", &report.nodeName},
                              {"source", &report.source},
                              {"deviceID", &report.deviceID},
                              {"recordedAt", &report.recordedAt},
                              {"runtimeEpoch", &report.runtimeEpoch}}) {
        const boost::json::string* value = stringField(object, key);
        if (!value) return invalidPendingReport();
        *field = std::string(*value);
    }
    for (auto [key, field] : {std::pair{"uploadBytes", &report.uploadBytes},
                              {"downloadBytes", &report.downloadBytes},
                              {"totalBytes", &report.totalBytes}}) {
        const std::int64_t* value = integerField(object, key);
        if (!value) return invalidPendingReport();
        *field = *value;
    }
    for (auto [key, field] : {std::pair{"reportedUploadTotal", &report.reportedUploadTotal},
                              {"reportedDownloadTotal", &report.reportedDownloadTotal}}) {
        const std::optional<double> value = numberField(object, key);
        if (!value) return invalidPendingReport();
        *field = *value;
    }
    // A missing nonce and a JSON null both mean none, while any other type that is not a string
    // makes the whole report invalid.
    if (const boost::json::value* nonce = object.if_contains("nonce"); nonce && !nonce->is_null()) {
        if (!nonce->is_string()) return invalidPendingReport();
        report.nonce = std::string(nonce->get_string());
    }
    // Fields of the right type are not enough; this also checks the sums, identifiers and date
    // before a caller sees the report.
    if (!report.isValid()) return invalidPendingReport();
    return report;
}

// Pass the bytes as they lie in storage. Serializing the decoded report again may give different
// bytes, and so a different token for the same report.
std::optional<std::string> UsageReportRetryState::legacyRetryToken(
    std::string_view persistedData, std::string_view scopeIdentity) const {
    if (nonce && !text::trimWhitespaceAndNewlines(*nonce).empty()) return std::nullopt;
    if (persistedData.empty()) return std::nullopt;
    if (text::trimWhitespaceAndNewlines(scopeIdentity).empty()) return std::nullopt;
    std::string input(scopeIdentity);
    // The zero byte marks the boundary: without it, scope "ab" with data "c" would hash like scope
    // "a" with data "bc".
    input.push_back('\0');
    input.append(persistedData);
    return "legacy-macos:" + crypto::sha256Hex(input);
}

std::pair<double, double> UsageReportRetryState::acknowledgedBaselines(
    std::string_view currentRuntimeEpoch) const {
    // Totals of 1500 and 300 become the next baselines only while the epoch text matches exactly.
    // In another epoch the next report counts from zero.
    if (runtimeEpoch == currentRuntimeEpoch) return {reportedUploadTotal, reportedDownloadTotal};
    return {0, 0};
}

Result<std::optional<UsageReportRetryState>> UsageReportRetryState::load(
    UsageReportRetryStorage& storage, std::string_view key) {
    auto bytes = storage.data(key);
    // A storage failure, an empty key and undecodable bytes stay distinct results. Loading changes
    // nothing in the storage, so bad bytes remain under the key.
    if (!bytes) return bytes.takeError();
    if (!*bytes) return std::optional<UsageReportRetryState>();
    auto report = decodeStoredData(**bytes);
    if (!report) return report.takeError();
    return std::optional<UsageReportRetryState>(std::move(*report));
}

Status UsageReportRetryState::persist(UsageReportRetryStorage& storage,
                                      std::string_view key) const {
    // Checked before the storage is touched, so a refused report leaves the key's earlier bytes in
    // place.
    if (!isValid()) return invalidPendingReport();
    return storage.set(storedData(), key);
}

Status UsageReportRetryState::clear(UsageReportRetryStorage& storage, std::string_view key) {
    return storage.removeObject(key);
}

Result<std::optional<UsageReportRetryState>> UsageReportRetryState::migrateLegacy(
    UsageReportRetryStorage& storage, std::string_view legacyKey, std::string_view scopedKey) {
    using Found = std::optional<UsageReportRetryState>;
    // Equal keys must stop here: both reads would return the same bytes, and the removal below
    // would delete the only copy.
    if (legacyKey.empty() || scopedKey.empty() || legacyKey == scopedKey) return Found();
    auto scoped = storage.data(scopedKey);
    if (!scoped) return scoped.takeError();
    // Both keys are read before anything is written or removed, so a read error leaves the storage
    // as it was.
    auto legacy = storage.data(legacyKey);
    if (!legacy) return legacy.takeError();
    // The scoped report wins. If it can't be decoded, the error returns before the removal and the
    // legacy bytes survive; a legacy report with different bytes also stays.
    if (*scoped) {
        auto report = decodeStoredData(**scoped);
        if (!report) return report.takeError();
        if (*legacy && **legacy == **scoped) (void)storage.removeObject(legacyKey);
        return Found(std::move(*report));
    }
    if (!*legacy) return Found();
    // Decoding first keeps invalid bytes from occupying the scoped key. The raw bytes are then
    // copied rather than serialized anew, since the legacy token depends on them.
    auto report = decodeStoredData(**legacy);
    if (!report) return report.takeError();
    if (Status stored = storage.set(**legacy, scopedKey); !stored) return stored.takeError();
    auto copied = storage.data(scopedKey);
    if (!copied) return copied.takeError();
    // The legacy copy is removed only after the scoped key reads back identical; on a mismatch it
    // is still there.
    if (!*copied || **copied != **legacy) {
        return usageReportRetryStorageError(
            UsageReportRetryStorageError::migrationVerificationFailed);
    }
    // A failed removal leaves a copy that the next migration finds equal and removes.
    (void)storage.removeObject(legacyKey);
    return Found(std::move(*report));
}

std::string encodedUsageReportOrigin(std::string_view origin) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t pos = 0;
    while (pos < origin.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeNext(origin, pos);
        const std::string_view bytes = origin.substr(start, pos - start);
        // U+FFFD from any bytes but its own encoding, EF BF BD, is treated as malformed input,
        // whose bytes are escaped one by one.
        const bool invalid = c == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
        if (!invalid && isLetterMarkOrNumber(c)) {
            out.append(bytes);
            continue;
        }
        for (char raw : bytes) {
            // Where char is signed, a byte such as 0xE2 would be negative and index outside the
            // hex table; as unsigned it gives "E" and "2".
            const auto byte = static_cast<unsigned char>(raw);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

// Origin "a.b:80" and user 42 end in "a%2Eb%3A80.42". Dots in the origin are escaped, so the last
// dot always separates the user id.
std::string usageReportRetryStorageKey(const UsageReportSessionScope& scope) {
    return "tavrin.usage_report.pending.v2." + encodedUsageReportOrigin(scope.normalizedAPIOrigin) +
           "." + std::to_string(scope.userID);
}

// The user id is appended verbatim, so it matches the scope's key only when written as
// std::to_string would: "007" and 7 give different keys.
std::string usageReportStorageKey(std::string_view apiBase, std::string_view userID) {
    return "tavrin.usage_report.pending.v2." +
           encodedUsageReportOrigin(normalizedUsageAPIOrigin(apiBase)) + "." + std::string(userID);
}

std::string legacyUsageReportRetryStorageKey(const UsageReportSessionScope& scope) {
    // migrateLegacy takes the empty key as nothing to move.
    if (scope.normalizedAccount.empty()) return {};
    return "tavrin.usage_report.pending.v1." + scope.normalizedAccount;
}

// Changing the order or the separators would change the legacy tokens of reports still waiting to
// be sent.
std::string usageReportScopeIdentity(const UsageReportSessionScope& scope) {
    std::string identity = scope.normalizedAPIOrigin;
    identity.push_back('\0');
    identity += std::to_string(scope.userID);
    identity.push_back('\0');
    identity += scope.deviceID;
    return identity;
}

}  // namespace tavrin
