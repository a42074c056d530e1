#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/scenes/RuntimeSceneSwitchTransaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

const std::string dot = " \xC2\xB7 ";
const std::string node = "Tokyo \"1\"";
const ProtocolScenePhysicalProxies physical{node + dot + "VLESS", node + dot + "Hysteria2"};

TEST(ProtocolScene, RawValuesAndLabels) {
    for (ProtocolScene scene : allProtocolScenes) {
        EXPECT_EQ(protocolSceneFromRawValue(rawValue(scene)), scene);
    }
    EXPECT_EQ(protocolSceneFromRawValue("Automatic"), std::nullopt);
    EXPECT_EQ(connectedProxyModeFromRawValue("tun"), ConnectedProxyMode::tun);
    EXPECT_EQ(physicalProxyProtocolFromRawValue("vlessReality"),
              PhysicalProxyProtocol::vlessReality);
    EXPECT_EQ(protocolSceneGroupTypeFromRawValue("fallback"), ProtocolSceneGroupType::fallback);
    EXPECT_EQ(localizedGroupLabel(ProtocolScene::automatic), "自动");
    EXPECT_EQ(localizedGroupLabel(ProtocolScene::dedicated), "专线");
    EXPECT_EQ(localizedGroupLabel(ProtocolScene::game), "游戏");
}

TEST(ProtocolScenePolicy, PlansNameTypeAndMembers) {
    const ProtocolScenePlan automatic =
        ProtocolScenePolicy::plan(ProtocolScene::automatic, node, physical);
    EXPECT_EQ(automatic.groupName, "TAVRIN" + dot + node + dot + "自动");
    EXPECT_EQ(automatic.groupType, ProtocolSceneGroupType::fallback);
    EXPECT_EQ(automatic.members,
              (std::vector<std::string>{physical.vlessReality, physical.hysteria2}));

    const ProtocolScenePlan game = ProtocolScenePolicy::plan(ProtocolScene::game, node, physical);
    EXPECT_EQ(game.groupName, "TAVRIN" + dot + node + dot + "游戏");
    EXPECT_EQ(game.groupType, ProtocolSceneGroupType::select);
    EXPECT_EQ(game.members, std::vector<std::string>{physical.hysteria2});
    // The name appended after what the buffer already holds.
    std::string names = "x";
    ProtocolScenePolicy::appendGroupName(names, ProtocolScene::game, node);
    EXPECT_EQ(names, "x" + game.groupName);

    // Members are listed as given, empty ones included.
    const ProtocolScenePlan dedicated =
        ProtocolScenePolicy::plan(ProtocolScene::dedicated, node, ProtocolScenePhysicalProxies{});
    EXPECT_EQ(dedicated.members, std::vector<std::string>{""});
}

TEST(ProtocolScenePolicy, SupportedCombinations) {
    const auto& combinations = ProtocolScenePolicy::supportedCombinations();
    EXPECT_EQ(combinations.size(), 9u);
    for (ProtocolScene scene : allProtocolScenes) {
        for (ConnectedProxyMode mode : allConnectedProxyModes) {
            EXPECT_TRUE(combinations.contains({scene, mode}));
        }
    }
}

TEST(ProtocolScenePolicy, Availability) {
    struct Case {
        std::vector<std::string> types;
        std::string legacy;
        bool vless;
        bool hysteria2;
    };
    const std::vector<Case> cases{
        {{}, "", true, false},
        {{" \nHYSTERIA2 \n"}, "vless", false, true},   // the list wins over the legacy type
        {{"", "  ", "\n"}, "Hysteria2", false, true},  // a blank list counts as empty
        {{"vmess"}, "", true, false},
        {{"vless", "hysteria2"}, "", true, true},
        {{}, "trojan", true, false},
    };
    for (const Case& c : cases) {
        const auto availability = ProtocolScenePolicy::availability(c.types, c.legacy);
        EXPECT_EQ(availability.hasVLESSReality, c.vless) << c.legacy;
        EXPECT_EQ(availability.hasHysteria2, c.hysteria2) << c.legacy;
    }
}

