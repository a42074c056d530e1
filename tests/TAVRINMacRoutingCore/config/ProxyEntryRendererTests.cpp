#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

#include "ConfigTestSupport.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::config {
namespace {

using testing::dot;

ProxyNode nodeFrom(std::string_view json) {
    auto parsed = tavrin::json::parseJSON(json, 64);
    EXPECT_TRUE(parsed.ok()) << json;
    return ProxyNode::from(parsed->as_object(), "", "en");
}

std::string entry(std::string_view protocolJSON, std::string_view name = "N") {
    auto parsed = tavrin::json::parseJSON(protocolJSON, 64);
    EXPECT_TRUE(parsed.ok()) << protocolJSON;
    std::string out;
    EXPECT_TRUE(ProxyEntryRenderer::appendProxy(out, parsed->as_object(), name));
    return out;
}

// An entry read back as the one item of a "proxies" list.
yaml::YAMLNode entryTree(const std::string& text) {
    const yaml::YAMLNode root = testing::parsedBack("proxies:\n" + text + "\n");
    const yaml::YAMLNode* proxies = root.find("proxies");
    EXPECT_NE(proxies, nullptr);
    if (proxies == nullptr || proxies->size() != 1) return {};
    return *proxies->at(0);
}

TEST(ProtocolPhysicalProxies, ServiceNodeSlots) {
    const ProxyNode node = nodeFrom(R"({"id":"n1","name":"Tokyo","region":"Japan","tier":"Pro",
        "protocols":[{"type":"vless","server":"a"},{"type":"Hysteria2","server":"b"},
                     {"type":"vless","server":"c"},{"type":"hysteria2","server":"d"}]})");
    const PhysicalProxies proxies = ProxyEntryRenderer::protocolPhysicalProxies(node);
    ASSERT_TRUE(proxies.vless && proxies.hysteria2);
    EXPECT_EQ(proxies.vless->raw.at("server"), "a");      // the first VLESS object
    EXPECT_EQ(proxies.hysteria2->raw.at("server"), "d");  // the last Hysteria2 object
    EXPECT_EQ(proxies.vless->name, "Tokyo" + dot() + "VLESS");
    EXPECT_EQ(proxies.vless->id, "n1::vless");
    EXPECT_EQ(proxies.hysteria2->id, "n1::hysteria2");
    EXPECT_EQ(proxies.hysteria2->region, "Japan");
    EXPECT_EQ(proxies.hysteria2->tier, "Pro");
    EXPECT_EQ(proxies.vless->raw.at("isImported"), false);
    EXPECT_EQ(proxies.vless->raw.at("sceneEligible"), true);
}

TEST(ProtocolPhysicalProxies, FallsBackToTheNodeRecord) {
    const ProxyNode plain =
        nodeFrom(R"({"id":"n","name":"Old","protocols":[1,{},"x"],"server":"s"})");
    const PhysicalProxies proxies = ProxyEntryRenderer::protocolPhysicalProxies(plain);
    ASSERT_TRUE(proxies.vless);
    EXPECT_FALSE(proxies.hysteria2);
    EXPECT_EQ(proxies.vless->name, "Old" + dot() + "VLESS");
    EXPECT_EQ(proxies.vless->raw.at("server"), "s");

    const ProxyNode hysteria = nodeFrom(R"({"id":"h","name":"H","type":"hysteria2"})");
    const PhysicalProxies only = ProxyEntryRenderer::protocolPhysicalProxies(hysteria);
    EXPECT_FALSE(only.vless);
    ASSERT_TRUE(only.hysteria2);
    EXPECT_EQ(only.hysteria2->name, "H" + dot() + "Hysteria2");
}

