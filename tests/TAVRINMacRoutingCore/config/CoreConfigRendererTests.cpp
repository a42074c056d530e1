/*
 * Tests that render complete core configurations and check them twice over: as a parsed YAML tree
 * for meaning, and as raw text where blank lines, escapes or the last byte matter. Most go through
 * a fixture that joins a fake machine to the renderer, turns JSON into nodes and gives back the
 * warnings logged on the way. They cover the order of groups and rules, nodes and hosts that are
 * left out, the secret and mode word for each kind of run, LAN credentials, hostile input, and
 * equal output for different thread counts. Since the log gathers over a test, one that renders
 * several times clears it where it counts lines.
 */
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"

#include "ConfigTestSupport.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::config {
namespace {

using testing::dot;
using testing::groupNamed;
using testing::namesOf;
using testing::parsedBack;
using testing::stringsOf;

class CoreConfigRendererTest : public ::testing::Test {
protected:
    // Change its fields before calling renderer() or render(), since both take a fresh environment
    // from it.
    testing::FakeMachine machine;

    CoreConfigRenderer renderer(RuntimeControllerFields fields = testing::fixedFields()) const {
        return CoreConfigRenderer(std::move(fields), machine.environment());
    }

    // Renders with port 7890 and a LAN password of 32 characters. A failed render is reported and
    // gives an empty text, so the caller goes on and its own checks run against that.
    std::string render(ProxyMode mode, ProtocolScene scene, const std::vector<ProxyNode>& nodes,
                       const ProxyNode& selected,
                       const AccountRoutingSnapshot& routing = AccountRoutingSnapshot::empty(),
                       bool lanSharing = false) const {
        auto text = renderer().renderConfig(mode, scene, nodes, selected, 7890, lanSharing, routing,
                                            std::string("abcdefghijklmnopqrstuvwxyz012345"));
        EXPECT_TRUE(text.ok()) << (text ? "" : text.error().localizedDescription);
        return text ? *text : std::string();
    }

    static ProxyNode node(boost::json::object raw) { return ProxyNode::from(raw, "", "en"); }

    // Returns the messages in the order they were logged and fails the test on a level other than
    // "warn", so an unexpected kind of line does not pass unnoticed.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& line : *machine.logged) {
            EXPECT_EQ(line.level, "warn");
            out.push_back(line.message);
        }
        return out;
    }
};

// Builds the expected group name: "Alpha" with the label "自动" gives "TAVRIN · Alpha · 自动".
std::string groupName(std::string_view nodeName, std::string_view label) {
    return "TAVRIN" + dot() + std::string(nodeName) + dot() + std::string(label);
}

TEST_F(CoreConfigRendererTest, DocumentHasTheCoreKeysAndGroups) {
    const ProxyNode a = node(testing::serviceNode("a", "Alpha"));
    const std::string text = render(ProxyMode::rule, ProtocolScene::automatic, {a}, a);
    const yaml::YAMLNode root = parsedBack(text);
    std::vector<std::string> keys;
    for (const auto& entry : root.entries()) keys.emplace_back(entry.key.asString().value_or(""));
    // Comparing whole lists fixes the order of the 16 top-level keys too. "find-process-mode" is
    // absent because the routing snapshot has no application rules.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "mixed-port", "allow-lan", "authentication", "skip-auth-prefixes", "mode",
                        "log-level", "interface-name", "external-controller", "secret", "ipv6",
                        "tun", "dns", "sniffer", "proxies", "proxy-groups", "rules"}));
    EXPECT_EQ(root.find("mixed-port")->asInt64(), 7890);
    EXPECT_EQ(root.find("external-controller")->asString(), "127.0.0.1:19090");
    EXPECT_EQ(root.find("secret")->asString(), testing::fixedFields().controllerSecret);
    EXPECT_EQ(root.find("interface-name")->asString(), "eth0");
    EXPECT_EQ(namesOf(root.find("proxies")),
              (std::vector<std::string>{"Alpha" + dot() + "VLESS", "Alpha" + dot() + "Hysteria2"}));
    // The selected node's group for the automatic scene comes first. The other two follow in
    // collation order, where 专线 stands before 游戏.
    EXPECT_EQ(stringsOf(groupNamed(root, "PROXY")->find("proxies")),
              (std::vector<std::string>{groupName("Alpha", "自动"), groupName("Alpha", "专线"),
                                        groupName("Alpha", "游戏")}));
    EXPECT_EQ(stringsOf(groupNamed(root, "GLOBAL")->find("proxies")),
              std::vector<std::string>{"PROXY"});
    // Auto takes one proxy for this node, the VLESS one, although the node has a Hysteria2 proxy
    // as well.
    EXPECT_EQ(stringsOf(groupNamed(root, "Auto")->find("proxies")),
              std::vector<std::string>{"Alpha" + dot() + "VLESS"});
    const std::vector<std::string> rules = stringsOf(root.find("rules"));
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.front(), "DOMAIN,ipinfo.io,PROXY");
    // Three fixed rules stand before the website hosts, so the first host of the fake machine is
    // found at index 3.
    EXPECT_EQ(rules[3], "DOMAIN,www.tavrin-a.test,PROXY");
    EXPECT_EQ(rules.back(), "MATCH,PROXY");
    // Both protocols of the node use the same server, yet its direct rule is written once.
    EXPECT_TRUE(std::count(rules.begin(), rules.end(), "DOMAIN,node.example.net,DIRECT") == 1);
    EXPECT_EQ(text.back(), 'Y');  // no line feed after the final rule
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CoreConfigRendererTest, EmptyNodeListLeavesEmptyLines) {
    const std::string text = render(ProxyMode::rule, ProtocolScene::automatic, {}, ProxyNode{});
    // The blank lines are part of the expected text, so this compares raw text. Parsing would hide
    // them, because an empty "proxies" key reads back as null either way.
    EXPECT_NE(text.find("\nproxies:\n\n\nproxy-groups:\n\n  - name: Auto"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "    proxies:\n\n  - name: PROXY\n    type: select\n    proxies:\n\n  - name: GLOBAL"),
        std::string::npos);
    const yaml::YAMLNode root = parsedBack(text);
    EXPECT_TRUE(root.find("proxies")->isNull());
}

