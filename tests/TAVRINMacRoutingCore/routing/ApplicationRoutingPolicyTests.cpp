/*
 * Pins which application routing rules are kept and how they are stored. Normalisation trims and
 * cuts the texts, drops unusable rules, lets the later rule for a program win, keeps at most 100
 * and sorts by name. The store writes the normalised rules as Base64 of a JSON array, and its
 * loader skips elements it cannot read. Tests that depend on name order set a fixed collation
 * locale first.
 */
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRuleStore.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

using Action = ApplicationRoutingAction;

// The arguments are in another order than the struct's fields, which run display, bundle, process,
// action, so that the bundle can be left out.
ApplicationRoutingRule rule(std::string display, std::string process, Action action = Action::proxy,
                            std::string bundle = {}) {
    return {std::move(display), std::move(bundle), std::move(process), action};
}

TEST(ApplicationRoutingPolicyTest, ProcessNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The program's own names are refused whatever their letter case, though TAVRINCore passes.
    // Commas, control characters and the line breaks U+0085, U+2028 and U+2029 are refused. So are
    // " #" and ": ", which start a comment or end a key in YAML, while my#app and key:value pass.
    // Some literals are split after an escape because the "f" of "fox" is a hex digit and would be
    // read as part of it.
    const std::vector<Case> cases{
        {"firefox", true},
        {"  firefox \n", true},
        {"TAVRINCore", true},
        {"TAVRINMac", false},
        {"tavrinservice", false},
        {"TaVrIn", false},
        {" tavrinmac ", false},
        {"", false},
        {"   ", false},
        {"a,b", false},
        {"fire\nfox", false},
        {"fire\rfox", false},
        {"fire\x01"
         "fox",
         false},
        {"fire\xC2\x85"
         "fox",
         false},
        {"fire\xE2\x80\xA8"
         "fox",
         false},
        {"fire\xE2\x80\xA9"
         "fox",
         false},
        {"my #app", false},
        {"key: value", false},
        {"my#app", true},
        {"key:value", true},
        {"\xE7\x81\xAB\xE7\x8B\x90", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApplicationRoutingPolicy::isValidProcessName(c.name), c.valid) << c.name;
    }
}

TEST(ApplicationRoutingPolicyTest, TwoHundredFiftyFiveScalarsOfMultiByteTextPass) {
    std::string name;
    // These 255 letters take two bytes each, 510 in total, so a limit counted in bytes would
    // refuse the name.
    for (int i = 0; i < 255; ++i) name += "\xC3\xA9";
    EXPECT_TRUE(ApplicationRoutingPolicy::isValidProcessName(name));
    EXPECT_FALSE(ApplicationRoutingPolicy::isValidProcessName(name + "e"));
}

TEST(ApplicationRoutingPolicyTest, LimitsCountCharactersAsAUserSeesThem) {
    std::string name;
    for (int i = 0; i < 255; ++i) name += "e\u0301";  // 255 characters, 510 scalars
    EXPECT_TRUE(ApplicationRoutingPolicy::isValidProcessName(name));
    EXPECT_FALSE(ApplicationRoutingPolicy::isValidProcessName(name + "e"));

    std::string display;
    for (int i = 0; i < 121; ++i) display += "\U0001F1EF\U0001F1F5";  // flags
    // 255 characters, the last "b" with an accent of its own: 257 scalars.
    const auto result = ApplicationRoutingPolicy::normalize(
        {rule(display, "flags", Action::proxy, "e\u0301" + std::string(254, 'b') + "\u0301")});
    ASSERT_EQ(result.size(), 1u);
    // A flag is two scalars of four bytes each, so 120 of the 121 flags are 960 bytes. The cut
    // falls between two flags, not inside one.
    EXPECT_EQ(result[0].displayName, display.substr(0, 120 * 8));
    EXPECT_EQ(result[0].bundleIdentifier, "e\u0301" + std::string(254, 'b') + "\u0301");
}

class NormalizeTest : public ::testing::Test {
protected:
    // A fixed locale makes the expected name order independent of the machine's own settings.
    void SetUp() override { ASSERT_TRUE(text::setCollationLocale("C.UTF-8")); }
};

TEST_F(NormalizeTest, LaterRuleForTheSameProgramWins) {
    const auto result = ApplicationRoutingPolicy::normalize(
        {rule("Fox", "firefox", Action::direct), rule("Fox 2", "FireFox", Action::proxy)});
    // Process names are compared without regard to case, and the winner replaces the whole rule,
    // its spelling included.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], rule("Fox 2", "FireFox", Action::proxy));
}

