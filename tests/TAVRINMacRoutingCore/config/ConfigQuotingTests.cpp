#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::config {
namespace {

// Values that break a YAML document when written without care.
const std::vector<std::string> hostileValues{
    "a #b",
    "a: b",
    "a\nb",
    "a\xE2\x80\xA8"
    "b",
    "a\xE2\x80\xA9"
    "b",
    "a\xC2\x85"
    "b",
    "{a}",
    "- a",
    "&a",
    "*a",
    "!!str a",
    "\"quoted\"",
    "back\\slash",
    "tab\there",
    "\x01\x1F\x7F",
    "bom\xEF\xBB\xBF",
    "\r\n",
    "",
    "name · 自动",
    "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Tokyo",
    "nul\0x",
};

TEST(ConfigQuoting, QuotedValuesReadBackExactly) {
    for (std::string value : hostileValues) {
        if (value == "nul") value = std::string("nul\0x", 5);
        const auto quotedValue = config::quoted(value);
        ASSERT_TRUE(quotedValue) << value;
        // One line, whatever the value holds.
        EXPECT_EQ(quotedValue->find('\n'), std::string::npos) << *quotedValue;
        EXPECT_EQ(quotedValue->find("\xE2\x80\xA8"), std::string::npos) << *quotedValue;
        const std::string document = "key: " + *quotedValue + "\nnext: 1";
        auto parsed = yaml::parseYAML(document);
        ASSERT_TRUE(parsed.ok()) << document;
        ASSERT_TRUE(parsed->root.isMapping());
        EXPECT_EQ(parsed->root.size(), 2u) << document;
        EXPECT_EQ(parsed->root.find("key")->asString(), value) << document;
    }
}

TEST(ConfigQuoting, ValuesWithoutSpecialCharactersStayAsWritten) {
    EXPECT_EQ(config::quoted("TAVRIN Fixture · VLESS"), "\"TAVRIN Fixture · VLESS\"");
    EXPECT_EQ(config::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(config::quoted("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
    EXPECT_EQ(config::quoted("\xE2\x80\xA8\xE2\x80\xA9\xC2\x85"), "\"\\L\\P\\N\"");
}

// Long runs are scanned several bytes at a time: a special character is found wherever it is.
TEST(ConfigQuoting, SpecialCharactersAreEscapedAtEveryPosition) {
    const std::vector<std::pair<std::string, std::string>> specials{
        {"\"", "\\\""},    {"\\", "\\\\"},      {"\x01", "\\x01"},
        {"\x1F", "\\x1F"}, {"\x7F", "\\x7F"},   {" ", " "},
        {"~", "~"},        {"\xC2\x85", "\\N"}, {"\xC3\xA9", "\xC3\xA9"}};
    for (const auto& [special, escaped] : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string value = std::string(at, 'a') + special + std::string(20 - at, 'b');
            EXPECT_EQ(config::quoted(value),
                      "\"" + std::string(at, 'a') + escaped + std::string(20 - at, 'b') + "\"")
                << at;
        }
        // Followed by runs of every length, whose last bytes are read again with the special one.
        for (std::size_t length = 0; length <= 20; ++length) {
            const std::string run(length, 'b');
            EXPECT_EQ(config::quoted(special + run), "\"" + escaped + run + "\"") << length;
            EXPECT_EQ(config::quoted(run + special + run), "\"" + run + escaped + run + "\"")
                << length;
        }
    }
}

// Values are copied sixteen bytes at a time and their last bytes in overlapping words: for every
// length around those sizes and every position of a special scalar, the quoted form is the one
// made scalar by scalar (the log form, for valid UTF-8), and text that is not UTF-8 is refused
// with the buffer left as it was.
TEST(ConfigQuoting, EveryLengthAndPositionAgreesWithTheScalarByScalarForm) {
    const std::vector<std::string> specials{
        "\"",       "\\",       "\n",           std::string(1, '\0'), "\x7F",
        "\xC3\xA9", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF",       "\xF0\x9F\x87\xAF"};
    const std::vector<std::string> invalid{"\xFF", "\xC3", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF"};
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
        EXPECT_EQ(config::quoted(plain), "\"" + plain + "\"") << length;
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& special : specials) {
                const std::string value = plain.substr(0, at) + special + plain.substr(at);
                EXPECT_EQ(config::quoted(value), describeForLog(value)) << length << " " << at;
            }
            for (const std::string& bad : invalid) {
                const std::string value = plain.substr(0, at) + bad + plain.substr(at);
                std::string out = "keep";
                EXPECT_FALSE(appendQuotedInside(out, value)) << length << " " << at;
                EXPECT_EQ(out, "keep");
            }
        }
    }
    // Every byte value alone and after a full block.
    for (int byte = 0; byte < 0x80; ++byte) {
        for (const std::string& before : {std::string(), std::string(16, 'x')}) {
            const std::string value = before + static_cast<char>(byte);
            EXPECT_EQ(config::quoted(value), describeForLog(value)) << byte;
        }
    }
}

// Names are quoted in parts and joined: the inside of a joined value is the join of the insides.
TEST(ConfigQuoting, InsidesOfJoinedValuesJoin) {
    for (const std::string& first : hostileValues) {
        for (const std::string& second : hostileValues) {
            std::string joined = "\"";
            ASSERT_TRUE(appendQuotedInside(joined, first)) << first;
            ASSERT_TRUE(appendQuotedInside(joined, second)) << second;
            joined += '"';
            EXPECT_EQ(config::quoted(first + second), joined) << first << " + " << second;
        }
    }
    std::string out = "keep";
    EXPECT_FALSE(appendQuotedInside(out, "a\"b \xFF"));
    EXPECT_EQ(out, "keep");
}

TEST(ConfigQuoting, TextThatIsNotUTF8CannotBeQuoted) {
    EXPECT_EQ(config::quoted("bad \xFF byte"), std::nullopt);
    EXPECT_EQ(config::quoted("\xC0\x80"), std::nullopt);
    std::string out = "keep";
    EXPECT_FALSE(appendQuoted(out, "\xE2\x80"));
    EXPECT_EQ(out, "keep");
    // Found after text that was already written out: the buffer is given back as it was.
    for (const char* value :
         {"a\"b \xED\xA0\x80", "x\ty \xF4\x90\x80\x80", "\xC2\x85 \xE0\x9F\xBF", "\xC3\xA9\xC3"}) {
        EXPECT_FALSE(appendQuoted(out, value)) << value;
        EXPECT_EQ(out, "keep") << value;
    }
    EXPECT_EQ(describeForLog("a\n\xFF"), "\"a\\n\\xFF\"");
}

TEST(ConfigQuoting, Grammars) {
    struct Case {
        const char* value;
        bool host;
        bool process;
    };
    const std::vector<Case> cases{
        {"example.com", true, true},
        {"Sub-Domain.Example.COM", true, true},
        {"192.0.2.1", true, true},
        {"2001:db8::1", true, false},  // ": " is not in it, but "," rules the process form
        {"Google Chrome", false, true},
        {"微信", false, true},
        {"a #b", false, false},
        {"a: b", false, false},
        {"a\nb", false, false},
        {"a\xE2\x80\xA8"
         "b",
         false, false},
        {" lead", false, false},
        {"trail ", false, false},
        {"{a}", false, true},
        {"- a", false, true},
        {"&a", false, true},
        {"*a", false, true},
        {"!!", false, true},
        {"a,b", false, false},
        {"", false, false},
        {"a..b", false, true},
        {".a", false, true},
        {"a_b", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPlainHost(c.value), c.host) << c.value;
        if (std::string_view(c.value) != "2001:db8::1") {
            EXPECT_EQ(isPlainProcessName(c.value), c.process) << c.value;
        }
    }
    // A label of 64 characters.
    EXPECT_FALSE(
        isPlainHost("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"));
    EXPECT_TRUE(isPlainInterfaceName("enp0s31f6"));
    EXPECT_FALSE(isPlainInterfaceName("br-1234"));
    EXPECT_FALSE(isPlainInterfaceName("eth0\nx"));
    EXPECT_FALSE(isPlainInterfaceName(std::string(16, 'e')));
    EXPECT_TRUE(isPlainKey("mode"));
    EXPECT_FALSE(isPlainKey("true"));
    EXPECT_FALSE(isPlainKey("123"));
    EXPECT_FALSE(isPlainKey("a: b"));
    EXPECT_FALSE(isPlainKey("-x"));
}

// The rule lines the renderer writes with these values read back as the one intended string.
TEST(ConfigQuoting, AcceptedPlainValuesReadBackInRuleLines) {
    for (const std::string value :
         {"Google Chrome", "微信", "{a}", "- a", "&a", "*a", "!!", "a:b", "a#b"}) {
        ASSERT_TRUE(isPlainProcessName(value)) << value;
        const std::string line = "PROCESS-NAME," + value + ",DIRECT";
        auto parsed = yaml::parseYAML("rules:\n  - " + line);
        ASSERT_TRUE(parsed.ok()) << value;
        const yaml::YAMLNode* rules = parsed->root.find("rules");
        ASSERT_NE(rules, nullptr);
        ASSERT_EQ(rules->size(), 1u);
        ASSERT_TRUE(rules->at(0)->isScalar()) << value;
        EXPECT_EQ(rules->at(0)->asString(), line);
    }
}

}  // namespace
}  // namespace tavrin::config