TEST(ProtocolPhysicalProxies, OwnNodeLabelsAndSceneEligibility) {
    struct Case {
        std::string type;
        std::string label;
        bool hysteriaSlot;
    };
    for (const Case& c : {Case{"wireguard", "WireGuard", false}, Case{"vmess", "VMess", false},
                          Case{"ss", "Shadowsocks", false},
                          Case{"shadowsocks", "Shadowsocks", false}, Case{"trojan", "VLESS", false},
                          Case{"ssr", "VLESS", false}, Case{"hysteria2", "VLESS", true}}) {
        const ProxyNode own = nodeFrom(R"({"id":"own:1","name":"Mine","isImported":"yes",
            "sceneEligible":false,"protocols":[{"type":")" +
                                       c.type + R"(","sceneEligible":true}]})");
        const PhysicalProxies proxies = ProxyEntryRenderer::protocolPhysicalProxies(own);
        const auto& slot = c.hysteriaSlot ? proxies.hysteria2 : proxies.vless;
        ASSERT_TRUE(slot) << c.type;
        EXPECT_EQ(slot->name, "Mine" + dot() + c.label);
        EXPECT_EQ(slot->raw.at("isImported"), true);
        // The node's value wins over the protocol object's.
        EXPECT_EQ(slot->raw.at("sceneEligible"), false);
    }
}

TEST(RenderProxy, VLESSWithRealityExactText) {
    const std::string text = entry(R"({"type":"vless","server":"s.example","port":443.9,
        "auth":{"uuid":"u"},"flow":"xtls-rprx-vision","serverName":"www.example.com",
        "reality":{"publicKey":"pk","shortId":"0a"}})");
    EXPECT_EQ(text,
              "  - name: \"N\"\n    type: vless\n    server: \"s.example\"\n    port: 443\n"
              "    uuid: \"u\"\n    network: \"tcp\"\n    tls: true\n"
              "    servername: \"www.example.com\"\n    flow: \"xtls-rprx-vision\"\n"
              "    udp: true\n\n    client-fingerprint: \"chrome\"\n    reality-opts:\n"
              "      public-key: \"pk\"\n      short-id: \"0a\"");
    // Without REALITY or transport lines the entry ends with its line feed.
    EXPECT_EQ(entry(R"({"server":"s"})"),
              "  - name: \"N\"\n    type: vless\n    server: \"s\"\n    port: 0\n    uuid: \"\"\n"
              "    network: \"tcp\"\n    tls: true\n    udp: true\n");
    // A short id without a public key writes no REALITY block; a key without one no short-id.
    EXPECT_EQ(entry(R"({"reality":{"shortId":"0a"}})").find("reality-opts"), std::string::npos);
    EXPECT_EQ(entry(R"({"realityPublicKey":"pk"})").find("short-id"), std::string::npos);
}

TEST(RenderProxy, Hysteria2ExactText) {
    EXPECT_EQ(entry(R"({"type":"hysteria2","server":"h","port":8443,
                        "auth":{"username":"dev@x","password":"pw"},"certificateSHA256":"ff"})"),
              "  - name: \"N\"\n    type: hysteria2\n    server: \"h\"\n    port: 8443\n"
              "    password: \"dev@x:pw\"\n    sni: \"h\"\n    alpn:\n      - \"h3\"\n"
              "    skip-cert-verify: false\n    fingerprint: \"ff\"\n    udp: true");
    const std::string blankALPN =
        entry(R"({"type":"hysteria2","alpn":["",""],"auth":{"password":"pw"}})");
    EXPECT_NE(blankALPN.find("      - \"h3\""), std::string::npos);
    EXPECT_NE(blankALPN.find("password: \"pw\""), std::string::npos);
    EXPECT_NE(blankALPN.find("sni: \"\""), std::string::npos);
}

