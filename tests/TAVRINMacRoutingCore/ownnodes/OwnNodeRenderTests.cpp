// An own node of every protocol reaches the core configuration through its node object.
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(OwnNodeRender, EveryProtocolRendersItsEntry) {
    // The first of each pair is the type name that the rendered text has to contain. The vmess
    // payload is Base64 of a JSON object; ss encodes just the method and password, while ssr
    // encodes the password first and then the whole colon-separated line.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"vmess",
         "vmess://" +
             base64::encode(R"({"add":"v.example","port":443,"id":"u","net":"ws","path":"/p"})")},
        {"vless", "vless://u@l.example:443?security=reality&pbk=PK&sid=ab&sni=www.example"},
        {"ss", "ss://" + base64::encode("aes-256-gcm:pw") + "@s.example:8388"},
        {"ssr", "ssr://" + base64::encode("r.example:8989:origin:aes-256-cfb:plain:" +
                                          base64::encode("pw"))},
        {"trojan", "trojan://pw@t.example:443?sni=t.example"},
        {"hysteria2", "hy2://pw@h.example:8443"},
        {"wireguard", "wg://k@w.example:51820?publickey=K&address=10.0.0.2"},
    };
    for (const auto& [type, link] : links) {
        const auto node = OwnNodeImportParser::parseShareURI(link, "");
        ASSERT_TRUE(node) << link;
        // The parsed node passes through its JSON object form here, so a field lost in that step
        // can surface as a missing entry or missing text below.
        const auto proxy = ProxyNode::from(tavrinJSONObject(*node), "My nodes", "en");
        const auto physical = config::ProxyEntryRenderer::protocolPhysicalProxies(proxy);
        // Hysteria2 fills a slot of its own; the other six types, WireGuard included, share the
        // slot named vless. An empty slot stops the test before it is dereferenced.
        const auto& entry = type == "hysteria2" ? physical.hysteria2 : physical.vless;
        ASSERT_TRUE(entry) << type;
        const auto text = config::ProxyEntryRenderer::renderProxy(*entry);
        ASSERT_TRUE(text) << type;
        EXPECT_NE(text->find(type), std::string::npos) << *text;
        EXPECT_NE(text->find(node->variant.server), std::string::npos) << *text;
    }
}

}  // namespace
}  // namespace tavrin
