/*
 * Checks GuestAuthorization::verify against replies built and signed by a test issuer. The fixture
 * holds the issuer, one device and a fixed time, so a test states just what it changes. Claims
 * edited before signing reach the checks behind the signature, while edits to the finished reply
 * show which parts the signature or the manifest check protects. The table test runs one change
 * per row and compares the resulting error; the other tests cover the accepted values, the node
 * scope and the unlimited quota.
 */
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "support/GuestCapabilityIssuer.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Kind = GuestAccessError::Kind;
using Object = boost::json::object;

// Shared inputs of the tests. Reply and verification use the same device, issuer and time, so an
// unedited reply passes and a failure can be put down to the edit.
struct VerifyFixture : ::testing::Test {
    testing::GuestCapabilityIssuer issuer;
    GuestDeviceIdentity device =
        *GuestDeviceIdentity::make("linux:m", "linux", "1", std::string(32, 'k'));
    // The 400 ms make the time fall between two seconds, while the claims hold whole seconds.
    std::chrono::system_clock::time_point now{1767225600s + 400ms};

    // An empty key stands for the issuer's own public key, so a test of a blank configured key
    // must pass a space instead.
    Result<GuestAuthorization> verify(const Object& reply, std::string_view key = {}) const {
        return GuestAuthorization::verify(reply, device, key.empty() ? issuer.publicKey() : key,
                                          issuer.keyID, issuer.issuer, now);
    }
    // The edit runs on the claims before they are signed, so the signature still matches them. To
    // break the signature, change the returned object.
    Object reply(const std::function<void(Object&)>& claims = {}) const {
        return issuer.reply(device.publicKeyRaw(), now, testing::GuestCapabilityIssuer::manifest(),
                            claims);
    }
    static std::int64_t secs(std::chrono::system_clock::time_point t) {
        return testing::GuestCapabilityIssuer::seconds(t);
    }
};

// The token's claims piece decoded, changed and put back without a new signature.
std::string withClaimsPiece(const std::string& token, const std::function<void(Object&)>& edit) {
    // With "h.c.s" the dots are at 1 and 3: the piece decoded is substr(2, 1), "c", and the result
    // is "h." plus the new piece plus ".s". The old signature is kept, so it no longer fits the
    // claims.
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    auto claims =
        boost::json::parse(*guestBase64URLDecode(token.substr(first + 1, second - first - 1)))
            .as_object();
    edit(claims);
    return token.substr(0, first + 1) + guestBase64URLEncode(boost::json::serialize(claims)) +
           token.substr(second);
}

TEST_F(VerifyFixture, AValidReplyGivesTheAuthorizationWithItsNodeScope) {
    auto verified = verify(reply());
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    const auto& a = *verified;
    // Comparing with a second reply works because the device, the time and the claims are the same
    // in both calls.
    EXPECT_EQ(a.raw, reply());
    EXPECT_EQ(secs(a.capabilityExpiresAt), secs(now) + 120);
    EXPECT_EQ(secs(a.expiresAt), secs(now) + 3600);
    EXPECT_EQ(a.trafficLimitBytes, 10737418240LL);
    EXPECT_EQ(a.configVersion, 7);
    EXPECT_EQ(a.meteringIntervalSeconds, 60);
    ASSERT_EQ(a.displayNodes.size(), 3u);
    // A locked node stays in the display list by name alone: its server, port, auth and protocols
    // are blanked, so nothing in it can be used to connect.
    const auto& locked = a.displayNodes[2];
    EXPECT_EQ(locked.at("name").as_string(), "Premium-1");
    EXPECT_EQ(locked.at("server").as_string(), "");
    EXPECT_EQ(locked.at("port").as_int64(), 0);
    EXPECT_TRUE(locked.at("auth").as_object().empty());
    EXPECT_TRUE(locked.at("protocols").as_array().empty());
    // The runtime manifest drops the locked node altogether, so two of the three displayed nodes
    // remain, and its other members such as the subscription are kept.
    const auto& usable = a.runtimeManifest.at("nodes").as_array();
    ASSERT_EQ(usable.size(), 2u);
    EXPECT_EQ(usable[0].as_object().at("name").as_string(), "Tokyo-0");
    EXPECT_TRUE(a.runtimeManifest.contains("subscription"));
    EXPECT_TRUE(a.isLocallyUsable(now));
    // The end is exclusive: at the very moment the capability expires it is no longer usable.
    EXPECT_FALSE(a.isLocallyUsable(a.capabilityExpiresAt));
    // The configured key may be standard base64 with blanks around it.
    EXPECT_TRUE(verify(reply(), "  " + base64::encode(issuer.key.publicKey()) + "\n"));
}

