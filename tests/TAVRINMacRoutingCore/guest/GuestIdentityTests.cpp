/*
 * Tests the values a guest client sends and reads: the device identity with its signed proof, the
 * lifecycle request body, the error type, the refresh scope and the JSON helpers. A fixed seed
 * gives the same key in each test, so messages can be compared as text and signatures checked
 * again from outside. Most tests run a table in which neighbouring rows differ by one detail,
 * which pins the exact limit between accepted and refused input.
 */
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessRefreshScope.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/guest/GuestLifecycleRequest.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Kind = GuestAccessError::Kind;

const std::string seed(32, '\x07');

// Blanks and capitals are put in on purpose, so each use also relies on the values being
// normalized. A new object with the same key is made on each call.
GuestDeviceIdentity identity() {
    return *GuestDeviceIdentity::make(" linux:abc \n", " Linux ", " 1.3.1 ", seed);
}

// With the default empty source the proof leaves out that field. The language has blanks around it
// to show that it is trimmed.
GuestMonitoringContext context(std::string source = {}) {
    return GuestMonitoringContext("inst-1", "gss_1", "Linux", "6.1.0", "x64", "  en \n", "UTC",
                                  "stable", source);
}

// Requires an error that GuestAccessError::from can turn back into a guest error, since the result
// is dereferenced unchecked.
Kind kindOf(const Error& e) {
    return GuestAccessError::from(e)->kind;
}

TEST(GuestDeviceIdentity, StoresTrimmedValuesAndRefusesInvalidOnes) {
    const auto id = identity();
    EXPECT_EQ(id.machineID(), "linux:abc");
    EXPECT_EQ(id.platform(), "linux");
    EXPECT_EQ(id.clientVersion(), "1.3.1");
    EXPECT_EQ(id.publicKeyRaw(), crypto::Ed25519Signer::fromSeed(seed)->publicKey());
    // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits when the padding is left
    // off.
    EXPECT_EQ(id.encodedPublicKey().size(), 43u);
    EXPECT_EQ(id.publicKeyThumbprint(), crypto::sha256Hex(id.publicKeyRaw()));
    // Unlike the machine and the platform, the client version may be empty.
    EXPECT_TRUE(GuestDeviceIdentity::make("m", "p", "", seed));

    // Values made of blanks alone count as missing, and the key lengths 31 and 33 enclose the one
    // accepted length, 32.
    const struct {
        std::string machine, platform, key;
    } invalid[] = {{" \n\t", "linux", seed},
                   {"m", "  ", seed},
                   {"m", "linux", std::string(31, 'a')},
                   {"m", "linux", std::string(33, 'a')}};
    for (const auto& c : invalid) {
        auto made = GuestDeviceIdentity::make(c.machine, c.platform, "1", c.key);
        ASSERT_FALSE(made);
        EXPECT_EQ(kindOf(made.error()), Kind::invalidIdentity);
    }
    auto fresh = GuestDeviceIdentity::generate("m", "linux", "1");
    ASSERT_TRUE(fresh);
    // A generated identity gets a key of its own, not one derived from its machine and platform.
    EXPECT_NE(fresh->privateKeyRaw(), identity().privateKeyRaw());
}

TEST(GuestDeviceIdentity, ProofMessageHasItsEightLines) {
    // Both sides of the signature must build this text byte for byte, so the order of the lines
    // and the normalized values are fixed here.
    EXPECT_EQ(identity().proofMessage(1767225600, "NONCE", 7),
              "tavrin/guest-proof/v1\nlinux:abc\n" + identity().encodedPublicKey() +
                  "\n1767225600\nNONCE\nlinux\n1.3.1\n7");
    const auto empty = *GuestDeviceIdentity::make("m", "p", "", seed);
    // An empty client version leaves line 7 empty; no line feed after line 8.
    EXPECT_TRUE(empty.proofMessage(-1, "n", 0).ends_with("\n-1\nn\np\n\n0"));
}

