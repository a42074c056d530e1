/*
 * Checks the outbound side of the core from single byte strings up to the choice of transport. Key
 * derivation and the AEAD stream come first, with each encoder and decoder pair built from the
 * same method and key, then the address and id bytes that requests carry. planOutbound decides
 * whether a proxy entry gets settings or goes direct, and parseHostTable reads name overrides.
 * Binary results pass through hex, so a failed expectation prints readable text. The tests share
 * no state.
 */
#include "standins/core/outbound/Outbound.hpp"
#include "standins/core/outbound/ProxyAddress.hpp"
#include "standins/core/outbound/ProxyUUID.hpp"
#include "standins/core/outbound/ShadowsocksCipher.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tavrin::standins::core {
namespace {

// Two upper-case digits for each byte, high half first: 0x7F gives "7F".
std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char byte : bytes) {
        // Where char is signed, a byte from 0x80 up would shift to a negative index into digits
        // without this cast.
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// BytesToKey chains MD5 digests of 16 bytes, so a 32-byte key takes two of them and a 16-byte key
// is the first alone. That is why the second expectation is the first half of the first.
TEST(ShadowsocksCipher, MasterKeyMatchesOpenSSLsBytesToKey) {
    // openssl enc -aes-256-cbc -k ss-pass-1 -P -md md5 -nosalt
    EXPECT_EQ(hex(shadowsocksMasterKey("ss-pass-1", 32)),
              "8B2CC3F4EE4C64195372710D4A98C3F89BCABBA00DD2A68CFA163ECFC0705E19");
    EXPECT_EQ(hex(shadowsocksMasterKey("ss-pass-1", 16)), "8B2CC3F4EE4C64195372710D4A98C3F8");
}

TEST(ShadowsocksCipher, KnowsOnlyTheAEADMethods) {
    for (const char* name :
         {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm", "aes-128-gcm"}) {
        EXPECT_TRUE(shadowsocksMethod(name)) << name;
    }
    // A 2022 method, stream ciphers and an empty name are all refused, so a caller has to test the
    // result before it dereferences it.
    for (const char* name : {"2022-blake3-aes-128-gcm", "aes-256-cfb", "rc4-md5", ""}) {
        EXPECT_FALSE(shadowsocksMethod(name)) << name;
    }
}

TEST(ShadowsocksCipher, StreamsRoundTripInChunksAndATamperedByteBreaksThem) {
    for (const char* name : {"chacha20-ietf-poly1305", "aes-128-gcm"}) {
        SCOPED_TRACE(name);
        const auto method = *shadowsocksMethod(name);
        const auto key = shadowsocksMasterKey("pw", method.keySize);
        ShadowsocksEncoder encoder(method, key);
        ASSERT_TRUE(encoder.valid());
        const std::string big(40000, 'x');  // three chunks
        // Both calls go to one encoder and the results are joined in call order. The nonce counts
        // up from chunk to chunk, so the second piece opens only after the first, in the same
        // decoder.
        std::string sealed = encoder.encode("first");
        sealed += encoder.encode(big);
        ShadowsocksDecoder decoder(method, key);
        std::string plain;
        // Byte by byte: chunk borders never line up with reads.
        for (char c : sealed) ASSERT_TRUE(decoder.feed(std::string_view(&c, 1), plain));
        EXPECT_EQ(plain, "first" + big);

        std::string tampered = ShadowsocksEncoder(method, key).encode("data");
        // The stream starts with a salt as long as the key, then a 2-byte sealed length and its
        // 16-byte tag. Offset keySize + 3 is the second byte of that tag (19 for aes-128-gcm), so
        // the very first check fails. The XOR with 1 changes the byte whatever its value.
        tampered[method.keySize + 3] = static_cast<char>(tampered[method.keySize + 3] ^ 1);
        ShadowsocksDecoder broken(method, key);
        std::string ignored;
        EXPECT_FALSE(broken.feed(tampered, ignored));
        EXPECT_TRUE(broken.broken());

        // The salt is read as sent, but another password gives another session key, so the first
        // tag does not match.
        ShadowsocksDecoder wrongKey(method, shadowsocksMasterKey("other", method.keySize));
        EXPECT_FALSE(wrongKey.feed(ShadowsocksEncoder(method, key).encode("data"), ignored));
    }
}

// Both forms write the port high byte first (443 is 01BB), but SOCKS puts it last and VLESS first.
// The type bytes differ too: IPv4, name and IPv6 are 1, 3, 4 in SOCKS and 1, 2, 3 in VLESS. A name
// follows its one-byte length, so 256 characters cannot be written and the result is empty.
TEST(ProxyAddress, WritesTheSocksAndVLESSForms) {
    EXPECT_EQ(hex(socksAddress("127.0.0.1", 80)), "017F0000010050");
    EXPECT_EQ(hex(socksAddress("ab.c", 443)), "0304" + hex("ab.c") + "01BB");
    EXPECT_EQ(hex(socksAddress("::1", 1)), "04" + std::string(30, '0') + "01" + "0001");
    EXPECT_EQ(hex(vlessAddress("127.0.0.1", 80)), "0050017F000001");
    EXPECT_EQ(hex(vlessAddress("ab.c", 443)), "01BB0204" + hex("ab.c"));
    EXPECT_EQ(hex(vlessAddress("::1", 1)), "000103" + std::string(30, '0') + "01");
    EXPECT_TRUE(socksAddress(std::string(256, 'a'), 80).empty());
}

// The bytes a VLESS request carries for an id; a short id stands for its name-based UUID
// (version 5 over the nil namespace), which is what a server configured with that UUID expects.
TEST(ProxyUUID, ReadsTheTextFormAndMapsShortIdsByName) {
    struct Case {
        std::string text;
        // Without a value the text must be refused.
        std::optional<std::string> uuid;  // as text, lower case
    };
    // Upper-case digits read the same as lower-case ones. The last row has the length and dashes
    // of a UUID but a g in it, and is refused rather than hashed as a name; so are an empty id and
    // one of 31 characters.
    const std::vector<Case> cases{
        {"1f7e2c2a-0000-4000-8000-000000000001", "1f7e2c2a-0000-4000-8000-000000000001"},
        {"1F7E2C2A-0000-4000-8000-00000000000A", "1f7e2c2a-0000-4000-8000-00000000000a"},
        {"u-1", "95709c37-0fb4-5c00-8686-536c019e6fb7"},
        {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
        {"", std::nullopt},
        {std::string(31, 'x'), std::nullopt},
        {"1f7e2c2a-0000-4000-8000-00000000000g", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto bytes = proxyUUIDFromText(c.text);
        ASSERT_EQ(bytes.has_value(), c.uuid.has_value()) << c.text;
        // The assertion above has shown that both sides agree, so past this line both hold a
        // value.
        if (!bytes) continue;
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
            if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
            text.push_back(digits[(*bytes)[i] >> 4]);
            text.push_back(digits[(*bytes)[i] & 15]);
        }
        EXPECT_EQ(text, *c.uuid) << c.text;
    }
}

// The match is on whole labels from the right, in either case, with one closing dot allowed:
// "notinvalid" ends in the right letters but is another label, and in "invalid.test" the label is
// not last.
TEST(ReservedNames, OnlyNamesUnderInvalidAreAnsweredWithoutALookup) {
    for (const char* name :
         {"invalid", "a.invalid", "routing-child.invalid", "x.Y.INVALID", "a.invalid."})
        EXPECT_TRUE(isReservedInvalidName(name)) << name;
    for (const char* name :
         {"", "invalid.test", "notinvalid", "a.invalidx", "node1.test", "127.0.0.1"})
        EXPECT_FALSE(isReservedInvalidName(name)) << name;
}

TEST(PlanOutbound, SpeaksTheFormsOfDebiansServersAndCarriesTheRestDirectly) {
    // Builds entries that differ only in type, options and the names of nested option maps. The
    // mappings are views, so pass literals or text that outlives the entry.
    auto entry = [](std::string type, ProxyOptions options,
                    std::vector<std::string_view> mappings = {}) {
        ProxyEntry proxy;
        proxy.name = "n";
        proxy.type = std::move(type);
        proxy.server = "127.0.0.1";
        proxy.port = 443;
        proxy.options = std::move(options);
        proxy.mappingOptions = std::move(mappings);
        return proxy;
    };
    struct Case {
        const char* what;
        ProxyEntry proxy;
        bool spoken;
    };
    // One unsupported option is enough to turn a supported type down, as with ws, grpc, a flow or
    // a plugin. The cipher name is matched in either case.
    const Case cases[] = {
        {"vless over tls", entry("vless", {{"uuid", "u"}, {"tls", "true"}, {"network", "tcp"}}),
         true},
        {"vless with reality", entry("vless", {{"tls", "true"}}, {"reality-opts"}), false},
        {"vless with vision", entry("vless", {{"flow", "xtls-rprx-vision"}}), false},
        {"vless over ws", entry("vless", {{"network", "ws"}}), false},
        {"trojan", entry("trojan", {{"password", "p"}}), true},
        {"trojan over grpc", entry("trojan", {{"network", "grpc"}}), false},
        {"ss aead", entry("ss", {{"cipher", "AES-256-GCM"}, {"password", "p"}}), true},
        {"ss 2022", entry("ss", {{"cipher", "2022-blake3-aes-128-gcm"}}), false},
        {"ss with plugin", entry("ss", {{"cipher", "aes-128-gcm"}, {"plugin", "obfs"}}), false},
        {"hysteria2", entry("hysteria2", {{"password", "p"}}), false},
    };
    for (const auto& item : cases) {
        const auto plan = planOutbound(item.proxy);
        EXPECT_EQ(plan.settings.has_value(), item.spoken) << item.what;
        // A plan has either settings or the direct mark, never both or neither in these cases.
        EXPECT_EQ(plan.direct, !item.spoken) << item.what;
    }
    // Trojan gets TLS without a tls option, while vless below stays plain unless the option asks
    // for it.
    const auto trojan = planOutbound(entry("trojan", {{"password", "p"}, {"sni", "a.test"}}));
    EXPECT_TRUE(trojan.settings->tls);
    EXPECT_EQ(trojan.settings->serverName, "a.test");
    const auto plain = planOutbound(entry("vless", {{"uuid", "u"}}));
    EXPECT_FALSE(plain.settings->tls);
}

}  // namespace
}  // namespace tavrin::standins::core

namespace tavrin::standins::core {
namespace {

// Names are lowered to "page.demo.test", and the tab ends the address before it. Pieces without
// "=", without a name or without an address add nothing, and the good entries around them still
// count.
TEST(CoreHostTable, ReadsNameAddressEntries) {
    const auto table = parseHostTable(
        "Page.Demo.test=127.0.0.1, echo.test=127.0.0.2\tbad, =1.2.3.4,x=,v6.test=::1");
    EXPECT_EQ(table, (std::map<std::string, std::string>{{"page.demo.test", "127.0.0.1"},
                                                         {"echo.test", "127.0.0.2"},
                                                         {"v6.test", "::1"}}));
    EXPECT_TRUE(parseHostTable("").empty());
}

}  // namespace
}  // namespace tavrin::standins::core
