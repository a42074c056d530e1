#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "standins/core/CoreCommandLine.hpp"
#include "standins/core/CoreConfig.hpp"
#include "standins/core/DelayTester.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::standins::core {
namespace {

constexpr std::string_view kRendered = R"(mixed-port: 7890
allow-lan: true
authentication:
  - "tavrin:0123456789abcdef0123456789abcdef"
skip-auth-prefixes:
  - 127.0.0.1/32
  - ::1/128
mode: global
log-level: info
find-process-mode: strict

external-controller: 127.0.0.1:19090
secret: 0f0f
ipv6: true

tun:
  enable: true
  stack: gvisor
  auto-route: true
  auto-detect-interface: true
  dns-hijack:
    - any:53
    - tcp://any:53
dns:
  enable: true
proxies:
  - name: "A · VLESS"
    type: vless
    server: a.example
    port: 443
    udp: true
    uuid: 1f7e2c2a-0000-4000-8000-000000000001
    reality-opts:
      public-key: "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2"
      short-id: "0a1b"
proxy-groups:
  - name: "TAVRIN · A · 专线"
    type: select
    proxies:
      - "A · VLESS"
  - name: PROXY
    type: select
    proxies:
      - "TAVRIN · A · 专线"
  - name: GLOBAL
    type: select
    proxies:
      - PROXY

rules:
  - DOMAIN-SUFFIX,local,DIRECT
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - MATCH,GLOBAL)";

