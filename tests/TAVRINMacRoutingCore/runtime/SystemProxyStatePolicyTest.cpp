/*
 * Checks how system proxy settings are planned, changed, restored and stored. The planning test
 * turns pairs of old and wanted settings into steps, and the ownership tests make sure that
 * settings pointing elsewhere are left as they are. The remaining tests cover scope, identity and
 * retry rules and the JSON forms, where a missing key or a wrong type must give an error, apart
 * from the boot id that a lease may lack.
 */
#include "TAVRINMacRoutingCore/runtime/SystemProxyStatePolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tavrin {
namespace {

using Action = SystemProxyNetworkSetupAction;
using Kind = SystemProxyKindState;
const std::string S = "127.0.0.1";
const std::string U = "proxy.corp.example";

TEST(SystemProxyNetworkSetupPolicyTest, PlansTheStepsOfTheWorkedCases) {
    struct Case {
        Kind original;
        Kind desired;
        // An empty list means that nothing has to change; nullopt means that the wanted state
        // cannot be planned at all.
        std::optional<std::vector<Action>> steps;
    };
    // setEndpoint counts as switching the proxy on, so the first row needs no setEnabled(true),
    // and a proxy that must end up off gets setEnabled(false) last. An enabled target needs a
    // server and a port from 1 to 65535: 65535 is planned, 65536 is not. A disabled target is not
    // held to that range, and with an empty server it is merely switched off.
    const std::vector<Case> cases = {
        {{false, "", 0}, {true, S, 7890}, std::vector<Action>{Action::setEndpoint(S, 7890)}},
        {{true, S, 7890}, {true, S, 7890}, std::vector<Action>{}},
        {{false, S, 7890}, {true, S, 7890}, std::vector<Action>{Action::setEnabled(true)}},
        {{true, S, 7890}, {false, S, 7890}, std::vector<Action>{Action::setEnabled(false)}},
        {{true, S, 7890},
         {false, U, 8080},
         std::vector<Action>{Action::setEndpoint(U, 8080), Action::setEnabled(false)}},
        {{true, S, 7890}, {true, U, 8080}, std::vector<Action>{Action::setEndpoint(U, 8080)}},
        {{true, S, 7890}, {false, "", 0}, std::vector<Action>{Action::setEnabled(false)}},
        {{false, S, 7890}, {false, "", 0}, std::vector<Action>{}},
        {{false, S, 7890}, {true, "", 7890}, std::nullopt},
        {{false, S, 7890}, {true, U, 0}, std::nullopt},
        {{false, S, 7890}, {true, U, 70000}, std::nullopt},
        {{false, S, 7890}, {true, U, 65536}, std::nullopt},
        {{false, "", 0}, {true, U, 65535}, std::vector<Action>{Action::setEndpoint(U, 65535)}},
        {{true, S, 7890},
         {false, U, 65536},
         std::vector<Action>{Action::setEndpoint(U, 65536), Action::setEnabled(false)}},
        // Servers that differ only in case or blanks are other endpoints.
        {{true, "Proxy", 80},
         {true, "proxy", 80},
         std::vector<Action>{Action::setEndpoint("proxy", 80)}},
        {{true, S, 80}, {true, S + " ", 80}, std::vector<Action>{Action::setEndpoint(S + " ", 80)}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SystemProxyNetworkSetupPolicy::actions(cases[i].original, cases[i].desired),
                  cases[i].steps);
    }
}

TEST(SystemProxyStatePolicyTest, OwnershipIsExactServerAndPort) {
    const SystemProxyServiceState state{
        {true, S, 7890}, {true, S, 7891}, {true, "localhost", 7890}};
    // Only the first entry matches both server and port. The second has another port, and
    // localhost is not treated as equal to 127.0.0.1. The matching entry is switched off but keeps
    // its endpoint.
    const auto off = SystemProxyStatePolicy::disablingOwned(state, S, 7890);
    EXPECT_EQ(off, (SystemProxyServiceState{
                       {false, S, 7890}, {true, S, 7891}, {true, "localhost", 7890}}));
    EXPECT_EQ(SystemProxyStatePolicy::enabling(state, S, 1),
              (SystemProxyServiceState{{true, S, 1}, {true, S, 1}, {true, S, 1}}));

    const SystemProxyServiceState backup{{true, U, 8080}, {false, U, 8443}, {false, "", 0}};
    const SystemProxyServiceState current{{false, S, 7890}, {true, "::1", 7890}, {true, S, 9999}};
    // The first entry goes back to its backup although it is already off, since its server and
    // port 7890 are owned. The second has another server and the third has port 9999, outside the
    // set, so both keep their current values.
    EXPECT_EQ(restoringOwned(current, backup, {7890, 7000}),
              (SystemProxyServiceState{{true, U, 8080}, {true, "::1", 7890}, {true, S, 9999}}));
}

TEST(SystemProxyStatePolicyTest, ScopesIdentitiesAndRetries) {
    // An empty set selects no service, while nullopt in the next check means no restriction and
    // selects them all.
    EXPECT_EQ(
        SystemProxyActivationScopePolicy::serviceNamesToModify({"a", "b"}, std::set<std::string>{}),
        std::set<std::string>{});
    EXPECT_EQ(SystemProxyActivationScopePolicy::serviceNamesToModify({"a"}, std::nullopt),
              std::set<std::string>{"a"});
    // An empty or missing saved id falls back to comparing names. Once an id was saved it alone
    // decides: a renamed service still matches, and an equal name does not help when the current
    // id is empty.
    EXPECT_TRUE(SystemProxyBackupIdentityPolicy::matches(std::string(""), "Wi-Fi", "X", "Wi-Fi"));
    EXPECT_TRUE(SystemProxyBackupIdentityPolicy::matches(std::nullopt, "Wi-Fi", "X", "Wi-Fi"));
    EXPECT_TRUE(SystemProxyBackupIdentityPolicy::matches(std::string("ID"), "Old", "ID", "New"));
    EXPECT_FALSE(SystemProxyBackupIdentityPolicy::matches(std::string("ID"), "Wi-Fi", "", "Wi-Fi"));
    // With a limit of 3, attempt 2 may still retry and attempt 3 may not. Code 3005 is refused
    // even at attempt 0, so the code is checked as well as the count.
    EXPECT_FALSE(SystemProxyPreferencesLockPolicy::shouldRetry(3002, 3, 3));
    EXPECT_TRUE(SystemProxyPreferencesLockPolicy::shouldRetry(3002, 2, 3));
    EXPECT_FALSE(SystemProxyPreferencesLockPolicy::shouldRetry(3005, 0, 3));
}

TEST(SystemProxyStatePolicyTest, JSONFormsRequireEveryKeyOfItsType) {
    const SystemProxyServiceState state{{true, S, 7890}, {false, "", 0}, {true, U, 1080}};
    EXPECT_EQ(SystemProxyServiceState::fromJSON(state.toJSON()).value(), state);
    // In turn: the port is missing, enabled is a number, the port is a string, and the text is no
    // object.
    for (const char* text :
         {R"({"enabled":true,"server":"x"})", R"({"enabled":1,"server":"x","port":1})",
          R"({"enabled":true,"server":"x","port":"1"})", "[]"})
        EXPECT_FALSE(SystemProxyKindState::fromJSON(boost::json::parse(text)).ok()) << text;
    // Two complete entries are not enough, because the state holds three.
    EXPECT_FALSE(
        SystemProxyServiceState::fromJSON(
            boost::json::parse(
                R"({"web":{"enabled":true,"server":"x","port":1},"socks":{"enabled":true,"server":"x","port":1}})"))
            .ok());
}

TEST(SystemProxyWatchdogLeaseTest, RoundTripsAndRefusesMissingOwnerKeys) {
    const SystemProxyWatchdogLease lease{
        "0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C",
        {4242, "/opt/tavrin/bin/TAVRINMac", 12, 345678, "6f1c2d4e-8a1b-4c3d-9e5f-0a1b2c3d4e5f"},
        7891,
        {7000, 7890}};
    EXPECT_EQ(SystemProxyWatchdogLease::fromJSONText(lease.toJSONText()).value(), lease);
    // A lease of an older build has no boot id: it still loads, with none.
    {
        // The key is removed from the parsed text of a valid lease, so the rest stays correct and
        // the result depends on bootID alone.
        auto json = boost::json::parse(lease.toJSONText());
        json.as_object()["owner"].as_object().erase("bootID");
        auto older = SystemProxyWatchdogLease::fromJSONText(boost::json::serialize(json));
        ASSERT_TRUE(older.ok());
        EXPECT_EQ(older->owner.bootID, "");
        // Only absence is tolerated; a bootID that is present with the wrong type still makes the
        // lease invalid.
        json.as_object()["owner"].as_object()["bootID"] = 5;
        EXPECT_FALSE(SystemProxyWatchdogLease::fromJSONText(boost::json::serialize(json)).ok());
    }
    // The current port 7891 joins the previous ones, so settings left by an earlier port still
    // count as owned.
    EXPECT_EQ(lease.ownedPorts(), (std::set<std::int64_t>{7000, 7890, 7891}));
    for (const char* key : {"processID", "executablePath", "startSeconds", "startMicroseconds"}) {
        // The lease is parsed afresh for each key, so exactly one is missing at a time and the
        // failure can be put down to it.
        auto json = boost::json::parse(lease.toJSONText());
        json.as_object()["owner"].as_object().erase(key);
        EXPECT_FALSE(SystemProxyWatchdogLease::fromJSONText(boost::json::serialize(json)).ok())
            << key;
    }
    // Broken text, a wrong outer type, an empty owner and a numeric token are all refused. The
    // process id 4294967296 is 2 to the power 32; cut to 32 bits it would become 0, so it must
    // fail instead of being narrowed.
    for (
        const char* text :
        {"", "{", "[]", R"({"token":"x","owner":{},"port":1,"previousPorts":[]})",
         R"({"token":1,"owner":{"processID":1,"executablePath":"a","startSeconds":1,"startMicroseconds":1},"port":1,"previousPorts":[]})",
         R"({"token":"x","owner":{"processID":4294967296,"executablePath":"a","startSeconds":1,"startMicroseconds":1},"port":1,"previousPorts":[]})"})
        EXPECT_FALSE(SystemProxyWatchdogLease::fromJSONText(text).ok()) << text;
    // Lower case is accepted; a text one character short, or with an underscore in place of a
    // hyphen, is not.
    EXPECT_TRUE(isUUIDText("0f8e3b0c-1d2e-4f5a-8b9c-0d1e2f3a4b5c"));
    EXPECT_FALSE(isUUIDText("0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5"));
    EXPECT_FALSE(isUUIDText("0F8E3B0C_1D2E-4F5A-8B9C-0D1E2F3A4B5C"));
}

}  // namespace
}  // namespace tavrin