TEST_F(NormalizeTest, DropsInvalidRulesAndTrimsAndCuts) {
    // Character 120 is the blank, so cutting to 120 and then trimming leaves 119 letters. The
    // bundle identifier is cut to 255 before its leading blank is trimmed, which leaves 254.
    const std::string longName = std::string(119, 'n') + " xxxxxxxxxx";
    const auto result = ApplicationRoutingPolicy::normalize({
        rule("   ", "valid"),
        rule("Bad", "a,b"),
        rule("Own", "TAVRINMac"),
        rule(longName, " spaced ", Action::direct, " " + std::string(300, 'b')),
    });
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].displayName, std::string(119, 'n'));
    EXPECT_EQ(result[0].processName, "spaced");
    EXPECT_EQ(result[0].bundleIdentifier, std::string(254, 'b'));
}

TEST_F(NormalizeTest, KeepsTheFirstHundredProgramsSortedByName) {
    std::vector<ApplicationRoutingRule> input;
    // The input runs from 149 down to 0, so the first hundred are 149 to 50. Applying the limit
    // after sorting would keep App 000 to App 099 instead.
    for (int i = 149; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "App %03d", i);
        input.push_back(rule(name, "proc" + std::to_string(i)));
    }
    const auto result = ApplicationRoutingPolicy::normalize(input);
    ASSERT_EQ(result.size(), 100u);
    EXPECT_EQ(result.front().displayName, "App 050");
    EXPECT_EQ(result.back().displayName, "App 149");
    // Normalising a second time changes nothing, so rules that are loaded and saved again stay the
    // same.
    EXPECT_EQ(ApplicationRoutingPolicy::normalize(result), result);
}

TEST_F(NormalizeTest, NamesEqualButForCaseOrderByProcessName) {
    // The display names tie when case is ignored, so the process names decide the order.
    const auto result = ApplicationRoutingPolicy::normalize(
        {rule("editor", "zed"), rule("Editor", "Atom"), rule("EDITOR", "code")});
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].processName, "Atom");
    EXPECT_EQ(result[1].processName, "code");
    EXPECT_EQ(result[2].processName, "zed");
}

TEST(ApplicationRoutingRuleStoreTest, SavesNormalisedAndLoadsBack) {
    ASSERT_TRUE(text::setCollationLocale("C.UTF-8"));
    SettingsStore defaults;
    ApplicationRoutingRuleStore store(defaults);
    EXPECT_TRUE(store.load().empty());
    ASSERT_TRUE(store.save({}));
    // Saving an empty list writes "[]" rather than leaving the entry unset.
    EXPECT_EQ(base64::decode(defaults.string(ApplicationRoutingRuleStore::preferenceKey)), "[]");
    EXPECT_TRUE(store.load().empty());

    ASSERT_TRUE(store.save({rule("Zeta", "zeta"), rule(" Alpha ", "alpha", Action::direct)}));
    const auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], rule("Alpha", "alpha", Action::direct));
    EXPECT_EQ(loaded[1], rule("Zeta", "zeta"));
}

TEST(ApplicationRoutingRuleStoreTest, ABadElementCostsOnlyItself) {
    ASSERT_TRUE(text::setCollationLocale("C.UTF-8"));
    struct Case {
        std::string stored;
        std::vector<std::string> processes;
    };
    const std::string good =
        R"({"displayName":"Fox","bundleIdentifier":"org.fox","processName":"firefox","action":"PROXY"})";
    // Stored actions must match in case, so "direct" is refused, as are an element without
    // bundleIdentifier and one with a number for its name. The good rule next to a bad element
    // stays, but a stored text that is not a JSON array yields no rules.
    const std::vector<Case> cases{
        {R"([{"displayName":"A","bundleIdentifier":"","processName":"a","action":"direct"}])", {}},
        {"[" + good + R"(,{"displayName":"A","processName":"a","action":"DIRECT"}])", {"firefox"}},
        {"[" + good +
             R"(,{"displayName":1,"bundleIdentifier":"","processName":"a","action":"DIRECT"}])",
         {"firefox"}},
        {"[" + good + ",7]", {"firefox"}},
        {R"({"rules":[]})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        SettingsStore defaults;
        defaults.set(ApplicationRoutingRuleStore::preferenceKey,
                     boost::json::value(base64::encode(c.stored)));
        std::vector<std::string> processes;
        for (const auto& r : ApplicationRoutingRuleStore(defaults).load())
            processes.push_back(r.processName);
        EXPECT_EQ(processes, c.processes) << c.stored;
    }
    // Text that is not Base64 reads as an empty list, not as an error.
    SettingsStore notBase64;
    notBase64.set(ApplicationRoutingRuleStore::preferenceKey, boost::json::value("%%%"));
    EXPECT_TRUE(ApplicationRoutingRuleStore(notBase64).load().empty());
}

}  // namespace
}  // namespace tavrin
