/*
 * Pins what the import parser makes of WireGuard texts, Clash YAML, JSON documents, share links
 * and base64 bodies, from single value readers up to whole imports. Most tests use parseContent
 * through a small helper, while parse adds the checks of source and size, the record's fields and
 * the removal of duplicates. Node ids are tied to the canonical JSON of a variant, so a change in
 * any reader's defaults can change ids. Many inputs are expected to give no node rather than an
 * error, and the two outcomes are checked apart.
 */
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tavrin {
namespace {

using P = OwnNodeImportParser;
using V = OwnNodeDocumentValue;

constexpr const char* kWireGuard = R"(# office
[Interface]
PrivateKey = cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MTI=
Address = 10.0.0.2/32, fd00::2/128
DNS = 1.1.1.1,8.8.8.8
MTU = 1280

[Peer]
PublicKey = cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMTI=
PresharedKey = c2hhcmVk
Endpoint = wg.example:51820
Reserved = 1, x, 3
AllowedIPs = 0.0.0.0/0
)";

// An error fails the test but still returns an empty list, so callers should check the size with
// ASSERT before they index.
std::vector<OwnNode> content(std::string_view text, std::string_view name = "") {
    auto result = P::parseContent(text, name);
    EXPECT_TRUE(result) << (result ? "" : result.error().localizedDescription);
    return result ? std::move(result).value() : std::vector<OwnNode>{};
}

// Returns an empty string on success, so comparing with a message also proves that the parse
// failed.
std::string failure(std::string_view text) {
    auto result = P::parseContent(text, "");
    return result ? "" : result.error().localizedDescription;
}

TEST(OwnNodeImportParser, EntryChecksSourceThenSizeThenNodes) {
    // The time is handed in, which lets updatedAt be compared exactly.
    const auto now = std::chrono::system_clock::now();
    // The text is a usable configuration and only the source is blank, so the error shows that the
    // source is looked at first.
    auto blank = P::parse(kWireGuard, OwnNodeSourceType::configuration, " \n\t", "", now);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().localizedDescription, "Import source is empty");

    auto bomOnly = P::parse("\xEF\xBB\xBF", OwnNodeSourceType::configuration, "x", "", now);
    ASSERT_FALSE(bomOnly);
    // After the byte order mark is removed nothing remains, and that counts as a text without
    // nodes.
    EXPECT_TRUE(isOwnNodeImportError(bomOnly.error(), OwnNodeImportError::noSupportedNodes));

    auto record = P::parse(std::string("\xEF\xBB\xBF") + kWireGuard,
                           OwnNodeSourceType::configuration, " text ", "", now);
    ASSERT_TRUE(record);
    // Without a name a configuration takes this fixed one, while a subscription takes its trimmed
    // address, as checked below.
    EXPECT_EQ(record->name, "Configuration");
    EXPECT_EQ(record->source, "text");
    EXPECT_EQ(record->updatedAt, now);
    ASSERT_EQ(record->nodes.size(), 1u);

    auto subscription = P::parse(kWireGuard, OwnNodeSourceType::subscription,
                                 " https://sub.example/a \n", "  ", now);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(subscription->name, "https://sub.example/a");
}

TEST(OwnNodeImportParser, SizeLimitCountsUTF8BytesOfTheTrimmedText) {
    const std::string link = "trojan://pw@t.example:443#n\n";
    // The filler is one long line starting with "#", which is read as a comment. The text meets
    // the limit to the byte and still holds exactly one node.
    auto exact = link + std::string(P::maximumConfigurationBytes - link.size(), '#');
    // White space around the text is removed before the bytes are counted; otherwise this input
    // would be over the limit.
    EXPECT_EQ(content("  \n" + exact + "\n  ").size(), 1u);
    EXPECT_EQ(failure(exact + "#"), "Configuration is larger than 4 MB");
    // Three-byte characters: over the limit once there are more than a third as many.
    std::string wide;
    // Integer division rounds down, so one more character always passes the limit: for a limit of
    // 10, 3 + 1 characters take 12 bytes.
    for (std::size_t i = 0; i < P::maximumConfigurationBytes / 3 + 1; ++i) wide += "\xE2\x82\xAC";
    EXPECT_EQ(failure(wide), "Configuration is larger than 4 MB");
}

TEST(OwnNodeImportParser, Base64DecodingVariants) {
    const std::string plain = "ss://a:b@h:1\n";
    const auto padded = base64::encode(plain);
    // The 13 bytes of the text encode to 20 characters, two of them padding, so 18 remain once the
    // padding is cut.
    std::string unpadded = padded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // A line break and spaces after the fourth character stand for the wrapped lines in which
    // base64 is often sent.
    std::string wrapped = padded.substr(0, 4) + "\n  " + padded.substr(4);
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // Padding may be missing, but a "=" in the middle spoils the text. Empty input is a valid
    // empty result, unlike a character outside the alphabet, which gives none.
    for (const auto& c : std::vector<Case>{
             {padded, plain},
             {unpadded, plain},
             {wrapped, plain},
             {base64::encode("\xfb\xff"), std::nullopt},  // not UTF-8
             {"YWJj", "abc"},
             {"YW=Jj", std::nullopt},
             {"YWJj\xE2\x80\xA8", "abc"},  // U+2028 is white space here
             {"", ""},
             {"é", std::nullopt},
         }) {
        EXPECT_EQ(P::decodeBase64(c.input), c.expected) << c.input;
    }
    // The URL-safe alphabet reads as the standard one.
    const std::string binaryFree = "?\?>>";
    EXPECT_EQ(P::decodeBase64("Pz8-Pg"), binaryFree);
    EXPECT_EQ(P::decodeBase64("Pz8+Pg=="), binaryFree);
}