TEST(GuestDeviceIdentity, SignedProofVerifiesOverTheMessageAndCarriesTheContext) {
    const auto id = identity();
    // The 900 ms show that the timestamp is cut down to whole seconds: rounding would give
    // 1767225601.
    const auto now = std::chrono::system_clock::time_point(1767225600s + 900ms);
    auto proof = id.signedProof(5, now, context());
    ASSERT_TRUE(proof);
    const auto& p = *proof;
    EXPECT_EQ(p.at("timestamp").as_int64(), 1767225600);
    EXPECT_EQ(p.at("local_cache_version").as_int64(), 5);
    const std::string nonce(p.at("nonce").as_string());
    const std::string key(p.at("device_public_key").as_string());
    const std::string signature(p.at("proof_signature").as_string());
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(key.size(), 43u);
    // A 64-byte signature is 512 bits, so 86 characters without padding.
    EXPECT_EQ(signature.size(), 86u);
    // The texts use the URL alphabet without padding, so none of these three characters may
    // appear.
    for (const auto& text : {nonce, key, signature}) {
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    }
    // The message is rebuilt from the nonce and timestamp found in the proof, as a receiver would
    // do it. This fails if the signed values differ from the sent ones.
    EXPECT_TRUE(crypto::ed25519Verify(id.publicKeyRaw(), id.proofMessage(1767225600, nonce, 5),
                                      *guestBase64URLDecode(signature)));
    EXPECT_EQ(p.at("language").as_string(), "en");
    EXPECT_EQ(p.at("installation_id").as_string(), "inst-1");
    EXPECT_FALSE(p.contains("source"));
    // Eight fields of the proof itself and eight of the context, which has that many values
    // besides the source. A new field must raise the count.
    EXPECT_EQ(p.size(), 8u + 8u);
    EXPECT_TRUE(id.signedProof(5, now, context("menu"))->contains("source"));

    // Time, version and context are unchanged, so the difference comes from a nonce drawn anew for
    // each call.
    auto again = id.signedProof(5, now, context());
    EXPECT_NE(again->at("nonce"), p.at("nonce"));
}

TEST(GuestLifecycleRequest, BodyCarriesAFreshProofAndTrimmedKey) {
    const auto now = std::chrono::system_clock::time_point(1767225600s);
    auto body = GuestLifecycleRequest::body(
        identity(), context(), GuestLifecycleEventType::registrationStarted,
        " 2026-01-01T00:00:00.000Z ", "  linux:k:1 ", {{"entry_point", "registration_tab"}}, now);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("event_type").as_string(), "registration_started");
    EXPECT_EQ(body->at("event_time").as_string(), "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(body->at("idempotency_key").as_string(), "linux:k:1");
    EXPECT_EQ(body->at("installation_id").as_string(), "inst-1");
    EXPECT_EQ(body->at("guest_session_id").as_string(), "gss_1");
    EXPECT_EQ(body->at("metadata").as_object().at("entry_point").as_string(), "registration_tab");
    // The nested proof is made with cache version 0, as a lifecycle event has no cached version to
    // report.
    EXPECT_EQ(body->at("guest_proof").as_object().at("local_cache_version").as_int64(), 0);

    // The key is trimmed before it is checked, so blanks alone are refused like an empty key.
    auto blank = GuestLifecycleRequest::body(
        identity(), context(), GuestLifecycleEventType::loginEntryView, "t", " \n", {}, now);
    ASSERT_FALSE(blank);
    EXPECT_EQ(kindOf(blank.error()), Kind::invalidAuthorization);

    EXPECT_EQ(guestLifecycleEventType("authenticated_connection_success"),
              GuestLifecycleEventType::authenticatedConnectionSuccess);
    // Event names are matched with their exact case, and an unknown one gives no value rather than
    // an error.
    EXPECT_EQ(guestLifecycleEventType("Login_entry_view"), std::nullopt);
}

