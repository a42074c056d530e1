#include "standins/core/ProxyTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace tavrin::standins::core {
namespace {

CoreConfig configWith(std::string mode) {
    auto config = parseCoreConfig(R"(mode: rule
proxies:
  - {name: V, type: vless, server: v.example, port: 443, uuid: u-1}
  - {name: H, type: hysteria2, server: h.example, port: 443}
proxy-groups:
  - {name: Auto, type: fallback, proxies: [V, H]}
  - {name: Fast, type: url-test, proxies: [H, V]}
  - {name: PROXY, type: select, proxies: [Auto, Fast, DIRECT]}
rules:
  - DOMAIN,exact.example,REJECT
  - DOMAIN-SUFFIX,cn,DIRECT
  - DOMAIN-KEYWORD,tracker,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR6,fd00::/8,DIRECT
  - DST-PORT,8000-8100,Fast
  - PROCESS-NAME,TAVRINMac,DIRECT
  - MATCH,PROXY
)");
    EXPECT_TRUE(config.ok()) << config.error().localizedDescription;
    config->mode = std::move(mode);
    return *config;
}

TEST(ProxyTable, RoutesByTheFirstMatchingRule) {
    const auto config = configWith("rule");
    const ProxyTable table(config);
    struct Case {
        std::string host;
        std::uint16_t port;
        std::vector<std::string> chains;
        std::string logText;
    };
    const std::vector<Case> cases{
        {"exact.example", 443, {"REJECT"}, "match Domain(exact.example) using REJECT"},
        {"www.example.cn", 443, {"DIRECT"}, "match DomainSuffix(cn) using DIRECT"},
        {"cn", 443, {"DIRECT"}, "match DomainSuffix(cn) using DIRECT"},
        {"notcn", 443, {"V", "Auto", "PROXY"}, "match Match using PROXY[V]"},
        {"ad-tracker.example", 443, {"REJECT"}, "match DomainKeyword(tracker) using REJECT"},
        {"10.1.2.3", 80, {"DIRECT"}, "match IPCIDR(10.0.0.0/8) using DIRECT"},
        {"11.1.2.3", 80, {"V", "Auto", "PROXY"}, "match Match using PROXY[V]"},
        {"fd12::1", 80, {"DIRECT"}, "match IPCIDR(fd00::/8) using DIRECT"},
        {"example.org", 8080, {"H", "Fast"}, "match DstPort(8000-8100) using Fast[H]"},
    };
    for (const auto& c : cases) {
        const auto decision = table.route(config, c.host, c.port, "127.0.0.1");
        EXPECT_EQ(decision.chains, c.chains) << c.host;
        EXPECT_EQ(decision.logText, c.logText) << c.host;
        EXPECT_EQ(decision.rejected, c.chains.front() == "REJECT") << c.host;
    }
}

TEST(ProxyTable, GlobalAndDirectModesSkipTheRules) {
    const auto global = configWith("global");
    const ProxyTable table(global);
    auto decision = table.route(global, "www.example.cn", 443, "127.0.0.1");
    // Without its own GLOBAL group the core's GLOBAL starts on DIRECT.
    EXPECT_EQ(decision.chains, (std::vector<std::string>{"DIRECT", "GLOBAL"}));
    EXPECT_EQ(decision.logText, "using GLOBAL");
    EXPECT_TRUE(decision.ruleType.empty());
    const auto direct = configWith("direct");
    decision = ProxyTable(direct).route(direct, "exact.example", 443, "127.0.0.1");
    EXPECT_EQ(decision.chains, (std::vector<std::string>{"DIRECT"}));
    EXPECT_FALSE(decision.rejected);
}

TEST(ProxyTable, SelectionFollowsTheGroupKind) {
    ProxyTable table(configWith("rule"));
    EXPECT_EQ(table.select("PROXY", "Fast").status, 204u);
    EXPECT_EQ(table.chainOf("PROXY"), (std::vector<std::string>{"H", "Fast", "PROXY"}));
    EXPECT_EQ(table.select("PROXY", "V").message, "Selector update error: proxy not exist");
    EXPECT_EQ(table.select("V", "H").message, "Must be a Selector");
    EXPECT_EQ(table.select("Nowhere", "H").status, 404u);
    // url-test and fallback groups take a fixed pick that DELETE clears.
    EXPECT_EQ(table.select("Auto", "H").status, 204u);
    EXPECT_EQ(table.toJSON(*table.find("Auto")).at("now"), boost::json::value("H"));
    EXPECT_EQ(table.toJSON(*table.find("Auto")).at("fixed"), boost::json::value("H"));
    EXPECT_EQ(table.unfix("Auto").status, 204u);
    EXPECT_EQ(table.toJSON(*table.find("Auto")).at("now"), boost::json::value("V"));
    EXPECT_EQ(table.unfix("PROXY").status, 400u);
    // A fallback group passes over a member whose last test failed.
    table.recordDelay("V", 0);
    EXPECT_EQ(table.toJSON(*table.find("Auto")).at("now"), boost::json::value("H"));
    EXPECT_EQ(table.toJSON(*table.find("V")).at("alive"), boost::json::value(false));
}

TEST(ProxyTable, AReloadKeepsPicksThatStillExist) {
    ProxyTable before(configWith("rule"));
    ASSERT_EQ(before.select("PROXY", "Fast").status, 204u);
    ASSERT_EQ(before.select("Auto", "H").status, 204u);
    ProxyTable after(configWith("rule"));
    after.carrySelectionsFrom(before);
    EXPECT_EQ(after.toJSON(*after.find("PROXY")).at("now"), boost::json::value("Fast"));
    EXPECT_EQ(after.toJSON(*after.find("Auto")).at("fixed"), boost::json::value("H"));

    auto smaller = parseCoreConfig(R"(proxies:
  - {name: V, type: vless, server: v.example, port: 443, uuid: u-1}
proxy-groups:
  - {name: PROXY, type: select, proxies: [V, DIRECT]}
)");
    ASSERT_TRUE(smaller.ok());
    ProxyTable shrunk(*smaller);
    shrunk.carrySelectionsFrom(before);
    EXPECT_EQ(shrunk.toJSON(*shrunk.find("PROXY")).at("now"), boost::json::value("V"));
}

// After a group's delay test a url-test group follows its fastest member, if the table (maybe
// reloaded while the test ran) still has it as a member; picks are the table's own views, not
// the caller's text.
TEST(ProxyTable, AURLTestGroupFollowsItsFastestMemberStillThere) {
    ProxyTable table(configWith("rule"));
    table.follow("Fast", std::string("V"));
    EXPECT_EQ(table.toJSON(*table.find("Fast")).at("now"), boost::json::value("V"));
    table.follow("Fast", "DIRECT");
    table.follow("Auto", "H");
    table.follow("Nowhere", "H");
    EXPECT_EQ(table.toJSON(*table.find("Fast")).at("now"), boost::json::value("V"));
    EXPECT_EQ(table.toJSON(*table.find("Auto")).at("now"), boost::json::value("V"));
    ASSERT_EQ(table.select("PROXY", std::string("Fast")).status, 204u);
    EXPECT_EQ(table.chainOf(std::string("PROXY")),
              (std::vector<std::string>{"V", "Fast", "PROXY"}));
}

TEST(ProxyTable, KeepsTenDelaySamples) {
    ProxyTable table(configWith("rule"));
    for (int i = 1; i <= 12; ++i) table.recordDelay("V", i);
    const auto history = table.toJSON(*table.find("V")).at("history").as_array();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_EQ(history.front().at("delay"), boost::json::value(3));
    EXPECT_EQ(history.back().at("delay"), boost::json::value(12));
}

// Reloads one after another, as the core makes them: each table is made from a fresh reading
// (which brings its own index of names) in the memory of the table before the last, and
// carries the picks of the one before, which is then freed with its configuration. The layouts
// differ, so a group is found at another place or not at all, and nothing of an earlier
// configuration may remain.
TEST(ProxyTable, ReloadsAfterReloadsKeepNothingOfTheConfigurationsBefore) {
    const auto configuration = [](const std::vector<std::string>& proxies,
                                  const std::vector<std::string>& groups) {
        std::string text = "proxies:\n";
        for (const auto& name : proxies) {
            text +=
                "  - {name: " + name + ", type: vless, server: s.example, port: 443, uuid: u-1}\n";
        }
        text += "proxy-groups:\n";
        for (const auto& group : groups) text += group + "\n";
        auto read = parseCoreConfig(text);
        EXPECT_TRUE(read.ok()) << read.error().localizedDescription;
        return std::make_unique<CoreConfig>(std::move(*read));
    };
    auto config = configuration({"A1", "A2", "Both"},
                                {"  - {name: PROXY, type: select, proxies: [A1, A2, Both]}",
                                 "  - {name: Fast, type: url-test, proxies: [A2, Both]}",
                                 "  - {name: OnlyA, type: select, proxies: [A1, A2]}"});
    auto table = std::make_unique<ProxyTable>(*config);
    ASSERT_EQ(table->select("PROXY", "Both").status, 204u);
    ASSERT_EQ(table->select("Fast", "Both").status, 204u);
    ASSERT_EQ(table->select("OnlyA", "A2").status, 204u);

    struct Step {
        std::vector<std::string> proxies;
        std::vector<std::string> groups;
        std::map<std::string, std::string> now;  // group: its pick after the reload
    };
    const std::vector<Step> steps{
        // PROXY moves down a place; Fast keeps its fixed pick; OnlyA is gone.
        {{"B1", "Both"},
         {"  - {name: Extra, type: select, proxies: [B1]}",
          "  - {name: PROXY, type: select, proxies: [B1, Both]}",
          "  - {name: Fast, type: url-test, proxies: [Both, B1]}"},
         {{"PROXY", "Both"}, {"Fast", "Both"}, {"Extra", "B1"}}},
        // Both is gone: PROXY falls back to its first member; Fast changes kind and starts anew.
        {{"C1", "C2"},
         {"  - {name: PROXY, type: select, proxies: [C2, C1]}",
          "  - {name: Fast, type: select, proxies: [C1]}"},
         {{"PROXY", "C2"}, {"Fast", "C1"}}},
        // The same layout again: picks are found at the same places.
        {{"C1", "C2"},
         {"  - {name: PROXY, type: select, proxies: [C2, C1]}",
          "  - {name: Fast, type: select, proxies: [C1]}"},
         {{"PROXY", "C2"}, {"Fast", "C1"}}},
    };
    std::vector<ProxyState> room;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& step = steps[i];
        auto nextConfig = configuration(step.proxies, step.groups);
        // In the memory of the table before the last, as the core makes them.
        auto next = std::make_unique<ProxyTable>(*nextConfig, std::move(room));
        next->carrySelectionsFrom(*table);
        room = table->releaseRoom();
        EXPECT_TRUE(table->entries().empty());
        table = std::move(next);
        config = std::move(nextConfig);

        std::set<std::string> expected{"DIRECT", "REJECT",     "REJECT-DROP",
                                       "PASS",   "COMPATIBLE", "GLOBAL"};
        expected.insert(step.proxies.begin(), step.proxies.end());
        for (const auto& [group, pick] : step.now) expected.insert(group);
        std::set<std::string> names;
        for (const auto& entry : table->entries()) names.emplace(entry.name);
        EXPECT_EQ(names, expected);
        for (const auto gone : {"A1", "A2", "OnlyA", "B1", "Both", "Extra"}) {
            if (!expected.count(gone)) {
                EXPECT_EQ(table->find(gone), nullptr) << gone;
            }
        }
        for (const auto& [group, pick] : step.now) {
            const auto shown = table->toJSON(*table->find(group));
            // Step 2 is step 1's layout again after PROXY was set to C1 by hand.
            const std::string want = i == 2 && group == "PROXY" ? "C1" : pick;
            EXPECT_EQ(shown.at("now"), boost::json::value(want)) << group;
        }
        const auto global = table->toJSON(*table->find("GLOBAL")).at("all").as_array();
        EXPECT_EQ(global.size(), 2 + step.proxies.size() + step.groups.size());
        if (i == 1) {
            ASSERT_EQ(table->select("PROXY", "C1").status, 204u);
        }
    }
    const auto fast = table->toJSON(*table->find("Fast"));
    EXPECT_EQ(fast.at("type"), boost::json::value("Selector"));
    EXPECT_FALSE(fast.contains("fixed"));
}

// Lists made by hand own their records: a copy keeps them after the original is gone, and
// a copy of a read list shares the configuration's blocks.
TEST(KeptList, CopiesOwnWhatWasMadeByHandAndShareWhatWasRead) {
    auto original =
        std::make_unique<KeptList<std::string_view>>(std::vector<std::string_view>{"a", "b"});
    KeptList<std::string_view> copy = *original;
    KeptList<std::string_view> assigned;
    assigned = *original;
    KeptList<std::string_view> moved = std::move(*original);
    original.reset();
    for (const auto* list : {&copy, &assigned, &moved}) {
        EXPECT_EQ(*list, (std::vector<std::string_view>{"a", "b"}));
    }
    EXPECT_NE(copy.begin(), moved.begin());

    auto read = parseCoreConfig("proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n");
    ASSERT_TRUE(read.ok());
    const auto& members = read->groups[0].members;
    const KeptList<std::string_view> shared = members;
    EXPECT_EQ(shared.begin(), members.begin());
    EXPECT_EQ(shared, (std::vector<std::string_view>{"DIRECT"}));
}

}  // namespace
}  // namespace tavrin::standins::core
