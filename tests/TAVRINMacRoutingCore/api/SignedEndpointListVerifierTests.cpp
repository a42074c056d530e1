/*
 * Takes signed endpoint documents from raw bytes to the accept decision, using Ed25519 keys
 * generated in the test. A base payload is changed, serialized, signed with a prefix in front of
 * it, Base64-encoded and wrapped in an envelope, then handed to the verifier with a key map and a
 * fixed clock. The mutation table typically alters one thing in a passing document, so the
 * reported error shows which check caught it. Limits on size, time, host count and region count
 * are tested on both sides. Host syntax, key loading, the sequence rule and reading errors back
 * have their own tests.
 */
#include "TAVRINMacRoutingCore/api/SignedEndpointListVerifier.hpp"

#include "tavrin/DeploymentValues.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>

namespace tavrin {
namespace {

using Verifier = SignedEndpointListVerifier;
using E = SignedEndpointListError;

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

std::string base64(std::string_view bytes) {
    // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock also writes a
    // closing NUL, hence the extra byte. A 64-byte signature needs 4 * 22 = 88 characters plus 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off; left in, it would be a stray
    // character inside the JSON string.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// An Ed25519 key pair made for the test, signing like the service does.
class TestSigner {
public:
    TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    explicit TestSigner(PKey key) : key_(std::move(key)) {}

    std::string rawPublicKey() const {
        std::string raw(32, '\0');
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &size);
        return raw;
    }
    // Relies on fromRaw accepting the encoding of a generated key, which
    // GeneratedKeysAreAlwaysValidPoints tests.
    Ed25519PublicKey publicKey() const { return *Ed25519PublicKey::fromRaw(rawPublicKey()); }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a
        // separately named digest for this key type.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        std::string signature(64, '\0');
        std::size_t size = signature.size();
        // The whole message goes in with one call, as Ed25519 has no update step here. size holds
        // the capacity, 64, on entry and the signature length on return.
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }

private:
    PKey key_;
};

// A fixed clock makes results independent of the real date. The base payload is issued 10,000
// seconds before it and expires 86,400 seconds after it.
constexpr std::int64_t nowSeconds = 1'800'000'000;
const Verifier::Clock::time_point now{std::chrono::seconds(nowSeconds)};

boost::json::object basePayload() {
    return boost::json::parse(R"({
        "schema": 1, "sequence": 7, "issued_at": 1799990000, "expires_at": 1800086400,
        "api_hosts": ["api.one.test", "api.two.test"],
        "website_hosts": ["www.one.test"],
        "regions": {"CN": {"api_hosts": ["api.cn.test"], "website_hosts": ["www.cn.test"]}}
    })")
        .as_object();
}

// The signature covers the prefix followed by the payload bytes, not the Base64 text.
std::string signedMessage(std::string_view payload) {
    return std::string(Verifier::signedMessagePrefix) + std::string(payload);
}

// Builds documents; every part can be replaced to make one mutation.
struct Documents {
    // Must be declared before keys, whose initialiser asks it for the public key; members are
    // built in declaration order.
    TestSigner signer;
    Verifier::TrustedKeys keys{{"k1", signer.publicKey()}};

    std::string envelope(std::string_view payloadBase64, std::string_view signatureBase64,
                         std::string_view keyID = "k1",
                         std::string_view format = "tavrin-endpoints-v1") const {
        boost::json::object object{{"format", format},
                                   {"key_id", keyID},
                                   {"payload", payloadBase64},
                                   {"signature", signatureBase64}};
        return boost::json::serialize(object);
    }
    // Signs the exact bytes given, whether or not they are JSON. This gets bad payloads past the
    // signature check and on to the payload checks.
    std::string fromBytes(std::string_view payload) const {
        return envelope(base64(payload), base64(signer.sign(signedMessage(payload))));
    }
    std::string from(const boost::json::object& payload) const {
        return fromBytes(boost::json::serialize(payload));
    }
    // Applies the change before signing, so the signature stays valid and the error comes from the
    // payload's content.
    std::string with(const std::function<void(boost::json::object&)>& change) const {
        auto payload = basePayload();
        change(payload);
        return from(payload);
    }
    std::string withHosts(boost::json::array hosts) const {
        return with([&](auto& p) { p["api_hosts"] = std::move(hosts); });
    }
    // A valid document padded with an ignored envelope member to exactly `size` bytes.
    std::string ofSize(std::size_t size) const {
        const std::string payload = boost::json::serialize(basePayload());
        boost::json::object object{{"format", "tavrin-endpoints-v1"},
                                   {"key_id", "k1"},
                                   {"payload", base64(payload)},
                                   {"signature", base64(signer.sign(signedMessage(payload)))},
                                   {"padding", ""}};
        // Measured with an empty padding member, so its name and quotes are already counted. An x
        // needs no JSON escape and adds one byte: a bare size of 500 and a target of 65536 would
        // give 65036 of them. size must not be below bare, or the unsigned subtraction wraps.
        const std::size_t bare = boost::json::serialize(object).size();
        object["padding"] = std::string(size - bare, 'x');
        return boost::json::serialize(object);
    }
};