TEST(GuestAccessError, ServerRejectionReadsTheErrorObject) {
    struct Case {
        const char* body;
        int status;
        GuestAccessError expected;
        const char* description;
    };
    // Code and message are trimmed. A missing or blank code is replaced by the HTTP status, so 403
    // gives HTTP_403, while a number such as 42 is taken as text. If "error" is missing or is not
    // an object, there is nothing to report and the result is invalidAuthorization.
    const Case cases[] = {
        {R"({"error":{"code":"GUEST_DISABLED","message":"Guests are off"}})", 403,
         GuestAccessError::serverRejected("GUEST_DISABLED", "Guests are off"),
         "Guests are off (GUEST_DISABLED)"},
        {R"({"error":{"message":" Slow down "}})", 403,
         GuestAccessError::serverRejected("HTTP_403", "Slow down"), "Slow down (HTTP_403)"},
        {R"({"error":{"code":"  ","message":"m"}})", 429,
         GuestAccessError::serverRejected("HTTP_429", "m"), "m (HTTP_429)"},
        {R"({"error":{"code":42}})", 400, GuestAccessError::serverRejected("42", ""),
         "Guest authorization rejected (42)"},
        {R"({"error":"nope"})", 500, GuestAccessError::of(Kind::invalidAuthorization),
         "Guest authorization is invalid"},
        {R"({})", 403, GuestAccessError::of(Kind::invalidAuthorization),
         "Guest authorization is invalid"},
    };
    for (const auto& c : cases) {
        const auto got =
            GuestAccessError::serverRejection(boost::json::parse(c.body).as_object(), c.status);
        EXPECT_EQ(got, c.expected) << c.body;
        EXPECT_EQ(got.localizedDescription(), c.description) << c.body;
        // Code and message must survive the way through the general Error type and back, as
        // callers only get that type.
        EXPECT_EQ(GuestAccessError::from(got.toError()), got);
    }
    EXPECT_EQ(GuestAccessError::of(Kind::requestTimedOut).localizedDescription(),
              "Guest authorization timed out");
}

TEST(GuestAccessRefreshScope, PermitsOnlyTheSameSessionAndBase) {
    const GuestAccessRefreshScope scope(3, "https://api.test/api/v1");
    struct Case {
        std::uint64_t generation;
        const char* base;
        bool signedIn, hasGuest, cancelled, permitted;
    };
    // The first row is the permitted one, and each other row changes a single value of it. The
    // base is compared as plain text: a trailing slash or a capital in the host already makes it
    // another one.
    const Case cases[] = {
        {3, "https://api.test/api/v1", false, true, false, true},
        {4, "https://api.test/api/v1", false, true, false, false},
        {3, "https://api.test/api/v1/", false, true, false, false},
        {3, "https://API.test/api/v1", false, true, false, false},
        {3, "https://api.test/api/v1", true, true, false, false},
        {3, "https://api.test/api/v1", false, false, false, false},
        {3, "https://api.test/api/v1", false, true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.permits(c.generation, c.base, c.signedIn, c.hasGuest, c.cancelled),
                  c.permitted)
            << c.generation << " " << c.base;
    }
}

