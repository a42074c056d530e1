#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

const std::string password = "abcdefghijklmnopqrstuvwxyz012-_9";

std::string withBlock(const std::string& head, const std::string& pw = password) {
    return head + "\n" + LANProxyAuthentication::mihomoConfiguration(pw).value() + "\n";
}

TEST(LANProxyAuthenticationTest, PasswordsAreExactlyTheURLSafeAlphabet) {
    EXPECT_TRUE(LANProxyAuthentication::isValidPassword(password));
    for (const std::string& bad :
         {password.substr(1), password + "a", password.substr(1) + "+", password.substr(1) + "/",
          password.substr(1) + "=", password.substr(2) + "é", std::string(32, ' ')})
        EXPECT_FALSE(LANProxyAuthentication::isValidPassword(bad)) << bad;
    EXPECT_EQ(LANProxyAuthentication::mihomoConfiguration(password).value(),
              "authentication:\n  - \"tavrin:" + password +
                  "\"\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128");
    EXPECT_EQ(LANProxyAuthentication::mihomoConfiguration("short").error().code, 1);
}

TEST(LANProxyAuthenticationTest, SafetyCheckFailsClosed) {
    const std::string other = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> expected;
        bool safe;
    };
    const std::vector<Case> cases = {
        {"no allow-lan", "mixed-port: 7890\n", std::nullopt, true},
        {"allow-lan false", "allow-lan: false\n", std::nullopt, true},
        {"allow-lan off (YAML 1.1)", "allow-lan: off\n", std::nullopt, true},
        {"generated block", withBlock("allow-lan: true"), std::nullopt, true},
        {"generated block, expected password", withBlock("allow-lan: true"), password, true},
        {"generated block, other password", withBlock("allow-lan: true"), other, false},
        {"allow-lan yes without authentication", "allow-lan: yes\n", std::nullopt, false},
        {"allow-lan on without authentication", "allow-lan: on\n", std::nullopt, false},
        {"allow-lan quoted text", "allow-lan: \"false\"\n", std::nullopt, false},
        {"allow-lan null", "allow-lan:\n", std::nullopt, false},
        {"duplicate allow-lan", "allow-lan: false\nallow-lan: true\n", std::nullopt, false},
        {"empty authentication",
         "allow-lan: true\nauthentication: []\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - "
         "::1/128\n",
         std::nullopt, false},
        {"third prefix",
         "allow-lan: true\nauthentication: [\"tavrin:" + password +
             "\"]\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128\n  - 10.0.0.0/8\n",
         std::nullopt, false},
        {"missing prefix",
         "allow-lan: true\nauthentication: [\"tavrin:" + password +
             "\"]\nskip-auth-prefixes:\n  - ::1/128\n",
         std::nullopt, false},
        {"repeated prefixes",
         "allow-lan: true\nauthentication: [\"tavrin:" + password +
             "\"]\nskip-auth-prefixes:\n  - ::1/128\n  - 127.0.0.1/32\n  - ::1/128\n",
         std::nullopt, true},
        {"second colon",
         "allow-lan: true\nauthentication: [\"tavrin:" + password +
             ":x\"]\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128\n",
         std::nullopt, false},
        {"other user",
         "allow-lan: true\nauthentication: [\"admin:" + password +
             "\"]\nskip-auth-prefixes:\n  - 127.0.0.1/32\n  - ::1/128\n",
         std::nullopt, false},
        {"not YAML", "allow-lan: [true\n", std::nullopt, false},
        {"empty document", "", std::nullopt, false},
        {"top-level list", "- allow-lan: false\n", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LANProxyAuthentication::isSafeMihomoConfiguration(c.text, c.expected), c.safe)
            << c.name;
}

TEST(LANProxySettingsTransitionTest, UpdatesOnlyAfterASuccessfulStop) {
    struct Case {
        bool requiresStop;
        bool reconnect;
        bool stopResult;
        int stops;
        std::optional<bool> update;
    };
    for (const Case& c :
         {Case{false, true, true, 0, false}, Case{true, true, false, 1, std::nullopt},
          Case{true, true, true, 1, true}, Case{true, false, true, 1, false}}) {
        int stops = 0;
        std::optional<bool> update;
        LANProxySettingsTransition::apply(
            c.requiresStop, c.reconnect, [&] { return ++stops, c.stopResult; },
            [&](bool reconnect) { update = reconnect; });
        EXPECT_EQ(stops, c.stops);
        EXPECT_EQ(update, c.update);
    }
}

}  // namespace
}  // namespace tavrin
