#include "TAVRINMacRoutingCore/config/VerificationConfigurations.hpp"

#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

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

}  // namespace tavrin::config