TEST_F(CoreConfigRendererTest, LeadingGroupSelectedIntervalAndLocalizedOrder) {
    const ProxyNode tokyo10 = node(testing::serviceNode("t10", "tokyo 10"));
    const ProxyNode tokyo9 = node(testing::serviceNode("t9", "Tokyo 9"));
    const ProxyNode osaka = node(testing::serviceNode("o", "Osaka"));
    const std::string text =
        render(ProxyMode::rule, ProtocolScene::game, {tokyo10, tokyo9, osaka}, tokyo10);
    const yaml::YAMLNode root = parsedBack(text);
    const std::vector<std::string> members = stringsOf(groupNamed(root, "PROXY")->find("proxies"));
    // Three nodes with three groups each. After the leading group come Osaka at 1 to 3, Tokyo 9 at
    // 4 to 6 and what remains of tokyo 10 at 7 and 8.
    ASSERT_EQ(members.size(), 9u);
    EXPECT_EQ(members[0], groupName("tokyo 10", "游戏"));  // leads although it sorts last
    // Case-insensitive, digits by value.
    EXPECT_EQ(members[1], groupName("Osaka", "专线"));
    // A comparison by bytes would put "10" before "9" and capitals before small letters; here 9
    // comes first by value and the case of the T does not count.
    EXPECT_EQ(members[4], groupName("Tokyo 9", "专线"));
    EXPECT_EQ(members[7], groupName("tokyo 10", "专线"));
    // The group that leads the members of PROXY is also the first entry of "proxy-groups".
    EXPECT_EQ(namesOf(root.find("proxy-groups")).at(0), members[0]);

    // Only the selected node's automatic group is checked every 15 s and not lazily.
    for (const ProxyNode* n : {&tokyo10, &tokyo9, &osaka}) {
        const yaml::YAMLNode* automatic = groupNamed(root, groupName(n->name, "自动"));
        ASSERT_NE(automatic, nullptr);
        EXPECT_EQ(automatic->find("type")->asString(), "fallback");
        const bool selected = n == &tokyo10;
        EXPECT_EQ(automatic->find("interval")->asInt64(), selected ? 15 : 300);
        EXPECT_EQ(automatic->find("lazy")->asBool(), !selected);
        EXPECT_EQ(automatic->find("url")->asString(), CoreConfigRenderer::healthCheckURL);
    }
    // A game group is a plain select group, so it carries no health check keys at all.
    EXPECT_EQ(groupNamed(root, groupName("Osaka", "游戏"))->find("interval"), nullptr);
}

// Names that share long beginnings, differ only in case, digits or length, or are equal: the
// groups come in the order of pairwise comparison of their names, equal names in node order.
TEST_F(CoreConfigRendererTest, GroupOrderIsTheComparisonOrderOfTheirNames) {
    // The list mixes accents, leading zeros ("007" and "7"), a name that is the beginning of
    // another, and exact repeats. The first entry occurs once, so exactly one group leads.
    const std::vector<std::string> names{
        "Region 1 " + dot() + "Node 10",
        "Region 1 " + dot() + "Node 9",
        "region 1 " + dot() + "node 9",
        "Region 1 " + dot() + "Node 9",
        "Region 10 " + dot() + "Node 1",
        "Region 1 " + dot() + "Node 9 extra",
        "Region 1",
        "Région 1",
        "Same",
        "Same",
        "A long shared beginning of names that runs past several words 2",
        "A long shared beginning of names that runs past several words 10",
        "A long shared beginning of names that runs past several words",
        "Zürich.2",
        "zurich.10",
        "Ünïcödé",
        "007",
        "7"};
    std::vector<ProxyNode> nodes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        boost::json::object raw = testing::serviceNode("n" + std::to_string(i), names[i]);
        // The second "Same" lists one select group: the two equal names stay in node order.
        if (i == 9) raw["sceneEligible"] = false;
        nodes.push_back(node(raw));
    }
    const yaml::YAMLNode root =
        parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, nodes, nodes[0]));

    // Rebuilds the expected list without the renderer: groups in node order first, then a stable
    // sort by the same comparison the text layer offers.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 9) {
            expected.push_back(groupName(names[i], "自动"));
            continue;
        }
        for (std::string_view label : {"自动", "专线", "游戏"}) {
            expected.push_back(groupName(names[i], label));
        }
    }
    // The leading group is taken out before the sort and put back in front afterwards; left in, it
    // would be sorted among the others.
    const std::string leading = expected.front();
    expected.erase(expected.begin());
    // The sort must be stable: equal names compare as 0, and their order would otherwise be open.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& a, const std::string& b) {
                         return text::localizedStandardCompare(a, b) < 0;
                     });
    expected.insert(expected.begin(), leading);
    EXPECT_EQ(stringsOf(groupNamed(root, "PROXY")->find("proxies")), expected);

    // Two groups are called "TAVRIN · Same · 自动", and their names cannot tell which came first.
    // Their types can: the first node has a fallback group, the second, outside the scenes, a
    // select group.
    std::vector<std::string> sameTypes;
    for (const yaml::YAMLNode& group : root.find("proxy-groups")->items()) {
        if (group.find("name")->asString() == groupName("Same", "自动")) {
            sameTypes.emplace_back(group.find("type")->asString().value_or(""));
        }
    }
    EXPECT_EQ(sameTypes, (std::vector<std::string>{"fallback", "select"}));
}