std::string repeated(char c, std::size_t count) {
    return std::string(count, c);
}

// Gives h0.test, h1.test and so on, which stay different after trimming and lower-casing, so the
// count survives the removal of repeats.
boost::json::array distinctHosts(std::size_t count) {
    boost::json::array hosts;
    for (std::size_t i = 0; i < count; ++i) hosts.emplace_back("h" + std::to_string(i) + ".test");
    return hosts;
}

boost::json::object regions(std::size_t count) {
    boost::json::object out;
    for (std::size_t i = 0; i < count; ++i) {
        // Counts through the letter pairs: 0 gives AA, 25 AZ, 26 BA and 64 CM. Codes stay within A
        // to Z for up to 26 * 26 = 676 regions.
        const std::string code{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
        out[code] = boost::json::object{{"api_hosts", boost::json::array{"api.r.test"}}};
    }
    return out;
}

struct MutationCase {
    const char* name;
    std::function<std::string(const Documents&)> document;
    std::optional<E> expected;  // nothing: accepted
};

TEST(SignedEndpointListVerifier, EachMutationGivesItsError) {
    using boost::json::array;
    using boost::json::object;
    // Declared ahead of the table because rows capture it by reference and run later, inside the
    // loop. Signing and wrapping this same text keeps a row's signature matched to its payload.
    const std::string payload = boost::json::serialize(basePayload());
    const MutationCase cases[] = {
        {"valid", [](const Documents& d) { return d.with([](auto&) {}); }, std::nullopt},
        // Size.
        {"empty", [](const Documents&) { return std::string(); }, E::sizeOutOfRange},
        {"exactly 65536 bytes", [](const Documents& d) { return d.ofSize(65536); }, std::nullopt},
        {"65537 bytes", [](const Documents& d) { return d.ofSize(65537); }, E::sizeOutOfRange},
        // Envelope.
        {"not JSON", [](const Documents&) { return std::string("hello"); }, E::invalidDocument},
        {"array", [](const Documents&) { return std::string("[]"); }, E::invalidDocument},
        {"signature missing",
         [&](const Documents& d) {
             auto envelope = boost::json::parse(d.fromBytes(payload)).as_object();
             envelope.erase("signature");
             return boost::json::serialize(envelope);
         },
         E::invalidDocument},
        {"key id a number",
         [&](const Documents& d) {
             auto envelope = boost::json::parse(d.fromBytes(payload)).as_object();
             envelope["key_id"] = 1;
             return boost::json::serialize(envelope);
         },
         E::invalidDocument},
        {"envelope nested too deep",
         [&](const Documents& d) {
             auto text = d.fromBytes(payload);
             // Drops the closing brace to append one more member, then closes the object again.
             // The result is well-formed JSON, so what fails is the depth and not the syntax.
             text.pop_back();
             return text + ",\"x\":" + repeated('[', 100) + repeated(']', 100) + "}";
         },
         E::invalidDocument},
        {"format in another case",
         [&](const Documents& d) {
             return d.envelope(base64(payload), base64(d.signer.sign(signedMessage(payload))), "k1",
                               "TAVRIN-endpoints-v1");
         },
         E::unsupportedFormat},
        // Keys.
        {"key id in another case",
         [&](const Documents& d) {
             // k1 is in the map and K1 is not. Key lookup does not fold case, and the error is an
             // unknown key although the signature is good.
             return d.envelope(base64(payload), base64(d.signer.sign(signedMessage(payload))),
                               "K1");
         },
         E::untrustedKeyID},
        // Encoding.
        {"payload with a line break",
         [&](const Documents& d) {
             auto text = base64(payload);
             // The signature is made over the unbroken payload, so a decoder that skipped line
             // breaks would accept this document. Offset 8 lies between two groups of four
             // characters.
             text.insert(8, "\n");
             return d.envelope(text, base64(d.signer.sign(signedMessage(payload))));
         },
         E::invalidEncoding},
        {"payload with a space",
         [&](const Documents& d) {
             auto text = base64(payload);
             text.insert(4, " ");
             return d.envelope(text, base64(d.signer.sign(signedMessage(payload))));
         },
         E::invalidEncoding},
        {"signature not Base64",
         [&](const Documents& d) { return d.envelope(base64(payload), "!!!!"); },
         E::invalidEncoding},
        {"signature without padding",
         [&](const Documents& d) {
             // 64 bytes leave one over after 21 groups of three, so the text ends in two equals
             // signs. Without them its length is 86, not a multiple of 4.
             auto text = base64(d.signer.sign(signedMessage(payload)));
             while (text.back() == '=') text.pop_back();
             return d.envelope(base64(payload), text);
         },
         E::invalidEncoding},
        {"63-byte signature",
         [&](const Documents& d) {
             // 63 bytes encode to 84 characters with no padding. The Base64 itself is well-formed,
             // so the decoded length has to be checked; otherwise this would show up as
             // signatureMismatch.
             return d.envelope(base64(payload),
                               base64(d.signer.sign(signedMessage(payload)).substr(0, 63)));
         },
         E::invalidEncoding},
        {"65-byte signature",
         [&](const Documents& d) {
             return d.envelope(base64(payload),
                               base64(d.signer.sign(signedMessage(payload)) + "x"));
         },
         E::invalidEncoding},
        // Signature.
        {"signature over the payload alone",
         [&](const Documents& d) {
             // A correct Ed25519 signature by the right key, but without the prefix. The prefix
             // ties a signature to this kind of document, so a signature over the bare payload
             // does not count.
             return d.envelope(base64(payload), base64(d.signer.sign(payload)));
         },
         E::signatureMismatch},
        {"signature by an untrusted key",
         [&](const Documents& d) {
             // The envelope still names k1, so the lookup succeeds and the error is
             // signatureMismatch, not untrustedKeyID.
             return d.envelope(base64(payload), base64(TestSigner().sign(signedMessage(payload))));
         },
         E::signatureMismatch},
        {"payload changed after signing",
         [&](const Documents& d) {
             auto changed = basePayload();
             changed["sequence"] = 8;
             return d.envelope(base64(boost::json::serialize(changed)),
                               base64(d.signer.sign(signedMessage(payload))));
         },
         E::signatureMismatch},
        // Payload typing.
        {"payload not JSON", [](const Documents& d) { return d.fromBytes("not json"); },
         E::invalidPayload},
        {"payload an array", [](const Documents& d) { return d.fromBytes("[1]"); },
         E::invalidPayload},
        {"api_hosts missing",
         [](const Documents& d) { return d.with([](auto& p) { p.erase("api_hosts"); }); },
         E::invalidPayload},
        {"api_hosts null",
         [](const Documents& d) { return d.with([](auto& p) { p["api_hosts"] = nullptr; }); },
         E::invalidPayload},
        {"expires_at missing",
         [](const Documents& d) { return d.with([](auto& p) { p.erase("expires_at"); }); },
         E::invalidPayload},
        {"schema as text",
         [](const Documents& d) { return d.with([](auto& p) { p["schema"] = "1"; }); },
         E::invalidPayload},
        {"sequence as a fraction",
         [](const Documents& d) { return d.with([](auto& p) { p["sequence"] = 1.5; }); },
         E::invalidPayload},
        {"sequence beyond 64 bits",
         [](const Documents& d) {
             // The value is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one,
             // whose largest value is 2^63 - 1. Converting without a range check would turn it
             // into -1 and lead to invalidSequence instead.
             return d.fromBytes(
                 R"({"schema":1,"sequence":18446744073709551615,"issued_at":1799990000,)"
                 R"("expires_at":1800086400,"api_hosts":["api.one.test"]})");
         },
         E::invalidPayload},
        {"website_hosts with a number",
         [](const Documents& d) {
             return d.with([](auto& p) { p["website_hosts"] = array{"www.one.test", 3}; });
         },
         E::invalidPayload},
        {"regions an array",
         [](const Documents& d) { return d.with([](auto& p) { p["regions"] = array{}; }); },
         E::invalidPayload},
        {"region without api_hosts",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 // A region may leave out website_hosts but not api_hosts. A wrongly shaped region
                 // is invalidPayload, while a well-typed one with bad values is invalidRegions.
                 p["regions"] = object{{"CN", object{{"website_hosts", array{}}}}};
             });
         },
         E::invalidPayload},
        {"payload nested too deep",
         [](const Documents& d) {
             // The nested text is itself signed, so the envelope and signature pass and the depth
             // is met in the payload: invalidPayload, where the envelope case gives
             // invalidDocument.
             return d.fromBytes(R"({"schema":1,"sequence":1,"issued_at":1799990000,)"
                                R"("expires_at":1800086400,"api_hosts":["api.one.test"],"x":)" +
                                repeated('[', 100) + repeated(']', 100) + "}");
         },
         E::invalidPayload},
        // Numbers.
        {"schema 2", [](const Documents& d) { return d.with([](auto& p) { p["schema"] = 2; }); },
         E::unsupportedSchema},
        {"sequence 0",
         [](const Documents& d) { return d.with([](auto& p) { p["sequence"] = 0; }); },
         E::invalidSequence},
        {"sequence negative",
         [](const Documents& d) { return d.with([](auto& p) { p["sequence"] = -3; }); },
         E::invalidSequence},
        {"issued_at 0",
         [](const Documents& d) { return d.with([](auto& p) { p["issued_at"] = 0; }); },
         E::invalidTimestamps},
        {"issued_at equal to expires_at",
         [](const Documents& d) {
             // Both become 1800086400, which is now + 86400 and still inside the allowed skew, so
             // it is the equal times that are refused: issue must come strictly before expiry.
             return d.with([](auto& p) { p["issued_at"] = p["expires_at"]; });
         },
         E::invalidTimestamps},
        {"expires_at equal to now",
         [](const Documents& d) { return d.with([](auto& p) { p["expires_at"] = nowSeconds; }); },
         E::expired},
        {"expires_at one second after now",
         [](const Documents& d) {
             // One second left is enough. Together with the row above, this fixes the rule as
             // expired when now >= expires_at.
             return d.with([](auto& p) { p["expires_at"] = nowSeconds + 1; });
         },
         std::nullopt},
        {"issued_at at the skew limit",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 // A list may be issued up to 86,400 seconds ahead of the clock, limit included.
                 // expires_at moves too, since its base value is also now + 86400 and equal times
                 // give invalidTimestamps.
                 p["issued_at"] = nowSeconds + 86400;
                 p["expires_at"] = nowSeconds + 2 * 86400;
             });
         },
         std::nullopt},
        {"issued_at one second past the skew limit",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 p["issued_at"] = nowSeconds + 86401;
                 p["expires_at"] = nowSeconds + 2 * 86400;
             });
         },
         E::issuedInFuture},
        // Hosts.
        {"api_hosts empty", [](const Documents& d) { return d.withHosts(array{}); },
         E::invalidHosts},
        {"website_hosts empty",
         [](const Documents& d) { return d.with([](auto& p) { p["website_hosts"] = array{}; }); },
         std::nullopt},
        {"website_hosts invalid",
         [](const Documents& d) {
             return d.with([](auto& p) { p["website_hosts"] = array{"www.one.test", "www"}; });
         },
         E::invalidHosts},
        {"16 distinct hosts", [](const Documents& d) { return d.withHosts(distinctHosts(16)); },
         std::nullopt},
        {"17 entries, 16 distinct",
         [](const Documents& d) {
             auto hosts = distinctHosts(16);
             // Trimming and lower-casing turn this into h3.test, a repeat. The limit of 16 applies
             // after repeats are removed, so 17 entries pass.
             hosts.emplace_back("  H3.TEST ");
             return d.withHosts(hosts);
         },
         std::nullopt},
        {"17 distinct hosts", [](const Documents& d) { return d.withHosts(distinctHosts(17)); },
         E::invalidHosts},
        // Regions.
        {"region code in lower case",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 // Codes in the document must already be two upper-case letters; unlike
                 // ClientCountry::normalize, the verifier does not correct case or blanks here.
                 p["regions"] = object{{"cn", object{{"api_hosts", array{"api.cn.test"}}}}};
             });
         },
         E::invalidRegions},
        {"region code with a space",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 p["regions"] = object{{"CN ", object{{"api_hosts", array{"api.cn.test"}}}}};
             });
         },
         E::invalidRegions},
        {"region code of three letters",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 p["regions"] = object{{"CHN", object{{"api_hosts", array{"api.cn.test"}}}}};
             });
         },
         E::invalidRegions},
        {"64 regions",
         [](const Documents& d) { return d.with([](auto& p) { p["regions"] = regions(64); }); },
         std::nullopt},
        {"65 regions",
         [](const Documents& d) { return d.with([](auto& p) { p["regions"] = regions(65); }); },
         E::invalidRegions},
        {"region with empty api_hosts",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 // Empty api_hosts are refused in a region as they are at the top level, but the
                 // error is invalidRegions instead of invalidHosts.
                 p["regions"] = object{{"CN", object{{"api_hosts", array{}}}}};
             });
         },
         E::invalidRegions},
        {"region with an invalid host",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 p["regions"] = object{{"CN", object{{"api_hosts", array{"api.cn.test."}}}}};
             });
         },
         E::invalidRegions},
        {"region with an invalid website host",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 p["regions"] = object{{"CN", object{{"api_hosts", array{"api.cn.test"}},
                                                     {"website_hosts", array{"1.2.3.4"}}}}};
             });
         },
         E::invalidRegions},
        {"invalid top-level hosts win over invalid regions",
         [](const Documents& d) {
             return d.with([](auto& p) {
                 // Both parts are bad, 65 regions being one over the limit, so the result shows
                 // the order of the checks. Swapping them would change the error.
                 p["api_hosts"] = array{"bad"};
                 p["regions"] = regions(65);
             });
         },
         E::invalidHosts},
    };
    const Documents documents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Verifier::verify(c.document(documents), documents.keys, now);
        if (!c.expected) {
            EXPECT_TRUE(result.ok()) << result.error().localizedDescription;
        } else {
            // ASSERT leaves the whole test on failure, which keeps the next line from asking a
            // successful result for its error.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(signedEndpointListError(result.error()), *c.expected)
                << result.error().localizedDescription;
        }
    }
}

