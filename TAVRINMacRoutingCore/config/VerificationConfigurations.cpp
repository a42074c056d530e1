#include "TAVRINMacRoutingCore/config/VerificationConfigurations.hpp"

#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace tavrin::config {

namespace {

constexpr std::string_view fixtureHost = "node.fixture.example.net";
constexpr std::string_view fixtureUUID = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr std::string_view fixtureRealityKey = "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2";
constexpr std::string_view fixtureShortID = "3a9f1c7e5b2d8046";
constexpr std::string_view fixtureCamouflageHost = "www.microsoft.com";
constexpr std::string_view fixtureDeviceUser = "fixture-device@tavrin.local";

}  // namespace

boost::json::object VerificationConfigurations::fixtureServiceNode() {
    boost::json::object vless{
        {"type", "vless"},
        {"server", fixtureHost},
        {"port", 443},
        {"auth", boost::json::object{{"uuid", fixtureUUID}}},
        {"network", "tcp"},
        {"flow", "xtls-rprx-vision"},
        {"serverName", fixtureCamouflageHost},
        {"reality", boost::json::object{{"publicKey", fixtureRealityKey},
                                        {"shortId", fixtureShortID},
                                        {"clientFingerprint", "chrome"}}},
    };
    boost::json::object hysteria2{
        {"type", "hysteria2"},
        {"server", fixtureHost},
        {"port", 8443},
        {"auth", boost::json::object{{"username", fixtureDeviceUser}, {"password", fixtureUUID}}},
        {"serverName", fixtureHost},
        {"certificateSHA256", std::string(64, 'a')},
    };
    return boost::json::object{
        {"id", "protocol-scene-fixture"},
        {"name", "TAVRIN Fixture"},
        {"region", "Japan"},
        {"protocols", boost::json::array{std::move(vless), std::move(hysteria2)}},
    };
}

boost::json::object VerificationConfigurations::legacyCheckNode() {
    return boost::json::object{
        {"id", "legacy-vless"},
        {"name", "Legacy VLESS"},
        {"region", "Japan"},
        {"type", "vless"},
        {"server", fixtureHost},
        {"port", 443},
        {"auth", boost::json::object{{"uuid", fixtureUUID}}},
    };
}