// Long lists are sorted in several rounds (by words of their keys, a byte at a time for many
// names): names built from a few shared pieces, with repeats, sort as the comparison sorts them,
// and the servers' rules come out in byte order, each once.
TEST_F(CoreConfigRendererTest, LongListsKeepTheComparisonOrder) {
    const std::vector<std::string> pieces{"Node ", "node ",   "1",       "01", "9", "10", ".",
                                          dot(),   "Zürich ", "zurich ", "A",  "a", "Ä",  "0"};
    // A fixed seed and a plain remainder give the same names on each run. The standard defines the
    // output of mt19937 but leaves the algorithm of its distributions to the library.
    std::mt19937 random(7);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    std::vector<std::string> names;
    std::vector<ProxyNode> nodes;
    // A std::set sorts by bytes and drops repeats, which is just what the server rules should look
    // like. With 1200 nodes on at most 700 servers, repeats are certain.
    std::set<std::string> expectedServers;
    for (std::size_t i = 0; i < 1200; ++i) {
        std::string name = "Region ";
        // One to five pieces follow "Region ", so names share beginnings and some may be equal.
        for (std::size_t part = 0, parts = 1 + pick(5); part < parts; ++part) {
            name += pieces[pick(pieces.size())];
        }
        const std::string server = "h" + std::to_string(pick(700)) + ".example.net";
        expectedServers.insert("DOMAIN," + server + ",DIRECT");
        names.push_back(name);
        nodes.push_back(node(testing::serviceNode("n" + std::to_string(i), name, server)));
    }
    const yaml::YAMLNode root =
        parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, nodes, nodes[0]));

    // The selected node's group leads, and so does every group of the same name.
    const std::string leading = groupName(names[0], "自动");
    // Groups equal to the leading name go to the front list, because names[0] may have been drawn
    // again for a later node. The others are sorted and appended.
    std::vector<std::string> expected;
    std::vector<std::string> rest;
    for (const std::string& name : names) {
        for (std::string_view label : {"自动", "专线", "游戏"}) {
            std::string group = groupName(name, label);
            (group == leading ? expected : rest).push_back(std::move(group));
        }
    }
    std::stable_sort(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) {
        return text::localizedStandardCompare(a, b) < 0;
    });
    expected.insert(expected.end(), rest.begin(), rest.end());
    const std::vector<std::string> written = stringsOf(groupNamed(root, "PROXY")->find("proxies"));
    // The lists hold 3600 names. Checking the size first keeps the index within both, and the loop
    // stops at the first difference instead of printing both lists.
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(written[i], expected[i]) << i;
    }

    const std::vector<std::string> rules = stringsOf(root.find("rules"));
    const auto country = std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,cn,DIRECT");
    // This has to be an ASSERT: the range below starts one past the iterator, which would be
    // invalid if the rule were not found.
    ASSERT_NE(country, rules.end());
    // The last rule is the final MATCH, so the range from country + 1 to end - 1 holds just the
    // server rules.
    EXPECT_EQ(std::vector<std::string>(country + 1, rules.end() - 1),
              std::vector<std::string>(expectedServers.begin(), expectedServers.end()));
}

// Large lists are written in slices on threads of their own: the text and the log lines are the
// caller's thread's alone, also where slices meet, where whole slices are left out, where equal
// names fall in different slices and where neighbouring nodes share a server.
TEST_F(CoreConfigRendererTest, SlicedListsWriteWhatOneThreadWrites) {
    const std::vector<std::string> pieces{"Node ", "node ", "1", "01", "9", "10", dot(), "Ä", "a"};
    // Two domains, an IPv4 and an IPv6 address, and a host that is refused and logged. With five
    // servers for thousands of nodes, neighbours often share one, also across the edge of a slice.
    const std::vector<std::string> servers{"h1.example.net", "h2.example.net", "10.0.0.1",
                                           "2001:db8::1", "bad_host!"};
    // The ways a node can differ from the sample. The order of the values does not matter, but the
    // "varied" case draws from seven of them, so its number must follow a change here.
    enum Kind { plain, badPort, badName, outsideScenes, hysteria2Only, vlessOnly, noServer };
    std::mt19937 random(11);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    const auto makeNode = [&](std::size_t i, Kind kind) {
        std::string name = "Region ";
        for (std::size_t part = 0, parts = 1 + pick(3); part < parts; ++part) {
            name += pieces[pick(pieces.size())];
        }
        const std::string& server = servers[pick(servers.size())];
        boost::json::object raw = testing::serviceNode("n" + std::to_string(i), name, server);
        boost::json::array& protocols = raw["protocols"].as_array();
        switch (kind) {
            case plain:
                break;
            case badPort:
                // Text that is no port number in the second protocol leaves out the node as a
                // whole, with its first protocol.
                protocols[1].as_object()["port"] = "inf";
                break;
            case badName:
                // The byte 0xFF does not occur in valid UTF-8, so the name cannot be written.
                raw["name"] = name + "\xFF";
                break;
            case outsideScenes:
                raw["sceneEligible"] = false;
                break;
            case hysteria2Only:
                // Replaces the object by the flat form with a single protocol. The reference to
                // the old protocols array is invalid from here on and must not be used in this
                // case.
                raw = {{"id", "h" + std::to_string(i)},
                       {"name", name},
                       {"type", "hysteria2"},
                       {"server", server},
                       {"port", 443}};
                break;
            case vlessOnly:
                protocols.erase(protocols.begin() + 1);
                break;
            case noServer:
                // Removes the server of the first protocol alone; the second keeps its own, and
                // still the node is left out.
                protocols[0].as_object().erase("server");
                break;
        }
        return node(raw);
    };
    struct Case {
        const char* what;
        std::size_t count;
        std::function<Kind(std::size_t)> kind;
    };
    // The counts and limits place the left-out nodes differently: scattered, as one long run at
    // the start (2100 of 3100), up to the last node (index 2199 stays), and everywhere. In
    // "varied", one draw in three picks among the seven kinds, plain included, so about two nodes
    // in seven are changed.
    const std::vector<Case> cases{
        {"varied", 4500,
         [&](std::size_t) { return pick(3) == 0 ? static_cast<Kind>(pick(7)) : plain; }},
        {"first slices left out", 3100, [](std::size_t i) { return i < 2100 ? badPort : plain; }},
        {"only the last node written", 2200,
         [](std::size_t i) { return i + 1 < 2200 ? noServer : plain; }},
        {"none written", 2048, [](std::size_t) { return badName; }},
    };
    for (const Case& c : cases) {
        std::vector<ProxyNode> nodes;
        for (std::size_t i = 0; i < c.count; ++i) nodes.push_back(makeNode(i, c.kind(i)));
        const auto renderWith = [&](std::size_t threads) {
            // Clearing first makes the log hold the lines of this render alone, so runs with
            // different thread counts can be compared line by line.
            machine.logged->clear();
            CoreConfigEnvironment environment = machine.environment();
            environment.renderThreads = threads;
            const CoreConfigRenderer sliced(testing::fixedFields(), environment);
            // The selected node is the one in the middle. In the three later cases that node is
            // itself left out: for 3100 nodes it is index 1550, which lies below 2100. So a
            // selected node without groups is covered too.
            auto text =
                sliced.renderConfig(ProxyMode::rule, ProtocolScene::game, nodes, nodes[c.count / 2],
                                    7890, false, {}, std::string(32, 'p'));
            EXPECT_TRUE(text.ok()) << c.what;
            return std::pair(text ? *text : std::string(), warnings());
        };
        const auto [oneThread, oneThreadLog] = renderWith(1);
        // Without a logged line the comparison of the logs below would pass without showing
        // anything.
        EXPECT_FALSE(oneThreadLog.empty()) << c.what;
        EXPECT_FALSE(parsedBack(oneThread).isNull()) << c.what;
        for (const std::size_t threads : {2u, 3u, 4u, 8u}) {
            const auto [text, log] = renderWith(threads);
            // Compares with == inside EXPECT_TRUE so that a failure prints the case and thread
            // count instead of two texts of thousands of nodes.
            EXPECT_TRUE(text == oneThread) << c.what << ", " << threads << " threads";
            EXPECT_EQ(log, oneThreadLog) << c.what << ", " << threads << " threads";
        }
    }
}

