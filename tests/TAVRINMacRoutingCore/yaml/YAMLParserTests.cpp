/*
 * Feeds texts to the parser and checks what comes back: byte-exact source ranges, document
 * information, expanded aliases, and the error code and position of input that must be refused.
 * The limits on events, depth, nodes and copied alias nodes are tested both with plainly hostile
 * texts and with small ones that sit right at the limit and one step past it. Positions follow two
 * conventions: lines and columns on nodes count from zero, while those in an error's userInfo
 * count from one.
 */
#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::yaml {
namespace {

// Cuts the node's text out of the source by byte offsets, the end being exclusive. The source must
// be the very string that was parsed, or the offsets mean nothing.
std::string sourceText(std::string_view source, const YAMLNode& node) {
    EXPECT_TRUE(node.hasSourceRange());
    EXPECT_LE(node.start().offset, node.end().offset);
    EXPECT_LE(node.end().offset, source.size());
    return std::string(source.substr(node.start().offset, node.end().offset - node.start().offset));
}

// Characters of two, three and four bytes come before the nodes under test, so an offset counted
// in characters would cut the wrong slice.
TEST(YAMLParse, ByteRangesPointAtTheSourceTextPastMultibyteCharacters) {
    const std::string source =
        "# 注释 — comment\n"
        "name: \"🇭🇰 香港 01\"\n"
        "日本: 'ü'\n"
        "list: [a, {k: v}, \"é\"]\n"
        "block:\n"
        "  - x: 1\n"
        "    y: |\n"
        "      line\n"
        "  - last\n"
        "\n"
        "# trailing comment\n"
        "tail: !!str 42\n";
    auto document = parseYAML(source);
    ASSERT_TRUE(document.ok()) << document.error().localizedDescription;
    const YAMLNode& root = document->root;

    // The range of a quoted scalar includes its quotes, and that of a tagged one starts at the
    // tag, as "tail" shows below.
    EXPECT_EQ(sourceText(source, *root.find("name")), "\"🇭🇰 香港 01\"");
    EXPECT_EQ(sourceText(source, root.entries()[1].key), "日本");
    EXPECT_EQ(sourceText(source, *root.find("日本")), "'ü'");
    EXPECT_EQ(sourceText(source, *root.find("list")), "[a, {k: v}, \"é\"]");
    EXPECT_EQ(sourceText(source, *root.find("list")->at(1)), "{k: v}");
    EXPECT_EQ(sourceText(source, *root.find("list")->at(2)), "\"é\"");
    EXPECT_EQ(sourceText(source, *root.find("block")->at(1)), "last");
    // A block collection ends with its last entry, not at the comment or key after it.
    EXPECT_EQ(sourceText(source, *root.find("block")), "- x: 1\n    y: |\n      line\n  - last");
    EXPECT_EQ(sourceText(source, *root.find("tail")), "!!str 42");

    const YAMLNode& tail = *root.find("tail");
    EXPECT_EQ(tail.start().line, 11u);
    // The value's column is 6 because "tail: " has six characters. For the key 日本 the value starts
    // at column 4, although the key, colon and space take eight bytes.
    EXPECT_EQ(tail.start().column, 6u);
    EXPECT_EQ(root.entries()[1].value.start().column, 4u);  // characters, not bytes
}

TEST(YAMLParse, DocumentInfoAndEmptyStreams) {
    auto directives = parseYAML("%YAML 1.1\n%TAG !e! tag:example.com,2024:\n--- !e!thing x\n...\n");
    ASSERT_TRUE(directives.ok()) << directives.error().localizedDescription;
    EXPECT_TRUE(directives->hasDocument);
    ASSERT_TRUE(directives->info.version.has_value());
    EXPECT_EQ(directives->info.version->minor, 1);
    ASSERT_EQ(directives->info.tagDirectives.size(), 1u);
    EXPECT_EQ(directives->info.tagDirectives[0].handle, "!e!");
    EXPECT_TRUE(directives->info.explicitStart);
    EXPECT_TRUE(directives->info.explicitEnd);
    // The handle !e! is replaced by the prefix from the %TAG line, so !e!thing becomes
    // tag:example.com,2024:thing.
    EXPECT_EQ(directives->root.tag(), "tag:example.com,2024:thing");

    // A stream without a document is no error. hasDocument tells it apart from a document whose
    // content is null, since the root is null in both cases.
    for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
        auto document = parseYAML(empty);
        ASSERT_TRUE(document.ok()) << empty;
        EXPECT_FALSE(document->hasDocument);
        EXPECT_TRUE(document->root.isNull());
    }
    auto bom = parseYAML("\xEF\xBB\xBFk: v\n");
    ASSERT_TRUE(bom.ok());
    EXPECT_EQ(bom->root.find("k")->text(), "v");
    // The byte order mark is skipped as content but still counted in offsets, so the first key
    // starts at byte 3 and slices of the original buffer stay right.
    EXPECT_EQ(bom->root.entries()[0].key.start().offset, 3u);
}

