#include "TAVRINMacRoutingCore/connectionlog/MihomoConnectionLogParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

struct ParsedCase {
    const char* name;
    std::string line;
    std::string host;
    std::int64_t port;
    std::vector<std::string> chains;
    std::string rule;
    std::string payload;
    std::string error;
};

TEST(MihomoConnectionLogParser, ReadsConnectionLines) {
    const std::vector<ParsedCase> cases{
        {"accepted with rule and group",
         "[TCP] 127.0.0.1:50000 --> WWW.Example.COM:443 match DomainSuffix(example.com) using "
         "Proxy[Tokyo 01]",
         "www.example.com",
         443,
         {"Tokyo 01", "Proxy"},
         "DomainSuffix",
         "example.com",
         ""},
        {"no rule matched",
         "[TCP] 127.0.0.1:50000 --> example.com:80 doesn't match any rule using DIRECT",
         "example.com",
         80,
         {"DIRECT"},
         "",
         "",
         ""},
        {"global mode, no rule phrase",
         "[TCP] 127.0.0.1:50000 --> example.com:80 using GLOBAL",
         "example.com",
         80,
         {"GLOBAL"},
         "",
         "",
         ""},
        {"rule without payload",
         "[TCP] 127.0.0.1:50000 --> example.com:80 match Match using Proxy[node-a]",
         "example.com",
         80,
         {"node-a", "Proxy"},
         "Match",
         "",
         ""},
        {"rejected by rule",
         "[TCP] 127.0.0.1:50000 --> ads.example:443 match DomainKeyword(ads) using REJECT",
         "ads.example",
         443,
         {"REJECT"},
         "DomainKeyword",
         "ads",
         ""},
        {"failed with rule expression",
         "[TCP] dial node-a (match DomainSuffix/example.com) 127.0.0.1:50000 --> "
         "example.com:443 error: connect: connection refused  ",
         "example.com",
         443,
         {"node-a"},
         "DomainSuffix",
         "example.com",
         "connect: connection refused"},
        {"failed with bracket route",
         "[TCP] dial Proxy[node-b] (match IPCIDR/10.0.0.0/8) 127.0.0.1:50000 --> "
         "10.1.2.3:22 error: i/o timeout",
         "10.1.2.3",
         22,
         {"node-b", "Proxy"},
         "IPCIDR",
         "10.0.0.0/8",
         "i/o timeout"},
        {"failed without match",
         "[TCP] dial DIRECT 127.0.0.1:50000 --> example.com:443 error: dial tcp: refused",
         "example.com",
         443,
         {"DIRECT"},
         "",
         "",
         "dial tcp: refused"},
        {"failed expression without closing parenthesis",
         "[TCP] dial node-a (match Domain/example.com 127.0.0.1:1 --> example.com:1 error: x",
         "example.com",
         1,
         {"node-a"},
         "Domain",
         "example.com 127.0.0.1:1",
         "x"},
        {"error wins over using, the target keeps it",
         "[TCP] dial node-a 127.0.0.1:1 --> example.com:1 using X error: reset",
         "example.com:1 using x",
         0,
         {"node-a"},
         "",
         "",
         "reset"},
        {"udp, surrounding white space",
         "  \t[UDP] 127.0.0.1:5353 --> 1.1.1.1:53 using DIRECT\n",
         "1.1.1.1",
         53,
         {"DIRECT"},
         "",
         "",
         ""},
        {"last using ends the target",
         "[TCP] 1.2.3.4:5 --> example.com:443 match ProcessName(a using b) using Proxy[n]",
         "example.com",
         443,
         {"n", "Proxy"},
         "ProcessName",
         "a using b",
         ""},
        {"bracketed IPv6 with port",
         "[TCP] [::1]:5 --> [2001:DB8::1]:8443 using DIRECT",
         "2001:db8::1",
         8443,
         {"DIRECT"},
         "",
         "",
         ""},
        {"bare IPv6 stays whole",
         "[TCP] [::1]:5 --> 2001:db8::1 using DIRECT",
         "2001:db8::1",
         0,
         {"DIRECT"},
         "",
         "",
         ""},
        {"bracketed, port not a number",
         "[TCP] [::1]:5 --> [::2]:http using DIRECT",
         "::2",
         0,
         {"DIRECT"},
         "",
         "",
         ""},
        {"port not a number",
         "[TCP] 1.2.3.4:5 --> example.com:http using DIRECT",
         "example.com:http",
         0,
         {"DIRECT"},
         "",
         "",
         ""},
        {"empty port",
         "[TCP] 1.2.3.4:5 --> example.com: using DIRECT",
         "example.com:",
         0,
         {"DIRECT"},
         "",
         "",
         ""},
        {"port out of 64 bits",
         "[TCP] 1.2.3.4:5 --> h:99999999999999999999 using DIRECT",
         "h:99999999999999999999",
         0,
         {"DIRECT"},
         "",
         "",
         ""},
        {"signed port", "[TCP] 1.2.3.4:5 --> h:+8 using DIRECT", "h", 8, {"DIRECT"}, "", "", ""},
        {"chain only inner name",
         "[TCP] 1.2.3.4:5 --> h:1 using [node-c]",
         "h",
         1,
         {"node-c"},
         "",
         "",
         ""},
        {"empty chain", "[TCP] 1.2.3.4:5 --> h:1 using [ ]", "h", 1, {}, "", "", ""},
        {"payload keeps its slash",
         "[TCP] 1.2.3.4:5 --> h:1 match IPCIDR(10.0.0.0/8) using DIRECT",
         "h",
         1,
         {"DIRECT"},
         "IPCIDR",
         "10.0.0.0/8",
         ""},
        {"slash rule",
         "[TCP] 1.2.3.4:5 --> h:1 match GeoIP/CN/x using DIRECT",
         "h",
         1,
         {"DIRECT"},
         "GeoIP",
         "CN/x",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = MihomoConnectionLogParser::parse(c.line);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->host, c.host);
        EXPECT_EQ(event->port, c.port);
        EXPECT_EQ(event->chains, c.chains);
        EXPECT_EQ(event->rule, c.rule);
        EXPECT_EQ(event->rulePayload, c.payload);
        EXPECT_EQ(event->error, c.error);
    }
}