TEST(RenderProxy, FormatsReadBackAsTheirFields) {
    struct Case {
        std::string json;
        std::vector<std::pair<std::string, std::string>> fields;  // key -> scalar text
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases{
        {R"({"type":"vmess","auth":{"uuid":"u","alterId":"2"},"network":"ws","path":"","host":"cdn"})",
         {{"type", "vmess"},
          {"alterId", "2"},
          {"cipher", "auto"},
          {"tls", "false"},
          {"udp", "true"}},
         {"network"}},
        {R"({"type":"trojan","server":"t","auth":{"password":"p"},"network":"grpc","serviceName":"svc",
             "alpn":["h2",""],"skip-cert-verify":"on"})",
         {{"network", "grpc"}, {"sni", "t"}, {"skip-cert-verify", "true"}},
         {}},
        {R"({"type":"ssr","auth":{"cipher":"aes","password":"p"},"protocol":"origin","obfs":"plain"})",
         {{"type", "ssr"}, {"protocol", "origin"}, {"obfs-param", ""}},
         {}},
        {R"({"type":"shadowsocks","auth":{"password":"p"},"udp":false,"plugin":"v2ray-plugin",
             "pluginOpts":{"mode":"websocket","host":"cdn"}})",
         {{"type", "ss"}, {"cipher", "aes-128-gcm"}, {"udp", "false"}, {"plugin", "v2ray-plugin"}},
         {}},
        {R"({"type":"wireguard","privateKey":"k","addresses":["10.0.0.2/32","fd00::2/128"],
             "reserved":[1,"2",3],"mtu":0,"dns":["1.1.1.1",""]})",
         {{"ip", "10.0.0.2/32"}, {"ipv6", "fd00::2/128"}, {"remote-dns-resolve", "true"}},
         {"mtu", "pre-shared-key"}},
    };
    for (const Case& c : cases) {
        const yaml::YAMLNode tree = entryTree(entry(c.json));
        for (const auto& [key, expected] : c.fields) {
            const yaml::YAMLNode* value = tree.find(key);
            ASSERT_NE(value, nullptr) << key << " in " << c.json;
            EXPECT_EQ(value->asString(), expected) << key;
        }
        for (const std::string& key : c.absent) EXPECT_EQ(tree.find(key), nullptr) << key;
    }
    const yaml::YAMLNode vmess =
        entryTree(entry(R"({"type":"vmess","network":"websocket","path":"","host":"cdn"})"));
    EXPECT_EQ(vmess.find("ws-opts")->find("path")->asString(), "/");
    EXPECT_EQ(vmess.find("ws-opts")->find("headers")->find("Host")->asString(), "cdn");
    EXPECT_EQ(entry(R"({"type":"trojan","network":"grpc"})").find("grpc-opts"), std::string::npos);
    // Plugin options in ascending key order.
    const std::string ss =
        entry(R"({"type":"ss","plugin":"p","pluginOpts":{"mode":"m","host":"h"}})");
    EXPECT_LT(ss.find("      host: \"h\""), ss.find("      mode: \"m\""));
    const yaml::YAMLNode wireguard =
        entryTree(entry(R"({"type":"wireguard","reserved":[1,"2",3]})"));
    EXPECT_EQ(testing::stringsOf(wireguard.find("reserved")),
              (std::vector<std::string>{"1", "2", "3"}));
}

// Imported keys and values that would rewrite the document stay inside their entry.
TEST(RenderProxy, HostileValuesStayInsideTheEntry) {
    const std::string hostileName = "evil\"\nsecret: x #\xE2\x80\xA8- a &a *a !!str {";
    boost::json::object protocol{
        {"type", "ss"},
        {"server", "s\nallow-lan: true"},
        {"auth", boost::json::object{{"password", "p: w #"}}},
        {"plugin", "obfs"},
        {"pluginOpts",
         boost::json::object{{"mode", "tls"}, {"x\nallow-lan: true", "v"}, {"true", "t"}}},
    };
    std::string out;
    ASSERT_TRUE(ProxyEntryRenderer::appendProxy(out, protocol, hostileName));
    const yaml::YAMLNode tree = entryTree(out);
    EXPECT_EQ(tree.find("name")->asString(), hostileName);
    EXPECT_EQ(tree.find("server")->asString(), "s\nallow-lan: true");
    EXPECT_EQ(tree.find("password")->asString(), "p: w #");
    const yaml::YAMLNode* options = tree.find("plugin-opts");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->size(), 3u);
    EXPECT_EQ(options->find("x\nallow-lan: true")->asString(), "v");
    EXPECT_EQ(options->find("true")->asString(), "t");
    EXPECT_EQ(options->find("mode")->asString(), "tls");
    EXPECT_NE(out.find("      mode: \"tls\""), std::string::npos);  // plain keys stay plain
}

TEST(RenderProxy, ValuesThatCannotBeWrittenFailTheEntry) {
    for (const std::string& json :
         {std::string(R"({"port":"inf"})"), std::string(R"({"port":"1e300"})"),
          std::string(R"({"type":"vmess","auth":{"alterId":"nan"}})"),
          std::string(R"({"type":"wireguard","reserved":[1,"inf"]})"),
          std::string(R"({"type":"wireguard","mtu":"-inf"})")}) {
        auto parsed = tavrin::json::parseJSON(json, 8);
        ASSERT_TRUE(parsed.ok()) << json;
        std::string out = "before";
        EXPECT_FALSE(ProxyEntryRenderer::appendProxy(out, parsed->as_object(), "N")) << json;
        EXPECT_EQ(out, "before");
    }
    boost::json::object bad{{"server", "\xFF"}};
    ProxyNode physical = ProxyNode::from(bad, "", "en");
    EXPECT_EQ(ProxyEntryRenderer::renderProxy(physical), std::nullopt);
}