TEST(CoreConfig, ReadsTheRenderedConfiguration) {
    auto config = parseCoreConfig(kRendered);
    ASSERT_TRUE(config.ok()) << config.error().localizedDescription;
    EXPECT_EQ(config->mixedPort, 7890);
    EXPECT_TRUE(config->allowLan);
    EXPECT_TRUE(config->hasAuthentication);
    EXPECT_EQ(config->skipAuthPrefixes, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
    EXPECT_EQ(config->mode, "global");
    EXPECT_EQ(config->secret, "0f0f");
    ASSERT_TRUE(config->externalController);
    EXPECT_EQ(config->externalController->text(), "127.0.0.1:19090");
    EXPECT_TRUE(config->tun.enable);
    EXPECT_EQ(config->tun.dnsHijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
    ASSERT_EQ(config->proxies.size(), 1u);
    EXPECT_EQ(config->proxies[0].type, "vless");
    EXPECT_TRUE(config->proxies[0].udp);
    ASSERT_EQ(config->groups.size(), 3u);
    EXPECT_EQ(config->groups[1].members, (std::vector<std::string_view>{"TAVRIN · A · 专线"}));
    ASSERT_EQ(config->rules.size(), 3u);
    EXPECT_EQ(config->rules[1].type, "IP-CIDR");
    EXPECT_EQ(config->rules[1].payload, "127.0.0.0/8");
    EXPECT_EQ(config->rules[1].params, (std::vector<std::string>{"no-resolve"}));
    EXPECT_EQ(config->rules[2].target, "GLOBAL");
}

TEST(CoreConfig, AnEmptyDocumentRunsOnDefaults) {
    auto config = parseCoreConfig("# nothing\n");
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->mode, "rule");
    EXPECT_EQ(config->mixedPort, 0);
    EXPECT_FALSE(config->externalController);
}

struct RefusalCase {
    const char* name;
    std::string text;
    std::string reason;
};

std::vector<RefusalCase> refusalCases() {
    const std::string base(kRendered);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    return {
        {"proxy named like a built-in", with("name: \"A · VLESS\"", "name: DIRECT"),
         "duplicate name"},
        {"group loop", with("      - PROXY\n", "      - GLOBAL\n"), "loop is detected"},
        // The walk starts from each group in turn and names the one it started from.
        {"loop below the first group",
         with("\nrules:\n",
              "  - name: L1\n    type: select\n    proxies: [L2]\n  - name: L2\n"
              "    type: select\n    proxies: [L3, DIRECT]\n  - name: L3\n    type: select\n"
              "    proxies: [L2]\n\nrules:\n"),
         "please check following ProxyGroups: L1"},
        {"member that names nothing", with("      - PROXY\n", "      - NOWHERE\n"),
         "proxy group GLOBAL: 'NOWHERE' not found"},
        {"group named like a proxy", with("name: PROXY", "name: \"A · VLESS\""),
         "the duplicate name"},
        {"group without members", with("    proxies:\n      - PROXY\n", "    proxies: []\n"),
         "`use` or `proxies` missing"},
        {"unknown group type", with("type: select", "type: roundrobin"), "unsupported group type"},
        {"unknown proxy type", with("type: vless", "type: carrier-pigeon"), "unsupport proxy type"},
        {"proxy without server", with("    server: a.example\n", ""), "missing server"},
        {"bad CIDR", with("127.0.0.0/8", "127.0.0.0/99"), "invalid IP prefix"},
        {"rule without target", with("DOMAIN-SUFFIX,local,DIRECT", "DOMAIN-SUFFIX,local"),
         "missing target"},
        {"bad log level", with("log-level: info", "log-level: loud"), "invalid log-level"},
        {"port not a number", with("mixed-port: 7890", "mixed-port: many"), "must be an integer"},
        {"tun not a mapping", with("tun:\n  enable: true", "tun: [1]\nx:\n  enable: true"),
         "'tun' must be a mapping"},
        {"mtu out of range", with("  stack: gvisor", "  stack: gvisor\n  mtu: 10"), "mtu"},
        {"aliases are expanded, duplicates refused", base + "\nsecret: again", "duplicate"},
        // REALITY keys are 32 bytes of unpadded base64url; short ids at most 8 bytes of hex.
        {"REALITY key too short", with("Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2", "abc"),
         "proxy 0: invalid REALITY public key"},
        {"REALITY key of 33 bytes",
         with("Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2",
              "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2a"),
         "invalid REALITY public key"},
        {"REALITY key padded",
         with("Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2",
              "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2="),
         "invalid REALITY public key"},
        {"REALITY key in standard base64",
         with("Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2",
              "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi/Nt+Kw2"),
         "invalid REALITY public key"},
        {"REALITY short id not hex", with("short-id: \"0a1b\"", "short-id: \"0x1b\""),
         "invalid REALITY short ID"},
        {"VLESS id over thirty bytes and not a UUID",
         with("1f7e2c2a-0000-4000-8000-000000000001", "1f7e2c2a-0000-4000-8000-00000000000z"),
         "proxy 0: invalid UUID"},
        {"REALITY short id too long",
         with("short-id: \"0a1b\"", "short-id: \"0a1b2c3d4e5f6a7b8c\""),
         "invalid REALITY short ID"},
    };
}

TEST(CoreConfig, RefusesWhatTheRealCoreRefuses) {
    for (const auto& c : refusalCases()) {
        auto config = parseCoreConfig(c.text);
        ASSERT_FALSE(config.ok()) << c.name;
        EXPECT_NE(config.error().localizedDescription.find(c.reason), std::string::npos)
            << c.name << ": " << config.error().localizedDescription;
        EXPECT_EQ(config.error().domain, kCoreConfigErrorDomain);
    }
}

// Plain block text is read from a tape, anything else by the tree: a comment after a value
// sends the same configuration to the tree, and both readings must agree, errors included.
TEST(CoreConfig, TheTapeAndTheTreeReadAlike) {
    std::vector<std::string> texts{
        std::string(kRendered), "mode: Direct\nipv6: no\nmixed-port: 0x1F\nrules: []\n",
        "proxies:\n  - name: d\n    type: direct\n    extra: [a, 'b']\n"
        "    nested:\n      k: v\n    none: ~\n",
        "proxy-groups:\n  - name: t\n    type: url-test\n    proxies: [DIRECT]\n"
        "    url: http://x/204\n    interval: 0300\n    hidden: on\n    icon: 'i'\n"
        "    expected-status: 204\n  - name: u\n    type: select\n    use: [p]\n"};
    for (const auto& c : refusalCases()) texts.push_back(c.text);
    ASSERT_TRUE(yaml::YAMLTape::read(texts.front()));
    ASSERT_FALSE(yaml::YAMLTape::read(texts.front() + "\nzz-unknown: 1 # read by the tree\n"));
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto tape = parseCoreConfig(text);
        const auto tree = parseCoreConfig(text + "\nzz-unknown: 1 # read by the tree\n");
        ASSERT_EQ(tape.ok(), tree.ok());
        if (tape.ok()) {
            EXPECT_TRUE(*tape == *tree);
        } else {
            EXPECT_EQ(tape.error().localizedDescription, tree.error().localizedDescription);
        }
    }
}

