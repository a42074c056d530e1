#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::config {

// Configurations rendered from built-in fixture nodes, with no account, network or running
// core, so that a build's renderer can be inspected file by file.
class VerificationConfigurations {
public:
    VerificationConfigurations() = delete;

    static constexpr std::string_view errorDomain = "ProtocolSceneVerification";
    static constexpr std::int64_t fixtureMixedPort = 20260;
    static constexpr std::string_view fixtureLANPassword = "v7k2m9q4t1s8c3n6b5h0j2r7u4p9d6f1";

    // A service node with a VLESS/REALITY and a Hysteria2 protocol.
    static boost::json::object fixtureServiceNode();
    // A node without a protocol list, which must refuse the game scene.
    static boost::json::object legacyCheckNode();

    // Creates the folder (and its parents) and writes "<mode>-<scene>.yaml" for every mode and
    // scene, then "lan-false.yaml" and "lan-true.yaml", each atomically. Fails with the first
    // error; files written before it stay.
    static Status renderProtocolSceneVerificationConfigs(const std::filesystem::path& folder,
                                                         const RuntimeControllerFields& fields,
                                                         const CoreConfigEnvironment& environment);

    static constexpr std::string_view ownNodeErrorDomain = "OwnNodeVerification";
    // The four own-node sources (WireGuard, JSON outbound, Clash YAML, VLESS link) and their names.
    static std::vector<std::pair<std::string, std::string>> ownNodeFixtureTexts();
    // Imports the four sources, selects the first scene-eligible node and writes the rule-mode,
    // dedicated-scene configuration of all of them to `file` (its folder made when missing).
    static Status renderOwnNodeVerificationConfig(const std::filesystem::path& file,
                                                  const RuntimeControllerFields& fields,
                                                  const CoreConfigEnvironment& environment);
};

}  // namespace tavrin::config
