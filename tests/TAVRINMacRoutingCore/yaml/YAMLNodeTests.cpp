/*
 * Checks how a parsed or hand-built tree node reads its content: the type a scalar resolves to,
 * the typed views over it, and the lookup and edit calls on mappings and sequences. The resolution
 * tests parse a one-key text through a shared helper and take the node under "v", while the build
 * tests make nodes with the factory functions or edit a parsed root in place. The schema is an
 * argument of the query, not of the parse, so one node can mean two things: a plain yes is a
 * string in the core schema and a boolean in YAML 1.1.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLNode.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::yaml {
namespace {

// Returns a copy, so the node outlives the document that is destroyed on return. The checks are
// EXPECT because ASSERT needs a function returning void; after a failure a default node comes back
// and the caller's own checks still run.
YAMLNode value(std::string_view yaml) {
    auto document = parseYAML(yaml);
    EXPECT_TRUE(document.ok()) << yaml << ": "
                               << (document ? "" : document.error().localizedDescription);
    if (!document) return {};
    const YAMLNode* v = document->root.find("v");
    EXPECT_NE(v, nullptr) << yaml;
    return v ? *v : YAMLNode();
}

// One text of the form "v: ..." with the type it must have in each schema; the two differ where
// YAML 1.1 reads a form that core does not, or the reverse.
struct ResolveCase {
    const char* yaml;
    YAMLScalarType core;
    YAMLScalarType yaml11;
};

TEST(YAMLResolution, PlainScalarsResolvePerSchemaQuotedOnesAreStrings) {
    using T = YAMLScalarType;
    // Quotes or a lone "!" make a string whatever the text looks like, while an explicit tag such
    // as !!int decides the type even over quotes. The octal forms are a trap: 0o17 is an integer
    // in core and a string in 1.1, while 017 is an integer in both but with different values.
    const ResolveCase cases[] = {
        {"v: true", T::boolean, T::boolean},
        {"v: FALSE", T::boolean, T::boolean},
        {"v: tRue", T::string, T::string},
        {"v: yes", T::string, T::boolean},
        {"v: Off", T::string, T::boolean},
        {"v: y", T::string, T::boolean},
        {"v: \"true\"", T::string, T::string},
        {"v: 'yes'", T::string, T::string},
        {"v: ~", T::null, T::null},
        {"v: null", T::null, T::null},
        {"v:", T::null, T::null},
        {"v: ''", T::string, T::string},
        {"v: 'null'", T::string, T::string},
        {"v: 123", T::integer, T::integer},
        {"v: -17", T::integer, T::integer},
        {"v: 0x1F", T::integer, T::integer},
        {"v: 0o17", T::integer, T::string},
        {"v: 017", T::integer, T::integer},  // decimal in core, octal in 1.1
        {"v: 0b101", T::string, T::integer},
        {"v: 1_000", T::string, T::integer},
        {"v: \"123\"", T::string, T::string},
        {"v: 1e3", T::floating, T::string},  // 1.1 needs a dot and a signed exponent
        {"v: 1.5e+3", T::floating, T::floating},
        {"v: .5", T::floating, T::floating},
        {"v: .inf", T::floating, T::floating},
        {"v: -.Inf", T::floating, T::floating},
        {"v: .NaN", T::floating, T::floating},
        {"v: .", T::string, T::string},
        {"v: 127.0.0.1:9090", T::string, T::string},
        {"v: 1.2.3", T::string, T::string},
        {"v: !!str 123", T::string, T::string},
        {"v: !!int \"42\"", T::integer, T::integer},
        {"v: !!bool 'true'", T::boolean, T::boolean},
        {"v: !!null ''", T::null, T::null},
        {"v: !secret abc", T::custom, T::custom},
        {"v: ! 12", T::string, T::string},
        {"v: |\n  true\n", T::string, T::string},
    };
    for (const auto& c : cases) {
        // Parsed once and asked twice, which shows that asking under one schema leaves the answer
        // under the other alone.
        const YAMLNode node = value(c.yaml);
        EXPECT_EQ(node.scalarType(YAMLSchema::core), c.core) << c.yaml;
        EXPECT_EQ(node.scalarType(YAMLSchema::yaml11), c.yaml11) << c.yaml;
    }
}

TEST(YAMLResolution, TypedViewsReadOnlyWhatTheScalarMeans) {
    EXPECT_EQ(value("v: true").asBool(), true);
    EXPECT_EQ(value("v: False").asBool(), false);
    // A view answers only if the resolved type matches: quoted "true" gives no boolean, but its
    // text is still there as a string.
    EXPECT_EQ(value("v: \"true\"").asBool(), std::nullopt);
    EXPECT_EQ(value("v: \"true\"").asString(), "true");
    EXPECT_EQ(value("v: on").asBool(), std::nullopt);
    EXPECT_EQ(value("v: on").asBool(YAMLSchema::yaml11), true);
    EXPECT_EQ(value("v: NO").asBool(YAMLSchema::yaml11), false);
    EXPECT_EQ(value("v: !!bool true").asBool(), true);

    EXPECT_EQ(value("v: 7890").asInt64(), 7890);
    EXPECT_EQ(value("v: +7890").asInt64(), 7890);
    EXPECT_EQ(value("v: \"7890\"").asInt64(), std::nullopt);
    EXPECT_EQ(value("v: !!int \"7890\"").asInt64(), 7890);
    // Prefixes set the base: 0x1F is 1*16+15 = 31 and 0o17 is 1*8+7 = 15. A bare leading zero
    // counts as octal only in 1.1, so 017 is 17 in core and 15 there.
    EXPECT_EQ(value("v: 0x1F").asInt64(), 31);
    EXPECT_EQ(value("v: 0o17").asInt64(), 15);
    EXPECT_EQ(value("v: 017").asInt64(), 17);
    EXPECT_EQ(value("v: 017").asInt64(YAMLSchema::yaml11), 15);
    // The sign stands before the base prefix: 1010 in binary is 8+2, so the result is -10.
    EXPECT_EQ(value("v: -0b1010").asInt64(YAMLSchema::yaml11), -10);
    EXPECT_EQ(value("v: 1_000_000").asInt64(YAMLSchema::yaml11), 1000000);
    // Both ends of the signed 64-bit range must be readable. The minimum is the delicate one,
    // since its magnitude is one more than the maximum and cannot be parsed as a positive int64
    // and then negated.
    EXPECT_EQ(value("v: 9223372036854775807").asInt64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(value("v: -9223372036854775808").asInt64(), std::numeric_limits<std::int64_t>::min());
    // One past the maximum gives no value instead of wrapping or clamping, although the scalar
    // still looks like an integer.
    EXPECT_EQ(value("v: 9223372036854775808").asInt64(), std::nullopt);
    EXPECT_EQ(value("v: 0xFFFFFFFFFFFFFFFFF").asInt64(), std::nullopt);
    EXPECT_EQ(value("v: 1.5").asInt64(), std::nullopt);
    // The tag settles the type, but the text holds no number, so the view has nothing to return.
    EXPECT_EQ(value("v: !!int abc").asInt64(), std::nullopt);

    EXPECT_EQ(value("v: 1.5").asDouble(), 1.5);
    EXPECT_EQ(value("v: 1e3").asDouble(), 1000.0);
    EXPECT_EQ(value("v: 1e3").asDouble(YAMLSchema::yaml11), std::nullopt);
    // An integer scalar is also readable as a double; the reverse does not hold, as 1.5 gave no
    // integer above.
    EXPECT_EQ(value("v: -2").asDouble(), -2.0);
    EXPECT_EQ(value("v: -.inf").asDouble(), -std::numeric_limits<double>::infinity());
    // NaN is unequal to itself, so EXPECT_EQ cannot test it. The fallback 0 makes a missing value
    // fail the check as well.
    EXPECT_TRUE(std::isnan(value("v: .nan").asDouble().value_or(0)));
    EXPECT_EQ(value("v: \"1.5\"").asDouble(), std::nullopt);

    EXPECT_TRUE(value("v: ~").isNull());
    EXPECT_TRUE(value("v:").isNull());
    // An empty plain value is null, but an empty quoted one is a string of length zero.
    EXPECT_FALSE(value("v: \"\"").isNull());
    // The string view gives the written text of a plain null, so callers that care must ask isNull
    // first.
    EXPECT_EQ(value("v: ~").asString(), "~");

    // On a collection the scalar views give no value and isNull is false, even though the node has
    // no scalar text.
    const YAMLNode list = value("v: [a]");
    EXPECT_EQ(list.asString(), std::nullopt);
    EXPECT_EQ(list.asBool(), std::nullopt);
    EXPECT_FALSE(list.isNull());
}

TEST(YAMLBuild, StringBuilderQuotesWhatPlainTextWouldChange) {
    // Texts handed to the string builder with the style it must choose. Plain is kept only where
    // both schemas would read a string: "yes" is a string in core but a boolean in 1.1, so it is
    // quoted, and "<<" is the merge key of 1.1.
    const struct {
        const char* text;
        YAMLScalarStyle style;
    } cases[] = {
        {"hello", YAMLScalarStyle::plain},       {"127.0.0.1:9090", YAMLScalarStyle::plain},
        {"true", YAMLScalarStyle::doubleQuoted}, {"yes", YAMLScalarStyle::doubleQuoted},
        {"123", YAMLScalarStyle::doubleQuoted},  {"0x1F", YAMLScalarStyle::doubleQuoted},
        {"017", YAMLScalarStyle::doubleQuoted},  {"1e3", YAMLScalarStyle::doubleQuoted},
        {"null", YAMLScalarStyle::doubleQuoted}, {"~", YAMLScalarStyle::doubleQuoted},
        {"", YAMLScalarStyle::doubleQuoted},     {"<<", YAMLScalarStyle::doubleQuoted},
    };
    for (const auto& c : cases) {
        const YAMLNode node = YAMLNode::string(c.text);
        EXPECT_EQ(node.style(), c.style) << c.text;
        EXPECT_EQ(node.scalarType(YAMLSchema::core), YAMLScalarType::string) << c.text;
        EXPECT_EQ(node.scalarType(YAMLSchema::yaml11), YAMLScalarType::string) << c.text;
    }
    EXPECT_EQ(YAMLNode::integer(-42).asInt64(), -42);
    EXPECT_EQ(YAMLNode::boolean(true).asBool(), true);
    EXPECT_TRUE(YAMLNode::null().isNull());
    // The shorthand !!str is stored in its expanded form, the same form that parsed nodes carry.
    EXPECT_EQ(YAMLNode::scalar("x", YAMLScalarStyle::plain, "!!str").tag(),
              "tag:yaml.org,2002:str");
}

TEST(YAMLBuild, MappingEditsKeepOrderAndHandleDuplicates) {
    auto document = parseYAML("a: 1\nb: 2\na: 3\nc: 4\n");
    ASSERT_TRUE(document.ok());
    YAMLNode& root = document->root;
    // Asserted because the next lines dereference the result.
    ASSERT_NE(root.duplicateKey(), nullptr);
    EXPECT_EQ(root.duplicateKey()->text(), "a");
    // The node reported is the later of the two keys, and node lines count from zero: the second
    // "a" is on the third line of the text, hence 2.
    EXPECT_EQ(root.duplicateKey()->start().line, 2u);
    EXPECT_EQ(root.find("a")->asInt64(), 1);  // the first pair wins

    // Setting an existing key replaces its value in place, so "b" stays at index 1 and is not
    // moved to the end.
    root.set("b", YAMLNode::string("two"));
    EXPECT_EQ(root.entries()[1].key.text(), "b");
    EXPECT_EQ(root.entries()[1].value.text(), "two");

    // Removal takes out both pairs named "a" and returns how many went, leaving b, c.
    EXPECT_EQ(root.remove("a"), 2u);
    EXPECT_EQ(root.duplicateKey(), nullptr);
    // From b, c the edits give first, b, c, then last at the end because the key is new, then
    // clamped: index 99 is past the end and is cut down to the size.
    root.insert(0, YAMLNode::string("first"), YAMLNode::integer(0));
    root.set("last", YAMLNode::boolean(false));
    root.insert(99, YAMLNode::string("clamped"), YAMLNode::null());

    std::vector<std::string> keys;
    for (const auto& entry : root.entries()) keys.push_back(entry.key.text());
    EXPECT_EQ(keys, (std::vector<std::string>{"first", "b", "c", "last", "clamped"}));
    EXPECT_EQ(root.find("missing"), nullptr);
    EXPECT_EQ(root.remove("missing"), 0u);
}

TEST(YAMLBuild, DuplicateKeysCompareByTextAndCollectionKeysByContent) {
    // The integer 1 and the string "1" count as the same key, since the comparison is by text and
    // ignores the resolved type.
    auto quoted = parseYAML("1: a\n\"1\": b\n");
    ASSERT_TRUE(quoted.ok());
    EXPECT_NE(quoted->root.duplicateKey(), nullptr);

    auto complex = parseYAML("? [a, b]\n: 1\n? [a, c]\n: 2\n? [a, b]\n: 3\n");
    ASSERT_TRUE(complex.ok());
    ASSERT_NE(complex->root.duplicateKey(), nullptr);
    // [a, b] and [a, c] differ in one element and do not clash; the third key repeats the first
    // and starts on the fifth line, which is 4 counted from zero.
    EXPECT_EQ(complex->root.duplicateKey()->start().line, 4u);

    auto distinct = parseYAML("a: {x: 1}\nb: {x: 1}\n");
    ASSERT_TRUE(distinct.ok());
    EXPECT_EQ(distinct->root.duplicateKey(), nullptr);  // only one level is looked at
}

TEST(YAMLBuild, AccessorsRefuseTheWrongKind) {
    // Asking a node for something its kind does not have gives null or 0, not an exception, so
    // callers can probe a tree of unknown shape.
    YAMLNode scalar = YAMLNode::string("x");
    EXPECT_EQ(scalar.find("x"), nullptr);
    EXPECT_EQ(scalar.at(0), nullptr);
    EXPECT_EQ(scalar.size(), 0u);

    YAMLNode list = YAMLNode::sequence();
    list.append(YAMLNode::string("a"));
    EXPECT_EQ(list.at(0)->text(), "a");
    // An index equal to the size is already out of range and gives null.
    EXPECT_EQ(list.at(1), nullptr);
    EXPECT_EQ(list.find("a"), nullptr);
    EXPECT_EQ(list.duplicateKey(), nullptr);
}

}  // namespace
}  // namespace tavrin::yaml
