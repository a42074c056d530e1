// A tape must show every text it takes exactly as the tree does (kinds, texts, styles, sizes,
// marks and typed views), and take nothing the tree would refuse.
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "YAMLRefusalOptions.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavrin::yaml {
namespace {

std::string markText(const YAMLMark& m) {
    return std::to_string(m.offset) + "/" + std::to_string(m.line) + ":" + std::to_string(m.column);
}

// One line per node, for the tree and the tape alike.
template <class Node>
void dump(const Node& node, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += std::to_string(static_cast<int>(node.kind())) + " tag=" + std::string(node.tag());
    out += " [" + markText(node.start()) + " " + markText(node.end()) + "]";
    out += " size=" + std::to_string(node.size());
    if (node.isScalar()) {
        const auto asBool = node.asBool(YAMLSchema::yaml11);
        const auto asInt = node.asInt64(YAMLSchema::yaml11);
        out += " style=" + std::to_string(static_cast<int>(node.style())) + " '" +
               std::string(node.text()) +
               "' type=" + std::to_string(static_cast<int>(node.scalarType(YAMLSchema::yaml11))) +
               " null=" + std::to_string(node.isNull()) +
               " bool=" + (asBool ? std::to_string(*asBool) : "-") +
               " int=" + (asInt ? std::to_string(*asInt) : "-") + "\n";
        return;
    }
    out += " flow=" + std::to_string(static_cast<int>(node.collectionStyle())) + "\n";
    for (const auto& item : node.items()) dump(item, depth + 1, out);
    for (const auto& entry : node.entries()) {
        dump(entry.key, depth + 1, out);
        dump(entry.value, depth + 1, out);
    }
}

template <class Node>
std::string dump(const Node& node) {
    std::string out;
    dump(node, 0, out);
    return out;
}

void expectSameAsTree(const std::string& text, const YAMLParseOptions& options = {}) {
    auto tape = YAMLTape::read(text, options);
    auto tree = parseYAML(text, options);
    ASSERT_TRUE(tree) << tree.error().localizedDescription;
    ASSERT_TRUE(tape);
    EXPECT_EQ(dump(tape->root()), dump(tree->root));
}

// Readers of a few top-level keys: the other values keep their kind and range, not children.
std::vector<YAMLParseOptions> leavingOut() {
    std::vector<YAMLParseOptions> all;
    for (const std::vector<std::string>& keys :
         {std::vector<std::string>{"external-controller", "secret"},
          std::vector<std::string>{"allow-lan", "authentication"},
          std::vector<std::string>{"proxies", "tun"}}) {
        YAMLParseOptions options;
        options.topLevelKeys = keys;
        all.push_back(options);
    }
    return all;
}

TEST(YAMLTape, ReadsWhatTheTreeReads) {
    const std::vector<std::string> texts = {
        "a: 1\n",
        "a: 1",
        "# head\n\na: 1\n  # indented comment\nb: two words  \n",
        "mixed-port: 7890\nallow-lan: yes\nauthentication: []\nipv6: off\nn: ~\nx: 0x1F\n",
        "name: \"Node · VLESS\"\nother: 'quoted'\nempty: \"\"\nq: \"true\"\nbig: "
        "99999999999999999999\n",
        "日本: \"香港 01\"\nafter: 'ü' \nx: 🇭🇰 plain\n",
        "tun:\n  enable: false\n  dns-hijack:\n    - any:53\n    - tcp://any:53\n",
        "ports: [80, 8080-8880, \"x y\", 'z', -1]\nnone: []\n",
        "proxies:\n  - name: \"a\"\n    type: vless\n    reality-opts:\n      public-key: k\n"
        "  - name: b\n    udp: true\n\n    port: 443\n",
        "secret:\nexternal-controller: 127.0.0.1:1\n",
        "a:\n  b:\nc: 1\n",
        "a:\n  - x: \n  - y:\n",
        "last:",
        "- a\n- \"b\"\n- [1, 2]\n- k: v\n  l: w\n",
        "dup: 1\ndup: 2\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        expectSameAsTree(text);
        for (const auto& options : leavingOut()) expectSameAsTree(text, options);
    }
    // Denser than the slots made ahead for a text of its size: the tape grows.
    std::string dense = "items:\n";
    std::string flow = "flow: [0";
    for (int i = 0; i < 2000; ++i) {
        dense += "  - " + std::to_string(i % 10) + "\n";
        flow += ", " + std::to_string(i % 10);
    }
    expectSameAsTree(dense + flow + "]\n");
}

TEST(YAMLTape, ReadsEveryRenderedConfigurationAsTheTreeDoes) {
    const std::filesystem::path golden =
        std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(golden)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = testing::readFile(entry.path());
        expectSameAsTree(text);
        for (const auto& options : leavingOut()) expectSameAsTree(text, options);
        ++files;
    }
    EXPECT_GT(files, 0u);
}