TEST(SignedEndpointListVerifier, HostSyntax) {
    const std::string label63 = repeated('a', 63);
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name allowed. The last label has
    // 61, so adding one letter breaks the total length and not the limit of 63 per label.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + repeated('a', 61);
    struct HostCase {
        std::string host;
        bool valid;
    };
    const HostCase cases[] = {
        {"api.one.test", true},
        {"a-b.c-d.test", true},
        {"123.test", true},
        {label63 + ".test", true},
        {longest, true},  // 253 characters
        {longest + "a", false},
        {repeated('a', 64) + ".test", false},
        {"1.2.3.4", false},
        {"1234", false},
        {"localhost", false},
        {"api.test.", false},
        {".api.test", false},
        {"api..test", false},
        {"-api.test", false},
        {"api-.test", false},
        {"api_x.test", false},
        {"api.test:443", false},
        {"[::1]", false},
        {"::1", false},
        {"b\u00FCcher.test", false},  // non-ASCII
        {"api.test\n", false},        // a line break is not trimmed
        {"", false},
        {"   ", false},
    };
    const Documents documents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto result = Verifier::verify(
            documents.withHosts(boost::json::array{c.host.c_str()}), documents.keys, now);
        if (c.valid) {
            EXPECT_TRUE(result.ok());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(signedEndpointListError(result.error()), E::invalidHosts);
        }
    }
}