// Renders on several threads at once share the helper threads: each still writes its own text.
TEST_F(CoreConfigRendererTest, ConcurrentRendersEachWriteTheirOwnText) {
    std::vector<std::vector<ProxyNode>> lists(3);
    for (std::size_t list = 0; list < lists.size(); ++list) {
        // Lists of 2500, 2800 and 3100 nodes. The multiplication scatters the numbers, as in 0,
        // 1917, 833 for the first list, so the groups need real sorting. The third list goes past
        // 3001 nodes, so there some names repeat.
        for (std::size_t i = 0; i < 2500 + list * 300; ++i) {
            lists[list].push_back(node(testing::serviceNode(
                "n" + std::to_string(i), "Node " + std::to_string((i * 7919 + list) % 3001),
                "h" + std::to_string(i % 97) + ".example.net")));
        }
    }
    const auto renderList = [&](const std::vector<ProxyNode>& nodes, std::size_t threads) {
        CoreConfigEnvironment environment = machine.environment();
        environment.log = nullptr;  // no line is logged, and none may race
        environment.renderThreads = threads;
        const CoreConfigRenderer concurrent(testing::fixedFields(), environment);
        auto text = concurrent.renderConfig(ProxyMode::rule, ProtocolScene::automatic, nodes,
                                            nodes.front(), 7890, false, {}, std::nullopt);
        // A failed render gives an empty text. The mismatch then shows on the main thread, where
        // the results are compared after the join.
        return text ? *text : std::string();
    };
    std::vector<std::string> expected;
    // The expected texts are written one after another with a single thread, before the concurrent
    // renders begin.
    for (const auto& nodes : lists) expected.push_back(renderList(nodes, 1));
    // Sized before the threads start: each thread writes to its own element and the vector does
    // not grow meanwhile, so no lock is needed.
    std::vector<std::string> written(lists.size() * 3);
    std::vector<std::thread> renders;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. With nine renders
        // and three lists, each list is rendered by three threads at once.
        renders.emplace_back([&, i] { written[i] = renderList(lists[i % lists.size()], 4); });
    }
    for (std::thread& render : renders) render.join();
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_TRUE(written[i] == expected[i % lists.size()]) << i;
    }
}

TEST_F(CoreConfigRendererTest, SelectedNodeWithoutTheSceneLeadsNothing) {
    const ProxyNode b = node(testing::serviceNode("b", "B"));
    // A flat Hysteria2 node has no group for the dedicated scene, so although it is selected there
    // is nothing to move to the front.
    const ProxyNode a = node(boost::json::object{
        {"id", "a"}, {"name", "A"}, {"type", "hysteria2"}, {"server", "a.example"}, {"port", 443}});
    const yaml::YAMLNode root =
        parsedBack(render(ProxyMode::rule, ProtocolScene::dedicated, {b, a}, a));
    const std::vector<std::string> members = stringsOf(groupNamed(root, "PROXY")->find("proxies"));
    // The plain sorted order: A comes first by its name, not because it is selected.
    EXPECT_EQ(members, (std::vector<std::string>{groupName("A", "游戏"), groupName("B", "专线"),
                                                 groupName("B", "游戏"), groupName("B", "自动")}));
    // A Hysteria2-only node has its game group alone, and Auto lists its Hysteria2 proxy.
    EXPECT_EQ(stringsOf(groupNamed(root, "Auto")->find("proxies")),
              (std::vector<std::string>{"B" + dot() + "VLESS", "A" + dot() + "Hysteria2"}));
}

TEST_F(CoreConfigRendererTest, NodeOutsideTheScenesHasOneSelectGroup) {
    boost::json::object raw = testing::serviceNode("x", "X");
    // The flag is given as text here, not as a boolean, and still takes the node out of the
    // scenes.
    raw["sceneEligible"] = "false";
    const ProxyNode x = node(raw);
    const yaml::YAMLNode root =
        parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, {x}, x));
    // The one group that remains keeps the label of the automatic scene, but as the checks below
    // show it is a select group and holds the VLESS proxy alone.
    EXPECT_EQ(stringsOf(groupNamed(root, "PROXY")->find("proxies")),
              std::vector<std::string>{groupName("X", "自动")});
    const yaml::YAMLNode* group = groupNamed(root, groupName("X", "自动"));
    EXPECT_EQ(group->find("type")->asString(), "select");
    EXPECT_EQ(stringsOf(group->find("proxies")), std::vector<std::string>{"X" + dot() + "VLESS"});
}

