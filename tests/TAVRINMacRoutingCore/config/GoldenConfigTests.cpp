// Byte-for-byte expectations of rendered configurations, one file per mode and scene.
// TAVRIN_UPDATE_GOLDEN=1 rewrites the files instead of comparing (see README.md here).
#include "TAVRINMacRoutingCore/config/VerificationConfigurations.hpp"

#include "ConfigTestSupport.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::config {
namespace {

const std::filesystem::path goldenFolder =
    std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";

bool updating() {
    const char* flag = std::getenv("TAVRIN_UPDATE_GOLDEN");
    return flag != nullptr && std::string(flag) == "1";
}

void expectMatchesGolden(const std::string& name, const std::string& text) {
    const std::filesystem::path golden = goldenFolder / name;
    if (updating()) {
        std::filesystem::create_directories(goldenFolder);
        tavrin::testing::writeFile(golden, text);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(golden))
        << golden << " is missing; run the tests once with TAVRIN_UPDATE_GOLDEN=1";
    EXPECT_EQ(text, tavrin::testing::readFile(golden))
        << name << " differs; if the change is meant, refresh with TAVRIN_UPDATE_GOLDEN=1";
}

TEST(GoldenConfig, ProtocolSceneFixtures) {
    const testing::FakeMachine machine;
    tavrin::testing::TempDir folder;
    const Status written = VerificationConfigurations::renderProtocolSceneVerificationConfigs(
        folder.path(), testing::fixedFields(), machine.environment());
    ASSERT_TRUE(written.ok()) << written.error().localizedDescription;

    std::vector<std::string> names;
    for (ProxyMode mode : allProxyModes) {
        for (ProtocolScene scene : allProtocolScenes) {
            names.push_back(std::string(rawValue(mode)) + "-" + std::string(rawValue(scene)) +
                            ".yaml");
        }
    }
    names.emplace_back("lan-false.yaml");
    names.emplace_back("lan-true.yaml");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
        ++files;
    EXPECT_EQ(files, names.size());

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string text = tavrin::testing::readFile(folder / names[i]);
        expectMatchesGolden(names[i], text);
        const yaml::YAMLNode root = testing::parsedBack(text);
        const std::vector<std::string> members =
            testing::stringsOf(testing::groupNamed(root, "PROXY")->find("proxies"));
        ASSERT_EQ(members.size(), 3u) << names[i];
        // The scene's group leads PROXY; the LAN variants render the automatic scene.
        const ProtocolScene scene = i < 9 ? allProtocolScenes[i % 3] : ProtocolScene::automatic;
        EXPECT_EQ(members[0], "TAVRIN" + testing::dot() + "TAVRIN Fixture" + testing::dot() +
                                  std::string(localizedGroupLabel(scene)));
        EXPECT_EQ(root.find("mixed-port")->asInt64(), 20260);
        EXPECT_EQ(root.find("allow-lan")->asBool(), names[i] == "lan-true.yaml");
    }
    EXPECT_TRUE(machine.logged->empty());
}

// The own-node fixture: four imports, the first scene-eligible node selected, rule mode and the
// dedicated scene; its folder is made when missing.
TEST(GoldenConfig, OwnNodeFixture) {
    const testing::FakeMachine machine;
    tavrin::testing::TempDir folder;
    const auto file = folder.path() / "missing" / "own-nodes.yaml";
    const Status written = VerificationConfigurations::renderOwnNodeVerificationConfig(
        file, testing::fixedFields(), machine.environment());
    ASSERT_TRUE(written.ok()) << written.error().localizedDescription;
    const std::string text = tavrin::testing::readFile(file);
    expectMatchesGolden("own-node-fixture.yaml", text);
    const yaml::YAMLNode root = testing::parsedBack(text);
    EXPECT_EQ(root.find("mode")->asString(), "rule");
    const auto* proxies = root.find("proxies");
    ASSERT_NE(proxies, nullptr);
    EXPECT_EQ(proxies->size(), 4u);
    for (const char* name :
         {"WireGuard Fixture", "VMess Fixture", "Shadowsocks Fixture", "Reality Fixture"}) {
        EXPECT_NE(text.find(name), std::string::npos) << name;
    }
}

// Several kinds of node with routing rules, in each mode.
TEST(GoldenConfig, MixedNodesWithRouting) {
    const testing::FakeMachine machine;
    const CoreConfigRenderer renderer(testing::fixedFields(), machine.environment());
    std::vector<ProxyNode> nodes{
        ProxyNode::from(testing::serviceNode("s1", "Tokyo 2", "203.0.113.9"), "", "en"),
        ProxyNode::from(boost::json::object{{"id", "h"},
                                            {"name", "tokyo 10"},
                                            {"type", "hysteria2"},
                                            {"server", "2001:DB8::9"},
                                            {"port", 443}},
                        "", "en"),
        ProxyNode::from(
            boost::json::object{{"id", "own:wg"},
                                {"name", "Home WG"},
                                {"isImported", true},
                                {"sceneEligible", false},
                                {"protocols", boost::json::array{boost::json::object{
                                                  {"type", "wireguard"},
                                                  {"server", "vpn.example.org"},
                                                  {"port", 51820},
                                                  {"privateKey", "priv"},
                                                  {"publicKey", "pub"},
                                                  {"addresses", boost::json::array{"10.0.0.2/32"}},
                                                  {"mtu", 1420}}}}},
            "", "en"),
    };
    AccountRoutingSnapshot routing;
    routing.defaultAction = AccountRoutingAction::proxy;
    routing.rules = {{1, "example.com", "", AccountRoutingAction::direct, "", ""},
                     {2, "video.example.com", "", AccountRoutingAction::proxy, "", ""}};
    routing.applicationRules = {{"Firefox", "", "firefox", ApplicationRoutingAction::proxy}};
    // A caller's buffer is written from its start whatever it held: the last mode's text.
    std::string buffer = "left over";
    for (ProxyMode mode : allProxyModes) {
        auto text = renderer.renderConfig(mode, ProtocolScene::automatic, nodes, nodes[1], 7890,
                                          false, routing, std::nullopt);
        ASSERT_TRUE(text.ok());
        expectMatchesGolden("mixed-" + std::string(rawValue(mode)) + ".yaml", *text);
        testing::parsedBack(*text);
        auto intoBuffer =
            renderer.renderConfig(mode, ProtocolScene::automatic, nodes, nodes[1], 7890, false,
                                  routing, std::nullopt, std::move(buffer));
        ASSERT_TRUE(intoBuffer.ok());
        EXPECT_EQ(*intoBuffer, *text);
        buffer = std::move(*intoBuffer);
    }
}

}  // namespace
}  // namespace tavrin::config