// The names, members and options are views into the text the configuration keeps: they outlive
// the caller's text and the configuration they were copied from, on both roads (the tree's
// decoded values are kept as copies).
TEST(CoreConfig, ItsViewsOutliveTheTextAndTheOriginal) {
    struct Road {
        const char* name;  // the proxy's name as written
        const char* tail;
    };
    // The tape takes the first text; the escape and the comment send the second to the tree.
    const Road roads[] = {{"\"P·\"", ""}, {"\"P\\u00b7\"", "zz-unknown: 1 # read by the tree\n"}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto source = std::make_unique<std::string>(
            std::string("proxies:\n  - name: ") + road.name +
            "\n    type: vless\n    server: s.example\n    port: 443\n    uuid: u-1\n"
            "    reality-opts:\n      public-key: \"Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2\"\n"
            "proxy-groups:\n  - name: G\n    type: select\n    proxies: [" +
            road.name + "]\n" + road.tail);
        EXPECT_EQ(yaml::YAMLTape::read(*source).has_value(), *road.tail == '\0');
        auto original = std::make_unique<Result<CoreConfig>>(parseCoreConfig(*source));
        ASSERT_TRUE(original->ok()) << original->error().localizedDescription;
        source.reset();
        const CoreConfig copy = **original;
        original.reset();
        ASSERT_EQ(copy.proxies.size(), 1u);
        EXPECT_EQ(copy.proxies[0].name, "P·");
        EXPECT_EQ(copy.proxies[0].server, "s.example");
        EXPECT_EQ(copy.proxies[0].options.find("uuid")->second, "u-1");
        EXPECT_EQ(copy.proxies[0].mappingOptions, (std::vector<std::string_view>{"reality-opts"}));
        ASSERT_EQ(copy.groups.size(), 1u);
        EXPECT_EQ(copy.groups[0].members, (std::vector<std::string_view>{"P·"}));
    }
}

// Ports and switches in the forms configurations are written read as YAML 1.1 reads them.
TEST(CoreConfig, NumbersAndSwitchesReadAsTheSchemaReadsThem) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> port;
    };
    const Case ports[] = {{"7890", 7890},
                          {"0", 0},
                          {"0443", 0443},
                          {"+80", 80},
                          {"8_0", 80},
                          {"0x50", 80},
                          {"\"80\"", {}},
                          {"80.0", {}},
                          {"-1", {}},
                          {"65536", {}},
                          {"99999999999999999999", {}},
                          {"1e3", {}}};
    for (const auto& c : ports) {
        auto config = parseCoreConfig(std::string("mixed-port: ") + c.value + "\n");
        ASSERT_EQ(config.ok(), c.port.has_value()) << c.value;
        if (c.port) {
            EXPECT_EQ(config->mixedPort, *c.port) << c.value;
        }
    }
    struct Switch {
        const char* value;
        std::optional<bool> on;
    };
    const Switch switches[] = {{"true", true}, {"false", false}, {"yes", true}, {"Off", false},
                               {"TRUE", true}, {"'true'", {}},   {"1", {}},     {"truer", {}}};
    for (const auto& c : switches) {
        auto config = parseCoreConfig(std::string("allow-lan: ") + c.value + "\n");
        ASSERT_EQ(config.ok(), c.on.has_value()) << c.value;
        if (c.on) {
            EXPECT_EQ(config->allowLan, *c.on) << c.value;
        }
    }
}