TEST(OwnNodeImportParser, Base64BodiesNestTwice) {
    const std::string links = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
    EXPECT_EQ(content(base64::encode(links)).size(), 2u);
    // The inner text is itself base64, so the reader has to decode again before it finds any
    // links.
    const auto twice = content(base64::encode(base64::encode(links)));
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1].name, "Own \xC2\xB7 B");
}

TEST(OwnNodeImportParser, NodeIdentityIsPinned) {
    OwnNodeProtocolVariant v;
    v.type = "trojan";
    v.server = "t.example";
    v.port = 443;
    v.password = "pw";
    v.udp = true;
    v.tls = true;
    v.security = "tls";
    v.network = "tcp";
    v.clientFingerprint = "chrome";
    v.realitySpiderX = "/";
    v.serverName = "t.example";
    // The trojan link reader sets these two options even when the link has neither. Leaving them
    // out here would change the canonical text and with it the id.
    v.extraOptions = OwnNodeProtocolVariant::Options{{"certificateSHA256", ""}, {"username", ""}};
    // Keys are sorted, empty fields are written out and "/" is escaped as "\/". The id below
    // depends on each of these details.
    EXPECT_EQ(canonicalJSON(toJSON(v)),
              R"({"addresses":[],"alpn":[],"alterID":0,"cipher":"","clientFingerprint":"chrome",)"
              R"("dns":[],"extraOptions":{"certificateSHA256":"","username":""},"flow":"",)"
              R"("grpcServiceName":"","mtu":0,"network":"tcp","password":"pw","plugin":"",)"
              R"("pluginOptions":{},"port":443,"preSharedKey":"","privateKey":"","publicKey":"",)"
              R"("realityPublicKey":"","realityShortID":"","realitySpiderX":"\/","reserved":[],)"
              R"("sceneEligible":false,"security":"tls","server":"t.example",)"
              R"("serverName":"t.example","skipCertVerify":false,"tls":true,"transportHost":"",)"
              R"("transportPath":"","type":"trojan","udp":true,"uuid":""})");
    const auto node = P::makeNode(v, "");
    EXPECT_EQ(node.id, "own:4e49388b6036e3de9278");
    // Without a name, the upper-case type and the server make one, and "Own" with a middle dot
    // goes in front.
    EXPECT_EQ(node.name, "Own \xC2\xB7 TROJAN t.example");
    // The link reader builds exactly this variant.
    const auto linked = P::parseShareURI("trojan://pw@t.example:443", "");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->id, node.id);
    auto changed = v;
    // One changed flag is enough for a new id, so two nodes that differ only in certificate
    // checking are not merged.
    changed.skipCertVerify = true;
    EXPECT_NE(P::makeNode(changed, "").id, node.id);
    // A name that already has the prefix does not get it twice.
    EXPECT_EQ(P::makeNode(v, "Own \xC2\xB7 mine").name, "Own \xC2\xB7 mine");
}

// makeNode hashes the form written straight from the fields: it must be the object's form byte
// for byte, or stored ids change.
TEST(OwnNodeImportParser, TheFieldWriterMatchesTheObjectForm) {
    // The values are picked for what a writer can get wrong: quotes, backslashes, control
    // characters, slashes, non-ASCII text, an empty list item, negative numbers and the largest
    // 64-bit integer.
    OwnNodeProtocolVariant full;
    full.type = "vless";
    full.server = "\xE4\xBD\xA0.example";
    full.port = 65535;
    full.uuid = "u\"q\\b";
    full.password = "p/w\x01\x1f\x7f";
    full.alterID = -3;
    full.cipher = "auto";
    full.udp = true;
    full.tls = true;
    full.security = "REALITY";
    full.flow = "xtls-rprx-vision";
    full.serverName = "s\b\f\n\r\t";
    full.network = "grpc";
    full.alpn = {"h2", "", "http/1.1"};
    full.realityPublicKey = "PK";
    full.realityShortID = "ab";
    full.clientFingerprint = "chrome";
    full.realitySpiderX = "/x";
    full.transportPath = "/p";
    full.transportHost = "h";
    full.grpcServiceName = "g";
    full.skipCertVerify = true;
    full.plugin = "obfs-local";
    full.pluginOptions = {{"obfs", "http"}, {"Host", "a=b"}, {"\xC3\xA9", "/"}};
    full.privateKey = "k";
    full.publicKey = "K";
    full.preSharedKey = "s";
    full.addresses = {"10.0.0.2", "fd00::2"};
    full.dns = {"1.1.1.1"};
    full.mtu = 1280;
    full.reserved = {1, -2, 9223372036854775807};
    full.sceneEligible = true;
    // Extra options may be absent, filled or present but empty. Each state is compared, as an
    // optional map gives the field writer three cases to match.
    auto withOptions = full;
    withOptions.extraOptions = OwnNodeProtocolVariant::Options{{"b", ""}, {"a", "\x02"}};
    auto withEmptyOptions = full;
    withEmptyOptions.extraOptions = OwnNodeProtocolVariant::Options{};
    // The default variant covers the opposite end, where lists, maps and texts are all empty.
    for (const auto& v : {OwnNodeProtocolVariant{}, full, withOptions, withEmptyOptions}) {
        EXPECT_EQ(canonicalJSON(v), canonicalJSON(toJSON(v))) << canonicalJSON(toJSON(v));
    }
}

