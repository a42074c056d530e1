/*
 * Turns an untrusted endpoint document into a SignedEndpointList, or into an error naming the
 * first check that failed. verify() parses the outer envelope, picks the key by its ID, checks the
 * signature over the decoded payload, and only then reads that payload into a RawPayload. The raw
 * values next pass the sequence, time, host and region rules, so the resulting list holds
 * normalised hosts only. accept() adds the comparison with the cached sequence. The production
 * keys are parsed on first use and shared for the life of the process.
 */
#include "TAVRINMacRoutingCore/api/SignedEndpointListVerifier.hpp"

#include "TAVRINMacRoutingCore/api/ClientCountry.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

using Kind = SignedEndpointListError;

// Indexed by error value minus one, so the order must match the enum. The array size is also the
// upper bound for codes in signedEndpointListError().
constexpr std::array<std::string_view, 15> errorNames{
    "sizeOutOfRange",  "invalidDocument",   "unsupportedFormat", "untrustedKeyID",
    "invalidEncoding", "signatureMismatch", "invalidPayload",    "unsupportedSchema",
    "invalidSequence", "invalidTimestamps", "expired",           "issuedInFuture",
    "invalidHosts",    "invalidRegions",    "rollback",
};

// The document is small and flat; anything nested deeper than this is not ours.
constexpr std::size_t maxJSONDepth = 16;

// Serves both the envelope and the payload. The error-code overload reports bad syntax through the
// return value instead of throwing, and text after the first JSON value counts as an error.
std::optional<boost::json::value> parseJSON(std::string_view bytes) {
    boost::json::parse_options options;
    options.max_depth = maxJSONDepth;
    boost::system::error_code error;
    auto value = boost::json::parse(bytes, error, {}, options);
    if (error) return std::nullopt;
    return value;
}

// The payload as typed, before any rule beyond the JSON types is applied.
struct RawRegion {
    std::vector<std::string> apiHosts;
    std::vector<std::string> websiteHosts;
};
// Regions stay a vector in the order read; their codes and hosts are checked later by
// normalizeRegions().
struct RawPayload {
    std::int64_t schema = 0;
    std::int64_t sequence = 0;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    std::vector<std::string> apiHosts;
    std::vector<std::string> websiteHosts;
    std::vector<std::pair<std::string, RawRegion>> regions;
};

// Accepts only numbers the parser stored as signed 64-bit integers. 5 passes, while 5.0, "5" and
// values above the int64 maximum read as missing.
std::optional<std::int64_t> readInteger(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_int64()) return std::nullopt;
    return value->get_int64();
}

// One element of another type rejects the whole array, while an empty array is a valid empty
// result.
std::optional<std::vector<std::string>> readStrings(const boost::json::value& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.get_array().size());
    for (const auto& item : value.get_array()) {
        if (!item.is_string()) return std::nullopt;
        out.emplace_back(item.get_string());
    }
    return out;
}

// A missing or null optional member reads as empty; anything else must have the right type.
bool readOptionalStrings(const boost::json::object& object, std::string_view key,
                         std::vector<std::string>& out) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return true;
    auto strings = readStrings(*value);
    if (!strings) return false;
    out = std::move(*strings);
    return true;
}

// A null member fails here because it is not an array. An empty array passes; the check for at
// least one API host comes after normalisation.
bool readRequiredStrings(const boost::json::object& object, std::string_view key,
                         std::vector<std::string>& out) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) return false;
    auto strings = readStrings(*value);
    if (!strings) return false;
    out = std::move(*strings);
    return true;
}