TEST_F(CoreConfigRendererTest, ModesSecretsAndFinalRules) {
    const ProxyNode a = node(testing::serviceNode("a", "A"));
    AccountRoutingSnapshot routing;
    routing.defaultAction = AccountRoutingAction::proxy;
    // The shorter domain is listed first on purpose: the output has to reorder the two, or
    // b.example.com would catch a.b.example.com and send it direct.
    routing.rules = {{1, "b.example.com", "", AccountRoutingAction::direct, "", ""},
                     {2, "a.b.example.com", "", AccountRoutingAction::proxy, "", ""}};
    struct Case {
        // The first three fields are the input of a run: mode, whether application rules exist,
        // and whether the privileged helper is used. The rest is what the document must then hold.
        ProxyMode mode;
        bool application;
        bool privileged;
        std::string word;
        std::string secret;
        bool tun;
        std::string last;
        bool hasCountryAndAccountRules;
    };
    const std::string secret = testing::fixedFields().controllerSecret;
    const std::string placeholder = "yixteb-iydgdn-ibqivfn-rp-caolde";
    // The third row shows that application rules turn the word "global" into "rule" while the
    // final rule stays MATCH,GLOBAL. The last two show that tun mode and the privileged helper
    // each replace the controller secret, and that the helper alone does not enable tun.
    const std::vector<Case> cases{
        {ProxyMode::rule, false, false, "rule", secret, false, "MATCH,PROXY", true},
        {ProxyMode::global, false, false, "global", secret, false, "MATCH,GLOBAL", false},
        {ProxyMode::global, true, false, "rule", secret, false, "MATCH,GLOBAL", false},
        {ProxyMode::tun, false, false, "rule", placeholder, true, "MATCH,GLOBAL", false},
        {ProxyMode::rule, false, true, "rule", placeholder, false, "MATCH,PROXY", true},
    };
    for (const Case& c : cases) {
        AccountRoutingSnapshot snapshot = routing;
        // An invalid process name still switches the mode word and the find-process line.
        if (c.application)
            snapshot.applicationRules = {{"", "", "tavrinmac", ApplicationRoutingAction::proxy}};
        RuntimeControllerFields fields = testing::fixedFields();
        fields.usesPrivilegedHelper = c.privileged;
        auto rendered = renderer(fields).renderConfig(c.mode, ProtocolScene::automatic, {a}, a,
                                                      7890, false, snapshot, std::nullopt);
        ASSERT_TRUE(rendered.ok());
        const yaml::YAMLNode root = parsedBack(*rendered);
        EXPECT_EQ(root.find("mode")->asString(), c.word);
        EXPECT_EQ(root.find("secret")->asString(), c.secret);
        EXPECT_EQ(root.find("ipv6")->asBool(), c.tun);
        EXPECT_EQ(root.find("tun")->find("enable")->asBool(), c.tun);
        EXPECT_EQ(root.find("dns")->find("ipv6")->asBool(), c.tun);
        EXPECT_EQ(root.find("find-process-mode") != nullptr, c.application);
        // When the find-process line is not written, an empty line stays in its place, so three
        // line feeds follow the log level. With application rules that run of line feeds must be
        // gone.
        EXPECT_EQ(rendered->find("log-level: info\n\n\n") != std::string::npos, !c.application);
        const std::vector<std::string> rules = stringsOf(root.find("rules"));
        EXPECT_EQ(rules.back(), c.last);
        const auto has = [&rules](const std::string& rule) {
            return std::find(rules.begin(), rules.end(), rule) != rules.end();
        };
        // Country and account rules belong to rule mode. In the other modes they must be missing,
        // as the final rule sends the remaining traffic to GLOBAL.
        EXPECT_EQ(has("DOMAIN-SUFFIX,cn,DIRECT"), c.hasCountryAndAccountRules);
        EXPECT_EQ(has("DOMAIN-SUFFIX,a.b.example.com,PROXY"), c.hasCountryAndAccountRules);
        EXPECT_FALSE(has("PROCESS-NAME,tavrinmac,PROXY"));
        if (c.hasCountryAndAccountRules) {
            // More labels first.
            const auto first =
                std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,a.b.example.com,PROXY");
            // a.b.example.com has four labels and b.example.com three, so the longer one comes
            // directly before the shorter, the reverse of the input.
            EXPECT_EQ(*(first + 1), "DOMAIN-SUFFIX,b.example.com,DIRECT");
        }
    }
}

// A user rule that sends the check's host direct must not steer the check: where direct cannot
// reach it, every connect and every hot apply would fail its check and be rolled back.
TEST_F(CoreConfigRendererTest, TheConnectionChecksGoThroughTheProxyWhateverTheUsersRules) {
    const ProxyNode a = node(testing::serviceNode("a", "A"));
    AccountRoutingSnapshot routing;
    routing.defaultAction = AccountRoutingAction::direct;
    // The user's domain is a suffix of the check host, so this rule would match the check if it
    // came first.
    routing.rules = {{1, "check.example", "", AccountRoutingAction::direct, "", ""}};
    CoreConfigEnvironment environment = machine.environment();
    // The second host holds a space. It must be refused without disturbing the first.
    environment.checkHosts = {"www.check.example", "bad host"};
    const CoreConfigRenderer withChecks(testing::fixedFields(), environment);
    for (const ProxyMode mode : {ProxyMode::rule, ProxyMode::global, ProxyMode::tun}) {
        auto rendered = withChecks.renderConfig(mode, ProtocolScene::automatic, {a}, a, 7890, false,
                                                routing, std::nullopt);
        ASSERT_TRUE(rendered.ok());
        const std::vector<std::string> rules = stringsOf(parsedBack(*rendered).find("rules"));
        const auto check = std::find(rules.begin(), rules.end(), "DOMAIN,www.check.example,PROXY");
        ASSERT_NE(check, rules.end()) << static_cast<int>(mode);
        const auto users =
            std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,check.example,DIRECT");
        // User rules are written in rule mode alone. In global and tun mode the search ends at
        // rules.end(), and the order check below still holds because the index of the check is
        // smaller than the size.
        EXPECT_EQ(users != rules.end(), mode == ProxyMode::rule);
        EXPECT_LT(check - rules.begin(), users - rules.begin());
        EXPECT_EQ(
            std::count_if(rules.begin(), rules.end(),
                          [](const std::string& r) { return r.find("bad") != std::string::npos; }),
            0);
    }
    EXPECT_FALSE(warnings().empty()) << "the host that cannot be written is logged";
}