TEST(OwnNodeImportParser, DuplicatesAndNames) {
    const auto node = [](std::string id, std::string name) {
        return OwnNode{std::move(id), std::move(name), {}};
    };
    const auto names = [](const std::vector<OwnNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.name);
        return out;
    };
    // The third node repeats id "1" and is dropped whatever its name; the second has its own id
    // and only needs a number.
    EXPECT_EQ(names(P::deduplicated({node("1", "A"), node("2", "A"), node("1", "B")})),
              (std::vector<std::string>{"A", "A (2)"}));
    // The second node takes "A (2)" without looking ahead, so the node that really had that name
    // is the one renamed, with a number of its own.
    EXPECT_EQ(names(P::deduplicated({node("1", "A"), node("2", "A"), node("3", "A (2)")})),
              (std::vector<std::string>{"A", "A (2)", "A (2) (2)"}));
    // Names are compared without regard to case, and each keeps its own spelling in front of the
    // number.
    EXPECT_EQ(names(P::deduplicated({node("1", "Ab"), node("2", "aB"), node("3", "AB")})),
              (std::vector<std::string>{"Ab", "aB (2)", "AB (3)"}));
    // Numbers taken by other nodes' own names are skipped; each duplicate takes the lowest
    // number still free.
    EXPECT_EQ(
        names(P::deduplicated({node("1", "A"), node("2", "A (3)"), node("3", "A"), node("4", "a"),
                               node("5", "A (5)"), node("6", "A"), node("7", "A (3)")})),
        (std::vector<std::string>{"A", "A (3)", "A (2)", "a (4)", "A (5)", "A (6)", "A (3) (2)"}));
    // The same server twice gives one node named after the first.
    const auto same = content("trojan://pw@t.example:443#first\ntrojan://pw@t.example:443#second");
    // parseContent keeps both links; the repeat is removed by deduplicated alone.
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(P::deduplicated(same).size(), 1u);
    EXPECT_EQ(P::deduplicated(same)[0].name, "Own \xC2\xB7 first");
}

TEST(OwnNodeImportParser, ValueReaders) {
    const auto text = [](std::string s) { return V::ofText(std::move(s)); };
    const auto num = [](std::int64_t n) { return V::ofInteger(n); };
    V floating;
    // The kind decides which member is read, so it has to be set together with the number.
    floating.kind = V::Kind::floating;
    floating.floating = 443.9;
    V huge = floating;
    huge.floating = 1e300;
    V nan = floating;
    nan.floating = std::numeric_limits<double>::quiet_NaN();
    V list;
    list.kind = V::Kind::list;
    list.items = {text(" h2 "), num(3), text("")};
    V flag;
    flag.kind = V::Kind::boolean;
    flag.flag = true;

    // Commas and white space separate values, and a semicolon does not. Empty pieces disappear, so
    // a text of commas gives an empty list.
    EXPECT_EQ(P::splitValues("a;b, c\t d\r\ne"), (std::vector<std::string>{"a;b", "c", "d", "e"}));
    EXPECT_TRUE(P::splitValues(" , ,").empty());
    const auto padded = text("  x  ");
    EXPECT_EQ(P::string(&padded, "f"), "x");
    // A fallback is returned as it stands, while a value that was found is trimmed.
    EXPECT_EQ(P::string(nullptr, " f "), " f ");
    const auto n443 = num(443);
    EXPECT_EQ(P::string(&n443), "443");
    EXPECT_EQ(P::string(&flag), "true");
    // List items are trimmed and turned into text, and empty ones are dropped. A plain text is
    // split instead, as the next check shows.
    EXPECT_EQ(P::stringValues(&list), (std::vector<std::string>{"h2", "3"}));
    const auto alpn = text("h2, http/1.1");
    EXPECT_EQ(P::stringValues(&alpn), (std::vector<std::string>{"h2", "http/1.1"}));

    struct IntCase {
        V value;
        std::int64_t expected;
    };
    // The whole text must be an integer, so "443abc" gives 0 and not 443. A fractional number is
    // cut to 443. Infinite-like sizes and NaN have to be caught before the conversion, which C++
    // leaves undefined for them.
    for (const auto& c : std::vector<IntCase>{{text("443"), 443},
                                              {num(443), 443},
                                              {text("443abc"), 0},
                                              {text("4.5"), 0},
                                              {text(" "), 0},
                                              {text("-1"), -1},
                                              {text("+7"), 7},
                                              {text("+-7"), 0},
                                              {floating, 443},
                                              {huge, 0},
                                              {nan, 0},
                                              {flag, 1},
                                              {text("99999999999999999999"), 0}}) {
        EXPECT_EQ(P::integer(&c.value), c.expected) << c.value.text;
    }
    EXPECT_EQ(P::integer(nullptr), 0);
    // Items that are no numbers are left out instead of becoming 0, so later values move up.
    const auto mixed = text("1,x,2");
    EXPECT_EQ(P::intValues(&mixed), (std::vector<std::int64_t>{1, 2}));

    struct BoolCase {
        V value;
        bool fallback;
        bool expected;
    };
    // Text that is neither a known yes nor a known no gives the fallback. For numbers the fallback
    // plays no part: 0 is false and 2 is true.
    for (const auto& c : std::vector<BoolCase>{{text("Yes"), false, true},
                                               {text("ON"), false, true},
                                               {text("1"), false, true},
                                               {text("off"), true, false},
                                               {text("maybe"), true, true},
                                               {num(2), false, true},
                                               {num(0), true, false}}) {
        EXPECT_EQ(P::boolean(&c.value, c.fallback), c.expected) << c.value.text;
    }
    EXPECT_TRUE(P::boolean(nullptr, true));

    V headers = V::ofMap();
    headers.set("host", text(" h.example "));
    // The map holds "host" in lower case and is asked for "Host", so header names match in any
    // case.
    EXPECT_EQ(P::headerValue(&headers, "Host"), "h.example");
    // A value that is not a map has no headers and gives an empty text.
    EXPECT_EQ(P::headerValue(&alpn, "Host"), "");
}

