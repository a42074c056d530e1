/*
 * Decides whether a server's guest reply may be used, and builds the GuestAuthorization from it.
 * The reply carries a signed three-part token next to plain fields; the signature covers only the
 * token, so each plain field that matters is compared with a claim, and the manifest with a hash
 * in the claims. Time, quota and limits follow, then the set of unlocked nodes. The result is
 * filled in only after the last check, so a failure hands out nothing partial.
 */
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/array.hpp>

#include <set>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Kind = GuestAccessError::Kind;
using std::chrono::seconds;
using std::chrono::system_clock;

// Keeps empty pieces, so "a..b" gives three and an empty token gives one. The views point into the
// token's text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view token) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto dot = token.find('.', start);
        pieces.push_back(
            token.substr(start, dot == std::string_view::npos ? token.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

// A header or claims piece: the reader's own error for bytes that are not JSON.
Result<boost::json::object> tokenObject(const std::string& bytes) {
    auto parsed = json::parseJSON(bytes);
    if (!parsed) return parsed.takeError();
    if (!parsed->is_object()) return guestError(Kind::invalidCapability);
    return std::move(parsed->as_object());
}

// Drops the fraction of a second, so a date with fractions can still equal a claim in whole
// seconds.
std::int64_t unixSeconds(system_clock::time_point t) {
    return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

std::string lowerTrimmed(std::string_view s) {
    return text::lowercased(text::trimWhitespaceAndNewlines(s));
}

}  // namespace

Result<GuestAuthorization> GuestAuthorization::verify(const boost::json::object& reply,
                                                      const GuestDeviceIdentity& identity,
                                                      std::string_view capabilityPublicKey,
                                                      std::string_view capabilityKeyID,
                                                      std::string_view capabilityIssuer,
                                                      TimePoint now) {
    if (!guestBool(reply.if_contains("enabled"))) return guestError(Kind::invalidAuthorization);
    if (guestText(reply.if_contains("status")) != "active")
        return guestError(Kind::invalidAuthorization);

    // Checked before the token, so that a badly configured key is reported as a key problem and
    // not as a bad capability.
    const auto key = guestBase64URLDecode(capabilityPublicKey);
    if (!key || key->size() != crypto::ed25519PublicKeySize)
        return guestError(Kind::verificationKeyUnavailable);

    const std::string token = guestText(reply.if_contains("capability"));
    const auto pieces = splitDots(token);
    if (pieces.size() != 3) return guestError(Kind::invalidCapability);
    const auto headerBytes = guestBase64URLDecode(pieces[0]);
    const auto claimsBytes = guestBase64URLDecode(pieces[1]);
    const auto signature = guestBase64URLDecode(pieces[2]);
    if (!headerBytes || !claimsBytes || !signature) return guestError(Kind::invalidCapability);
    if (signature->size() != crypto::ed25519SignatureSize)
        return guestError(Kind::invalidCapability);
    // Header and claims are read before the signature has been checked. Until then a matching
    // field only lets the method go on, and a mismatch ends it.
    auto header = tokenObject(*headerBytes);
    if (!header) return header.takeError();
    auto claims = tokenObject(*claimsBytes);
    if (!claims) return claims.takeError();

    // The algorithm is fixed here and not chosen by the token, since only an Ed25519 check
    // follows.
    if (guestText(header->if_contains("alg")) != "EdDSA")
        return guestError(Kind::invalidCapability);
    if (guestText(header->if_contains("kid")) != capabilityKeyID)
        return guestError(Kind::invalidCapability);
    // The key id must agree in the header, in the plain reply and in the configured value.
    if (guestText(reply.if_contains("capability_key_id")) != capabilityKeyID)
        return guestError(Kind::invalidCapability);
    if (guestText(claims->if_contains("typ")) != "guest_access")
        return guestError(Kind::invalidCapability);
    if (guestText(claims->if_contains("iss")) != capabilityIssuer)
        return guestError(Kind::invalidCapability);
    // Over the pieces as they stood in the token, not re-encoded.
    const std::string signingInput = std::string(pieces[0]) + "." + std::string(pieces[1]);
    if (!crypto::ed25519Verify(*key, signingInput, *signature))
        return guestError(Kind::invalidCapability);
    // Ties the token to this device: a token issued for another device key has a different
    // thumbprint and stops here, even with a valid signature.
    if (guestText(claims->if_contains("device_key_thumbprint")) != identity.publicKeyThumbprint())
        return guestError(Kind::invalidCapability);

    const auto* manifestValue = reply.if_contains("manifest");
    if (!manifestValue || !manifestValue->is_object()) return guestError(Kind::manifestIntegrity);
    // The manifest lies outside the token, so only this hash brings it under the signature. It is
    // taken over the canonical bytes, and any change to how those are produced makes the
    // comparison fail.
    auto canonical = guestCanonicalJSONData(*manifestValue);
    if (!canonical) return canonical.takeError();
    if (guestText(claims->if_contains("manifest_sha256")) != guestSHA256Hex(*canonical))
        return guestError(Kind::manifestIntegrity);

    const std::int64_t exp = guestInt64(claims->if_contains("exp"));
    const std::int64_t iat = guestInt64(claims->if_contains("iat"));
    const std::int64_t entitlementClaim = guestInt64(claims->if_contains("entitlement_expires_at"));
    const auto expiresAt =
        OfflineAccessDate::parseInternetDateTime(guestText(reply.if_contains("expires_at")));
    if (!expiresAt) return guestError(Kind::expired);
    // In whole seconds: an integer is later than `now` exactly when it is later than its floor,
    // and no claim, however large, is turned into a time point before it has passed.
    const std::int64_t nowFloor = std::chrono::floor<seconds>(now).time_since_epoch().count();
    if (!(*expiresAt > now)) return guestError(Kind::expired);
    // With now at 100.5 the floor is 100: an exp of 101 passes and 100 counts as expired.
    if (exp <= nowFloor) return guestError(Kind::expired);
    // Allows the issuer's clock to be up to a minute ahead: at 1000 an iat of 1060 passes and 1061
    // does not.
    if (iat > nowFloor + 60) return guestError(Kind::expired);
    // exp - iat > 300, written so that no claim can overflow it.
    if (iat < exp - 300) return guestError(Kind::expired);
    // The reply's date is not signed, so it must name the same second as the signed claim.
    if (unixSeconds(*expiresAt) != entitlementClaim) return guestError(Kind::expired);

    const std::int64_t trafficUsed = guestInt64(reply.if_contains("traffic_used_bytes"));
    const auto replyQuota = TrafficQuotaPolicy::quota(reply);
    if (!replyQuota.isKnown()) return guestError(Kind::invalidAuthorization);
    // Both quotas come from the same policy function, one from the plain reply and one from the
    // claims, and must agree in mode and limit.
    const auto claimsQuota = TrafficQuotaPolicy::quota(*claims);
    if (claimsQuota.mode != replyQuota.mode || claimsQuota.limitBytes != replyQuota.limitBytes)
        return guestError(Kind::invalidAuthorization);

    const std::int64_t trafficLimit = guestInt64(reply.if_contains("traffic_limit_bytes"));
    const std::int64_t bandwidth = guestInt64(reply.if_contains("bandwidth_limit_bps"));
    const std::int64_t nodeLimit = guestInt64(reply.if_contains("node_limit"));
    const std::int64_t configVersion = guestInt64(reply.if_contains("config_version"));
    const std::int64_t metering = guestInt64(reply.if_contains("metering_interval_seconds"));
    // Compared on its own because the two sides use different names, while the table below needs
    // one name for both.
    if (guestInt64(reply.if_contains("capability_expires_at")) != exp)
        return guestError(Kind::invalidAuthorization);
    // Values from the plain reply, each of which must equal the claim of the same name. A new
    // reply field that is copied into the result belongs in this table too.
    const std::pair<const char*, std::int64_t> compared[] = {
        {"traffic_used_bytes", trafficUsed}, {"traffic_limit_bytes", trafficLimit},
        {"bandwidth_limit_bps", bandwidth},  {"node_limit", nodeLimit},
        {"config_version", configVersion},   {"metering_interval_seconds", metering},
    };
    for (const auto& [name, value] : compared) {
        if (guestInt64(claims->if_contains(name)) != value)
            return guestError(Kind::invalidAuthorization);
    }
    // Both ends are allowed, so 30 and 60 pass.
    if (metering < 30 || metering > 60) return guestError(Kind::invalidAuthorization);

    // Node scope.
    const auto& manifest = manifestValue->get_object();
    // One pass fills three collections: nodes to run with, nodes to show, and lowercased names for
    // the scope check. Entries that are not objects or have no name go into none of them.
    boost::json::array unlocked;
    std::vector<boost::json::object> shown;
    std::set<std::string> unlockedNames;
    for (const auto& element : json::asArray(manifest.if_contains("nodes"))) {
        if (!element.is_object()) continue;
        const auto& node = element.get_object();
        const std::string name = text::trimmed(guestText(node.if_contains("name")));
        if (name.empty()) continue;
        if (guestBool(node.if_contains("locked"))) {
            // Works on a copy, so the verified reply keeps the node as it came while the list for
            // display gets it without server, port, auth and protocols.
            boost::json::object bare = node;
            bare["server"] = "";
            bare["port"] = 0;
            bare["auth"] = boost::json::object();
            bare["protocols"] = boost::json::array();
            shown.push_back(std::move(bare));
            continue;
        }
        unlockedNames.insert(text::lowercased(name));
        unlocked.push_back(node);
        shown.push_back(node);
    }
    std::set<std::string> allowed;
    for (const auto& element : json::asArray(claims->if_contains("allowed_node_names"))) {
        std::string name = lowerTrimmed(guestText(&element));
        if (!name.empty()) allowed.insert(std::move(name));
    }
    // The sets must be equal, not merely overlap: with "a" and "b" unlocked, allowing only "a"
    // fails, and so does allowing "a", "b" and "c". Case and order do not matter. Having no
    // unlocked node fails even if the claims allow none.
    if (unlocked.empty() || unlockedNames != allowed) return guestError(Kind::nodeScopeMismatch);

    GuestAuthorization out;
    out.raw = reply;
    out.expiresAt = *expiresAt;
    // The conversion cannot overflow: iat is at most 60 seconds ahead and exp at most 300 after
    // it, so exp lies no more than 360 seconds past now.
    out.capabilityExpiresAt = TimePoint(seconds(exp));
    out.trafficUsedBytes = trafficUsed;
    out.trafficLimitBytes = trafficLimit;
    out.bandwidthLimitBps = bandwidth;
    out.nodeLimit = nodeLimit;
    out.configVersion = configVersion;
    out.meteringIntervalSeconds = metering;
    out.runtimeManifest = manifest;
    // The other manifest fields stay as verified; only the node list is swapped for the unlocked
    // ones.
    out.runtimeManifest["nodes"] = std::move(unlocked);
    out.displayNodes = std::move(shown);
    return out;
}

}  // namespace tavrin