// A tape read into the memory of the one before reads as a new one, whatever the one before
// held: a smaller text, a larger one (its slots grow), one declined in between.
TEST(YAMLTape, ReadsIntoThePreviousTapesMemoryAsANewOne) {
    std::string large = "items:\n";
    for (int i = 0; i < 800; ++i) large += "  - k: " + std::to_string(i) + "\n    v: [a, 'b']\n";
    const std::vector<std::string> texts = {"a: 1\nb: [x, y]\n", large,        "c: \"z\"\n", large,
                                            "a: &x 1\n",         "d:\n  - e\n"};
    std::optional<YAMLTape> previous = YAMLTape::read("seed: 0\n");
    ASSERT_TRUE(previous);
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::optional<YAMLTape> next =
            previous ? YAMLTape::read(text, {}, std::move(*previous)) : YAMLTape::read(text);
        const auto fresh = YAMLTape::read(text);
        ASSERT_EQ(next.has_value(), fresh.has_value());
        if (next) {
            EXPECT_EQ(dump(next->root()), dump(fresh->root()));
            EXPECT_EQ(next->nodeCount(), fresh->nodeCount());
            expectSameAsTree(text);
        }
        previous = std::move(next);
    }
}

TEST(YAMLTape, LooksUpKeysAndItemsAsTheTreeDoes) {
    const std::string text = "a: 1\nlist:\n  - x\n  - y: 2\nmap:\n  k: v\n";
    auto tape = YAMLTape::read(text);
    auto tree = parseYAML(text);
    ASSERT_TRUE(tape && tree);
    const auto root = tape->root();
    for (const char* key : {"a", "list", "map", "missing"}) {
        SCOPED_TRACE(key);
        const auto found = root.find(key);
        const YAMLNode* expected = tree->root.find(key);
        ASSERT_EQ(found.has_value(), expected != nullptr);
        if (found) {
            EXPECT_EQ(dump(*found), dump(*expected));
        }
    }
    const auto list = root.find("list");
    ASSERT_TRUE(list);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto item = list->at(i);
        const YAMLNode* expected = tree->root.find("list")->at(i);
        ASSERT_EQ(item.has_value(), expected != nullptr);
        if (item) {
            EXPECT_EQ(dump(*item), dump(*expected));
        }
    }
    // No items in a mapping, no pairs in a sequence, neither in a scalar.
    EXPECT_FALSE(root.find("map")->at(0));
    EXPECT_FALSE(list->find("x"));
    EXPECT_EQ(root.find("a")->items().begin(), root.find("a")->items().end());
    EXPECT_EQ(tape->nodeCount(), 13u);
}