TEST(OwnNodeImportParser, Endpoints) {
    using E = std::optional<std::pair<std::string, std::int64_t>>;
    struct Case {
        const char* text;
        E expected;
    };
    // The last colon separates the port, so a bare "2001:db8::1" is read as host "2001:db8:" with
    // port 1; brackets are what keeps an IPv6 address whole. An empty host passes here and is
    // turned away later by the validity check.
    for (const auto& c : std::vector<Case>{
             {"[2001:db8::1]:51820", E{{"2001:db8::1", 51820}}},
             {" wg.example:51820 ", E{{"wg.example", 51820}}},
             {":51820", E{{"", 51820}}},
             {"h:0", std::nullopt},
             {"h", std::nullopt},
             {"h:", std::nullopt},
             {"[::1]", std::nullopt},
             {"[::1]51820", std::nullopt},
             {"h:65535", E{{"h", 65535}}},
             {"h:65536", std::nullopt},  // ports end at 65535
             {"h:70000", std::nullopt},
             {"h:-1", std::nullopt},
             {"2001:db8::1", E{{"2001:db8:", 1}}},
         }) {
        EXPECT_EQ(P::parseEndpoint(c.text), c.expected) << c.text;
    }
}

TEST(OwnNodeImportParser, Validity) {
    // Fills in the credentials of all the types at once, so each check below fails only because of
    // the one thing it changes.
    const auto make = [](std::string type, std::string server, std::int64_t port) {
        OwnNodeProtocolVariant v;
        v.type = std::move(type);
        v.server = std::move(server);
        v.port = port;
        v.uuid = "u";
        v.password = "p";
        v.cipher = "c";
        v.privateKey = "k";
        v.publicKey = "K";
        v.addresses = {"10.0.0.2"};
        return v;
    };
    for (const auto* type : {"vmess", "vless", "ss", "ssr", "trojan", "hysteria2", "wireguard"}) {
        EXPECT_TRUE(P::valid(make(type, "h", 1))) << type;
        // A server made of white space counts as missing.
        EXPECT_FALSE(P::valid(make(type, "  ", 1))) << type;
        EXPECT_FALSE(P::valid(make(type, "h", 0))) << type;
        EXPECT_FALSE(P::valid(make(type, "h", 65536))) << type;
    }
    // The type is compared as written, so a reader has to bring "VMess" into lower case before a
    // variant reaches this check.
    EXPECT_FALSE(P::valid(make("VMESS", "h", 1)));
    EXPECT_FALSE(P::valid(make("socks", "h", 1)));
    auto noUUID = make("vmess", "h", 1);
    noUUID.uuid.clear();
    EXPECT_FALSE(P::valid(noUUID));
    auto noAddress = make("wireguard", "h", 1);
    noAddress.addresses.clear();
    EXPECT_FALSE(P::valid(noAddress));
}

TEST(OwnNodeImportParser, WireGuardConfiguration) {
    const auto nodes = content(kWireGuard);
    ASSERT_EQ(nodes.size(), 1u);
    const auto& v = nodes[0].variant;
    // An import without a name numbers its peers; a named one uses its name for each, as shown
    // further down.
    EXPECT_EQ(nodes[0].name, "Own \xC2\xB7 WireGuard 1");
    EXPECT_EQ(v.type, "wireguard");
    EXPECT_EQ(v.server, "wg.example");
    EXPECT_EQ(v.port, 51820);
    EXPECT_EQ(v.privateKey, "cHZvlrH6KDttvIUhnELkwMUtOOkhpid7YGQvr3M2HDL=");
    EXPECT_EQ(v.preSharedKey, "c2hhcmVk");
    // The prefix lengths "/32" and "/128" are cut off here, whereas the Clash reader keeps them.
    EXPECT_EQ(v.addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
    EXPECT_EQ(v.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(v.mtu, 1280);
    // The "x" in the reserved list is skipped and the numbers around it are kept.
    EXPECT_EQ(v.reserved, (std::vector<std::int64_t>{1, 3}));
    EXPECT_TRUE(v.udp);
    EXPECT_FALSE(v.extraOptions);

    // The head is complete and the peer ends in an open Endpoint line, so a test only has to add
    // the endpoint text.
    const std::string head = "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2\n";
    const std::string peer = "[Peer]\nPublicKey = K\nEndpoint = ";
    // Two peers, the first unusable: the one node takes the number 2.
    auto second = content(head + peer + "\n" + peer + "b.example:1\n");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].name, "Own \xC2\xB7 WireGuard 2");
    auto named = content(head + peer + "a.example:1\n" + peer + "b.example:1\n", " office ");
    ASSERT_EQ(named.size(), 2u);
    // Both peers are called after the import at this stage; telling them apart by number is left
    // to the removal of duplicates.
    EXPECT_EQ(named[1].name, "Own \xC2\xB7 office");
    // Keys in any case are read; headers only as written.
    EXPECT_EQ(content("[Interface]\nPRIVATEKEY=k\naddress=10.0.0.2\n[Peer]\npublickey=K\n"
                      "endpoint=a.example:1")
                  .size(),
              1u);
    // With headers in lower case the text is not taken for a WireGuard configuration, so it ends
    // without nodes and without the WireGuard error.
    EXPECT_TRUE(content("[interface]\nPrivateKey=k\n[peer]\nPublicKey=K\nEndpoint=a:1").empty());

    // Each text lacks one needed part: the private key, the address, and an address that is only
    // commas and spaces.
    for (const auto* broken :
         {"[Interface]\nAddress = 10.0.0.2\n[Peer]\n", "[Interface]\nPrivateKey = k\n[Peer]\n",
          "[Interface]\nPrivateKey = k\nAddress = , ,\n[Peer]\n"}) {
        EXPECT_EQ(failure(broken),
                  "WireGuard configuration needs Interface PrivateKey, Address, and Peer");
    }
    // An incomplete WireGuard text fails even when its lines hold share links.
    EXPECT_EQ(failure("[Interface]\n[Peer]\ntrojan://pw@t.example:443"),
              "WireGuard configuration needs Interface PrivateKey, Address, and Peer");
    // A peer without a usable endpoint gives nothing, not an error; a "#" stays in the value;
    // ":51820" names no server and is dropped.
    for (const auto* endpoint : {"", "a.example:1 # home", ":51820", "a.example:70000"}) {
        // In "a.example:1 # home" the text after the colon is no number, because the comment was
        // not cut off, so the endpoint is unusable.
        EXPECT_TRUE(content(head + peer + endpoint + "\n").empty()) << endpoint;
    }
}