// One row per verification step: the change and the error it must give (none: it passes).
TEST_F(VerifyFixture, MutationTable) {
    // One change and its outcome. With a domain set, the error must come from that domain;
    // otherwise the expected kind decides, and with neither the reply must pass.
    struct Row {
        const char* name;
        std::function<void(Object& claims)> claims;  // before signing
        std::function<void(Object& reply)> after;    // after signing
        std::optional<Kind> expected;
        // Left empty, the issuer's key is used; the "no key" row passes a space to get past that
        // default.
        std::string key = {};
        const char* domain = nullptr;  // another domain than the guest one
    };
    // The unedited capability ends at t + 120. The lifetime rows follow from that: iat = t - 180
    // gives 300 seconds and passes, t - 181 gives 301 and is refused. For iat, 60 seconds ahead of
    // now is the last accepted value. With iat at INT64_MIN a plain exp - iat would overflow, yet
    // the row must still end as expired.
    const std::int64_t t = secs(now);
    const auto setExp = [](std::int64_t exp) { return [exp](Object& c) { c["exp"] = exp; }; };
    // The reply repeats the expiry outside the token. A row about the time itself changes both
    // copies alike, as a mismatch alone gives invalidAuthorization instead of expired.
    const auto replyExp = [](std::int64_t exp) {
        return [exp](Object& r) { r["capability_expires_at"] = exp; };
    };
    // Rewrites the finished token as text, without signing again.
    const auto token = [](const std::function<std::string(std::string)>& f) {
        return [f](Object& r) { r["capability"] = f(std::string(r["capability"].as_string())); };
    };
    // Rows marked {} for both edits change just the key. Limits come in pairs, one value on each
    // side, such as metering 29 and 30.
    const Row rows[] = {
        {"enabled false", {}, [](Object& r) { r["enabled"] = false; }, Kind::invalidAuthorization},
        {"enabled as text yes", {}, [](Object& r) { r["enabled"] = "yes"; }, std::nullopt},
        {"status Active",
         {},
         [](Object& r) { r["status"] = "Active"; },
         Kind::invalidAuthorization},
        {"no key", {}, {}, Kind::verificationKeyUnavailable, " "},
        {"31-byte key",
         {},
         {},
         Kind::verificationKeyUnavailable,
         guestBase64URLEncode(std::string(31, 'a'))},
        {"two pieces",
         {},
         token([](std::string s) { return s.substr(0, s.rfind('.')); }),
         Kind::invalidCapability},
        {"four pieces", {}, token([](std::string s) { return s + ".x"; }), Kind::invalidCapability},
        {"piece not base64",
         {},
         token([](std::string s) { return "*" + s; }),
         Kind::invalidCapability},
        {"empty signature",
         {},
         token([](std::string s) { return s.substr(0, s.rfind('.') + 1); }),
         Kind::invalidCapability},
        {"empty header",
         {},
         token([](std::string s) { return s.substr(s.find('.')); }),
         std::nullopt,
         {},
         "JSON"},
        {"claims not JSON",
         {},
         token([](std::string s) {
             // Only the middle piece is replaced, so the old signature cannot match it. The JSON
             // error still wins, which fixes the order: the claims are parsed before the signature
             // is checked.
             const auto a = s.find('.'), b = s.rfind('.');
             return s.substr(0, a + 1) + guestBase64URLEncode("{nope") + s.substr(b);
         }),
         std::nullopt,
         {},
         "JSON"},
        {"claims piece changed after signing",
         {},
         token([](std::string s) {
             // These claims still parse, so it is the signature that gives the change away.
             return withClaimsPiece(s, [](Object& c) {
                 c["node_limit"] = 2;
                 c["x"] = 1;
             });
         }),
         Kind::invalidCapability},
        {"signature checked over the pieces as received",
         {},
         token([](std::string s) {
             // Padding added to the claims piece changes the signed text, not the claims.
             const auto b = s.rfind('.');
             return s.substr(0, b) + "=" + s.substr(b);
         }),
         Kind::invalidCapability},
        {"typ", [](Object& c) { c["typ"] = "guest"; }, {}, Kind::invalidCapability},
        {"iss", [](Object& c) { c["iss"] = "someone-else"; }, {}, Kind::invalidCapability},
        {"reply kid",
         {},
         [](Object& r) { r["capability_key_id"] = "other"; },
         Kind::invalidCapability},
        {"thumbprint of another device",
         [](Object& c) { c["device_key_thumbprint"] = std::string(64, '0'); },
         {},
         Kind::invalidCapability},
        {"manifest missing", {}, [](Object& r) { r.erase("manifest"); }, Kind::manifestIntegrity},
        {"manifest byte changed after signing",
         {},
         [](Object& r) { r["manifest"].as_object()["version"] = 4; },
         Kind::manifestIntegrity},
        {"expires_at not a date",
         {},
         [](Object& r) { r["expires_at"] = "tomorrow"; },
         Kind::expired},
        {"expires_at with a fraction",
         {},
         [t](Object& r) {
             // The first 19 characters run from the year to the seconds, and the fraction is added
             // after them. The claim holds t + 3600 in whole seconds, so the row passes only if
             // the fraction is ignored in the comparison.
             r["expires_at"] =
                 testing::GuestCapabilityIssuer::isoSeconds(t + 3600).substr(0, 19) + ".750Z";
         },
         std::nullopt},
        {"entitlement claim off by one",
         [t](Object& c) { c["entitlement_expires_at"] = t + 3601; },
         {},
         Kind::expired},
        {"exp equal to now (floor)", setExp(t), replyExp(t), Kind::expired},
        {"iat now+61", [t](Object& c) { c["iat"] = t + 61; }, {}, Kind::expired},
        {"iat now+60", [t](Object& c) { c["iat"] = t + 60; }, {}, std::nullopt},
        {"exp-iat 301", [t](Object& c) { c["iat"] = t - 181; }, {}, Kind::expired},
        {"exp-iat 300", [t](Object& c) { c["iat"] = t - 180; }, {}, std::nullopt},
        {"iat far in the past", [](Object& c) { c["iat"] = INT64_MIN; }, {}, Kind::expired},
        {"reply quota unknown",
         {},
         [](Object& r) { r["traffic_mode"] = "unlimited"; },
         Kind::invalidAuthorization},
        {"claims quota unlimited",
         [](Object& c) {
             // Just the signed side turns unlimited; the reply still states its limit, and the two
             // must agree.
             c["traffic_mode"] = "unlimited";
             c["traffic_limit_bytes"] = nullptr;
         },
         {},
         Kind::invalidAuthorization},
        {"capability_expires_at one second off", {}, replyExp(t + 121), Kind::invalidAuthorization},
        {"used bytes differ",
         [](Object& c) { c["traffic_used_bytes"] = 1025; },
         {},
         Kind::invalidAuthorization},
        {"config version differs",
         [](Object& c) { c["config_version"] = 8; },
         {},
         Kind::invalidAuthorization},
        {"metering 29", [](Object& c) { c["metering_interval_seconds"] = 29; },
         [](Object& r) { r["metering_interval_seconds"] = 29; }, Kind::invalidAuthorization},
        {"metering 61", [](Object& c) { c["metering_interval_seconds"] = 61; },
         [](Object& r) { r["metering_interval_seconds"] = 61; }, Kind::invalidAuthorization},
        {"metering 30", [](Object& c) { c["metering_interval_seconds"] = 30; },
         [](Object& r) { r["metering_interval_seconds"] = 30; }, std::nullopt},
        {"metering as text 45", [](Object& c) { c["metering_interval_seconds"] = 45; },
         [](Object& r) { r["metering_interval_seconds"] = "45"; }, std::nullopt},
        {"a locked name allowed",
         [](Object& c) { c["allowed_node_names"].as_array().push_back("premium-1"); },
         {},
         Kind::nodeScopeMismatch},
        {"allowed names in other case and spacing",
         [](Object& c) {
             // Names are matched trimmed, without regard to case and in any order, and the empty
             // name is ignored. After that the list must equal the usable nodes: the neighbouring
             // rows fail with one name too many and one too few.
             c["allowed_node_names"] = boost::json::array{" TOKYO-1", "tokyo-0 ", ""};
         },
         {},
         std::nullopt},
        {"an allowed name missing",
         [](Object& c) { c["allowed_node_names"] = boost::json::array{"Tokyo-0"}; },
         {},
         Kind::nodeScopeMismatch},
    };
    for (const auto& row : rows) {
        // The order matters: the claims are edited while the issuer signs, and only then is the
        // finished reply changed.
        Object r = reply(row.claims);
        if (row.after) row.after(r);
        auto got = verify(r, row.key);
        // Tested first because these rows leave the expected kind empty, which would otherwise
        // mean that the reply must pass.
        if (row.domain) {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error().domain, row.domain) << row.name;
        } else if (row.expected) {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(GuestAccessError::from(got.error()), GuestAccessError::of(*row.expected))
                << row.name << ": " << got.error().localizedDescription;
        } else {
            // gtest evaluates the streamed text only when the expectation fails, so the error is
            // not read from a successful result.
            EXPECT_TRUE(got) << row.name << ": " << got.error().localizedDescription;
        }
    }
}

