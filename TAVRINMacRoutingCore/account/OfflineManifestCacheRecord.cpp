/*
 * Builds the cached copy of a manifest, turns it into stored text and back, and decides whether it
 * may be used at a given time. make fills a record and then puts it through isUsable, so a new
 * record has met the same test that a later read applies. encoded and decode mirror each other key
 * for key. decode checks only presence and types, so a decoded record still needs isUsable before
 * its dates, scope and manifest can be relied on.
 */
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <initializer_list>

namespace tavrin {
namespace {

// A stored record is small and flat; the manifest inside it is parsed separately.
constexpr std::size_t recordDepth = 8;
// Limit for reading manifestData back in isUsable. Because make ends with that check, a manifest
// the parser refuses at this limit never becomes a record.
constexpr std::size_t manifestDepth = 64;

// A key holding null or a number fails just like a missing key, and out is then left untouched.
bool readText(const boost::json::object& object, std::string_view key, std::string& out) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return false;
    out = std::string(value->get_string());
    return true;
}

// Boost.JSON keeps a number as int64, uint64 or double depending on how it was written, so all
// three are tried. 3 and 3.0 both give 3, while 3.5 and "3" are refused.
bool readInteger(const boost::json::object& object, std::string_view key, std::int64_t& out) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) return false;
    if (value->is_int64()) {
        out = value->get_int64();
        return true;
    }
    if (value->is_uint64()) {
        // Without this test, a value above INT64_MAX would turn negative in the cast.
        if (value->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(value->get_uint64());
        return true;
    }
    if (value->is_double()) {
        const double number = value->get_double();
        // The range must be settled before the cast, which is undefined for a double that does not
        // fit. The lower bound, -2^63, is itself a valid int64, but 2^63 is one past the largest,
        // hence < on one side and >= on the other.
        if (!std::isfinite(number) || std::trunc(number) != number ||
            number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
            return false;
        }
        out = static_cast<std::int64_t>(number);
        return true;
    }
    return false;
}

// JSON text has no form for infinities or NaN.
bool isRepresentable(const boost::json::value& value) {
    // Only doubles can fail. Arrays and objects are searched recursively, so one NaN deep inside
    // refuses the whole manifest.
    if (value.is_double()) return std::isfinite(value.get_double());
    if (value.is_array()) {
        for (const auto& element : value.get_array()) {
            if (!isRepresentable(element)) return false;
        }
    }
    if (value.is_object()) {
        for (const auto& entry : value.get_object()) {
            if (!isRepresentable(entry.value())) return false;
        }
    }
    return true;
}

std::string trimmedText(const boost::json::object& object,
                        std::initializer_list<std::string_view> keys) {
    return text::trimmed(json::text(json::firstPresent(object, keys)));
}

}  // namespace

Result<OfflineManifestCacheRecord> OfflineManifestCacheRecord::make(
    const OfflineAccessScope& scope, const boost::json::object& manifest,
    const boost::json::object& subscription, std::chrono::system_clock::time_point now) {
    if (!scope.isValid()) return OfflineAccessError::storageFailure("incomplete scope").toError();
    // Has to come before serialize below, since text written from a non-finite number could not
    // give the same value back.
    if (!isRepresentable(manifest)) {
        return OfflineAccessError::invalidManifest("node manifest is not valid JSON").toError();
    }
    const auto* nodes = manifest.if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array() || nodes->get_array().empty()) {
        return OfflineAccessError::invalidManifest("node manifest does not contain any nodes")
            .toError();
    }
    // Both times are brought to storage precision before formatting, so that the window tested at
    // the end is the one the stored text describes. The expiry is counted from the rounded fetch
    // time, not from now.
    const auto fetched = OfflineAccessDate::normalizedForStorage(now);
    const auto expires = OfflineAccessDate::normalizedForStorage(fetched + offlineValidity);

    OfflineManifestCacheRecord record;
    record.schemaVersion = 1;
    record.apiBase = scope.normalizedAPIBase();
    record.userID = text::trimmed(scope.userID);
    record.deviceID = text::trimmed(scope.deviceID);
    record.fetchedAt = OfflineAccessDate::format(fetched);
    record.offlineExpiresAt = OfflineAccessDate::format(expires);
    // The key lists here and below accept camel-case and snake-case spellings of the same field.
    record.planLevel = json::toInt64Trunc(json::number(
        json::firstPresent(subscription, {"planLevel", "plan_level", "level", "tier"})));
    record.planName = trimmedText(subscription, {"planName", "plan_name", "plan", "name"});
    record.subscriptionStatus = trimmedText(subscription, {"status"});
    record.subscriptionAccessMessage =
        trimmedText(subscription, {"accessMessage", "access_message"});
    record.subscriptionExpiresAt =
        trimmedText(subscription, {"endAt", "end_at", "expiresAt", "expires_at"});
    record.configVersion = trimmedText(manifest, {"manifestVersion", "manifest_version",
                                                  "configVersion", "config_version", "version"});
    record.manifestData = boost::json::serialize(manifest);
    // Tests the finished record, reading its dates and manifest text back from their stored form.
    // The time passed is fetched, the first instant of the window, rather than now. A subscription
    // whose end parses and is not later than fetched also fails here and is reported with this
    // same message.
    if (!record.isUsable(fetched)) {
        return OfflineAccessError::invalidManifest("cache validity window is inconsistent")
            .toError();
    }
    return record;
}