Status VerificationConfigurations::renderProtocolSceneVerificationConfigs(
    const std::filesystem::path& folder, const RuntimeControllerFields& fields,
    const CoreConfigEnvironment& environment) {
    const ProxyNode fixture = ProxyNode::from(fixtureServiceNode(), "");
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) return files::fileError(created.value(), "create", folder);

    const CoreConfigRenderer renderer(fields, environment);

    const ProxyNode legacy = ProxyNode::from(legacyCheckNode(), "");
    auto refused = RuntimeNodeChoice::effectiveProtocolSceneForStart(ProtocolScene::game, legacy,
                                                                     environment.language);
    if (refused) return Error(std::string(errorDomain), 1);
    if (!refused.error().is("Runtime", 8)) return refused.takeError();

    const std::vector<ProxyNode> nodes{fixture};
    const auto write = [&](const std::string& name, ProxyMode mode, ProtocolScene scene,
                           bool lanSharing, const std::optional<std::string>& password) -> Status {
        auto text = renderer.renderConfig(mode, scene, nodes, fixture, fixtureMixedPort, lanSharing,
                                          AccountRoutingSnapshot::empty(), password);
        if (!text) return text.takeError();
        return files::AtomicFileWriter::write(folder / name, *text);
    };

    for (ProxyMode mode : allProxyModes) {
        for (ProtocolScene scene : allProtocolScenes) {
            std::string name(rawValue(mode));
            name += '-';
            name += rawValue(scene);
            name += ".yaml";
            if (Status written = write(name, mode, scene, false, std::nullopt); !written) {
                return written;
            }
        }
    }
    for (bool lanSharing : {false, true}) {
        const std::string name = std::string("lan-") + (lanSharing ? "true" : "false") + ".yaml";
        if (Status written = write(name, ProxyMode::rule, ProtocolScene::automatic, lanSharing,
                                   std::string(fixtureLANPassword));
            !written) {
            return written;
        }
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> VerificationConfigurations::ownNodeFixtureTexts() {
    return {
        {"[Interface]\n"
         "PrivateKey = fixture-private-key\n"
         "Address = 10.0.0.2/32, fd00::2/128\n"
         "DNS = 1.1.1.1\n"
         "MTU = 1420\n"
         "\n"
         "[Peer]\n"
         "PublicKey = fixture-public-key\n"
         "PresharedKey = fixture-preshared-key\n"
         "Reserved = 1, 2, 3\n"
         "Endpoint = wg.example.net:51820\n",
         "WireGuard Fixture"},
        {R"({"outbounds":[{"tag":"VMess Fixture","protocol":"vmess","settings":{"vnext":[)"
         R"({"address":"vmess.example.net","port":443,"users":[{"id":)"
         R"("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f","alterId":0,"security":"auto"}]}]},)"
         R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":)"
         R"("cdn.example.org","alpn":["h2","http/1.1"],"allowInsecure":true},"wsSettings":)"
         R"({"path":"/proxy","headers":{"Host":"cdn.example.org"}}}}]})",
         ""},
        {"proxies:\n"
         "  - name: Shadowsocks Fixture\n"
         "    type: ss\n"
         "    server: ss.example.net\n"
         "    port: 8388\n"
         "    cipher: aes-128-gcm\n"
         "    password: plumb-tandem-ox\n"
         "    plugin: v2ray-plugin\n"
         "    plugin-opts:\n"
         "      mode: websocket\n"
         "      host: cdn.example.org\n",
         ""},
        {"vless://0b7e4c1a-2d3f-4e5a-9b6c-7d8e9f0a1b2c@vless.example.net:443?security=reality"
         "&flow=xtls-rprx-vision&sni=www.microsoft.com&fp=chrome"
         "&pbk=Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2&sid=0123456789abcdef&type=tcp"
         "#Reality%20Fixture",
         ""},
    };
}

Status VerificationConfigurations::renderOwnNodeVerificationConfig(
    const std::filesystem::path& file, const RuntimeControllerFields& fields,
    const CoreConfigEnvironment& environment) {
    std::vector<ProxyNode> nodes;
    for (const auto& [text, name] : ownNodeFixtureTexts()) {
        auto record =
            OwnNodeImportParser::parse(text, OwnNodeSourceType::configuration, "configuration",
                                       name, std::chrono::system_clock::now());
        if (!record) return record.takeError();
        for (const auto& node : record->nodes) {
            nodes.push_back(ProxyNode::from(tavrinJSONObject(node), ""));
        }
    }
    const ProxyNode* selected = nullptr;
    for (const auto& node : nodes) {
        if (json::boolValue(node.raw.if_contains("sceneEligible"))) {
            selected = &node;
            break;
        }
    }
    if (selected == nullptr) return makeError(OwnNodeImportError::noSupportedNodes);
    auto scene = RuntimeNodeChoice::effectiveProtocolSceneForStart(ProtocolScene::dedicated,
                                                                   *selected, environment.language);
    if (!scene) return scene.takeError();
    if (*scene != ProtocolScene::dedicated) return Error(std::string(ownNodeErrorDomain), 1);
    const CoreConfigRenderer renderer(fields, environment);
    auto text = renderer.renderConfig(ProxyMode::rule, ProtocolScene::dedicated, nodes, *selected,
                                      fixtureMixedPort, false, AccountRoutingSnapshot::empty(),
                                      std::nullopt);
    if (!text) return text.takeError();
    if (file.has_parent_path()) {
        std::error_code created;
        std::filesystem::create_directories(file.parent_path(), created);
        if (created) return files::fileError(created.value(), "create", file.parent_path());
    }
    return files::AtomicFileWriter::write(file, *text);
}

}  // namespace tavrin::config