// Checks presence and JSON types only. Members not named here are ignored, so extra fields do not
// make a payload unreadable.
std::optional<RawPayload> readPayload(std::string_view bytes) {
    const auto parsed = parseJSON(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->get_object();
    RawPayload payload;
    const auto schema = readInteger(object, "schema");
    const auto sequence = readInteger(object, "sequence");
    const auto issuedAt = readInteger(object, "issued_at");
    const auto expiresAt = readInteger(object, "expires_at");
    if (!schema || !sequence || !issuedAt || !expiresAt) return std::nullopt;
    payload.schema = *schema;
    payload.sequence = *sequence;
    payload.issuedAt = *issuedAt;
    payload.expiresAt = *expiresAt;
    if (!readRequiredStrings(object, "api_hosts", payload.apiHosts)) return std::nullopt;
    if (!readOptionalStrings(object, "website_hosts", payload.websiteHosts)) return std::nullopt;
    // Regions may be absent or null, which leaves none. Once present, every region must be an
    // object with its own api_hosts, or the whole payload is refused.
    if (const auto* regions = object.if_contains("regions"); regions && !regions->is_null()) {
        if (!regions->is_object()) return std::nullopt;
        for (const auto& member : regions->get_object()) {
            if (!member.value().is_object()) return std::nullopt;
            const auto& regionObject = member.value().get_object();
            RawRegion region;
            if (!readRequiredStrings(regionObject, "api_hosts", region.apiHosts) ||
                !readOptionalStrings(regionObject, "website_hosts", region.websiteHosts)) {
                return std::nullopt;
            }
            payload.regions.emplace_back(std::string(member.key()), std::move(region));
        }
    }
    return payload;
}

// A label is 1 to 63 characters of a-z, 0-9 and inner hyphens. Upper case fails, so callers must
// lower-case first.
bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool isValidHost(std::string_view host) {
    if (host.empty() || text::scalarCount(host) > 253) return false;
    if (std::all_of(host.begin(), host.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return false;
    }
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        // With "a.example" the first pass takes "a" and sets start to 2; the second finds no dot,
        // takes "example" and ends with two labels. A trailing or doubled dot yields an empty
        // label, which is invalid.
        const auto dot = host.find('.', start);
        const auto label =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (!isValidLabel(label)) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A single name such as "localhost" has one label and is refused.
    return labels >= 2;
}

// Trimmed of white space (line breaks stay and invalidate), lower-cased, validated, each host
// once at its first place, at most maxHosts. Nothing when any entry is invalid.
std::optional<std::vector<std::string>> normalizeHosts(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        std::string host = text::lowercased(text::trimWhitespace(entry));
        if (!isValidHost(host)) return std::nullopt;
        if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    }
    // The limit applies after duplicates are dropped: 20 entries with 4 repeats leave 16 and pass.
    if (out.size() > SignedEndpointListVerifier::maxHosts) return std::nullopt;
    return out;
}

// One bad region refuses the whole map rather than being skipped, so a list is never taken with
// some of its regions missing.
Result<std::map<std::string, EndpointRegion>> normalizeRegions(
    const std::vector<std::pair<std::string, RawRegion>>& regions) {
    if (regions.size() > SignedEndpointListVerifier::maxRegions) {
        return makeSignedEndpointListError(Kind::invalidRegions);
    }
    std::map<std::string, EndpointRegion> out;
    for (const auto& [code, raw] : regions) {
        // The key must already be in normalised form. A code that normalises to nothing also
        // compares unequal, since an empty optional never equals a string.
        if (ClientCountry::normalize(code) != code) {
            return makeSignedEndpointListError(Kind::invalidRegions);
        }
        auto apiHosts = normalizeHosts(raw.apiHosts);
        // A region needs at least one API host, but its website hosts may be empty.
        if (!apiHosts || apiHosts->empty())
            return makeSignedEndpointListError(Kind::invalidRegions);
        auto websiteHosts = normalizeHosts(raw.websiteHosts);
        if (!websiteHosts) return makeSignedEndpointListError(Kind::invalidRegions);
        out[code] = EndpointRegion(std::move(*apiHosts), std::move(*websiteHosts));
    }
    return out;
}

// Rounds down rather than toward zero, so half a second before the epoch gives -1, not 0.
std::int64_t unixSeconds(SignedEndpointListVerifier::Clock::time_point now) {
    return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

std::string_view signedEndpointListErrorName(SignedEndpointListError error) {
    // Value 1 maps to index 0 and 15 to index 14. Value 0 wraps to a huge unsigned index and so
    // falls to "unknown".
    const auto index = static_cast<std::size_t>(error) - 1;
    return index < errorNames.size() ? errorNames[index] : std::string_view("unknown");
}

Error makeSignedEndpointListError(SignedEndpointListError error) {
    return Error(std::string(signedEndpointListErrorDomain), static_cast<std::int64_t>(error),
                 std::string(signedEndpointListErrorName(error)));
}

// Reverses makeSignedEndpointListError(). The range check comes before the cast so that only codes
// with a name become enum values.
std::optional<SignedEndpointListError> signedEndpointListError(const Error& error) {
    if (error.domain != signedEndpointListErrorDomain) return std::nullopt;
    if (error.code < 1 || error.code > static_cast<std::int64_t>(errorNames.size())) {
        return std::nullopt;
    }
    return static_cast<SignedEndpointListError>(error.code);
}

// The order of the checks decides which error a document with several faults reports; for example,
// an expired list with a bad signature reports signatureMismatch.
Result<SignedEndpointList> SignedEndpointListVerifier::verify(std::string_view document,
                                                              const TrustedKeys& trustedKeys,
                                                              Clock::time_point now) {
    const auto fail = [](Kind kind) { return makeSignedEndpointListError(kind); };

    if (document.empty() || document.size() > maxDocumentBytes) return fail(Kind::sizeOutOfRange);

    const auto envelope = parseJSON(document);
    if (!envelope || !envelope->is_object()) return fail(Kind::invalidDocument);
    const auto& object = envelope->get_object();
    // The views point into envelope's strings, so envelope must outlive them. The order of names
    // must match the structured binding below.
    std::array<std::string_view, 4> members{};
    constexpr std::array<std::string_view, 4> names{"format", "key_id", "payload", "signature"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto* value = object.if_contains(names[i]);
        if (value == nullptr || !value->is_string()) return fail(Kind::invalidDocument);
        members[i] = value->get_string();
    }
    const auto [formatText, keyID, payloadText, signatureText] = members;

    if (formatText != format) return fail(Kind::unsupportedFormat);

    // The document only names a key ID; the key itself comes from the caller's map. The map's
    // transparent comparison allows lookup by string_view.
    const auto key = trustedKeys.find(keyID);
    if (key == trustedKeys.end()) return fail(Kind::untrustedKeyID);

    const auto payload = base64::decode(payloadText);
    if (!payload) return fail(Kind::invalidEncoding);
    const auto signature = base64::decode(signatureText);
    // A signature of the wrong length is reported as an encoding error and does not reach the key.
    if (!signature || signature->size() != Ed25519PublicKey::signatureSize) {
        return fail(Kind::invalidEncoding);
    }

    // The signature covers the prefix plus the exact decoded bytes, and those same bytes are
    // parsed below. Parsing and re-serialising the payload first could change spacing or member
    // order and break the match.
    std::string message;
    message.reserve(signedMessagePrefix.size() + payload->size());
    message.append(signedMessagePrefix).append(*payload);
    if (!key->second.isValidSignature(*signature, message)) return fail(Kind::signatureMismatch);

    const auto raw = readPayload(*payload);
    if (!raw) return fail(Kind::invalidPayload);
    if (raw->schema != 1) return fail(Kind::unsupportedSchema);
    if (raw->sequence < 1) return fail(Kind::invalidSequence);
    // Equal times are refused too, so a list has a validity of at least one second. The positive
    // issue time is also what the skew subtraction below relies on.
    if (raw->issuedAt <= 0 || raw->issuedAt >= raw->expiresAt) return fail(Kind::invalidTimestamps);

    const std::int64_t nowSeconds = unixSeconds(now);
    // The expiry second itself is already too late: with expiresAt 1000, a clock at 999 passes and
    // one at 1000 fails.
    if (raw->expiresAt <= nowSeconds) return fail(Kind::expired);
    // issuedAt is positive here, so the subtraction cannot overflow.
    if (raw->issuedAt - maxIssuedAtSkew > nowSeconds) return fail(Kind::issuedInFuture);

    auto apiHosts = normalizeHosts(raw->apiHosts);
    // The top-level API hosts are required even when regions exist, because they serve countries
    // without a region.
    if (!apiHosts || apiHosts->empty()) return fail(Kind::invalidHosts);
    auto websiteHosts = normalizeHosts(raw->websiteHosts);
    if (!websiteHosts) return fail(Kind::invalidHosts);
    auto regions = normalizeRegions(raw->regions);
    if (!regions) return regions.takeError();

    return SignedEndpointList(raw->sequence, raw->issuedAt, raw->expiresAt, std::move(*apiHosts),
                              std::move(*websiteHosts), std::move(*regions));
}

// Runs the full verification before looking at the sequence, so a document that is expired or
// badly signed never counts as a rollback or as current.
Result<SignedEndpointListVerifier::Acceptance> SignedEndpointListVerifier::accept(
    std::string_view document, std::optional<std::int64_t> cachedSequence,
    const TrustedKeys& trustedKeys, Clock::time_point now) {
    auto verified = verify(document, trustedKeys, now);
    if (!verified) return verified.takeError();
    // With 7 cached, 8 replaces, 6 is a rollback and 7 keeps the cached list. For equal sequences
    // the contents are not compared.
    if (!cachedSequence || verified->sequence > *cachedSequence) {
        return Acceptance::replace(std::move(verified).value());
    }
    if (verified->sequence < *cachedSequence) {
        return makeSignedEndpointListError(Kind::rollback);
    }
    return Acceptance::keepCached();
}

SignedEndpointListVerifier::TrustedKeys SignedEndpointListVerifier::trustedKeys(
    const std::map<std::string, std::string>& base64Keys) {
    TrustedKeys out;
    for (const auto& [id, text] : base64Keys) {
        const auto raw = base64::decode(text);
        // A bad entry is skipped so that the remaining keys stay usable. Documents naming its ID
        // then fail with untrustedKeyID.
        if (!raw) continue;
        if (auto key = Ed25519PublicKey::fromRaw(*raw)) out.emplace(id, *key);
    }
    return out;
}

const std::map<std::string, std::string>&
SignedEndpointListVerifier::productionTrustedKeysBase64() {
    static const auto keys = [] {
        std::map<std::string, std::string> out;
        for (const std::string_view entry : deployment::endpointListKeys) {
            // Splits at the first equals sign because Base64 padding may add more: "K1=QUI=" gives
            // ID "K1" and text "QUI=". Entries without a sign or with an empty ID are skipped, and
            // a repeated ID keeps its first text.
            const auto equals = entry.find('=');
            if (equals == std::string_view::npos || equals == 0) continue;
            out.emplace(std::string(entry.substr(0, equals)),
                        std::string(entry.substr(equals + 1)));
        }
        return out;
    }();
    return keys;
}

const SignedEndpointListVerifier::TrustedKeys& SignedEndpointListVerifier::productionTrustedKeys() {
    // Built once, on the first call; initialisation of a local static is thread-safe, and the
    // returned reference stays valid afterwards.
    static const auto keys = trustedKeys(productionTrustedKeysBase64());
    return keys;
}

}  // namespace tavrin