// Whatever the tree refuses, or reads in a form the scanner does not take, the tape declines,
// so that its readers fall back on parseYAML and its errors.
TEST(YAMLTape, DeclinesWhatItCannotReadAsTheTreeDoes) {
    const std::string& text = kRefusableText;
    const auto [duplicates, fewEvents, shallow, fewNodes] = refusingOptions();
    for (const YAMLParseOptions& options : {duplicates, fewEvents, shallow, fewNodes}) {
        EXPECT_FALSE(parseYAML(text, options));
        EXPECT_FALSE(YAMLTape::read(text, options));
    }
    EXPECT_TRUE(YAMLTape::read(text));
    // Left-out values still count against the bounds, but are not looked into for duplicates.
    for (YAMLParseOptions options : {fewEvents, shallow, fewNodes}) {
        options.topLevelKeys = {"a"};
        EXPECT_FALSE(parseYAML(text, options));
        EXPECT_FALSE(YAMLTape::read(text, options));
    }
    YAMLParseOptions inside = duplicates;
    inside.topLevelKeys = {"a"};
    const std::string nested = "a: 1\nb:\n  c: 1\n  c: 2\n";
    EXPECT_TRUE(parseYAML(nested, inside));
    EXPECT_TRUE(YAMLTape::read(nested, inside));
    EXPECT_FALSE(YAMLTape::read(nested, duplicates));
    // A duplicate deep inside, and one among many keys.
    std::string many;
    for (int i = 0; i < 20; ++i) many += "k" + std::to_string(i) + ": v\n";
    for (const std::string& deep :
         {std::string("x:\n  - y:\n      z: 1\n      z: 2\n"), many + "k7: again\n"}) {
        SCOPED_TRACE(deep);
        EXPECT_FALSE(parseYAML(deep, duplicates));
        EXPECT_FALSE(YAMLTape::read(deep, duplicates));
        EXPECT_TRUE(YAMLTape::read(deep));
    }
    EXPECT_TRUE(YAMLTape::read(many, duplicates));
    // Forms the block scanner leaves to libyaml.
    for (const std::string& other :
         {std::string(""), std::string("# only\n"), std::string("a: &x 1\nb: *x\n"),
          std::string("a: !!str 1\n"), std::string("a: 1 # comment\n"), std::string("{a: 1}\n")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(YAMLTape::read(other));
    }
}

// Rendered configurations with YAML's special characters dropped in: wherever the
// tape takes a text, the tree reads it the same; wherever the tree refuses, the tape declines.
// Seeded, so a failure repeats.
TEST(YAMLTape, MutatedConfigurationsReadAsTheTreeReadsThem) {
    const std::filesystem::path golden =
        std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(golden))
        seeds.push_back(testing::readFile(entry.path()));
    ASSERT_FALSE(seeds.empty());
    static const std::vector<std::string> pieces = {
        ":",   ": ",       "-",   "- ", "#",      " #", "\"",      "'",    "[",
        "]",   ",",        "\n",  "  ", "\t",     "~",  "null",    "0x1F", "yes",
        "1e3", "\xC2\xB7", "&a ", "*a", "!!str ", "|",  "dup: 1\n"};
    std::mt19937 random(20261219);
    std::size_t taken = 0;
    const std::size_t rounds = 600;
    for (std::size_t round = 0; round < rounds; ++round) {
        std::string text = seeds[random() % seeds.size()];
        for (int e = 1 + static_cast<int>(random() % 3); e > 0 && !text.empty(); --e)
            text.insert(random() % (text.size() + 1), pieces[random() % pieces.size()]);
        auto options = random() % 2 == 0 ? leavingOut()[random() % 3] : YAMLParseOptions{};
        options.refuseDuplicateKeys = random() % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + ":\n" + text);
        auto tape = YAMLTape::read(text, options);
        auto tree = parseYAML(text, options);
        if (!tree) {
            EXPECT_FALSE(tape);
        } else if (tape) {
            ++taken;
            EXPECT_EQ(dump(tape->root()), dump(tree->root));
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(taken, rounds / 20);
}

}  // namespace
}  // namespace tavrin::yaml