TEST(GuestJSON, ReadersTable) {
    struct Case {
        const char* json;  // nullptr: absent
        std::int64_t asInt;
        bool asBool;
    };
    // The two readers judge separately. Fractions are cut towards zero, so -2.9 gives -2, and
    // numbers outside the int64 range give 0 as an integer but still count as true. Text must be
    // an optional single sign and digits, without blanks; 9223372036854775808 is one past the
    // largest int64 and gives 0. As a boolean, the text "17" with a sign is false although its
    // integer is not 0, while "YES" and "1" are true.
    const Case cases[] = {
        {nullptr, 0, false},      {"null", 0, false},
        {"true", 0, true},        {"0", 0, false},
        {"-42", -42, true},       {"18446744073709551615", 0, true},  // past int64
        {"2.9", 2, true},         {"-2.9", -2, true},
        {"1e300", 0, true},       {R"("+17")", 17, false},
        {R"("-17")", -17, false}, {R"("+-1")", 0, false},
        {R"(" 17")", 0, false},   {R"("9223372036854775808")", 0, false},
        {R"("")", 0, false},      {R"("YES")", 0, true},
        {R"("1")", 1, true},      {"[1]", 0, false},
    };
    for (const auto& c : cases) {
        boost::json::value v;
        // Stays null for an absent member, which is a different input from a pointer to a JSON
        // null.
        const boost::json::value* p = nullptr;
        if (c.json) {
            v = boost::json::parse(c.json);
            p = &v;
        }
        EXPECT_EQ(guestInt64(p), c.asInt) << (c.json ? c.json : "absent");
        EXPECT_EQ(guestBool(p), c.asBool) << (c.json ? c.json : "absent");
    }
    // JSON text cannot express infinity or NaN, so these values are built directly instead of
    // parsed.
    const boost::json::value inf = std::numeric_limits<double>::infinity();
    const boost::json::value nan = std::nan("");
    EXPECT_EQ(guestInt64(&inf), 0);
    EXPECT_EQ(guestInt64(&nan), 0);
    const boost::json::value number = 12;
    EXPECT_EQ(guestText(&number), "12");
    EXPECT_EQ(guestText(nullptr), "");
}

TEST(GuestJSON, CanonicalBytes) {
    struct Case {
        const char* json;
        const char* canonical;
    };
    // Keys are sorted by their UTF-8 bytes: "A" (0x41) comes before "a" (0x61), and "é", starting
    // with 0xC3, after "z" (0x7A). Blanks between tokens go, and slashes and non-ASCII letters
    // stay unescaped. Numbers take their shortest form: 2.0 becomes 2, -0.0 becomes 0, and the
    // exponent starts at 1e21 for large values. The last row holds the largest whole numbers up to
    // which a double is exact without gaps. A change in any of these bytes would change what is
    // hashed or compared.
    const Case cases[] = {
        {R"({"b":1,"a":[true,null,"x/y"],"A":{}})", R"({"A":{},"a":[true,null,"x/y"],"b":1})"},
        {R"({"é":1,"z":2,"日本":3,"e":4})", R"({"e":4,"z":2,"é":1,"日本":3})"},
        // U+FF61 sorts before U+10000 in UTF-8 bytes (UTF-16 puts the surrogate pair first).
        {"{\"\xf0\x90\x80\x80\":1,\"\xef\xbd\xa1\":2}",
         "{\"\xef\xbd\xa1\":2,\"\xf0\x90\x80\x80\":1}"},
        {R"(["\u0001\n\t\"\\", "Zürich"])", R"(["\u0001\n\t\"\\","Zürich"])"},
        {"[1.5, 2.0, 1e20, 1e21, -0.0, 0.1, 1e-7, 123456789012, -3.25e-10, 5e-324]",
         "[1.5,2,100000000000000000000,1e+21,0,0.1,1e-7,123456789012,-3.25e-10,5e-324]"},
        {"[9007199254740991, -9007199254740991]", "[9007199254740991,-9007199254740991]"},
    };
    for (const auto& c : cases) {
        auto bytes = guestCanonicalJSONData(boost::json::parse(c.json));
        ASSERT_TRUE(bytes) << c.json;
        EXPECT_EQ(*bytes, c.canonical) << c.json;
    }
    // An array or object is accepted at the top level, a bare string is not.
    auto scalar = guestCanonicalJSONData(boost::json::value("x"));
    ASSERT_FALSE(scalar);
    EXPECT_EQ(kindOf(scalar.error()), Kind::manifestIntegrity);
}

}  // namespace
}  // namespace tavrin
