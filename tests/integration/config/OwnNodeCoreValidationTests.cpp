// An own node of every protocol and format, imported as the user pastes it, ends in a
// configuration the core's own -t check accepts, with the node's entry in it.
#include "integration/standins/CoreProcess.hpp"
#include "support/TempDir.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tavrin::testing::core {
namespace {

// One node as a user would paste it. The description only labels failures; the type is compared
// with the parsed node and looked for again in the rendered configuration.
struct ImportCase {
    std::string what;
    std::string text;
    // The core's type of the node's entry.
    std::string type;
};

// Each text must hold exactly one node, which the test asserts. The expected type is the core's
// word, not the link's scheme: "hy2" gives "hysteria2", "wg" gives "wireguard" and the JSON
// "shadowsocks" gives "ss". The encodings differ as well: vmess wraps a whole JSON object in
// Base64, ss only the method and password, and ssr encodes the password and remark once more
// inside the encoded text.
std::vector<ImportCase> importCases() {
    const std::string uuid = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    return {
        {"vmess link",
         "vmess://" + base64::encode(
                          R"({"v":"2","ps":"VMess ws","add":"v.example.net","port":"443","id":")" +
                          uuid + R"(","aid":"0","net":"ws","path":"/p","tls":"tls"})"),
         "vmess"},
        {"vless tls link",
         "vless://" + uuid +
             "@l.example.net:443?encryption=none&security=tls&sni=l.example.net&type=tcp#VLESS%"
             "20TLS",
         "vless"},
        {"vless reality link",
         "vless://" + uuid +
             "@r.example.net:443?security=reality&pbk=Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2"
             "&sid=3a9f1c7e&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#VLESS%20REALITY",
         "vless"},
        {"vless grpc link",
         "vless://" + uuid +
             "@g.example.net:443?security=tls&type=grpc&serviceName=svc#VLESS%20gRPC",
         "vless"},
        {"ss link",
         "ss://" + base64::encode("chacha20-ietf-poly1305:pw") + "@s.example.net:8388#SS", "ss"},
        {"ssr link",
         "ssr://" +
             base64::encode("r.example.net:8989:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" +
                            base64::encode("pw") + "/?remarks=" + base64::encode("SSR")),
         "ssr"},
        {"trojan link", "trojan://pw@t.example.net:443?sni=t.example.net#Trojan", "trojan"},
        {"hysteria2 link", "hy2://pw@h.example.net:8443?sni=h.example.net#Hysteria", "hysteria2"},
        {"wireguard link",
         "wg://private-key@w.example.net:51820?publickey=public-key&address=10.0.0.2/32#WG",
         "wireguard"},
        {"wireguard configuration",
         "[Interface]\nPrivateKey = private-key\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\n\n"
         "[Peer]\nPublicKey = public-key\nEndpoint = w.example.net:51820\n",
         "wireguard"},
        {"clash list",
         "proxies:\n  - name: Clash trojan\n    type: trojan\n    server: c.example.net\n"
         "    port: 443\n    password: pw\n    sni: c.example.net\n",
         "trojan"},
        {"json outbounds",
         R"({"outbounds":[{"tag":"JSON ss","protocol":"shadowsocks","settings":{"servers":[)"
         R"({"address":"j.example.net","port":8388,"method":"aes-128-gcm","password":"pw"}]}}]})",
         "ss"},
    };
}

// Takes each case down the whole road: parsed text, node object, proxy node, scene, rendered text,
// file, core. A fault at any step shows under the case's label.
TEST(OwnNodeCoreValidation, AnOwnNodeOfEachProtocolPassesTheCoresCheck) {
    TempDir dir;
    config::RuntimeControllerFields fields;
    fields.controllerSecret = "own-node-check";
    const config::CoreConfigRenderer renderer(fields, config::CoreConfigEnvironment{});
    for (const auto& item : importCases()) {
        SCOPED_TRACE(item.what);
        // Links, lists and JSON all go in with the same source type, so the parser has to tell the
        // formats apart from the text itself.
        auto record =
            OwnNodeImportParser::parse(item.text, OwnNodeSourceType::configuration, "configuration",
                                       "", std::chrono::system_clock::now());
        // An ASSERT ends the whole test, so the cases after a failed one do not run. The EXPECT
        // checks further down let the loop go on.
        ASSERT_TRUE(record) << record.error().localizedDescription;
        ASSERT_EQ(record->nodes.size(), 1u);
        const auto& own = record->nodes.front();
        EXPECT_EQ(own.variant.type, item.type);
        const auto node = ProxyNode::from(tavrinJSONObject(own), "My nodes", "en");
        // The automatic scene is first resolved for this node, because the renderer is given the
        // resulting scene and not the automatic choice.
        auto scene = config::RuntimeNodeChoice::effectiveProtocolSceneForStart(
            ProtocolScene::automatic, node, "en");
        ASSERT_TRUE(scene) << scene.error().localizedDescription;
        // The node is both the entire node list and the selected node, so no other node can supply
        // the entry looked for below.
        auto text = renderer.renderConfig(ProxyMode::rule, *scene, {node}, node, 7890, false,
                                          AccountRoutingSnapshot::empty(), std::nullopt);
        ASSERT_TRUE(text) << text.error().localizedDescription;
        // Left out of the document it would pass the check without being checked.
        EXPECT_NE(text->find("type: " + item.type), std::string::npos) << *text;
        // The type alone does not settle it: "type: ss" is also found inside "type: ssr". The
        // server's name ties the text to this node.
        EXPECT_NE(text->find(own.variant.server), std::string::npos) << *text;
        const auto file = dir.path() / "own.yaml";
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the core opens the file. Truncating removes the previous case, which used the same path.
        std::ofstream(file, std::ios::trunc) << *text;
        const auto [status, output] = runCore({"-t", "-f", file.string()});
        // Prints the core's output together with the configuration, since the temporary file is
        // overwritten by the next case.
        EXPECT_TRUE(status.success()) << output << "\n" << *text;
    }
}

}  // namespace
}  // namespace tavrin::testing::core
