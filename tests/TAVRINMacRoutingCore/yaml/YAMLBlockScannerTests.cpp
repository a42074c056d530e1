// The block scanner must read every text it takes exactly as libyaml does (nodes, styles, tags
// and source marks), and leave to libyaml every text that libyaml refuses.
#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLBlockScannerCore.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLError.hpp"
#include "YAMLRefusalOptions.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::yaml {
namespace {

std::string markText(const YAMLMark& m) {
    return std::to_string(m.offset) + "/" + std::to_string(m.line) + ":" + std::to_string(m.column);
}

// Everything a reader can see of a tree, one line per node.
void dump(const YAMLNode& node, int depth, std::string& out) {
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
    out += std::to_string(static_cast<int>(node.kind())) + " tag=" + node.tag();
    if (node.hasSourceRange())
        out += " [" + markText(node.start()) + " " + markText(node.end()) + "]";
    if (node.isScalar()) {
        out +=
            " style=" + std::to_string(static_cast<int>(node.style())) + " '" + node.text() + "'\n";
        return;
    }
    out += " flow=" + std::to_string(static_cast<int>(node.collectionStyle())) + "\n";
    for (const auto& item : node.items()) dump(item, depth + 1, out);
    for (const auto& entry : node.entries()) {
        dump(entry.key, depth + 1, out);
        dump(entry.value, depth + 1, out);
    }
}

std::string dump(const YAMLDocument& document) {
    std::string out = document.hasDocument ? "document\n" : "no document\n";
    dump(document.root, 0, out);
    return out;
}

// The scanner's reading, when it takes the text, equals libyaml's; a text libyaml refuses is
// never taken. Returns whether the scanner took it.
bool expectSameReading(const std::string& text, const YAMLParseOptions& options = {}) {
    auto scanned = detail::parseWithBlockScanner(text, options);
    auto reference = detail::parseWithLibYAML(text, options);
    if (!reference) {
        EXPECT_FALSE(scanned) << "libyaml refuses: " << reference.error().localizedDescription;
        return false;
    }
    if (scanned) {
        EXPECT_EQ(dump(*scanned), dump(*reference));
    }
    return scanned.has_value();
}

TEST(YAMLBlockScanner, ReadsThePlainBlockFormAsLibYAMLDoes) {
    const std::vector<std::string> taken = {
        "a: 1\n",
        "a: 1",
        "# head\n\na: 1\n  # indented comment\nb: two words  \n",
        "mixed-port: 7890\nallow-lan: false\nauthentication: []\nskip-auth-prefixes: [ ]\n",
        "name: \"Node · VLESS\"\nother: 'quoted'\nempty: \"\"\nspaced: \"  a  \"\n",
        "日本: \"香港 01\"\nafter: 'ü' \nx: 🇭🇰 plain\n",
        "tun:\n  enable: false\n  dns-hijack:\n    - any:53\n    - tcp://any:53\n",
        "ports: [80, 8080-8880, \"x y\", 'z', -1]\n",
        "proxies:\n  - name: \"a\"\n    type: vless\n    reality-opts:\n      public-key: k\n"
        "  - name: b\n    udp: true\n\n    port: 443\n",
        "rules:\n  - DOMAIN,ipinfo.io,PROXY\n  - MATCH,DIRECT\n",
        // Empty values: before a sibling, before a shallower line, at the very end.
        "secret:\nexternal-controller: 127.0.0.1:1\n",
        "a:\n  b:\nc: 1\n",
        "a:\n  - x: \n  - y:\n",
        "last:",
        "a:b: c\nkey with blanks  : v\n-1: x2\n",
        "hosts:\n  - ::1/128\n  - -x\n  - ?y\nv: :z\n",
        "- a\n- \"b\"\n- [1, 2]\n- k: v\n  l: w\n",
        "a:\n    deep: 1\nb: 2\n",
        "<<: merge as a key\n",
        "dup: 1\ndup: 2\n",
    };
    for (const auto& text : taken) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(expectSameReading(text));
    }
}

