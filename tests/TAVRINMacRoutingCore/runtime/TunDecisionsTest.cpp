#include "TAVRINMacRoutingCore/runtime/ExternalTunConflictPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/TunStartupReadinessPolicy.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Decision = TunStartupReadinessDecision;
const std::string permission = "TUN interface did not become ready; permission may be required";
const std::string exited = "TAVRINService exited during TUN startup";

TEST(TunStartupReadinessPolicyTest, FirstMatchingRuleDecides) {
    struct Case {
        std::set<std::string> before;
        std::set<std::string> now;
        bool running;
        std::optional<std::string> failure;
        bool log;
        bool timedOut;
        Decision expected;
    };
    const std::vector<Case> cases = {
        {{}, {"tun0"}, false, "core said no", true, true, Decision::failed("core said no")},
        {{}, {"tun0"}, false, std::string(""), true, false, Decision::failed(exited)},
        {{}, {}, true, std::nullopt, true, false, Decision::ready()},
        {{"eth0"}, {"eth0", "tavrin0"}, true, std::nullopt, false, true, Decision::ready()},
        {{"eth0", "tun0"}, {"eth0"}, true, std::nullopt, false, false, Decision::waiting()},
        {{"eth0", "tun0"},
         {"eth0", "tun0"},
         true,
         std::nullopt,
         false,
         true,
         Decision::failed(permission)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(TunStartupReadinessPolicy::evaluate(c.before, c.now, c.running, c.failure, c.log,
                                                      c.timedOut),
                  c.expected)
            << i;
    }
    EXPECT_TRUE(TunStartupLogEvidence::confirmsReady("x [TUN] Tun adapter listening at: tun0"));
    EXPECT_FALSE(TunStartupLogEvidence::confirmsReady("[tun] tun adapter listening at:"));
}

TEST(TunControllerRecoveryPolicyTest, SignalsAndListenersGiveTheRecovery) {
    using K = TunControllerRecoveryDecision::Kind;
    const TunStartupFailureSignals denied("time=1 level=error msg=\"PERMISSION DENIED\"");
    EXPECT_EQ(denied, TunStartupFailureSignals(false, true, false));
    EXPECT_EQ(TunStartupFailureSignals("External controller listen error"),
              TunStartupFailureSignals(false, false, false));
    EXPECT_EQ(TunStartupFailureSignals("external controller listen error: listen tcp bind: x"),
              TunStartupFailureSignals(true, false, false));
    const TunStartupFailureSignals timeout("tun interface did not become ready");

    struct Case {
        bool controllerReady;
        TunStartupFailureSignals signals;
        std::vector<RuntimePortListenerKind> listeners;
        TunControllerRecoveryDecision expected;
    };
    const auto foreign = RuntimePortListenerKind::foreign;
    const std::vector<Case> cases = {
        {true,
         denied,
         {RuntimePortListenerKind::unknown(), foreign("A"), foreign("B")},
         {K::blockForeign, "A"}},
        {true,
         denied,
         {RuntimePortListenerKind::tavrinService(), RuntimePortListenerKind::unknown()},
         {K::blockUnknown, ""}},
        {false, denied, {}, {K::startPrivileged, ""}},
        {false,
         denied,
         {RuntimePortListenerKind::tavrinService()},
         {K::startPrivilegedAfterTAVRINCleanup, ""}},
        {true, timeout, {}, {K::startPrivileged, ""}},
        {false, timeout, {}, {K::fail, ""}},
        {true, TunStartupFailureSignals(true, false, false), {}, {K::fail, ""}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(TunControllerRecoveryPolicy::decision(c.controllerReady, c.signals, c.listeners),
                  c.expected)
            << i;
    }
}

TEST(ExternalTunConflictPolicyTest, NamesTheFirstConnectedService) {
    struct Case {
        bool tunMode;
        std::string list;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {false, "* (Connected) ID VPN \"Work\" [VPN]", std::nullopt},
        {true, "* (Connected)   ID  VPN (com.x) \"  Work VPN \" [VPN:com.x]", "Work VPN"},
        {true, "* (connected) ID \"Lower\"\n* (Disconnected) ID \"Off\"", std::nullopt},
        {true, "* (Connected) no quotes\n* (Connected) one \" quote\n* (Connected) \"Later\"",
         "Later"},
        {true, "* (Connected) \"   \"\r\n* (Connected) \"Second\"\r\n", "Second"},
        {true, "* (Connected) \"First\"\n* (Connected) \"Second\"", "First"},
        {true, "", std::nullopt},
        {true, "(Connected)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExternalTunConflictPolicy::conflictingServiceName(c.tunMode, c.list), c.name)
            << c.list;
}

}  // namespace
}  // namespace tavrin