TEST(OwnNodeImportParser, ClashYAML) {
    const auto nodes = content(R"(port: 7890
proxies:
  - {name: v1, type: VMess, server: v.example, port: "443", uuid: u1, tls: true, ws-opts: 3}
  - name: socks
    type: socks5
    server: s.example
    port: 1080
  - name: ""
    remark: ignored
    type: ss
    server: ss.example
    port: 8388
    password: 12345
    udp: no
    plugin: obfs
    plugin-opts.mode: flat
    plugin-opts.host: flat-host
    plugin-opts: {mode: tls}
  - name: tr
    type: trojan
    server: t.example
    port: 443
    password: pw
    tls: false
  - {name: tr-address, type: trojan, address: t.example, port: 443, password: pw}
  - {name: hy, type: hy2, server: h.example, port: 443, password: pw}
  - {name: r, type: ssr, server: r.example, port: 1, password: pw, cipher: aes-256-cfb, protocol: origin, obfs: plain, obfs-param: o}
  - name: re
    type: vless
    server: re.example
    port: 443
    uuid: u2
    security: reality
    client-fingerprint: firefox
    reality-opts: {public-key: PK, short-id: ab}
    ws-opts: {headers: {host: ws.example}}
  - {name: wg, type: wireguard, server: w.example, port: 51820, private-key: k, public-key: K, ip: 10.0.0.2/32, reserved: [0, 0, 0]}
  - {name: far, type: trojan, server: f.example, port: 70000, password: pw}
rules: [MATCH,DIRECT]
)",
                               "Clash");
    // Ten entries give seven nodes. The socks entry has an unsupported type, "tr-address" names
    // its host under a key that is not read, and port 70000 is out of range.
    ASSERT_EQ(nodes.size(), 7u);
    const auto& vm = nodes[0].variant;
    EXPECT_EQ(vm.type, "vmess");
    EXPECT_EQ(vm.port, 443);
    EXPECT_EQ(vm.security, "tls");
    EXPECT_TRUE(vm.tls);
    EXPECT_EQ(vm.cipher, "auto");
    // "ws-opts" is the number 3 here, so there is no map to take a host from, and the entry is
    // still accepted.
    EXPECT_EQ(vm.transportHost, "");
    const auto& ss = nodes[1];
    EXPECT_EQ(ss.name, "Own \xC2\xB7 Clash");  // an empty name takes the import's
    EXPECT_EQ(ss.variant.password, "12345");
    EXPECT_FALSE(ss.variant.udp);
    EXPECT_EQ(ss.variant.cipher, "aes-128-gcm");
    // Flat keys and the nested map are merged. The nested mode "tls" wins over the flat one, while
    // the flat host stays as nothing replaces it.
    EXPECT_EQ(ss.variant.pluginOptions,
              (OwnNodeProtocolVariant::Options{{"host", "flat-host"}, {"mode", "tls"}}));
    // The entry says "tls: false", but a trojan node has TLS on regardless.
    EXPECT_TRUE(nodes[2].variant.tls);
    ASSERT_TRUE(nodes[2].variant.extraOptions);
    EXPECT_EQ(nodes[2].variant.extraOptions->size(), 6u);
    EXPECT_EQ(nodes[3].variant.type, "hysteria2");
    EXPECT_FALSE(nodes[4].variant.tls);
    EXPECT_EQ(nodes[4].variant.extraOptions->at("obfsParam"), "o");
    const auto& re = nodes[5].variant;
    EXPECT_TRUE(re.tls);
    EXPECT_TRUE(re.sceneEligible);
    EXPECT_EQ(re.realityShortID, "ab");
    // The entry asks for "firefox" and the variant of this reality node still carries "chrome".
    EXPECT_EQ(re.clientFingerprint, "chrome");
    EXPECT_EQ(re.transportHost, "ws.example");
    // The address keeps its prefix length, unlike the one read from a WireGuard text.
    EXPECT_EQ(nodes[6].variant.addresses, (std::vector<std::string>{"10.0.0.2/32"}));
    EXPECT_EQ(nodes[6].variant.reserved, (std::vector<std::int64_t>{0, 0, 0}));

    // Booleans: six forms only; timestamps stay text.
    const auto typed = content(R"(proxies:
  - {name: 2001-01-01, type: trojan, server: t.example, port: 443, password: TRUE, skip-cert-verify: True}
)");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].name, "Own \xC2\xB7 2001-01-01");
    // TRUE is one of the forms read as a boolean, so the password becomes the text "true" and
    // loses its spelling.
    EXPECT_EQ(typed[0].variant.password, "true");
    EXPECT_TRUE(typed[0].variant.skipCertVerify);
}