TEST(YAMLBlockScanner, LeavesEverythingElseToLibYAML) {
    const std::vector<std::string> declined = {
        "",
        "# only a comment\n",
        "scalar\n",
        "  a: 1\n  b: 2\n",
        "---\na: 1\n",
        "a: 1\n...\n",
        "%YAML 1.2\n---\na: 1\n",
        "a: 1\r\nb: 2\r\n",
        "a:\tb\n",
        "\xEF\xBB\xBF"
        "a: 1\n",
        "a: x\xC2\x85y\n",
        "a: 1 # comment\n",
        "a: \"x\\\"y\"\n",
        "a: 'it''s'\n",
        "a: \"open\nb: c\"\n",
        "a: 'open\nb: c'\n",
        "a: [1,\n  2]\n",
        "a: [1, ]\n",
        "a: [[1]]\n",
        "a: {b: c}\n",
        "{a: 1}\n",
        "a: &x 1\nb: *x\n",
        "a: !!str 1\n",
        "a: |\n  text\n",
        "a: >\n  text\n",
        "a: plain\n  continued\n",
        "a:\n  plain on the next line\n",
        "a:\n- indentless\n",
        "? complex\n: key\n",
        "\"quoted key\": v\n",
        "- - nested\n",
        "-\n  a: 1\n",
        "a: b: c\n",
        "a: 1\n b: 2\n",
        "a:\n  b: 1\n c: 2\n",
        "a: 1\n- b\n",
        "a: @reserved\n",
        "a: \x7F\n",
        "a: \xFF\n",
        "a: \xC0\xAF\n",
        std::string(1100, 'k') + ": long key\n",
        std::string("a: x\0y\n", 7),
    };
    for (const auto& text : declined) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(expectSameReading(text));
    }
}

TEST(YAMLBlockScanner, RefusalsAndBoundsAreLibYAMLs) {
    const std::string& text = kRefusableText;
    const auto [duplicates, fewEvents, shallow, fewNodes] = refusingOptions();
    for (const YAMLParseOptions& options : {duplicates, fewEvents, shallow, fewNodes}) {
        auto read = parseYAML(text, options);
        auto reference = detail::parseWithLibYAML(text, options);
        ASSERT_FALSE(reference);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, reference.error().code);
        EXPECT_EQ(read.error().localizedDescription, reference.error().localizedDescription);
    }
}

TEST(YAMLBlockScanner, TakesEveryRenderedConfiguration) {
    const std::filesystem::path root = std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests";
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(root / "TAVRINMacRoutingCore/config/golden"))
        files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_TRUE(expectSameReading(testing::readFile(file)));
    }
}

TEST(YAMLBlockScanner, LeavesOutTheValuesOfOtherTopLevelKeysOnRequest) {
    const std::string text =
        "proxies:\n  - name: a\n    port: 1\n  - b\nsecret: s\nnested:\n  secret: t\n"
        "flows: [1, 2]\n";
    YAMLParseOptions options;
    options.topLevelKeys = {"secret"};
    auto full = parseYAML(text);
    ASSERT_TRUE(full);
    for (bool scanner : {true, false}) {
        SCOPED_TRACE(scanner);
        auto read = scanner ? detail::parseWithBlockScanner(text, options)
                            : std::optional<YAMLDocument>(*detail::parseWithLibYAML(text, options));
        ASSERT_TRUE(read);
        const YAMLNode& root = read->root;
        ASSERT_EQ(root.entries().size(), 4u);
        EXPECT_EQ(*root.find("secret"), *full->root.find("secret"));
        for (const auto* key : {"proxies", "nested", "flows"}) {
            SCOPED_TRACE(key);
            const YAMLNode* left = root.find(key);
            const YAMLNode* whole = full->root.find(key);
            EXPECT_EQ(left->kind(), whole->kind());
            EXPECT_EQ(left->collectionStyle(), whole->collectionStyle());
            EXPECT_TRUE(left->empty());
            EXPECT_EQ(left->start(), whole->start());
            EXPECT_EQ(left->end(), whole->end());
        }
    }
    // An alias still copies what it refers to, even from inside a value left out.
    options.topLevelKeys = {"secret"};
    auto aliased = parseYAML("base:\n  inner: &s [1, 2]\nsecret: *s\n", options);
    ASSERT_TRUE(aliased);
    EXPECT_EQ(aliased->root.find("secret")->size(), 2u);
}