// The type is matched without its case; any other type, or a long one, is written as VLESS.
TEST(RenderProxy, TypeSpellings) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("HYSTERIA2")", "hysteria2"},
        {R"("VMess")", "vmess"},
        {R"("Trojan")", "trojan"},
        {R"("SSR")", "ssr"},
        {R"("SS")", "ss"},
        {R"("ShadowSocks")", "ss"},
        {R"("WireGuard")", "wireguard"},
        {R"("shadowsocks-2022-edition")", "vless"},
        {R"("hysteria")", "vless"},
        {R"("")", "vless"},
        {R"(42)", "vless"},
        {R"("ＶＭＥＳＳ")", "vless"},
    };
    for (const auto& [type, written] : cases) {
        const std::string out = entry(R"({"type":)" + type + R"(,"server":"s","port":1})");
        EXPECT_NE(out.find("\n    type: " + written + "\n"), std::string::npos) << type << "\n"
                                                                                << out;
    }
}

// Entries written one after the other through one block writer, whatever its step: a failed one
// leaves nothing, and the rest reads as the entries written one by one.
TEST(RenderProxy, EntriesThroughOneBlockWriter) {
    const std::vector<std::string> protocols{
        R"({"type":"vless","server":"a","port":1,"auth":{"uuid":"u"},"reality":{"publicKey":"k"}})",
        R"({"type":"hysteria2","server":"b","port":2,"auth":{"password":"p\"w"}})",
        R"({"type":"vmess","server":"c","port":"inf"})",
        R"({"type":"ss","server":"d\u2028e","port":4,"plugin":"obfs","pluginOpts":{"mode":"tls"}})",
        R"({"type":"trojan","server":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x","port":5})",
    };
    std::string expected = "head";
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        auto parsed = tavrin::json::parseJSON(protocols[i], 8);
        ASSERT_TRUE(parsed.ok()) << protocols[i];
        ProxyEntryRenderer::appendProxyWithQuotedName(expected, parsed->as_object(),
                                                      "\"N" + std::to_string(i) + "\"");
    }
    ASSERT_EQ(expected.find("type: vmess"), std::string::npos);
    for (const std::size_t step :
         {std::size_t{0}, std::size_t{1}, std::size_t{64}, BlockWriter::largeOutputStep}) {
        std::string out = "head";
        {
            BlockWriter writer(out, step);
            for (std::size_t i = 0; i < protocols.size(); ++i) {
                auto parsed = tavrin::json::parseJSON(protocols[i], 8);
                ASSERT_TRUE(parsed.ok());
                const std::size_t before = writer.size();
                const bool written = ProxyEntryRenderer::appendProxyWithQuotedName(
                    writer, parsed->as_object(), "\"N" + std::to_string(i) + "\"");
                EXPECT_EQ(written, i != 2) << i;
                if (!written) {
                    EXPECT_EQ(writer.size(), before);
                }
            }
        }
        EXPECT_EQ(out, expected) << step;
    }
}