TEST(YAMLParse, MultipleDocumentsAreRefusedOrCutAfterTheFirst) {
    const std::string two = "a: 1\n---\nb: 2\n";
    auto single = parseYAML(two);
    ASSERT_FALSE(single.ok());
    EXPECT_TRUE(isYAMLError(single.error(), YAMLErrorCode::multipleDocuments));
    EXPECT_EQ(single.error().userInfo.at("line").as_int64(), 2);

    YAMLParseOptions firstOnly;
    firstOnly.documents = YAMLDocumentPolicy::firstOnly;
    // The rest of the stream is not read, so an error there does not count.
    auto first = parseYAML("a: 1\n---\nb: [unclosed\n", firstOnly);
    ASSERT_TRUE(first.ok()) << first.error().localizedDescription;
    EXPECT_EQ(first->root.find("a")->asInt64(), 1);
    EXPECT_EQ(first->root.find("b"), nullptr);
}

TEST(YAMLParse, AliasesExpandToCopiesWhenAllowed) {
    auto document = parseYAML(
        "base: &b {type: ss, port: 1}\n"
        "one: *b\n"
        "word: &w \"quoted\"\n"
        "two: *w\n"
        "later: &b other\n"
        "three: *b\n");
    ASSERT_TRUE(document.ok()) << document.error().localizedDescription;
    const YAMLNode& root = document->root;
    // The alias yields a full copy that compares equal to the anchored node; a copied scalar keeps
    // its quoting style too.
    EXPECT_EQ(*root.find("one"), *root.find("base"));
    EXPECT_EQ(root.find("two")->style(), YAMLScalarStyle::doubleQuoted);
    EXPECT_EQ(root.find("three")->text(), "other");  // a redefined anchor takes the newer node

    // The anchor is still open when *x is met inside it, so there is no finished node to copy. It
    // shares the code of an unknown alias, and the words in the message tell the two apart.
    auto recursive = parseYAML("a: &x [1, *x]\n");
    ASSERT_FALSE(recursive.ok());
    EXPECT_TRUE(isYAMLError(recursive.error(), YAMLErrorCode::undefinedAlias));
    EXPECT_NE(recursive.error().localizedDescription.find("holds it"), std::string::npos);

    auto undefined = parseYAML("a: *nowhere\n");
    ASSERT_FALSE(undefined.ok());
    EXPECT_TRUE(isYAMLError(undefined.error(), YAMLErrorCode::undefinedAlias));
}

// Builds ten short lines that expand enormously: a0 is a sequence of 9 scalars, 10 nodes, and each
// later one holds nine aliases to the one before. That makes 1+9*10 = 91 nodes for a1, 820 for a2
// and almost four billion for a9.
std::string billionLaughs() {
    std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 10; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) text += (j ? ", " : "") + prev;
        text += "]\n";
    }
    return text;
}

// The text is a std::string and not a C string because some cases contain NUL bytes.
struct HostileCase {
    const char* name;
    std::string text;
    YAMLParseOptions options;
    YAMLErrorCode code;
};

// Refuses anchors and aliases outright instead of expanding them.
YAMLParseOptions refusing() {
    YAMLParseOptions options;
    options.aliases = YAMLAliasPolicy::refuse;
    return options;
}

YAMLParseOptions withEvents(std::size_t events) {
    YAMLParseOptions options;
    options.maxEvents = events;
    return options;
}

YAMLParseOptions refusingDuplicates() {
    YAMLParseOptions options;
    options.refuseDuplicateKeys = true;
    return options;
}