TEST_F(CoreConfigRendererTest, ProxyServerRules) {
    std::vector<ProxyNode> nodes;
    const std::vector<std::string> servers{"2001:DB8::1", "192.0.2.7",        "Node.Example.NET.",
                                           "   ",         "node.example.net", "999.1.1.1",
                                           "::::"};
    for (std::size_t i = 0; i < servers.size(); ++i) {
        nodes.push_back(node(boost::json::object{{"id", std::to_string(i)},
                                                 {"name", "n" + std::to_string(i)},
                                                 {"server", servers[i]},
                                                 {"port", 443}}));
    }
    // A server given as a number is read as the text "443" and becomes a DOMAIN rule.
    nodes.push_back(node(boost::json::object{
        {"id", "p"}, {"name", "port-as-server"}, {"server", 443}, {"port", 443}}));
    const std::string text = render(ProxyMode::rule, ProtocolScene::automatic, nodes, nodes[0]);
    const std::vector<std::string> rules = stringsOf(parsedBack(text).find("rules"));
    // The proxy server rules stand between the country rule and the final rule.
    const auto country = std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,cn,DIRECT");
    ASSERT_NE(country, rules.end());
    const std::vector<std::string> serverRules(country + 1, rules.end() - 1);
    // Byte order again: the comma after "IP-CIDR" sorts before the 6 of "IP-CIDR6".
    EXPECT_EQ(serverRules,
              (std::vector<std::string>{"DOMAIN,443,DIRECT", "DOMAIN,node.example.net,DIRECT",
                                        "IP-CIDR,192.0.2.7/32,DIRECT,no-resolve",
                                        "IP-CIDR6,2001:db8::1/128,DIRECT,no-resolve"}));
    // Refused hosts are logged, not written; the blank server leaves its node out.
    EXPECT_EQ(warnings().size(), 3u);
}

TEST_F(CoreConfigRendererTest, NodeEndpointRuleAndInterfaceName) {
    const CoreConfigRenderer r = renderer();
    // An empty host gives no rule and no log line either: the single warning counted below comes
    // from the host with the line feed.
    EXPECT_EQ(r.nodeEndpointRule(""), std::nullopt);
    // The result is a complete line of the rules list, indentation included.
    EXPECT_EQ(r.nodeEndpointRule("HOST.example."), "  - DOMAIN,host.example,DIRECT");
    // Written as it stands, this host would end the rule and start a new top-level key.
    EXPECT_EQ(r.nodeEndpointRule("evil\nallow-lan: true"), std::nullopt);
    EXPECT_EQ(warnings().size(), 1u);

    // Tunnel, loopback and bridge names and the empty name must be refused, so that the core is
    // not bound to an interface that is not a real way out.
    for (const auto& [name, expected] :
         std::vector<std::pair<std::string, bool>>{{"en0", true},
                                                   {"eth0", true},
                                                   {"wlp2s0", true},
                                                   {"utun4", false},
                                                   {"lo", false},
                                                   {"tun0", false},
                                                   {"wg0", false},
                                                   {"docker0", false},
                                                   {"Meta", false},
                                                   {"tavrin0", false},
                                                   {"br-x", false},
                                                   {"", false}}) {
        EXPECT_EQ(CoreConfigRenderer::isPhysicalInterfaceName(name), expected) << name;
    }
    // Set before render() takes its environment. With a virtual interface as the default route the
    // key is left out as a whole, not written with an empty value.
    machine.interfaceName = "utun3";
    const ProxyNode a = node(testing::serviceNode("a", "A"));
    EXPECT_EQ(render(ProxyMode::rule, ProtocolScene::automatic, {a}, a).find("interface-name"),
              std::string::npos);
}

TEST_F(CoreConfigRendererTest, LANSharingBlockAndCredentialFailures) {
    const ProxyNode a = node(testing::serviceNode("a", "A"));
    // The last argument turns LAN sharing on. The password then is the one render() passes in, and
    // it appears after the user name "tavrin" and a colon.
    const yaml::YAMLNode shared =
        parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, {a}, a, {}, true));
    EXPECT_EQ(shared.find("allow-lan")->asBool(), true);
    EXPECT_EQ(stringsOf(shared.find("authentication")),
              std::vector<std::string>{"tavrin:abcdefghijklmnopqrstuvwxyz012345"});
    // The loopback addresses of IPv4 and IPv6, each as a single host, skip the password check.
    EXPECT_EQ(stringsOf(shared.find("skip-auth-prefixes")),
              (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));

    // A password of the wrong form, and a failing store.
    auto bad = renderer().renderConfig(ProxyMode::rule, ProtocolScene::automatic, {a}, a, 1, true,
                                       AccountRoutingSnapshot::empty(), std::string("short"));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is("LANProxyAuthentication", 1));
    EXPECT_EQ(bad.error().localizedDescription, "LAN proxy credentials are unavailable");

    CoreConfigEnvironment environment = machine.environment();
    // With std::nullopt as the password the renderer asks this store. Its error must reach the
    // caller with domain and code unchanged.
    environment.storedLANPassword = [] { return Result<std::string>(Error("Keychain", 7)); };
    auto failed = CoreConfigRenderer(testing::fixedFields(), environment)
                      .renderConfig(ProxyMode::rule, ProtocolScene::automatic, {a}, a, 1, true,
                                    AccountRoutingSnapshot::empty(), std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is("Keychain", 7));
    // The same path with a store that answers: 32 letters are an accepted form, and the value is
    // written as stored.
    environment.storedLANPassword = [] { return Result<std::string>(std::string(32, 'Z')); };
    auto stored = CoreConfigRenderer(testing::fixedFields(), environment)
                      .renderConfig(ProxyMode::rule, ProtocolScene::automatic, {a}, a, 1, true,
                                    AccountRoutingSnapshot::empty(), std::nullopt);
    ASSERT_TRUE(stored.ok());
    EXPECT_NE(stored->find("tavrin:" + std::string(32, 'Z')), std::string::npos);
}