// The character check's two-byte form tests the lead byte's range instead of decoding: the
// same answer as the decoded code point (well-formed, printable from U+00A0) for every lead
// below E0 and every byte after it, at the text's end too.
TEST(YAMLBlockScanner, TwoByteCharactersAreCheckedAsDecoded) {
    for (unsigned lead = 0x80; lead < 0xE0; ++lead) {
        for (unsigned next = 0; next < 0x100; ++next) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(lead),
                                            static_cast<unsigned char>(next)};
            const unsigned code = (lead & 0x1Fu) << 6 | (next & 0x3Fu);
            const bool wellFormed = (lead & 0xE0) == 0xC0 && (next & 0xC0) == 0x80;
            const int expected = wellFormed && code >= 0xA0 ? 2 : 0;
            EXPECT_EQ(detail::blockscan::plainCharacterLength(bytes, bytes + 2), expected)
                << std::hex << lead << " " << next;
            EXPECT_EQ(detail::blockscan::plainCharacterLength(bytes, bytes + 1), 0);
        }
    }
}

}  // namespace
}  // namespace tavrin::yaml

namespace tavrin::yaml {
namespace {

struct MutatedText {
    std::string text;
    bool fewKeys = false;  // read with topLevelKeys
};

// Rendered configurations with YAML's special characters dropped in at random places. Seeded, so
// a failure repeats; TAVRIN_YAML_MUTATION_ROUNDS makes more.
std::vector<MutatedText> mutatedConfigurations() {
    const std::filesystem::path golden =
        std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";
    std::vector<std::vector<std::string>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(golden)) {
        std::vector<std::string> lines;
        std::string line;
        for (char c : testing::readFile(entry.path())) {
            line += c;
            if (c == '\n') lines.push_back(std::exchange(line, {}));
        }
        if (!line.empty()) lines.push_back(line);
        seeds.push_back(std::move(lines));
    }
    if (seeds.empty()) return {};

    static const std::vector<std::string> pieces = {
        ":",
        ": ",
        " :",
        "-",
        "- ",
        "#",
        " #",
        "\"",
        "'",
        "[",
        "]",
        "{",
        "}",
        ",",
        ", ",
        "!",
        "!!str ",
        "&a ",
        "*a",
        "|",
        ">",
        "%",
        "@",
        "`",
        "?",
        "? ",
        "\n",
        " ",
        "  ",
        "\t",
        "\r",
        "\\",
        "\\\"",
        "...",
        "---",
        "\xC2\x85",
        "\xEF\xBB\xBF",
        "\xE2\x80\xA8",
        "\xC3",
        "\x7F",
        "\x01",
        std::string(1, '\0'),
        "~",
        "null",
        "0x1F",
        "1e400",
        ".inf",
        "<<",
        "'' ",
        "\"\"",
    };
    std::size_t rounds = 4000;
    if (const char* env = std::getenv("TAVRIN_YAML_MUTATION_ROUNDS"))
        rounds = std::strtoul(env, nullptr, 10);
    std::mt19937 random(20261219);
    std::vector<MutatedText> all;
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto& lines = seeds[random() % seeds.size()];
        // A window of lines keeps each text small; the whole file now and then.
        std::size_t first = 0;
        std::size_t count = lines.size();
        if (random() % 8 != 0) {
            first = random() % lines.size();
            count = 1 + random() % 12;
        }
        std::string text;
        for (std::size_t i = first; i < lines.size() && i < first + count; ++i) text += lines[i];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % (text.size() + 1);
            switch (random() % 4) {
                case 0:
                case 1:
                    text.insert(at, pieces[random() % pieces.size()]);
                    break;
                case 2:
                    text.erase(at, 1 + random() % 4);
                    break;
                default:  // indent or outdent the line that holds `at`
                {
                    const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
                    const std::size_t lineStart = start == std::string::npos ? 0 : start + 1;
                    if (random() % 2 == 0)
                        text.insert(lineStart, "  ");
                    else if (text.compare(lineStart, 2, "  ") == 0)
                        text.erase(lineStart, 2);
                }
            }
        }
        const bool fewKeys = random() % 2 == 0;
        all.push_back({std::move(text), fewKeys});
    }
    return all;
}