TEST(MihomoConnectionLogParser, RawIsTheTrimmedLine) {
    const auto event = MihomoConnectionLogParser::parse("  [TCP] a:1 --> b:2 using DIRECT \r\n");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->raw, "[TCP] a:1 --> b:2 using DIRECT");
}

TEST(MihomoConnectionLogParser, IgnoresOtherLines) {
    const std::vector<std::string> lines{
        "",
        "   ",
        "RESTful API listening at: 127.0.0.1:9090",
        "[TUN] Tun adapter listening at: utun5([198.18.0.1/30],[])",
        "info [TCP] 1.2.3.4:5 --> h:1 using DIRECT",
        "[tcp] 1.2.3.4:5 --> h:1 using DIRECT",
        "[TCP] 1.2.3.4:5 -> h:1 using DIRECT",
        "[TCP] 1.2.3.4:5 --> h:1 matched nothing",
        "[TCP] 1.2.3.4:5 --> h:1 using  ",
        // What the stand-in core logs when its mixed port is broken: no arrow.
        "[TCP] dial example.com:443 error: mixed port broken by a fault",
        "[TCP] 1.2.3.4:5 --> [] using DIRECT",
        "[TCP] 1.2.3.4:5 -->  match Domain(x) using DIRECT",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(MihomoConnectionLogParser::parse(line).has_value());
    }
}

TEST(MihomoConnectionLogParser, SurvivesHostileLines) {
    // Bad UTF-8 and NUL pass through as bytes.
    const std::string badBytes =
        std::string("[TCP] 1.2.3.4:5 --> h\xff\xfe") + '\0' + "x:7 using N\xc3[n\xe2\x82]";
    const auto bad = MihomoConnectionLogParser::parse(badBytes);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->port, 7);
    EXPECT_EQ(bad->host, std::string("h\xff\xfe") + '\0' + "x");
    EXPECT_EQ(bad->chains, (std::vector<std::string>{"n\xe2\x82", "N\xc3"}));

    // Many " using " in a line at the cap: the last one starts the chain.
    std::string many = "[TCP] 1.2.3.4:5 --> h:1";
    while (many.size() + 16 < MihomoConnectionLogParser::maxLineBytes) many += " using ";
    many += " using DIRECT";
    ASSERT_LE(many.size(), MihomoConnectionLogParser::maxLineBytes);
    const auto manyEvent = MihomoConnectionLogParser::parse(many);
    ASSERT_TRUE(manyEvent.has_value());
    EXPECT_EQ(manyEvent->chains, std::vector<std::string>{"DIRECT"});

    // Over the cap the line is dropped whatever it holds: 10,000 " using ", then 1 MB.
    std::string longUsing = "[TCP] 1.2.3.4:5 --> h:1";
    for (int i = 0; i < 10000; ++i) longUsing += " using ";
    longUsing += "DIRECT";
    EXPECT_FALSE(MihomoConnectionLogParser::parse(longUsing).has_value());
    const std::string megabyte =
        "[TCP] 1.2.3.4:5 --> " + std::string(1 << 20, 'a') + ":1 using DIRECT";
    EXPECT_FALSE(MihomoConnectionLogParser::parse(megabyte).has_value());
    const std::string atCap = "[TCP] 1.2.3.4:5 --> h:1 using " +
                              std::string(MihomoConnectionLogParser::maxLineBytes - 30, 'n');
    ASSERT_EQ(atCap.size(), MihomoConnectionLogParser::maxLineBytes);
    EXPECT_TRUE(MihomoConnectionLogParser::parse(atCap).has_value());
    EXPECT_FALSE(MihomoConnectionLogParser::parse(atCap + "n").has_value());
}

}  // namespace
}  // namespace tavrin