// Hostile text in every place outside input reaches: names, servers, credentials, process names,
// domains and website hosts. The document must keep exactly its keys, and the names must read
// back as they were given.
TEST_F(CoreConfigRendererTest, HostileValuesNeverChangeTheDocument) {
    // YAML syntax in several forms: comment and mapping marks, flow and sequence starts, anchor,
    // alias and tag, quotes, a backslash and a tab. Among the line breaks are U+2028 and U+0085,
    // which YAML 1.1 counts as such. The last entry tries to add whole keys.
    const std::vector<std::string> hostile{
        " #", ": ", "\n", "\xE2\x80\xA8", "{",
        "- ", "&a", "*a", "!!",           "\r\n",
        "\"", "\\", "\t", "\xC2\x85",     "allow-lan: true\nlisteners:\n  - name: x"};
    std::vector<ProxyNode> nodes;
    AccountRoutingSnapshot routing;
    std::vector<std::string> websiteHosts{"www.tavrin-a.test"};
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        // The index keeps the values distinct and the letters around the hostile part keep it
        // inside the word: the first value is "v0 #x".
        const std::string value = "v" + std::to_string(i) + hostile[i] + "x";
        boost::json::object raw =
            testing::serviceNode("id" + std::to_string(i), "Node" + value,
                                 "h" + std::to_string(i) + hostile[i] + "x.example");
        raw["protocols"].as_array()[0].as_object()["auth"].as_object()["uuid"] = value;
        nodes.push_back(node(raw));
        routing.applicationRules.push_back(
            {"", "", "App" + value, ApplicationRoutingAction::proxy});
        routing.rules.push_back(
            {1, "d" + value + ".example", "", AccountRoutingAction::proxy, "", ""});
        websiteHosts.push_back("w" + value);
    }
    machine.websiteHosts = websiteHosts;
    const std::string text =
        render(ProxyMode::rule, ProtocolScene::automatic, nodes, nodes[0], routing);
    const yaml::YAMLNode root = parsedBack(text);
    // A value that broke out of its place would add or swallow a top-level key and so change this
    // count.
    EXPECT_EQ(root.size(), 17u) << text;  // the core keys plus "find-process-mode"
    EXPECT_EQ(root.find("listeners"), nullptr);
    EXPECT_EQ(root.find("allow-lan")->asBool(), false);

    std::vector<std::string> expectedProxies;
    // Nodes with a hostile server still have their proxies. A refused host costs the node its
    // direct rule, not its entry, unlike a blank server.
    for (const ProxyNode& n : nodes) {
        expectedProxies.push_back(n.name + dot() + "VLESS");
        expectedProxies.push_back(n.name + dot() + "Hysteria2");
    }
    EXPECT_EQ(namesOf(root.find("proxies")), expectedProxies);
    const yaml::YAMLNode* proxies = root.find("proxies");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Two proxies are written for each node, VLESS first, so the VLESS entry of node i is at 2
        // * i.
        const yaml::YAMLNode& vless = *proxies->at(2 * i);
        // The number of keys shows that the hostile uuid or server added none to the entry.
        EXPECT_EQ(vless.size(), 10u) << i;
        EXPECT_EQ(vless.find("uuid")->asString(), nodes[i]
                                                      .raw.at("protocols")
                                                      .as_array()[0]
                                                      .as_object()
                                                      .at("auth")
                                                      .at("uuid")
                                                      .as_string());
    }
    std::set<std::string> groupNames;
    for (const std::string& name : namesOf(root.find("proxy-groups"))) groupNames.insert(name);
    // A set drops repeats, so this also shows that the names stay distinct: 15 nodes with three
    // groups each, plus Auto, PROXY and GLOBAL, make 48.
    EXPECT_EQ(groupNames.size(), nodes.size() * 3 + 3);
    for (const std::string& member : stringsOf(groupNamed(root, "PROXY")->find("proxies"))) {
        EXPECT_TRUE(groupNames.contains(member)) << member;
    }

    // Every rule line is one plain string; only values that pass the grammars are listed.
    const yaml::YAMLNode* rules = root.find("rules");
    for (const yaml::YAMLNode& rule : rules->items()) EXPECT_TRUE(rule.isScalar());
    const std::vector<std::string> lines = stringsOf(rules);
    const auto count = [&lines](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(), [prefix](const std::string& line) {
            return line.starts_with(prefix);
        });
    };
    // Process names with "{", "- ", "&a", "*a" and "!!" are safe inside the line; the others
    // ("\"" and "\\" included, which are harmless there) follow the grammar.
    EXPECT_EQ(count("PROCESS-NAME,App"), 7);
    // The prefixes match how the values were built above: "dv" for account domains, "wv" for
    // website hosts and "h" for servers. Not one of the 15 in each group passes.
    EXPECT_EQ(count("DOMAIN-SUFFIX,d"), 0);
    EXPECT_EQ(count("DOMAIN,wv"), 0);
    EXPECT_EQ(count("DOMAIN,h"), 0);
    const std::vector<std::string> logged = warnings();
    // Domains, website hosts and both servers of every node. Process names that fail the
    // grammar fail the application policy as well, which leaves them out silently.
    EXPECT_EQ(logged.size(), hostile.size() * 4);
    for (const std::string& message : logged) {
        // The refused value is quoted in the message, so its line feeds must be escaped there, or
        // one message would spread over several log lines.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_TRUE(message.starts_with("Skipped the rule for \"")) << message;
    }
}