TEST(YAMLParse, HostileInputsAreRefusedWithTheirReason) {
    // The UTF-16 and NUL cases pass their length by hand, 10 and 7 bytes, since a C string would
    // end at the first zero byte; change the text and the count must follow. With anchors refused,
    // a mere unused anchor is enough to fail, and an alias to nothing reports anchorsRefused, not
    // undefinedAlias.
    const HostileCase cases[] = {
        {"billion laughs", billionLaughs(), {}, YAMLErrorCode::tooManyNodes},
        {"billion laughs, node bound only", billionLaughs(),
         [] {
             YAMLParseOptions options;
             // Copied nodes count towards both limits, so with equal values the total cannot have
             // room left once the alias count has run out.
             options.maxAliasNodes = options.maxNodes = 200'000;
             return options;
         }(),
         YAMLErrorCode::tooManyNodes},
        {"billion laughs, refusing", billionLaughs(), refusing(), YAMLErrorCode::anchorsRefused},
        {"deep flow nesting",
         std::string(10000, '[') + std::string(10000, ']'),
         {},
         YAMLErrorCode::tooDeep},
        {"deep block nesting",
         [] {
             std::string text;  // "- - - ... x": each dash opens a block sequence
             for (int i = 0; i < 10000; ++i) text += "- ";
             return text + "x\n";
         }(),
         {},
         YAMLErrorCode::tooDeep},
        {"deep indented mappings",
         [] {
             std::string text;
             // Every line is indented one space more than the last, which makes each key the value
             // of the one above and nests 1000 mappings.
             for (std::size_t i = 0; i < 1000; ++i) text += std::string(i, ' ') + "k:\n";
             return text;
         }(),
         {},
         YAMLErrorCode::tooDeep},
        {"deep mapping nesting",
         std::string(10000, '{') + std::string(10000, '}'),
         {},
         YAMLErrorCode::tooDeep},
        {"unused anchor, refusing", "a: &x 1\n", refusing(), YAMLErrorCode::anchorsRefused},
        {"anchored mapping, refusing", "a: &x {b: 1}\n", refusing(), YAMLErrorCode::anchorsRefused},
        {"alias, refusing", "a: *x\n", refusing(), YAMLErrorCode::anchorsRefused},
        {"event bound",
         [] {
             // 1001 scalars in one flat sequence: depth stays small and the event limit of 100 is
             // what stops it.
             std::string text = "[1";
             for (int i = 0; i < 1000; ++i) text += ", 1";
             return text + "]";
         }(),
         withEvents(100), YAMLErrorCode::tooManyEvents},
        {"invalid UTF-8", "k: \"\xC3\x28\"\n", {}, YAMLErrorCode::encoding},
        {"truncated UTF-8", "k: v\xE2\x82", {}, YAMLErrorCode::encoding},
        {"UTF-16 text", std::string("\xFF\xFEk\0:\0 \0v\0", 10), {}, YAMLErrorCode::encoding},
        {"NUL character", std::string("k: a\0b\n", 7), {}, YAMLErrorCode::encoding},
        {"tab as indentation", "tun:\n\tenable: true\n", {}, YAMLErrorCode::syntax},
        {"unterminated double quote", "a: 1\nsecret: \"abc\n", {}, YAMLErrorCode::syntax},
        {"unterminated single quote", "secret: 'abc", {}, YAMLErrorCode::syntax},
        {"unclosed flow sequence", "dns-hijack: [any:53\n", {}, YAMLErrorCode::syntax},
        {"bad indentation", "a:\n  b: 1\n c: 2\n", {}, YAMLErrorCode::syntax},
        {"duplicate key, refusing", "tun:\n  enable: true\n  enable: false\n", refusingDuplicates(),
         YAMLErrorCode::duplicateKey},
    };
    for (const auto& c : cases) {
        auto document = parseYAML(c.text, c.options);
        // Reading error() needs a failed result, so this must stop the test; the case name tells
        // which entry was wrongly accepted.
        ASSERT_FALSE(document.ok()) << c.name;
        const Error& error = document.error();
        EXPECT_EQ(error.domain, "YAML") << c.name;
        EXPECT_EQ(error.code, static_cast<std::int64_t>(c.code))
            << c.name << ": " << error.localizedDescription;
        // Every refusal must carry a position, including those raised by a limit and not by bad
        // syntax.
        EXPECT_GE(error.userInfo.at("line").as_int64(), 1) << c.name;
        EXPECT_GE(error.userInfo.at("column").as_int64(), 1) << c.name;
        EXPECT_FALSE(error.localizedDescription.empty()) << c.name;
    }
}

TEST(YAMLParse, ErrorsCarryLibyamlsProblemAndPosition) {
    auto unterminated = parseYAML("a: 1\nsecret: \"abc\n");
    ASSERT_FALSE(unterminated.ok());
    const Error& error = unterminated.error();
    EXPECT_EQ(error.userInfoText("problem"), "found unexpected end of stream");
    EXPECT_EQ(error.userInfoText("context"), "while scanning a quoted scalar");
    EXPECT_EQ(error.userInfo.at("line").as_int64(), 3);
    EXPECT_NE(error.localizedDescription.find("line 3"), std::string::npos);
    EXPECT_NE(error.localizedDescription.find("found unexpected end of stream"), std::string::npos);

    auto tab = parseYAML("tun:\n\tenable: true\n");
    ASSERT_FALSE(tab.ok());
    EXPECT_EQ(tab.error().userInfo.at("line").as_int64(), 2);
    EXPECT_EQ(tab.error().userInfo.at("column").as_int64(), 1);

    auto invalid = parseYAML("k: ok\nv: \"\xC3\x28\"\n");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().userInfoText("problem"), "invalid trailing UTF-8 octet");
    EXPECT_EQ(invalid.error().userInfo.at("line").as_int64(), 2);
    // Offsets count bytes from zero: "k: ok" and its break take 0 to 5, then v, colon, space and
    // quote 6 to 9, the lead byte C3 is at 10 and the byte that cannot follow it at 11.
    EXPECT_EQ(invalid.error().userInfo.at("offset").as_int64(), 11);  // the bad octet

    // The clash is in a nested mapping, so the refusal is not limited to the root. The position is
    // that of the second "c".
    auto duplicate = parseYAML("a: 1\nb:\n  c: 1\n  c: 2\n", refusingDuplicates());
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().userInfo.at("line").as_int64(), 4);
    EXPECT_NE(duplicate.error().localizedDescription.find("\"c\""), std::string::npos);
}