// Wherever the scanner takes a mutated text, it must read it as libyaml does.
TEST(YAMLBlockScanner, MutatedConfigurationsReadAsLibYAMLReadsThem) {
    const auto mutated = mutatedConfigurations();
    ASSERT_FALSE(mutated.empty());
    std::size_t taken = 0;
    for (std::size_t round = 0; round < mutated.size(); ++round) {
        YAMLParseOptions options;
        if (mutated[round].fewKeys) options.topLevelKeys = {"secret", "external-controller"};
        SCOPED_TRACE("round " + std::to_string(round) + ":\n" + mutated[round].text);
        if (expectSameReading(mutated[round].text, options)) ++taken;
        if (::testing::Test::HasFailure()) break;
    }
    // The mutations must leave enough texts in the scanner's form to test it at all.
    EXPECT_GT(taken, mutated.size() / 20);
}

// Every event as text, marks included; the scan's answer last.
class RecordingSink final : public detail::YAMLEventSink {
public:
    explicit RecordingSink(bool columns) : columns_(columns) {}
    bool onEvent(const detail::YAMLEvent& event) override {
        record_ += std::to_string(static_cast<int>(event.type)) + " " + markText(event.start) +
                   " " + markText(event.end) + " " + std::to_string(static_cast<int>(event.style)) +
                   (event.flow ? " flow" : "") + " '" + std::string(event.value) + "'\n";
        return true;
    }
    bool wantsColumns() const override { return columns_; }
    std::string take(bool scanned) {
        return std::exchange(record_, {}) + (scanned ? "taken" : "declined");
    }

private:
    bool columns_;
    std::string record_;
};

// Every block road this machine has, each against the scalar road.
std::vector<detail::ScanRoad> blockRoads() {
    std::vector<detail::ScanRoad> roads;
    for (const auto road : {detail::ScanRoad::sse2, detail::ScanRoad::avx2})
        if (detail::hasScanRoad(road)) roads.push_back(road);
    return roads;
}

void expectSameOnBothRoads(const std::string& text) {
    static const std::vector<detail::ScanRoad> roads = blockRoads();
    for (const bool columns : {true, false}) {
        RecordingSink scalar(columns);
        const bool byScalar = detail::scanPlainBlockYAML(text, scalar, detail::ScanRoad::scalar);
        const std::string expected = scalar.take(byScalar);
        for (const auto road : roads) {
            RecordingSink vector(columns);
            const bool byVector = detail::scanPlainBlockYAML(text, vector, road);
            // A declined text may stop at different points; only what is taken must match
            // event for event.
            ASSERT_EQ(byVector, byScalar)
                << "columns " << columns << " road " << static_cast<int>(road);
            if (byVector) {
                EXPECT_EQ(vector.take(byVector), expected)
                    << "columns " << columns << " road " << static_cast<int>(road);
            }
        }
    }
}