TEST(OwnNodeImportParser, JSONDocuments) {
    const auto outbounds = content(R"({"outbounds":[
        {"protocol":"vless","tag":"out","settings":{"vnext":[{"address":"v.example","port":443,
          "users":[{"id":"u","flow":"xtls-rprx-vision","encryption":"none"}]}]},
         "streamSettings":{"network":"grpc","security":"reality","grpcSettings":{"serviceName":"g"},
          "realitySettings":{"publicKey":"PK","shortId":"s","spiderX":""}}},
        {"protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"pw"}]},
         "streamSettings":{"tlsSettings":{"serverName":"sni.example","allowInsecure":true}}},
        {"protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388,"password":"p"}]}},
        {"protocol":"vmess","settings":{"vnext":[]}},
        {"protocol":"vmess","settings":{"vnext":[{"address":"x","port":1,"users":[]}]}},
        {"protocol":"freedom"}, 7]})");
    // Seven entries give three nodes. The two vmess entries lack a server or a user, "freedom" is
    // no proxy and 7 is no object; none of them stops the rest.
    ASSERT_EQ(outbounds.size(), 3u);
    const auto& vl = outbounds[0].variant;
    EXPECT_EQ(outbounds[0].name, "Own \xC2\xB7 out");
    // The user entry has a flow, but this outbound runs over grpc and the variant's flow is left
    // empty.
    EXPECT_EQ(vl.flow, "");
    EXPECT_EQ(vl.cipher, "none");
    // The path is present and empty, so it stays empty and the default "/" is not used.
    EXPECT_EQ(vl.realitySpiderX, "");
    EXPECT_EQ(vl.grpcServiceName, "g");
    EXPECT_TRUE(vl.sceneEligible);
    EXPECT_EQ(outbounds[1].variant.serverName, "sni.example");
    EXPECT_TRUE(outbounds[1].variant.skipCertVerify);
    EXPECT_EQ(outbounds[1].variant.extraOptions->size(), 6u);
    EXPECT_EQ(outbounds[2].variant.cipher, "aes-128-gcm");

    // Only non-proxies: the JSON reader gives nothing and tries no other shape of its own.
    EXPECT_TRUE(P::parseJSON(R"({"outbounds":[{"protocol":"freedom"}],"proxies":[
        {"type":"trojan","server":"t","port":1,"password":"p"}]})",
                             "")
                    .empty());
    // A list of maps, one map, "outbounds" that is no list; JSON booleans read as 1 and 0.
    EXPECT_EQ(
        content(R"([{"type":"trojan","server":"t","port":1,"password":true}])")[0].variant.password,
        "1");
    // Because "outbounds" is no list, the object itself is read as a single node.
    EXPECT_EQ(content(R"({"type":"ss","server":"s","port":1,"password":"p","outbounds":3})").size(),
              1u);
    // A list of V2Ray outbounds without the wrapper gives nothing for VMess.
    EXPECT_TRUE(content(R"([{"protocol":"vmess","settings":{"vnext":[{"address":"v","port":1,
        "users":[{"id":"u"}]}]}}])")
                    .empty());
    // A top-level "proxies" list is read by the Clash reader.
    EXPECT_EQ(
        content(R"({"proxies":[{"type":"trojan","server":"t","port":1,"password":"p"}]})").size(),
        1u);
}

TEST(OwnNodeImportParser, ShareLinks) {
    // The port is text, the "aid" a number, and "sni" is present but empty, so the reader has to
    // cope with mixed types and with values that are there but blank.
    const auto vmessJSON =
        R"({"add":"v.example","port":"443","id":"u","aid":0,"net":"ws","tls":"TLS","sni":"","host":"h.example","path":"/p"})";
    const auto nodes = content(
        "# comment\n; comment\r\n"
        "vmess://" +
            base64::encode(vmessJSON) +
            "\n"
            "VLESS://"
            "uuid%2540x@[2001:db8::1]:443?Security=REALITY&pbk=PK&fp=&type=&path=%252Fa&sni=s#re%"
            "20al\n"
            "vless://u@v.example?security=tls\n"  // no port: none
            "ss://" +
            base64::encode("aes-256-gcm:pa:ss") +
            "@s.example:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bbad%3Bhost%3Da%3Db#ss\n"
            "ss://" +
            base64::encode("chacha20-ietf-poly1305:pw@o.example:1") +
            "#old\n"
            "ss://m:p@s.example:1/?plugin=x\n"
            "ssr://" +
            base64::encode("r.example:8989:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" +
                           base64::encode("pw") + "/?obfsparam=" + base64::encode("o") +
                           "&Protoparam=" + base64::encode("x")) +
            "\n"
            "trojan://name:pw@t.example?sni=&insecure=1&type=ws&user=me#%E4%BD%A0\n"
            "hy2://pw@h.example:8443?alpn=h3&pinSHA256=ab#bad%FF\n"
            "wg://k@w.example?publickey=K&address=10.0.0.2/32,fd00::2&reserved=1,x,-2\n"
            "wg://k@w.example?publickey=K\n"
            "socks://x@y:1\n",
        "imp");
    // Twelve links give eight nodes. Nothing comes from the vless link without a port, the ss link
    // with "/?plugin=x", the wg link without an address and the socks link.
    ASSERT_EQ(nodes.size(), 8u);
    const auto& vm = nodes[0];
    EXPECT_EQ(vm.name, "Own \xC2\xB7 imp");
    EXPECT_EQ(vm.variant.port, 443);
    // The JSON says "TLS" and the variant holds lower case, whereas the vless link below keeps
    // "REALITY" as written.
    EXPECT_EQ(vm.variant.security, "tls");
    EXPECT_TRUE(vm.variant.tls);
    EXPECT_EQ(vm.variant.serverName, "");
    EXPECT_EQ(vm.variant.transportHost, "h.example");
    EXPECT_EQ(vm.variant.network, "ws");

    const auto& vl = nodes[1];
    EXPECT_EQ(vl.name, "Own \xC2\xB7 re al");
    EXPECT_EQ(vl.variant.server, "2001:db8::1");
    // The link is decoded twice: "%2540" becomes "%40" and then "@". The path goes the same way
    // from "%252Fa" to "/a".
    EXPECT_EQ(vl.variant.uuid, "uuid@x");
    EXPECT_EQ(vl.variant.security, "REALITY");
    EXPECT_TRUE(vl.variant.tls);
    EXPECT_TRUE(vl.variant.sceneEligible);
    // "fp=" is present but empty and stays empty, while the empty "type=" on the next line falls
    // back to "tcp".
    EXPECT_EQ(vl.variant.clientFingerprint, "");
    EXPECT_EQ(vl.variant.network, "tcp");
    EXPECT_EQ(vl.variant.transportPath, "/a");

    const auto& ss = nodes[2].variant;
    EXPECT_EQ(ss.cipher, "aes-256-gcm");
    // The decoded user part is split at its first colon, so the password keeps its own.
    EXPECT_EQ(ss.password, "pa:ss");
    EXPECT_EQ(ss.plugin, "obfs-local");
    // The plugin text is cut at semicolons: "bad" has no "=" and is dropped, and "host=a=b" is
    // split at the first "=" only.
    EXPECT_EQ(ss.pluginOptions,
              (OwnNodeProtocolVariant::Options{{"host", "a=b"}, {"obfs", "http"}}));
    // In this older form the whole of method, password, host and port lies inside the base64.
    EXPECT_EQ(nodes[3].variant.server, "o.example");
    EXPECT_EQ(nodes[3].name, "Own \xC2\xB7 old");

    const auto& ssr = nodes[4].variant;
    EXPECT_EQ(ssr.type, "ssr");
    EXPECT_EQ(ssr.port, 8989);
    // The password and the parameters are base64 inside a body that is base64 itself, so both
    // layers must be undone.
    EXPECT_EQ(ssr.password, "pw");
    EXPECT_EQ(ssr.extraOptions->at("obfsParam"), "o");
    EXPECT_EQ(ssr.extraOptions->at("protocolParam"), "");  // names match exactly

    const auto& tr = nodes[5];
    EXPECT_EQ(tr.name, "Own \xC2\xB7 \xE4\xBD\xA0");
    // The whole user part is the password, colon included, and is not split into a user and a
    // password.
    EXPECT_EQ(tr.variant.password, "name:pw");
    // A trojan link without a port gets 443, unlike the vless link above, which then gives no
    // node.
    EXPECT_EQ(tr.variant.port, 443);
    EXPECT_EQ(tr.variant.serverName, "");  // present but empty
    EXPECT_TRUE(tr.variant.skipCertVerify);
    EXPECT_EQ(tr.variant.network, "ws");
    EXPECT_EQ(tr.variant.extraOptions->at("username"), "me");

    const auto& hy = nodes[6];
    EXPECT_EQ(hy.name, "Own \xC2\xB7 imp");  // a fragment that is not UTF-8 gives the fallback
    EXPECT_EQ(hy.variant.type, "hysteria2");
    // The link has no server name, so the host is used; an "sni" that is present but empty, as in
    // the trojan link, prevents that.
    EXPECT_EQ(hy.variant.serverName, "h.example");
    EXPECT_EQ(hy.variant.extraOptions->at("certificateSHA256"), "ab");

    const auto& wg = nodes[7].variant;
    // The link has no port, and WireGuard's is filled in.
    EXPECT_EQ(wg.port, 51820);
    EXPECT_EQ(wg.privateKey, "k");
    EXPECT_EQ(wg.reserved, (std::vector<std::int64_t>{1, -2}));
}

