/*
 * Sends YAML through the parser, the emitter and the parser again, and checks that the tree
 * survives along with scalar styles, tags and document markers. Some tests compare whole trees;
 * others pin the exact text the emitter writes, so a change in its output shows up here even if
 * the meaning is the same. One test makes targeted edits to a realistic configuration and proves
 * that nothing else in it moved. Two small helpers do the parsing and emitting, record a failure
 * and hand back an empty value, so that the test goes on.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLEmitter.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::yaml {
namespace {

// The path is built from a source directory defined at build time, so the working directory does
// not matter. A file that cannot be opened records a failure and yields an empty string.
std::string readFixture(const char* name) {
    std::ifstream in(std::string(TAVRIN_TEST_SOURCE_DIR) +
                     "/tests/TAVRINMacRoutingCore/yaml/fixtures/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Moves the document out of the result, so the caller owns the tree. EXPECT is used because the
// function returns a value.
YAMLDocument parsed(std::string_view text) {
    auto document = parseYAML(text);
    EXPECT_TRUE(document.ok()) << (document ? "" : document.error().localizedDescription) << "\n"
                               << text;
    return document ? std::move(document).value() : YAMLDocument{};
}

// Without options this emits in the default form, which turns non-empty flow collections into
// block style.
std::string emitted(const YAMLDocument& document, const YAMLEmitOptions& options = {}) {
    auto text = emitYAML(document, options);
    EXPECT_TRUE(text.ok()) << (text ? "" : text.error().localizedDescription);
    return text ? std::move(text).value() : std::string();
}

TEST(YAMLRoundTrip, ProxyCoreConfigurationKeepsItsTree) {
    // The checks below depend on this fixture's order and content: proxies and rules are addressed
    // by index, and the output is searched for "[". A fixture with an empty sequence or a bracket
    // inside a scalar would break that search without any fault in the emitter.
    const std::string source = readFixture("proxy-core.yaml");
    const YAMLDocument first = parsed(source);
    const std::string text = emitted(first);
    const YAMLDocument second = parsed(text);
    // Compares trees, not texts, because comments and layout of the source need not survive the
    // first pass.
    EXPECT_EQ(first.root, second.root) << text;
    // Emitting is deterministic and a fixed point after the first pass.
    EXPECT_EQ(emitted(second), text);
    EXPECT_EQ(emitted(first), text);

    const YAMLNode& root = second.root;
    EXPECT_EQ(root.find("mixed-port")->asInt64(), 7890);
    EXPECT_EQ(root.find("external-controller")->asString(), "127.0.0.1:9090");
    EXPECT_EQ(root.find("mode")->asString(), "rule");
    EXPECT_EQ(root.find("tun")->find("enable")->asBool(), true);
    EXPECT_EQ(root.find("tun")->find("dns-hijack")->at(1)->asString(), "tcp://any:53");
    EXPECT_EQ(root.find("dns")->find("fake-ip-filter")->at(0)->asString(), "*.lan");
    EXPECT_EQ(root.find("dns")->find("nameserver-policy")->find("geosite:cn")->size(), 2u);

    const YAMLNode& proxies = *root.find("proxies");
    // Stops here on a wrong count, since the lines below dereference at() directly and would
    // follow a null pointer.
    ASSERT_EQ(proxies.size(), 5u);
    EXPECT_EQ(proxies.at(0)->find("name")->asString(), "🇭🇰 香港 01");
    EXPECT_EQ(proxies.at(1)->find("ws-opts")->find("headers")->find("Host")->asString(),
              "jp.example.net");
    EXPECT_EQ(proxies.at(4)->find("reserved")->at(2)->asInt64(), 59);

    // Quoted texts that plain would turn into other types stay strings.
    const struct {
        // Index into the proxies sequence, in fixture order.
        std::size_t proxy;
        const char* key;
        const char* text;
    } strings[] = {
        {0, "password", "true"}, {2, "uuid", "123"},        {2, "encryption", ""},
        {3, "password", "null"}, {4, "private-key", "1e3"}, {4, "public-key", "yes"},
    };
    // Checked under 1.1 as well, because "yes" would turn into a boolean there if its quotes were
    // lost, while "1e3" would become a number in core.
    for (const auto& s : strings) {
        const YAMLNode& node = *proxies.at(s.proxy)->find(s.key);
        EXPECT_EQ(node.asString(), s.text) << s.key;
        EXPECT_EQ(node.scalarType(YAMLSchema::yaml11), YAMLScalarType::string) << s.key;
    }
    // An identifier that may look like a number must not become readable as one after the round
    // trip.
    EXPECT_EQ(proxies.at(2)->find("reality-opts")->find("short-id")->asInt64(), std::nullopt);

    const YAMLNode& rules = *root.find("rules");
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules.at(0)->asString(), "DOMAIN-SUFFIX,example.com,PROXY");
    EXPECT_EQ(rules.at(0)->style(), YAMLScalarStyle::plain);
    EXPECT_NE(text.find("- DOMAIN-SUFFIX,example.com,PROXY\n"), std::string::npos);
    EXPECT_NE(text.find("password: \"true\"\n"), std::string::npos);
    EXPECT_NE(text.find("- name: 日本 VMess\n"), std::string::npos);  // unicode kept as is
    EXPECT_NE(text.find("external-controller: 127.0.0.1:9090\n"), std::string::npos);
    // Flow collections come back in block style by default.
    EXPECT_EQ(text.find('['), std::string::npos);
}

// With this option the output matches the input byte for byte, including which item of the
// sequence was quoted.
TEST(YAMLRoundTrip, FlowCollectionsCanBeKept) {
    YAMLEmitOptions options;
    options.keepFlowCollections = true;
    const YAMLDocument document =
        parsed("tun:\n  dns-hijack: [any, \"tcp://any:53\"]\nx: {a: 1}\n");
    const std::string text = emitted(document, options);
    EXPECT_EQ(text, "tun:\n  dns-hijack: [any, \"tcp://any:53\"]\nx: {a: 1}\n");
    EXPECT_EQ(parsed(text).root, document.root);

    // libyaml's emitter takes ":" for an indicator in flow context and quotes such plain texts;
    // they still read back as the same strings.
    const YAMLDocument colon = parsed("dns-hijack: [any:53]\n");
    const std::string quoted = emitted(colon, options);
    EXPECT_EQ(quoted, "dns-hijack: ['any:53']\n");
    // Kept in a named variable because the reference below points into its tree; a temporary
    // document would be gone by then.
    const YAMLDocument reread = parsed(quoted);
    const YAMLNode& back = *reread.root.find("dns-hijack")->at(0);
    EXPECT_EQ(back.asString(), "any:53");
    EXPECT_EQ(back.scalarType(), YAMLScalarType::string);
}

TEST(YAMLRoundTrip, CharactersPastTheBasicPlaneAreEscapedButKeepTheirText) {
    // libyaml's emitter counts only the basic multilingual plane as printable.
    const YAMLDocument document = parsed("- name: 🇭🇰 香港 01\n- \"😀\"\n");
    const std::string text = emitted(document);
    // Escapes exist only in double quotes, so the plain name has to change style. 香港 lies within
    // the basic plane and is written as it is, next to the escaped flag.
    EXPECT_EQ(text, "- name: \"\\U0001F1ED\\U0001F1F0 香港 01\"\n- \"\\U0001F600\"\n");
    const YAMLDocument back = parsed(text);
    EXPECT_EQ(back.root.at(0)->find("name")->asString(), "🇭🇰 香港 01");
    EXPECT_EQ(back.root.at(1)->asString(), "😀");
}

// One scalar with what the parser must report for it and what the emitter must write.
struct StyleCase {
    const char* yaml;  // the value written after "v: "
    YAMLScalarStyle style;
    // Expanded form of the tag, or empty if the source has none.
    const char* tag;
    const char* text;
    // Differs from the source text only in the folded case: reading joins "folded" and "text" with
    // a space, and the original break cannot be known when writing.
    const char* emittedAs;  // how the value is written back
};

TEST(YAMLRoundTrip, ScalarsKeepTheirStyleAndTag) {
    using S = YAMLScalarStyle;
    const StyleCase cases[] = {
        {"plain text", S::plain, "", "plain text", "plain text"},
        {"'single'", S::singleQuoted, "", "single", "'single'"},
        {"\"double\"", S::doubleQuoted, "", "double", "\"double\""},
        {"\"true\"", S::doubleQuoted, "", "true", "\"true\""},
        {"'123'", S::singleQuoted, "", "123", "'123'"},
        {"\"0x1F\"", S::doubleQuoted, "", "0x1F", "\"0x1F\""},
        {"\"\"", S::doubleQuoted, "", "", "\"\""},
        {"''", S::singleQuoted, "", "", "''"},
        {"true", S::plain, "", "true", "true"},
        {"~", S::plain, "", "~", "~"},
        {"!!str 123", S::plain, "tag:yaml.org,2002:str", "123", "!!str 123"},
        {"!!int \"42\"", S::doubleQuoted, "tag:yaml.org,2002:int", "42", "!!int \"42\""},
        {"!secret abc", S::plain, "!secret", "abc", "!secret abc"},
        {"\"it's\"", S::doubleQuoted, "", "it's", "\"it's\""},
        {"'say \"hi\"'", S::singleQuoted, "", "say \"hi\"", "'say \"hi\"'"},
        {"\"tab\\tbell\\a\"", S::doubleQuoted, "", "tab\tbell\a", "\"tab\\tbell\\a\""},
        {"\"a\\nb\"", S::doubleQuoted, "", "a\nb", "\"a\\nb\""},
        {"\"é 香港\"", S::doubleQuoted, "", "é 香港", "\"é 香港\""},
        {"|\n  line one\n  line two\n", S::literal, "", "line one\nline two\n",
         "|\n  line one\n  line two\n"},
        {"|-\n  kept\n", S::literal, "", "kept", "|-\n  kept\n"},
        {">\n  folded\n  text\n", S::folded, "", "folded text\n", ">\n  folded text\n"},
    };
    for (const auto& c : cases) {
        const std::string source = std::string("v: ") + c.yaml + "\n";
        const YAMLDocument document = parsed(source);
        const YAMLNode& v = *document.root.find("v");
        // Style, tag and text are checked on the parsed node first, so a failure here lies in the
        // parser and one further down in the emitter.
        EXPECT_EQ(v.style(), c.style) << source;
        EXPECT_EQ(v.tag(), c.tag) << source;
        EXPECT_EQ(v.text(), c.text) << source;

        const std::string text = emitted(document);
        const std::string expected = std::string("v: ") + c.emittedAs;
        // Block scalars already end in a line break; one is added to the expected text for the
        // other styles.
        EXPECT_EQ(text, expected.back() == '\n' ? expected : expected + "\n") << source;
        // The folded case also shows that equality ignores source positions, since its value ends
        // elsewhere after rewriting.
        EXPECT_EQ(parsed(text).root, document.root) << source << "->\n" << text;
    }
}

TEST(YAMLRoundTrip, StylesThatCannotHoldTheirTextFallBackToAnEqualString) {
    // Built by hand, because the parser could not produce these combinations of style and text,
    // such as a plain scalar with spaces at its edges.
    YAMLNode root = YAMLNode::mapping();
    root.set("colon", YAMLNode::scalar("a: b"));     // plain cannot hold ": "
    root.set("lead", YAMLNode::scalar(" padded "));  // nor edge spaces
    root.set("break", YAMLNode::scalar("x\ny", YAMLScalarStyle::singleQuoted));
    // Index 3 equals the current size, so this appends. The literal block serves as a key here, a
    // place where the emitter must also find a form that reads back.
    root.insert(3, YAMLNode::scalar("multi\nline", YAMLScalarStyle::literal),
                YAMLNode::string("k"));
    const auto text = emitYAML(root);
    ASSERT_TRUE(text.ok()) << text.error().localizedDescription;
    const YAMLDocument back = parsed(*text);
    EXPECT_EQ(back.root.find("colon")->asString(), "a: b");
    // The fallback must not change the type either; which quoting the emitter picks is left open.
    EXPECT_EQ(back.root.find("colon")->scalarType(), YAMLScalarType::string);
    EXPECT_EQ(back.root.find("lead")->asString(), " padded ");
    EXPECT_EQ(back.root.find("break")->asString(), "x\ny");
    EXPECT_EQ(back.root.entries()[3].key.text(), "multi\nline");
    EXPECT_EQ(back.root.entries()[3].value.text(), "k");
}

TEST(YAMLRewrite, ControllerAddressAndSecretAreReplacedAndTheRestKept) {
    const std::string source = readFixture("proxy-core.yaml");
    YAMLDocument document = parsed(source);
    // A full copy taken before the edits, to compare against and to restore values from at the
    // end.
    const YAMLNode before = document.root;

    // The supervisor's rewrite: same style, new text.
    document.root.find("external-controller")->setText("127.0.0.1:19090");
    auto supervised = emitYAML(document);
    ASSERT_TRUE(supervised.ok());
    EXPECT_NE(supervised->find("external-controller: 127.0.0.1:19090\n"), std::string::npos);

    // The helper's rewrite: both values double-quoted.
    document.root.set("external-controller",
                      YAMLNode::scalar("127.0.0.1:43117", YAMLScalarStyle::doubleQuoted));
    // Replaces the value at its old place. The fixture must already have this key, since the old
    // value is read from the saved copy further down.
    document.root.set("secret",
                      YAMLNode::scalar(std::string(64, 'a'), YAMLScalarStyle::doubleQuoted));
    auto text = emitYAML(document);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("external-controller: \"127.0.0.1:43117\"\n"), std::string::npos);
    EXPECT_NE(text->find("secret: \"" + std::string(64, 'a') + "\"\n"), std::string::npos);

    YAMLDocument back = parsed(*text);
    // Index 6 is the key's place in the fixture; a new key placed ahead of it there means changing
    // this number.
    EXPECT_EQ(back.root.entries()[6].key.text(), "external-controller");  // position kept
    // Puts the two old values back, so equality with the saved tree proves that these were the
    // only differences.
    back.root.set("external-controller", *before.find("external-controller"));
    back.root.set("secret", *before.find("secret"));
    EXPECT_EQ(back.root, before);
}

TEST(YAMLEmit, NonASCIICanBeEscaped) {
    YAMLEmitOptions ascii;
    ascii.unicode = false;
    // The temporary document lives until the end of this statement, and the emitted text is
    // separate from it.
    const auto text = emitYAML(parsed("name: 香港 01\n").root, ascii);
    ASSERT_TRUE(text.ok());
    // 香 is U+9999 and 港 is U+6E2F; writing them as escapes forces double quotes on a name that was
    // plain.
    EXPECT_EQ(*text, "name: \"\\u9999\\u6E2F 01\"\n");
    EXPECT_EQ(parsed(*text).root.find("name")->asString(), "香港 01");
}

TEST(YAMLEmit, DocumentInfoAndEmptyDocuments) {
    const YAMLDocument directives =
        parsed("%YAML 1.1\n%TAG !e! tag:example.com,2024:\n--- !e!x v\n...\n");
    const std::string text = emitted(directives);
    // The full tag is shortened again with the declared handle, and the start and end markers come
    // back because the source had them.
    EXPECT_EQ(text, "%YAML 1.1\n%TAG !e! tag:example.com,2024:\n--- !e!x v\n...\n");

    // No document in the stream means no output at all, not an explicit null.
    EXPECT_EQ(emitted(parsed("")), "");
    const auto empties = emitYAML(parsed("a: []\nb: {}\nc:\n").root);
    ASSERT_TRUE(empties.ok());
    // Empty collections stay [] and {} even in block style, which has no way to write them, and an
    // empty null stays empty.
    EXPECT_EQ(*empties, "a: []\nb: {}\nc:\n");

    // The marker is kept although a lone scalar does not need it, because the source was explicit.
    EXPECT_EQ(emitted(parsed("--- text\n")), "--- text\n");
}

TEST(YAMLEmit, InvalidTextIsAnErrorNotACrash) {
    YAMLNode root = YAMLNode::mapping();
    // C3 announces a two-byte character, but 28 is not a valid second byte. Building the node
    // succeeds; the failure comes when it is emitted.
    root.set("bad", YAMLNode::string("\xC3\x28"));
    const auto text = emitYAML(root);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(isYAMLError(text.error(), YAMLErrorCode::emitter));

    // A tag goes through the same kind of check: FF cannot occur in UTF-8, so this must fail
    // though the text itself is fine.
    YAMLNode tagged = YAMLNode::scalar("x", YAMLScalarStyle::plain, "!bad\xFF");
    EXPECT_FALSE(emitYAML(tagged).ok());
}

}  // namespace
}  // namespace tavrin::yaml