// The vector road reads lines from bit masks of 64-byte blocks (lines of up to 63 bytes) and
// checks characters block by block; the scalar road reads byte by byte. Both must give the same
// events on every text, above all where lines, quotes and characters cross blocks.
TEST(YAMLBlockScanner, BothRoadsGiveTheSameEvents) {
    // The roads a CPU may choose are each tested where the machine has them.
    EXPECT_TRUE(detail::hasScanRoad(detail::ScanRoad::scalar));
    if (!detail::hasScanRoad(detail::ScanRoad::avx2))
        std::cerr << "this CPU has no AVX2: its road is not tested here\n";
    const std::filesystem::path golden =
        std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / "tests/TAVRINMacRoutingCore/config/golden";
    for (const auto& entry : std::filesystem::directory_iterator(golden)) {
        SCOPED_TRACE(entry.path().filename().string());
        expectSameOnBothRoads(testing::readFile(entry.path()));
    }
    // Lines that end before, at and after the masks' 63 bytes, at every offset in a block.
    const std::vector<std::string> lines = {
        "name: \"Tokyo 2 \xC2\xB7 VLESS\"\n",
        "k:\n  - \"TAVRIN \xC2\xB7 \xE4\xB8\x93\xE7\xBA\xBF\"\n  - x: y\n",
        "k: 'it''s'\n",
        "k: \"a\\\"b\"\n",
        "k: v # comment\n",
        "k: a:b, [c] {d} 'e' \"f\" #g\n",
        "k: [80, \"x\", 'y']\n",
        "k: \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 flag\n",
        "k: bad \xC3(\n",
        "k: del \x7F\n",
    };
    // Key lines below a sibling key, which the lane hands to the key-line rules: blanks before
    // the colon, stops in the key, quotes and plain values the rules read apart or refuse.
    const std::vector<std::string> keyLines = {
        "k : v\n",     "k  :\n",       "k:   \n",      "k,x: v\n",      "k[x]: v\n",
        "k#x: v\n",    "k: \"a,b\"\n", "k: \"ab,  \n", "k: \"ab\" x\n", "k: \"ab\"'\n",
        "k: 'ab'  \n", "k: 'a\"b'\n",  "k: \"a'b\"\n", "k: \"\"\n",     "k: ''\n",
        "k: ab  \n",   "k: a:b\n",     "k: a: b\n",    "k: a:\n",       "k: a #c\n",
        "k: -a\n",     "k: - a\n",     "k: ?a\n",      "k: :a\n",       "k: [a]\n",
        "k: {a}\n",
    };
    // A line of about `length` bytes after a first line of `shift` bytes, then a last one.
    const auto framed = [](std::size_t shift, std::size_t length, const std::string& line) {
        const std::size_t key = length > line.size() ? length - line.size() : 0;
        return std::pair<std::string, std::string>(
            "pad: " + std::string(shift, 'x') + "\n",
            "a" + std::string(key, 'b') + line + "last: \"" + std::string(shift % 17, 'q') + "\"");
    };
    for (std::size_t shift = 0; shift < 70; ++shift) {
        for (const std::size_t length : {50u, 61u, 62u, 63u, 64u, 65u, 130u}) {
            for (const auto& line : lines) {
                const auto [pad, below] = framed(shift, length, line);
                SCOPED_TRACE(pad + below);
                expectSameOnBothRoads(pad + below);
                expectSameOnBothRoads(pad + below + "\n");
                if (::testing::Test::HasFailure()) return;
            }
        }
        // Below a key of a nested mapping (and, at a few offsets, after an empty value), where
        // a key line may be read from its bits alone; lines that end before, at and after 63.
        for (const std::size_t length : {50u, 60u, 61u, 62u}) {
            for (const auto* list : {&lines, &keyLines}) {
                for (const auto& line : *list) {
                    const auto [pad, below] = framed(shift, length, line);
                    SCOPED_TRACE(pad + below);
                    expectSameOnBothRoads(pad + "m:\n  x: 1\n  " + below);
                    if (shift < 4) expectSameOnBothRoads("m:\n  x:\n  " + below);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    for (const auto& mutated : mutatedConfigurations()) {
        SCOPED_TRACE(mutated.text);
        expectSameOnBothRoads(mutated.text);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace tavrin::yaml