TEST(ProtocolScenePolicy, EffectiveSceneAndAvailability) {
    using S = ProtocolScene;
    EXPECT_EQ(ProtocolScenePolicy::effectiveScene(S::automatic, true, true), S::automatic);
    EXPECT_EQ(ProtocolScenePolicy::effectiveScene(S::automatic, true, false), S::dedicated);
    EXPECT_EQ(ProtocolScenePolicy::effectiveScene(S::automatic, false, true), S::game);
    EXPECT_EQ(ProtocolScenePolicy::effectiveScene(S::automatic, false, false), S::automatic);
    // A request that cannot run stays as it is; isAvailable decides.
    EXPECT_EQ(ProtocolScenePolicy::effectiveScene(S::dedicated, false, true), S::dedicated);
    EXPECT_FALSE(ProtocolScenePolicy::isAvailable(S::dedicated, false, true));
    EXPECT_TRUE(ProtocolScenePolicy::isAvailable(S::automatic, false, true));
    EXPECT_FALSE(ProtocolScenePolicy::isAvailable(S::automatic, false, false));
    EXPECT_FALSE(ProtocolScenePolicy::isAvailable(S::game, true, false));
}

TEST(ProtocolScenePolicy, PhysicalProtocolAndTransition) {
    using P = PhysicalProxyProtocol;
    EXPECT_EQ(ProtocolScenePolicy::physicalProtocol("x VLESS Hysteria2"), P::hysteria2);
    EXPECT_EQ(ProtocolScenePolicy::physicalProtocol("n · vless"), P::vlessReality);
    EXPECT_EQ(ProtocolScenePolicy::physicalProtocol("DIRECT"), std::nullopt);

    EXPECT_EQ(ProtocolScenePolicy::transition("", physical.hysteria2), std::nullopt);
    EXPECT_EQ(ProtocolScenePolicy::transition(physical.vlessReality, physical.hysteria2),
              (ProtocolSceneTransition{P::vlessReality, P::hysteria2}));
    EXPECT_EQ(ProtocolScenePolicy::transition(physical.vlessReality, "DIRECT"), std::nullopt);
    EXPECT_EQ(ProtocolScenePolicy::transition(physical.hysteria2, physical.hysteria2),
              std::nullopt);
}

TEST(ProtocolScenePolicy, HealthCheckAndBaseline) {
    EXPECT_EQ(ProtocolScenePolicy::healthCheckProfile(true),
              (ProtocolSceneHealthCheckProfile{15, false}));
    EXPECT_EQ(ProtocolScenePolicy::healthCheckProfile(false),
              (ProtocolSceneHealthCheckProfile{300, true}));
    EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline(ProtocolScene::automatic, ""),
              std::nullopt);
    EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline(ProtocolScene::automatic, node),
              physical.vlessReality);
    EXPECT_EQ(ProtocolScenePolicy::automaticMonitoringBaseline(ProtocolScene::game, node),
              std::nullopt);
}

TEST(RuntimeSceneSwitchTransaction, RunsRestoreOnlyAfterAFailure) {
    struct Case {
        bool selectFails, closeFails, restoreFails, closeRestoredFails;
        std::string expectedCalls;
        std::optional<RuntimeSceneSwitchTransactionError::Kind> kind;
        std::int64_t originalCode;
        std::int64_t recoveryCode;
    };
    using K = RuntimeSceneSwitchTransactionError::Kind;
    const std::vector<Case> cases{
        {false, false, false, false, "SC", std::nullopt, 0, 0},
        {true, false, false, false, "SRr", K::recovered, 1, 0},
        {false, true, false, false, "SCRr", K::recovered, 2, 0},
        {true, false, true, false, "SR", K::unrecoverable, 1, 3},
        {true, false, false, true, "SRr", K::unrecoverable, 1, 4},
    };
    for (const Case& c : cases) {
        std::string calls;
        const auto action = [&calls](char name, bool fails, std::int64_t code) {
            return [&calls, name, fails, code]() -> Status {
                calls += name;
                if (fails) return Error("Test", code);
                return {};
            };
        };
        const auto failure = RuntimeSceneSwitchTransaction::execute(
            action('S', c.selectFails, 1), action('C', c.closeFails, 2),
            action('R', c.restoreFails, 3), action('r', c.closeRestoredFails, 4));
        EXPECT_EQ(calls, c.expectedCalls);
        ASSERT_EQ(failure.has_value(), c.kind.has_value()) << c.expectedCalls;
        if (!failure) continue;
        EXPECT_EQ(failure->kind, *c.kind);
        EXPECT_EQ(failure->original.code, c.originalCode);
        EXPECT_EQ(failure->recovery.has_value(), c.recoveryCode != 0);
        if (failure->recovery) {
            EXPECT_EQ(failure->recovery->code, c.recoveryCode);
        }
    }
}

}  // namespace
}  // namespace tavrin