// Texts without "proxies" written out skip the YAML reader; a key spelt with escapes must not.
// A long list is read in runs on several threads: the nodes, their order and the numbering of
// repeated names must be those of the links read one after another.
TEST(OwnNodeImportParser, ALongListOfLinksReadsAsOneAfterAnother) {
    // Seven lines more than all threads together take as full runs, so the lines cannot be divided
    // evenly and a rest has to be handled too.
    const std::size_t count = P::linesPerThread * P::maximumLinkThreads + 7;
    std::string text;
    std::vector<OwnNode> expected;
    for (std::size_t i = 0; i < count; ++i) {
        // 1500 is a multiple of 5, so lines i and i + 1500 fall into the same case and carry the
        // same number, which makes them the same server.
        const auto n = std::to_string(i % 1500);  // every server comes back: duplicates
        std::string line;
        switch (i % 5) {
            case 0:
                line = "trojan://pw" + n + "@t" + n + ".example:443";  // named after the import
                break;
            case 1:
                line = "vless://u" + n + "@v" + n + ".example:443?security=tls#V";
                break;
            case 2:
                line = "vmess://" +
                       base64::encode(R"({"add":"m)" + n + R"(.example","port":1,"id":"x"})");
                break;
            case 3:
                // Both texts give no node, which leaves gaps in the runs: places in the result
                // cannot be worked out from line numbers.
                line = i % 2 == 0 ? "# comment" : "socks://x@y:1";  // no node
                break;
            default:
                // The server is the same for all these links and the password differs, so they
                // remain different nodes.
                line = "ss://" + base64::encode("aes-128-gcm:p" + n) + "@s.example:8388#S%20" + n;
        }
        text += line + "\n";
        // Collects the nodes one link at a time on this thread, as the model for the list read in
        // runs.
        if (auto node = P::parseShareURI(line, "imp")) expected.push_back(std::move(*node));
    }
    // Duplicates are removed over the complete list. Done for separate parts, the numbers of
    // repeated names would start again in each.
    expected = P::deduplicated(std::move(expected));
    auto result = P::parse(text, OwnNodeSourceType::configuration, "configuration", "imp", {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->nodes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Stops at the first difference, as a single missing node would shift all the ones after
        // it.
        ASSERT_EQ(result->nodes[i], expected[i]) << "node " << i << " " << expected[i].name;
    }
    // Repeated names are numbered, repeated servers dropped.
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const OwnNode& node) {
        return node.name.find(" (") != std::string::npos;
    }));
    // One line in five gives no node anyway, so a result below four fifths of the lines shows that
    // repeated servers went as well.
    EXPECT_LT(expected.size(), count * 4 / 5);
}