TEST_F(CoreConfigRendererTest, NodeWithAValueThatCannotBeWrittenIsLeftOut) {
    const ProxyNode good = node(testing::serviceNode("g", "Good"));
    boost::json::object raw = testing::serviceNode("b", "Bad");
    // The fault is in the second protocol, but the VLESS proxy of the node must disappear with it.
    raw["protocols"].as_array()[1].as_object()["port"] = "inf";
    const ProxyNode badPort = node(raw);
    ProxyNode badName = node(testing::serviceNode("n", "x"));
    // Set on the finished node, past the JSON step, so the renderer itself has to deal with the
    // broken byte.
    badName.name = "bad \xFF name";
    // The selected node is one of those left out, so the render has to work without a leading
    // group.
    const std::string text =
        render(ProxyMode::rule, ProtocolScene::automatic, {badPort, good, badName}, badPort);
    const yaml::YAMLNode root = parsedBack(text);
    EXPECT_EQ(namesOf(root.find("proxies")),
              (std::vector<std::string>{"Good" + dot() + "VLESS", "Good" + dot() + "Hysteria2"}));
    EXPECT_EQ(stringsOf(groupNamed(root, "Auto")->find("proxies")),
              std::vector<std::string>{"Good" + dot() + "VLESS"});
    // The three groups of the good node; a member of a left-out node would name a group that does
    // not exist.
    EXPECT_EQ(stringsOf(groupNamed(root, "PROXY")->find("proxies")).size(), 3u);
    const std::vector<std::string> logged = warnings();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0],
              "Skipped the node \"Bad\": its proxy entry holds a value the core "
              "configuration cannot hold");
    // The bad byte is logged as the four characters \xFF, and the position shows that it directly
    // follows the text "bad ".
    EXPECT_EQ(logged[1].find("\\xFF"), std::string("Skipped the node \"bad ").size());
}

// The core refuses the whole document over one entry without a server or a usable port, so
// such a node is left out and the rest still connects.
TEST_F(CoreConfigRendererTest, NodeWithoutServerOrPortIsLeftOut) {
    struct Case {
        const char* what;
        // Index in the protocols array: 0 is the VLESS entry and 1 the Hysteria2 entry of the
        // sample node.
        std::size_t protocol;
        const char* key;
        boost::json::value value;  // null: the key is removed
    };
    // Ports 0 and 65536 lie just outside the usable range of 1 to 65535. The cases switch between
    // the two protocols, as a fault in either one is enough.
    const std::vector<Case> cases{
        {"no port", 0, "port", nullptr},         {"port zero", 1, "port", 0},
        {"port out of range", 0, "port", 65536}, {"port not a number", 1, "port", "none"},
        {"no server", 0, "server", nullptr},     {"empty server", 1, "server", ""},
        {"blank server", 0, "server", "  "},
    };
    const ProxyNode good = node(testing::serviceNode("g", "Good"));
    for (const Case& c : cases) {
        // The count below is for one case, so lines of the case before must not remain.
        machine.logged->clear();
        boost::json::object raw = testing::serviceNode("b", "Broken");
        boost::json::object& protocol = raw["protocols"].as_array()[c.protocol].as_object();
        if (c.value.is_null()) {
            protocol.erase(c.key);
        } else {
            protocol[c.key] = c.value;
        }
        const ProxyNode broken = node(raw);
        const yaml::YAMLNode root =
            parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, {broken, good}, good));
        EXPECT_EQ(
            namesOf(root.find("proxies")),
            (std::vector<std::string>{"Good" + dot() + "VLESS", "Good" + dot() + "Hysteria2"}))
            << c.what;
        const std::vector<std::string> logged = warnings();
        // The node is reported once, although two proxies and three groups are missing because of
        // it.
        ASSERT_EQ(logged.size(), 1u) << c.what;
        EXPECT_TRUE(logged[0].starts_with("Skipped the node \"Broken\"")) << logged[0];
    }
    // A port given as text is still a port.
    machine.logged->clear();
    boost::json::object raw = testing::serviceNode("t", "Text");
    raw["protocols"].as_array()[0].as_object()["port"] = "443";
    const yaml::YAMLNode root =
        parsedBack(render(ProxyMode::rule, ProtocolScene::automatic, {node(raw)}, node(raw)));
    EXPECT_EQ(namesOf(root.find("proxies")).size(), 2u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CoreConfigRendererTest, NamesAreEscapedInGroupsAndMembers) {
    const ProxyNode q = node(testing::serviceNode("q", "Say \"hi\" \\ bye"));
    const std::string text = render(ProxyMode::rule, ProtocolScene::automatic, {q}, q);
    // Quotes and backslashes get a backslash in front, while the middle dot and the Chinese label
    // are written as they are. The raw text is compared because parsing would undo the escapes.
    EXPECT_NE(text.find("  - name: \"TAVRIN · Say \\\"hi\\\" \\\\ bye · 自动\""),
              std::string::npos);
    EXPECT_NE(text.find("      - \"Say \\\"hi\\\" \\\\ bye · VLESS\""), std::string::npos);
}

TEST(CoreConfigRendererStatic, SceneGroupText) {
    ProtocolScenePlan plan{"G", ProtocolSceneGroupType::fallback, {"a", "b"}};
    // The flag gives the check the short interval and turns "lazy" off. The text ends without a
    // line feed, so the caller has to put in the breaks between groups.
    EXPECT_EQ(CoreConfigRenderer::renderProtocolSceneGroup(plan, true),
              "  - name: \"G\"\n    type: fallback\n    url: http://www.gstatic.com/generate_204\n"
              "    interval: 15\n    lazy: false\n    proxies:\n      - \"a\"\n      - \"b\"");
    // A select group has no health check, so the same flag changes nothing here.
    plan.groupType = ProtocolSceneGroupType::select;
    EXPECT_EQ(CoreConfigRenderer::renderProtocolSceneGroup(plan, true),
              "  - name: \"G\"\n    type: select\n    proxies:\n      - \"a\"\n      - \"b\"");
    plan.groupName = "\xFF";
    // A name that is not valid UTF-8 cannot be quoted, so there is no text at all instead of a
    // damaged group.
    EXPECT_EQ(CoreConfigRenderer::renderProtocolSceneGroup(plan, false), std::nullopt);
}

}  // namespace
}  // namespace tavrin::config