TEST(SignedEndpointListVerifier, NormalisesHostsAndKeepsFirstPlace) {
    const Documents documents;
    const auto result = Verifier::verify(documents.with([](auto& p) {
        // Trimming covers tabs and the no-break space U+00A0, and case is folded. The list reads
        // two, one, two, one; the first of each stays, which leaves api.two.test ahead of
        // api.one.test.
        p["api_hosts"] = boost::json::array{" API.Two.TEST\t", "api.one.test", "\u00A0api.two.test",
                                            "API.ONE.test"};
        // A null website_hosts counts as absent and gives an empty list, whereas a null api_hosts
        // is refused in the mutation table.
        p["regions"] = boost::json::object{
            {"US", boost::json::object{{"api_hosts", boost::json::array{"Api.Us.Test"}},
                                       {"website_hosts", nullptr}}}};
        p.erase("website_hosts");
    }),
                                         documents.keys, now);
    ASSERT_TRUE(result.ok());
    const SignedEndpointList expected(7, 1799990000, 1800086400, {"api.two.test", "api.one.test"},
                                      {}, {{"US", EndpointRegion({"api.us.test"}, {})}});
    EXPECT_EQ(*result, expected);
}

TEST(SignedEndpointListVerifier, MissingOptionalMembersAreEmpty) {
    const Documents documents;
    const auto result = Verifier::verify(documents.with([](auto& p) {
        p.erase("website_hosts");
        p.erase("regions");
        p["ignored"] = "extra members are fine";
    }),
                                         documents.keys, now);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->websiteHosts.empty());
    EXPECT_TRUE(result->regions.empty());
    EXPECT_EQ(result->apiHosts, (std::vector<std::string>{"api.one.test", "api.two.test"}));
}