// The endpoint's check made in the entry's own pass: an entry is written exactly when
// hasEndpoint holds, and then reads as the entry written without the check.
TEST(RenderProxy, EndpointEntriesWrittenExactlyWhenTheEndpointHolds) {
    const std::vector<std::pair<std::string, bool>> cases{
        {R"("server":"a","port":1)", true},        {R"("server":" a ","port":65535)", true},
        {R"("server":"\u00e9","port":443)", true}, {R"("server":"a\u3000","port":443)", true},
        {R"("server":42,"port":443)", true},       {R"("server":"a","port":"443")", true},
        {R"("server":"a","port":443.9)", true},    {R"("server":"","port":443)", false},
        {R"("server":" \n\t","port":443)", false}, {R"("server":"\u3000\u00a0","port":443)", false},
        {R"("server":null,"port":443)", false},    {R"("port":443)", false},
        {R"("server":"a","port":0)", false},       {R"("server":"a","port":65536)", false},
        {R"("server":"a","port":-1)", false},      {R"("server":"a")", false},
    };
    for (const auto& [members, holds] : cases) {
        const std::string json = R"({"type":"trojan",)" + members + "}";
        auto parsed = tavrin::json::parseJSON(json, 8);
        ASSERT_TRUE(parsed.ok()) << json;
        const boost::json::object& protocol = parsed->as_object();
        EXPECT_EQ(ProxyEntryRenderer::hasEndpoint(protocol), holds) << json;
        std::string expected = "head";
        ProxyEntryRenderer::appendProxyWithQuotedName(expected, protocol, "\"N\"");
        std::string out = "head";
        const boost::json::value* server = nullptr;
        bool written = false;
        {
            BlockWriter writer(out);
            written = ProxyEntryRenderer::appendEndpointProxyWithQuotedName(writer, protocol,
                                                                            "\"N\"", server);
        }
        EXPECT_EQ(written, holds) << json;
        EXPECT_EQ(out, holds ? expected : "head") << json;
        EXPECT_EQ(server, protocol.if_contains("server")) << json;
    }
}

// Integers keep the value they had through the double they were read as: exact below 2^53,
// rounded past it, and refused at 2^63.
TEST(RenderProxy, IntegersAroundTheDoublesExactRange) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0", "0"},
        {"-7", "-7"},
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        {"9007199254740993", "9007199254740992"},
        {"-9007199254740993", "-9007199254740992"},
        {"9223372036854775807", ""},
        {"18446744073709551615", ""},
        {"2.75", "2"},
        {"-2.75", "-2"},
    };
    for (const auto& [number, written] : cases) {
        const std::string json =
            R"({"type":"vmess","server":"s","port":1,"auth":{"alterId":)" + number + "}}";
        auto parsed = tavrin::json::parseJSON(json, 8);
        ASSERT_TRUE(parsed.ok()) << json;
        std::string out;
        const bool ok = ProxyEntryRenderer::appendProxy(out, parsed->as_object(), "N");
        EXPECT_EQ(ok, !written.empty()) << number;
        if (ok) {
            EXPECT_NE(out.find("\n    alterId: " + written + "\n"), std::string::npos)
                << number << "\n"
                << out;
        }
    }
}

TEST(RenderTransportOptions, LinesBeginWithALineFeed) {
    auto parsed =
        tavrin::json::parseJSON(R"({"network":"WS","alpn":["h2"],"skipCertVerify":1})", 8);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(
        ProxyEntryRenderer::renderTransportOptions(parsed->as_object()),
        "\n    ws-opts:\n      path: \"/\"\n    alpn:\n      - \"h2\"\n    skip-cert-verify: true");
    EXPECT_EQ(ProxyEntryRenderer::renderTransportOptions(boost::json::object{{"network", "tcp"}}),
              "");
}

// The network is matched without its case, by the full Unicode lower-casing for names outside
// ASCII (the Kelvin sign lower-cases to "k"), and as a whole name only.
TEST(RenderTransportOptions, NetworkSpellings) {
    const std::string kelvinWebSocket = "websoc\u212Aet";
    const std::vector<std::pair<std::string, std::string_view>> cases{
        {"ws", "ws-opts"},
        {"Ws", "ws-opts"},
        {"WebSocket", "ws-opts"},
        {"GRPC", "grpc-opts"},
        {"gRPC", "grpc-opts"},
        {kelvinWebSocket, text::lowercased(kelvinWebSocket) == "websocket" ? "ws-opts" : ""},
        {"ws ", ""},
        {"websockets", ""},
        {"\uFF37\uFF33", ""},
        {"a-very-long-network-name-ws", ""},
        {"", ""},
    };
    for (const auto& [network, lines] : cases) {
        const boost::json::object protocol{
            {"network", network}, {"path", "/p"}, {"serviceName", "s"}};
        const auto options = ProxyEntryRenderer::renderTransportOptions(protocol);
        ASSERT_TRUE(options.has_value()) << network;
        if (lines.empty()) {
            EXPECT_EQ(*options, "") << network;
        } else {
            EXPECT_TRUE(options->starts_with("\n    " + std::string(lines) + ":"))
                << network << *options;
        }
    }
}

}  // namespace
}  // namespace tavrin::config
