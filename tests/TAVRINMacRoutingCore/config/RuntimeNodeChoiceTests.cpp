/*
 * Checks which protocol scene a start ends up with, given the scene asked for and the protocols a
 * node offers. A table of raw JSON nodes is turned into ProxyNode values and passed to
 * effectiveProtocolSceneForStart, and each row expects either a scene or a refusal. A last call
 * repeats one refusal in Chinese.
 */
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::config {
namespace {

ProxyNode node(boost::json::object raw) {
    return ProxyNode::from(raw, "", "en");
}

const boost::json::object vless{{"type", "vless"}, {"server", "s"}};
const boost::json::object hysteria2{{"type", "hysteria2"}, {"server", "s"}};

TEST(RuntimeNodeChoice, EffectiveSceneForStart) {
    using S = ProtocolScene;
    struct Case {
        boost::json::object raw;
        S requested;
        std::optional<S> expected;  // nothing: refused with "Runtime" 8
    };
    const boost::json::object both{{"name", "B"},
                                   {"protocols", boost::json::array{vless, hysteria2}}};
    // The flag is given as a string or a number, not as a JSON boolean. "false" refuses dedicated
    // and 0 refuses game, while "yes" lets game through. Asking for automatic still works on the
    // ineligible node and stays automatic.
    boost::json::object ineligible = both;
    ineligible["sceneEligible"] = "false";
    boost::json::object zero = both;
    zero["sceneEligible"] = 0;
    boost::json::object eligible = both;
    eligible["sceneEligible"] = "yes";
    const boost::json::object onlyVless{{"name", "V"}, {"protocols", boost::json::array{vless}}};
    const boost::json::object onlyHysteria{{"name", "H"},
                                           {"protocols", boost::json::array{hysteria2}}};
    // There is no protocols array here, just a top-level type. Game is refused, as for a node
    // whose array holds vless alone.
    const boost::json::object legacy{{"name", "L"}, {"type", "vless"}};
    const std::vector<Case> cases{
        {both, S::automatic, S::automatic},
        {both, S::dedicated, S::dedicated},
        {both, S::game, S::game},
        {ineligible, S::automatic, S::automatic},
        {ineligible, S::dedicated, std::nullopt},
        {zero, S::game, std::nullopt},
        {eligible, S::game, S::game},
        {onlyVless, S::automatic, S::dedicated},
        {onlyVless, S::game, std::nullopt},
        {onlyHysteria, S::automatic, S::game},
        {onlyHysteria, S::dedicated, std::nullopt},
        {legacy, S::game, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto scene =
            RuntimeNodeChoice::effectiveProtocolSceneForStart(c.requested, node(c.raw), "en");
        // The fatal form leaves the test before a value or an error is read from the wrong kind of
        // result.
        ASSERT_EQ(scene.ok(), c.expected.has_value()) << boost::json::serialize(c.raw);
        if (c.expected) {
            EXPECT_EQ(*scene, *c.expected);
        } else {
            EXPECT_TRUE(scene.error().is("Runtime", 8));
            EXPECT_EQ(scene.error().localizedDescription,
                      "The current node does not support the selected scene protocol");
        }
    }
    const auto chinese =
        RuntimeNodeChoice::effectiveProtocolSceneForStart(S::game, node(legacy), "zh-Hans");
    ASSERT_FALSE(chinese.ok());
    EXPECT_EQ(chinese.error().localizedDescription, "当前节点不支持所选场景协议");
}

}  // namespace
}  // namespace tavrin::config
