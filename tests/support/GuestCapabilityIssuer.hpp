/*
 * Builds a reply in steps: manifest() makes the node list, reply() derives the allowed names,
 * times and hashes, and token() signs the claims as a compact three-part JWT. Usage and limit
 * figures go into both the reply body and the claims with equal values, so the two agree until a
 * caller changes one side. A checker has to take its key from publicKey() of the same issuer,
 * since each issuer generates its own.
 */
#pragma once
// Issues guest authorize replies the way the service does, for the verification tables and the
// benchmark: a manifest, claims bound to it and to a device key, and an EdDSA token.
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrin::testing {

struct GuestCapabilityIssuer {
    // New for each instance, while keyID stays the same by default: a token from another issuer
    // then names a familiar key but does not verify with this one.
    crypto::Ed25519Signer key = *crypto::Ed25519Signer::generate();
    std::string keyID = "guest-test-key-01";
    std::string issuer = "guest-test-issuer-01";

    std::string publicKey() const { return guestBase64URLEncode(key.publicKey()); }

    // The defaults give node-0 and node-1 on ports 10000 and 10001 plus one locked node. Open
    // nodes carry no "locked" key, which reply() takes as unlocked; manifest(0, false) gives an
    // empty node list.
    static boost::json::object manifest(std::size_t unlockedNodes = 2, bool oneLocked = true) {
        boost::json::array nodes;
        for (std::size_t i = 0; i < unlockedNodes; ++i) {
            nodes.push_back(boost::json::object{
                {"id", "node-" + std::to_string(i)},
                {"name", "Tokyo-" + std::to_string(i)},
                {"server", "127.0.0.1"},
                {"port", 10000 + static_cast<int>(i)},
                {"protocols", boost::json::array{"vless"}},
                {"auth", boost::json::object{{"uuid", "u-" + std::to_string(i)}}}});
        }
        // This node is complete with server and credentials, so its flag alone keeps its name out
        // of the allowed list.
        if (oneLocked) {
            nodes.push_back(boost::json::object{{"id", "node-locked"},
                                                {"name", "Premium-1"},
                                                {"locked", true},
                                                {"server", "10.0.0.9"},
                                                {"port", 443},
                                                {"protocols", boost::json::array{"trojan"}},
                                                {"auth", boost::json::object{{"password", "p"}}}});
        }
        return {{"nodes", std::move(nodes)},
                {"subscription", boost::json::object{{"plan", "Guest"}, {"status", "active"}}},
                {"version", 3}};
    }

    // Fractions of a second are cut off: 1000.9 s after the epoch gives 1000.
    static std::int64_t seconds(std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    // A reply valid at `now` for the device key `devicePublicKey`; `editClaims` and `editReply`
    // change it before signing (the claims) or after (the reply).
    boost::json::object reply(std::string_view devicePublicKey,
                              std::chrono::system_clock::time_point now,
                              boost::json::object manifestObject = manifest(),
                              const std::function<void(boost::json::object&)>& editClaims = {},
                              std::string_view signedClaimsOverride = {}) const {
        const std::int64_t iat = seconds(now);
        // The token lasts two minutes and the entitlement an hour: with iat 1000, exp is 1120 and
        // entitlement 4600. In the body, expires_at is the entitlement as text, while
        // capability_expires_at is the token's expiry as a number.
        const std::int64_t exp = iat + 120;
        const std::int64_t entitlement = iat + 3600;
        const std::string expiresAt = isoSeconds(entitlement);
        boost::json::array allowed;
        // `nodes` must be an array, but its entries may be malformed: one that is not an object,
        // or has no non-empty name string, is passed over, so a reply can still be issued for it.
        for (const auto& n : manifestObject["nodes"].as_array()) {
            if (!n.is_object()) continue;
            const auto& node = n.as_object();
            const auto* nameValue = node.if_contains("name");
            if (!nameValue || !nameValue->is_string() || nameValue->as_string().empty()) continue;
            // Only the boolean true locks a node; a missing flag or the string "true" leaves its
            // name in the allowed list.
            const auto* locked = node.if_contains("locked");
            if (!(locked && locked->is_bool() && locked->as_bool()))
                allowed.push_back(node.at("name"));
        }
        boost::json::object body{{"enabled", true},
                                 {"status", "active"},
                                 {"capability_key_id", keyID},
                                 {"expires_at", expiresAt},
                                 {"capability_expires_at", exp},
                                 {"traffic_used_bytes", 1024},
                                 {"traffic_limit_bytes", 10737418240LL},
                                 {"traffic_mode", "limited"},
                                 {"bandwidth_limit_bps", 8000000},
                                 {"node_limit", 2},
                                 {"config_version", 7},
                                 {"metering_interval_seconds", 60},
                                 {"manifest", manifestObject}};
        // The thumbprint is taken over devicePublicKey exactly as passed, so the caller must give
        // the form that the verifier hashes. The manifest's hash is taken over its canonical JSON,
        // not over the text that the body serializes to.
        boost::json::object claims{
            {"typ", "guest_access"},
            {"iss", issuer},
            {"device_key_thumbprint", crypto::sha256Hex(devicePublicKey)},
            {"manifest_sha256", crypto::sha256Hex(*guestCanonicalJSONData(manifestObject))},
            {"exp", exp},
            {"iat", iat},
            {"entitlement_expires_at", entitlement},
            {"traffic_used_bytes", 1024},
            {"traffic_limit_bytes", 10737418240LL},
            {"traffic_mode", "limited"},
            {"bandwidth_limit_bps", 8000000},
            {"node_limit", 2},
            {"config_version", 7},
            {"metering_interval_seconds", 60},
            {"allowed_node_names", allowed}};
        // The body is already built, so an edit here makes the signed claims differ from it while
        // the signature still verifies.
        if (editClaims) editClaims(claims);
        // An override replaces the claims, edits included, and is signed as it stands, so it need
        // not be valid JSON. An empty one counts as none.
        const std::string claimsText = signedClaimsOverride.empty()
                                           ? boost::json::serialize(claims)
                                           : std::string(signedClaimsOverride);
        // The signature covers the claims and not the body, so a caller can alter the returned
        // object without breaking the token.
        body["capability"] = token(claimsText);
        return body;
    }

    // An empty `kid` means keyID. Another value changes only the header, as the signing key stays
    // the same.
    std::string token(std::string_view claimsJSON, std::string_view kid = {}) const {
        const boost::json::object header{
            {"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kid.empty() ? keyID : std::string(kid)}};
        // The signature is made over the encoded header and claims joined by a dot, not over the
        // raw JSON, so a verifier must check the received text as it came.
        const std::string input = guestBase64URLEncode(boost::json::serialize(header)) + "." +
                                  guestBase64URLEncode(claimsJSON);
        return input + "." + guestBase64URLEncode(*key.sign(input));
    }

    static std::string isoSeconds(std::int64_t unix) {
        const std::time_t t = static_cast<std::time_t>(unix);
        std::tm tm{};
        // gmtime_r gives UTC, which the literal Z in the format relies on: 0 becomes
        // 1970-01-01T00:00:00Z. That is 20 characters and a terminator, within the buffer's 32.
        gmtime_r(&t, &tm);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return buffer;
    }
};

}  // namespace tavrin::testing