TEST(SignedEndpointListVerifier, ChoosesTheKeyByID) {
    const Documents documents;
    const TestSigner second;
    Verifier::TrustedKeys keys = documents.keys;
    // With two keys in the map, the envelope's key_id decides which one is used; there is no
    // search for a key that fits.
    keys.emplace("k2", second.publicKey());
    const std::string payload = boost::json::serialize(basePayload());
    const auto byK2 =
        documents.envelope(base64(payload), base64(second.sign(signedMessage(payload))), "k2");
    EXPECT_TRUE(Verifier::verify(byK2, keys, now).ok());
    // The same signature claimed under k1 does not verify.
    const auto claimedK1 =
        documents.envelope(base64(payload), base64(second.sign(signedMessage(payload))), "k1");
    EXPECT_EQ(signedEndpointListError(Verifier::verify(claimedK1, keys, now).error()),
              E::signatureMismatch);
    EXPECT_EQ(signedEndpointListError(Verifier::verify(byK2, {}, now).error()), E::untrustedKeyID);
}

TEST(SignedEndpointListVerifier, NowIsRoundedDownToWholeSeconds) {
    const Documents documents;
    const auto document = documents.with([](auto& p) { p["expires_at"] = nowSeconds + 1; });
    // now + 999 ms still counts as now, one second before expiry. Rounding up would make it equal
    // to expires_at and refuse the list early.
    EXPECT_TRUE(
        Verifier::verify(document, documents.keys, now + std::chrono::milliseconds(999)).ok());
    EXPECT_EQ(
        signedEndpointListError(
            Verifier::verify(document, documents.keys, now + std::chrono::seconds(1)).error()),
        E::expired);
}