TEST(CoreConfig, ControllerAddressesTakeAnyHostAsTheRealCoreDoes) {
    struct Case {
        const char* text;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:9090", "127.0.0.1:9090"},
        {" 127.0.0.2:1 ", "127.0.0.2:1"},
        {"localhost:9090", "127.0.0.1:9090"},
        {":9090", "127.0.0.1:9090"},
        {"[::1]:9090", "[::1]:9090"},
        {"0.0.0.0:9090", "0.0.0.0:9090"},
        {"192.168.1.2:9090", "192.168.1.2:9090"},
        {"example.com:9090", "example.com:9090"},
        {"[::]:9090", "[::]:9090"},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:90a", std::nullopt},
        {"[::1:9090", std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = parseControllerAddress(c.text);
        if (c.result) {
            ASSERT_TRUE(address.ok()) << c.text << ": " << address.error().localizedDescription;
            EXPECT_EQ(address->text(), *c.result) << c.text;
        } else {
            EXPECT_FALSE(address.ok()) << c.text;
        }
    }
    // The configuration's own value too: the service, not the core, keeps it on loopback.
    auto config = parseCoreConfig("external-controller: 0.0.0.0:9090\n");
    ASSERT_TRUE(config.ok()) << config.error().localizedDescription;
    EXPECT_EQ(config->externalController->text(), "0.0.0.0:9090");
}

// The environment's extra rules: a list in the configuration's syntax, to built-in targets only.
TEST(CoreConfig, ExtraRulesAreReadAsTheConfigurationsOwn) {
    struct Case {
        const char* list;
        std::optional<std::vector<RuleEntry>> rules;
    };
    const std::vector<Case> cases{
        {"", std::vector<RuleEntry>{}},
        {" ; ;", std::vector<RuleEntry>{}},
        {"DOMAIN,blocked.test,REJECT",
         std::vector<RuleEntry>{{"DOMAIN", "blocked.test", "REJECT", {}}}},
        {" domain-suffix , ads.test , REJECT-DROP ;IP-CIDR,127.0.0.0/8,DIRECT,no-resolve;",
         std::vector<RuleEntry>{{"DOMAIN-SUFFIX", "ads.test", "REJECT-DROP", {}},
                                {"IP-CIDR", "127.0.0.0/8", "DIRECT", {"no-resolve"}}}},
        {"MATCH,REJECT", std::vector<RuleEntry>{{"MATCH", "", "REJECT", {}}}},
        {"DOMAIN,blocked.test,PROXY", std::nullopt},
        {"DOMAIN,blocked.test,REJECT;DOMAIN,other.test", std::nullopt},
        {"IP-CIDR,300.0.0.0/8,REJECT", std::nullopt},
        {"NOT-A-RULE,x,REJECT", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto rules = parseRuleList(c.list);
        if (!c.rules) {
            EXPECT_FALSE(rules.ok());
            continue;
        }
        ASSERT_TRUE(rules.ok()) << rules.error().localizedDescription;
        EXPECT_EQ(*rules, *c.rules);
    }
}

TEST(CoreCommandLine, ReadsTheFlagsInEitherForm) {
    struct Case {
        std::vector<std::string> arguments;
        bool test;
        std::string config;
        std::string home;
    };
    const std::vector<Case> cases{
        {{"-f", "a.yaml", "-d", "/h"}, false, "a.yaml", "/h"},
        {{"-f=a.yaml", "-d=/h"}, false, "a.yaml", "/h"},
        {{"--config", "a.yaml", "-t"}, true, "a.yaml", ""},
        {{"--config=a.yaml", "--t"}, true, "a.yaml", ""},
        {{"-t=false", "-f", "a.yaml"}, false, "a.yaml", ""},
        {{"test", "-f", "a.yaml"}, true, "a.yaml", ""},
        {{"--test", "-f", "-t"}, true, "-t", ""},  // a value is taken as it stands
    };
    for (const auto& c : cases) {
        auto line = parseCoreCommandLine(c.arguments);
        ASSERT_TRUE(line.ok()) << c.arguments[0];
        EXPECT_EQ(line->testOnly, c.test) << c.arguments[0];
        EXPECT_EQ(line->configFile, c.config) << c.arguments[0];
        EXPECT_EQ(line->homeDirectory, c.home) << c.arguments[0];
    }
    auto overrides = parseCoreCommandLine({"-ext-ctl", "127.0.0.1:1", "-secret", ""});
    ASSERT_TRUE(overrides.ok());
    EXPECT_EQ(overrides->externalController, "127.0.0.1:1");
    EXPECT_EQ(overrides->secret, std::optional<std::string>(""));

    for (const auto& bad : std::vector<std::vector<std::string>>{{"-f"}, {"-x"}, {"-t=yes"}}) {
        EXPECT_FALSE(parseCoreCommandLine(bad).ok()) << bad[0];
    }
}

TEST(DelayTester, ExpectedStatusFilters) {
    struct Case {
        unsigned status;
        const char* expected;
        bool passes;
    };
    const std::vector<Case> cases{
        {204, "", true},         {500, "*", true},           {204, "204", true},
        {200, "204", false},     {204, "200/204", true},     {250, "200-299", true},
        {300, "200-299", false}, {204, "200-202/204", true}, {204, "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusExpected(c.status, c.expected), c.passes) << c.status << " " << c.expected;
    }
}

}  // namespace
}  // namespace tavrin::standins::core