bool OfflineManifestCacheRecord::isUsable(std::chrono::system_clock::time_point now) const {
    const auto fetched = OfflineAccessDate::parse(fetchedAt);
    const auto expires = OfflineAccessDate::parse(offlineExpiresAt);
    if (!fetched || !expires) return false;
    // The window is half-open: a copy fetched at 10:00 is usable from exactly 10:00 and no longer
    // at exactly 10:00 the next day. A clock set back to before fetchedAt makes the record
    // unusable too.
    if (!(*expires > *fetched) || now < *fetched || !(now < *expires)) return false;
    if (!scope().isValid()) return false;

    // The manifest text is parsed again on each call that gets this far, so the cheaper date and
    // scope checks come first.
    const auto manifest = json::parseJSON(manifestData, manifestDepth);
    if (!manifest || !manifest->is_object()) return false;
    const auto* nodes = manifest->get_object().if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array() || nodes->get_array().empty()) return false;

    // The subscription end can only shorten the window. Text that does not parse as a date sets no
    // limit, and an end equal to now already counts as past.
    if (const auto subscriptionEnd = OfflineAccessDate::parse(subscriptionExpiresAt)) {
        return now < *subscriptionEnd;
    }
    return true;
}

std::string OfflineManifestCacheRecord::encoded() const {
    // decode requires every key written here. Renaming one, or adding one that decode then
    // demands, makes records saved earlier decode to nothing.
    const boost::json::object object{
        {"schemaVersion", schemaVersion},
        {"apiBase", apiBase},
        {"userID", userID},
        {"deviceID", deviceID},
        {"fetchedAt", fetchedAt},
        {"offlineExpiresAt", offlineExpiresAt},
        {"planLevel", planLevel},
        {"planName", planName},
        {"subscriptionStatus", subscriptionStatus},
        {"subscriptionAccessMessage", subscriptionAccessMessage},
        {"subscriptionExpiresAt", subscriptionExpiresAt},
        {"configVersion", configVersion},
        {"manifestData", base64::encode(manifestData)},
    };
    return boost::json::serialize(object);
}

std::optional<OfflineManifestCacheRecord> OfflineManifestCacheRecord::decode(
    std::string_view text) {
    const auto parsed = json::parseJSON(text, recordDepth);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    OfflineManifestCacheRecord record;
    std::string manifestBase64;
    // Reading stops at the first key that fails. The half-filled record is local and is dropped,
    // so callers get a complete record or nothing.
    const bool complete =
        readInteger(object, "schemaVersion", record.schemaVersion) &&
        readText(object, "apiBase", record.apiBase) && readText(object, "userID", record.userID) &&
        readText(object, "deviceID", record.deviceID) &&
        readText(object, "fetchedAt", record.fetchedAt) &&
        readText(object, "offlineExpiresAt", record.offlineExpiresAt) &&
        readInteger(object, "planLevel", record.planLevel) &&
        readText(object, "planName", record.planName) &&
        readText(object, "subscriptionStatus", record.subscriptionStatus) &&
        readText(object, "subscriptionAccessMessage", record.subscriptionAccessMessage) &&
        readText(object, "subscriptionExpiresAt", record.subscriptionExpiresAt) &&
        readText(object, "configVersion", record.configVersion) &&
        readText(object, "manifestData", manifestBase64);
    if (!complete) return std::nullopt;
    // The Base64 is undone, but the bytes are not parsed as JSON here; isUsable does that.
    auto manifest = base64::decode(manifestBase64);
    if (!manifest) return std::nullopt;
    record.manifestData = std::move(*manifest);
    return record;
}

}  // namespace tavrin