TEST(OwnNodeImportParser, AProxiesKeyBehindAnEscapeStillReads) {
    for (const auto* text : {
             R"("\x70roxies": [{type: trojan, server: t, port: 1, password: p}])",
             R"("pro\u0078ies": [{type: trojan, server: t, port: 1, password: p}])",
             R"({"proxies": [{type: trojan, server: t, port: 1, password: p}]})",
         }) {
        EXPECT_EQ(content(text).size(), 1u) << text;
    }
}

// A VMess link's name is the import's: its JSON's "ps" is not read, and text after the base64
// (a "#" fragment) spoils the base64, so the link gives no node.
TEST(OwnNodeImportParser, VMessLinksTakeTheImportsName) {
    // Holds two fields that could be taken for a name, "ps" and "remark"; neither appears in the
    // results below.
    const std::string body =
        R"({"v":"2","ps":"Mine","add":"v.example","port":443,"id":"u","remark":"R"})";
    struct Case {
        std::string line;
        const char* sourceName;
        const char* name;  // nullptr: no node
    };
    for (const auto& c : std::vector<Case>{
             {"vmess://" + base64::encode(body), "imp", "Own \xC2\xB7 imp"},
             {"vmess://" + base64::encode(body), "", "Own \xC2\xB7 VMESS v.example"},
             {"VMess://" + base64::encode(body), " imp ", "Own \xC2\xB7 imp"},
             {"vmess://" + base64::encode(body) + "#Named", "imp", nullptr},
             {"vmess://" + base64::encode(body) + "%23Named", "imp", nullptr},
         }) {
        const auto node = P::parseShareURI(c.line, c.sourceName);
        // A null name in the table means that no node is expected, so this compares presence
        // before the name is looked at.
        ASSERT_EQ(node.has_value(), c.name != nullptr) << c.line;
        if (node) {
            EXPECT_EQ(node->name, c.name) << c.line;
        }
    }
}

// What the URL parser accepts is its own choice; this pins it.
TEST(OwnNodeImportParser, URLParserLatitude) {
    struct Case {
        const char* line;
        bool node;
    };
    // Spaces and raw non-ASCII characters in the fragment are refused, while the same characters
    // percent-encoded pass. Ports run from 1 to 65535, a broken escape such as "%zz" refuses the
    // whole link, and repeated query names do not.
    for (const auto& c : std::vector<Case>{
             {"trojan://pw@t.example:443#a name with spaces", false},
             {"trojan://pw@t.example:443#\xE4\xBD\xA0", false},
             {"trojan://pw@t.example:443#%E4%BD%A0", true},
             {"trojan://p w@t.example:443", false},
             {"trojan://pw@t.example:65535", true},
             {"trojan://pw@t.example:65536", false},
             {"trojan://pw@t.example:99999999999999999999", false},
             {"trojan://pw@t.example:0", false},
             {"trojan://pw@t.example:443?a=1&a=2&SNI=x", true},
             {"trojan://pw@t.example:443?sni=a+b", true},
             {"trojan://pw@[::1]:443", true},
             {"trojan://pw@", false},
             {"vless://u@h.example:443?x=%zz", false},
             {"hy2://pw@h.example:443#bad%zz", false},
         }) {
        EXPECT_EQ(P::parseShareURI(c.line, "").has_value(), c.node) << c.line;
    }
    // A plus sign in the query stays a plus and is not turned into a space.
    EXPECT_EQ(P::parseShareURI("trojan://pw@t.example:443?sni=a+b", "")->variant.serverName, "a+b");
    // Query names match in their exact case, so "SNI" is passed over and the later "sni" counts.
    EXPECT_EQ(P::parseShareURI("trojan://pw@t.example:443?SNI=a&sni=b", "")->variant.serverName,
              "b");
}

TEST(OwnNodeImportParser, HostileInputEndsWithANodeOrNothing) {
    // An alias bomb past the YAML alias bound.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Each list refers to the one before it ten times: "a" has 10 items, "b" stands for 100 and
    // "h" for 10 to the power of 8 when written out.
    for (char c = 'b'; c <= 'h'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(c - 1);
        bomb += "]\n";
    }
    // The password refers to "h", which puts the largest list in the way of an entry that would
    // otherwise give a node.
    bomb += "proxies: [{type: trojan, server: t, port: 1, password: *h}]\n";
    EXPECT_TRUE(content(bomb).empty());
    // Deep nesting without an end must give an empty result; a reader that called itself for each
    // bracket without a bound could exhaust the stack.
    EXPECT_TRUE(content(std::string(100000, '[')).empty());
    // A second YAML document after "---" makes the text give nothing, although the first document
    // holds a usable entry.
    EXPECT_TRUE(content("proxies:\n  - {type: trojan, server: t, port: 1, password: p}\n---\n"
                        "proxies: []\n")
                    .empty());
    for (const auto* port : {"1e300", ".inf", ".nan", "-443", "443.9"}) {
        const auto nodes = content(std::string("proxies: [{type: trojan, server: t, password: p, "
                                               "port: ") +
                                   port + "}]");
        // Only 443.9 gives a node, since it is cut to 443. The others end as 0 or as a negative
        // number, which the port check refuses.
        EXPECT_EQ(nodes.size(), std::string(port) == "443.9" ? 1u : 0u) << port;
    }
    std::string nul = "trojan://pw@t.example:443#a";
    // Added as a single character, because a C string literal would end at the zero byte.
    nul += '\0';
    // The literal is split before "b" because a hex escape takes in all the hex digits that
    // follow, and "b" is one of them.
    nul +=
        "b\ntrojan://pw@u.example:443#a\xE2\x80\xA8"
        "b";
    // Only the upper bound is checked: how a zero byte or a U+2028 inside a link is treated is
    // left open, as long as no extra nodes appear.
    EXPECT_LE(content(nul).size(), 2u);
}

}  // namespace
}  // namespace tavrin