TEST(SignedEndpointListVerifier, AcceptAppliesTheSequenceRule) {
    const Documents documents;
    const auto document = documents.from(basePayload());  // sequence 7
    const auto verified = Verifier::verify(document, documents.keys, now);
    ASSERT_TRUE(verified.ok());

    struct SequenceCase {
        std::optional<std::int64_t> cached;
        std::optional<Verifier::Acceptance::Kind> kind;  // nothing: rollback
    };
    // Against document sequence 7, no cache or a cached 6 means replace, an equal 7 keeps what is
    // cached, and a cached 8 would mean going backwards.
    const SequenceCase cases[] = {
        {std::nullopt, Verifier::Acceptance::Kind::replace},
        {6, Verifier::Acceptance::Kind::replace},
        {7, Verifier::Acceptance::Kind::keepCached},
        {8, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cached.value_or(-1));
        const auto result = Verifier::accept(document, c.cached, documents.keys, now);
        if (!c.kind) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(signedEndpointListError(result.error()), E::rollback);
            continue;
        }
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->kind, *c.kind);
        if (*c.kind == Verifier::Acceptance::Kind::replace) {
            EXPECT_EQ(result->list, *verified);
        } else {
            // With keepCached the result carries no list, so callers must look at kind or the
            // optional before reading it.
            EXPECT_FALSE(result->list.has_value());
        }
    }
    // A document that does not verify reports its own error, whatever is cached.
    const auto expired = documents.with([](auto& p) { p["expires_at"] = nowSeconds; });
    // A cached 100 against sequence 7 would be a rollback as well, so this shows that the
    // verification error takes precedence.
    EXPECT_EQ(signedEndpointListError(Verifier::accept(expired, 100, documents.keys, now).error()),
              E::expired);
}