TEST_F(VerifyFixture, NodeScopeOfLockedAndUnnamedNodes) {
    auto manifest = testing::GuestCapabilityIssuer::manifest(1, true);
    auto& nodes = manifest["nodes"].as_array();
    // The blanks around the name must not keep it from matching the allowed "tokyo-0".
    nodes[0].as_object()["name"] = "  Tokyo-0 ";
    // A node whose name is blank after trimming, and an entry that is not an object, are dropped
    // from both lists and do not count as a scope mismatch. What is left is one usable and one
    // locked node.
    nodes.push_back(Object{{"name", " "}, {"server", "10.0.0.1"}});
    nodes.push_back(7);
    auto allowed = [](Object& c) { c["allowed_node_names"] = boost::json::array{"tokyo-0"}; };
    auto r = issuer.reply(device.publicKeyRaw(), now, manifest, allowed);
    auto verified = verify(r);
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    ASSERT_EQ(verified->displayNodes.size(), 2u);
    EXPECT_EQ(verified->runtimeManifest.at("nodes").as_array().size(), 1u);

    // With no usable node at all the reply is refused, even though it is correctly signed.
    auto allLocked = testing::GuestCapabilityIssuer::manifest(0, true);
    auto none = issuer.reply(device.publicKeyRaw(), now, allLocked);
    EXPECT_EQ(GuestAccessError::from(verify(none).error()),
              GuestAccessError::of(Kind::nodeScopeMismatch));
}

TEST_F(VerifyFixture, UnlimitedQuotaOnBothSidesPasses) {
    auto unlimited = [](Object& c) {
        c["traffic_mode"] = "unlimited";
        c["traffic_limit_bytes"] = nullptr;
    };
    auto r = reply([&](Object& c) {
        unlimited(c);
        c["traffic_limit_bytes"] = nullptr;
    });
    // The reply's own quota fields lie outside the signed token, so they can be changed after
    // signing, and have to be: the signed claims already say unlimited. An unlimited quota carries
    // null as its limit on both sides.
    r["traffic_mode"] = "unlimited";
    r["traffic_limit_bytes"] = nullptr;
    auto verified = verify(r);
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    EXPECT_TRUE(verified->trafficQuota().isUnlimited());
}

}  // namespace
}  // namespace tavrin