TEST(YAMLParse, BoundsAdmitInputRightAtTheirLimits) {
    // "[a, b]" is stream, document, sequence start, two scalars, sequence end, document, stream.
    auto exact = parseYAML("[a, b]", withEvents(8));
    EXPECT_TRUE(exact.ok());
    auto over = parseYAML("[a, b]", withEvents(7));
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(isYAMLError(over.error(), YAMLErrorCode::tooManyEvents));

    YAMLParseOptions depth;
    // Depth counts collections, not scalars: root, {b: ...} and [c] make three, and [[c]] adds a
    // fourth. In the alias case the anchored value fits where it is defined, at depth three, and
    // goes over only when copied under "b".
    depth.maxDepth = 3;
    EXPECT_TRUE(parseYAML("a: {b: [c]}", depth).ok());
    EXPECT_FALSE(parseYAML("a: {b: [[c]]}", depth).ok());
    // An alias counts with the depth of what it copies.
    EXPECT_FALSE(parseYAML("x: &x [[c]]\na: {b: *x}", depth).ok());

    YAMLParseOptions nodes;
    nodes.maxNodes = 7;  // root, 2 keys, sequence of 2, alias copy of the sequence would be 3
    EXPECT_TRUE(parseYAML("a: &s [1, 2]\nb: c", nodes).ok());
    // Five nodes exist after the first line (root, key, sequence, two items). Key "b" makes six
    // and the copy adds three, so nine exceed the limit of seven.
    auto tooMany = parseYAML("a: &s [1, 2]\nb: *s", nodes);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_TRUE(isYAMLError(tooMany.error(), YAMLErrorCode::tooManyNodes));

    YAMLParseOptions aliasNodes;
    aliasNodes.maxAliasNodes = 6;  // two copies of a three-node sequence
    EXPECT_TRUE(parseYAML("a: &s [1, 2]\nb: *s\nc: *s", aliasNodes).ok());
    auto expanded = parseYAML("a: &s [1, 2]\nb: *s\nc: *s\nd: *s", aliasNodes);
    ASSERT_FALSE(expanded.ok());
    EXPECT_TRUE(isYAMLError(expanded.error(), YAMLErrorCode::tooManyNodes));
    // The third copy would bring the copied nodes to nine, over six, and the error points at the
    // line of the alias that asked for it.
    EXPECT_EQ(expanded.error().userInfo.at("line").as_int64(), 4);
}

// The event limit bounds structure, not bytes. A 5 MiB scalar is one event, and the whole text
// needs eight: start and end of stream, document and mapping, plus key and value.
TEST(YAMLParse, LargeScalarPassesASmallEventBound) {
    const std::string big(5 * 1024 * 1024, 'x');
    YAMLParseOptions options = withEvents(10);
    options.aliases = YAMLAliasPolicy::refuse;
    auto plain = parseYAML("blob: " + big + "\n", options);
    ASSERT_TRUE(plain.ok()) << plain.error().localizedDescription;
    EXPECT_EQ(plain->root.find("blob")->text().size(), big.size());

    auto quoted = parseYAML("blob: \"" + big + "\"\n", options);
    ASSERT_TRUE(quoted.ok());
    // Seven bytes come before the content (blob, colon, space, quote) and the closing quote adds
    // one, giving size + 8 as the exclusive end.
    EXPECT_EQ(quoted->root.find("blob")->end().offset, big.size() + 8);
}

TEST(YAMLParse, DuplicateKeysAreKeptUnlessRefused) {
    auto document = parseYAML("a: 1\na: 2\n");
    ASSERT_TRUE(document.ok());
    // Both pairs stay in the tree by default, so size counts pairs and not distinct keys.
    EXPECT_EQ(document->root.size(), 2u);
    EXPECT_NE(document->root.duplicateKey(), nullptr);
    // The same key in two sibling mappings is no duplicate, even when duplicates are refused.
    EXPECT_TRUE(parseYAML("a: {b: 1}\nc: {b: 2}\n", refusingDuplicates()).ok());
}

}  // namespace
}  // namespace tavrin::yaml