TEST(SignedEndpointListVerifier, TrustedKeysFromBase64DropsBadEntries) {
    const TestSigner a, b;
    std::string notAPoint(32, '\0');
    notAPoint[0] = 2;  // y = 2 has no x on the curve
    // Keys are little-endian, so ED, thirty FF bytes and 7F spell p = 2^255 - 19. A coordinate
    // must be below p; reduced, this one would be 0, giving the same point a second spelling.
    std::string nonCanonical(32, '\xFF');
    nonCanonical[0] = '\xED';
    nonCanonical[31] = '\x7F';  // y = p
    std::string identity(32, '\0');
    identity[0] = 1;  // y = 1, x = 0
    std::string identityWithSign = identity;
    // The top bit of the last byte holds the sign of x and is not part of y, so y still reads as
    // 1.
    identityWithSign[31] = '\x80';  // x = 0 cannot be negative

    // A bad entry is left out of the map and does not stop the rest from loading. Wrong lengths,
    // line breaks and values that name no point are dropped alike, without an error.
    const std::map<std::string, std::string> base64Keys{
        {"a", base64(a.rawPublicKey())},
        {"b", base64(b.rawPublicKey())},
        {"short", base64(a.rawPublicKey().substr(0, 31))},
        {"long", base64(a.rawPublicKey() + "x")},
        {"text", "not base64"},
        {"wrapped", base64(a.rawPublicKey()).insert(20, "\n")},
        {"not a point", base64(notAPoint)},
        {"y = p", base64(nonCanonical)},
        {"identity", base64(identity)},
        {"identity with sign", base64(identityWithSign)},
    };
    const auto keys = Verifier::trustedKeys(base64Keys);
    std::vector<std::string> ids;
    for (const auto& [id, key] : keys) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "identity"}));
    EXPECT_EQ(keys.at("a"), a.publicKey());
}

TEST(SignedEndpointListVerifier, GeneratedKeysAreAlwaysValidPoints) {
    // About half of random keys have the sign bit set, so 64 of them cover both signs almost
    // surely.
    for (int i = 0; i < 64; ++i) {
        const TestSigner signer;
        EXPECT_TRUE(Ed25519PublicKey::fromRaw(signer.rawPublicKey()).has_value());
    }
}

TEST(SignedEndpointListVerifier, DevelopmentBuildsTrustTheStandInKey) {
    // Skipped rather than failed when the development flag is off, since the key map checked below
    // is expected in development builds alone.
    if (!deployment::development) GTEST_SKIP() << "release builds carry no test key";
    const auto& keys = Verifier::trustedKeys();
    ASSERT_EQ(keys.size(), 1U);
    ASSERT_TRUE(keys.contains("dev-2026"));

    const std::string path =
        std::string(TAVRIN_TEST_SOURCE_DIR) + "/standins/service/keys/endpoint-list-dev.pem";
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), std::fclose);
    ASSERT_TRUE(file) << path;
    PKey key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    const TestSigner standIn(std::move(key));

    const std::string payload = boost::json::serialize(basePayload());
    const Documents documents;
    const auto document = documents.envelope(
        base64(payload), base64(standIn.sign(signedMessage(payload))), "dev-2026");
    // Passes when the private key in the PEM file is the partner of the built-in public key, so
    // replacing one without the other fails here.
    EXPECT_TRUE(Verifier::verify(document, keys, now).ok());
}

TEST(SignedEndpointListVerifier, ErrorsReadBackByCase) {
    // The codes run from 1 to 15 without gaps. An added case needs this bound raised, or its round
    // trip goes untested.
    for (int code = 1; code <= 15; ++code) {
        const auto kind = static_cast<E>(code);
        const auto error = makeSignedEndpointListError(kind);
        EXPECT_EQ(signedEndpointListError(error), kind);
    }
    EXPECT_EQ(signedEndpointListErrorName(E::sizeOutOfRange), "sizeOutOfRange");
    EXPECT_EQ(signedEndpointListErrorName(E::rollback), "rollback");
    // 1 is a valid code in the list's own errors, but here the domain is API, so the number alone
    // must not be enough to read it as one.
    EXPECT_FALSE(signedEndpointListError(Error("API", 1)).has_value());
}

}  // namespace
}  // namespace tavrin
