#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tavrin::text {
namespace {

int keyOrder(const std::string& a, const std::string& b) {
    const std::string keyA = localizedStandardSortKey(a);
    const std::string keyB = localizedStandardSortKey(b);
    int order = keyA.compare(keyB);
    if (order == 0) order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

TEST(LocalizedStandardSortKey, OrdersAsTheComparison) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    const std::vector<std::string> texts{"Tokyo 9",
                                         "tokyo 10",
                                         "TOKYO 010",
                                         "Osaka",
                                         "osaka",
                                         "a.b",
                                         "a-b",
                                         "a b",
                                         "",
                                         "TAVRIN · Node 2 · 自动",
                                         "TAVRIN · Node 10 · 专线",
                                         "TAVRIN · node 2 · 游戏",
                                         "Straße",
                                         "STRASSE",
                                         "é",
                                         "e",
                                         "file00",
                                         "file0",
                                         "file",
                                         "🇯🇵 Tokyo",
                                         "x.10.y",
                                         "x.9.y"};
    for (const std::string& a : texts) {
        for (const std::string& b : texts) {
            EXPECT_EQ(keyOrder(a, b), localizedStandardCompare(a, b)) << a << " / " << b;
        }
    }
    EXPECT_EQ(localizedStandardSortKey("\xFF"), "");
}

// The keys are made in parts (folded scalar by scalar, runs between dots and digits collated
// once per list); they must be GLib's key of the whole text, byte for byte, in the default "C"
// character set (GLib then converts each run) as in the pinned collation.
TEST(LocalizedStandardSortKey, IsGLibsKeyByteForByte) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    std::vector<std::string> texts{"",
                                   "a",
                                   "Tokyo 9",
                                   "TOKYO 010",
                                   "file0",
                                   "file00",
                                   "00",
                                   "0",
                                   "a00b",
                                   "a000",
                                   "x.10.y",
                                   "..",
                                   "1.2.3",
                                   "12:30",
                                   "v0.0.1-rc.007",
                                   "TAVRIN · Region 3 · Node 12 · 自动",
                                   "TAVRIN · node 2 · 游戏",
                                   "Straße ΣΑΣ",
                                   "ﬁle ①②",
                                   "e\xCC\x81 é",
                                   "🇯🇵 Tokyo 01",
                                   "İstanbul",
                                   "a\x01"
                                   "b",
                                   "\x7F~",
                                   "\xFF",
                                   "\xC0\x80"};
    // Built apart: GCC 12 warns (wrongly) on long string temporaries concatenated in place.
    texts.emplace_back("a\0b", 3);
    texts.emplace_back(300, '0');
    texts.back().push_back('1');
    texts.emplace_back("n");
    texts.back().append(256, '0').push_back('7');
    std::vector<std::string_view> views(texts.begin(), texts.end());
    const SortKeys batch = localizedStandardSortKeys(views);
    ASSERT_EQ(batch.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(localizedStandardSortKey(texts[i]), glibSortKey(texts[i])) << texts[i];
        EXPECT_EQ(batch[i], glibSortKey(texts[i])) << texts[i];
    }
}

// Each text of a list is keyed from where the previous one's key stood at the last dot or digit
// both share: families of names that share beginnings, and end or differ inside numbers, zero
// runs, dots, case or multi-byte scalars, must still get GLib's keys.
TEST(LocalizedStandardSortKey, ListKeysOfSharedBeginningsAreGLibs) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    std::vector<std::string> texts{"TAVRIN · Region 3 · Node 12 · 自动",
                                   "TAVRIN · Region 3 · Node 12 · 专线",
                                   "TAVRIN · Region 3 · Node 12 · 游戏",
                                   "TAVRIN · Region 3 · Node 123 · 自动",
                                   "TAVRIN · Region 3 · Node 120",
                                   "TAVRIN · Region 3 · Node 12",
                                   "TAVRIN · Region 3 · Node 1",
                                   "TAVRIN · Region 3 · Node 1.5",
                                   "TAVRIN · Region 3 · Node 1.",
                                   "TAVRIN · Region 3 · node 1.",
                                   "TAVRIN · REGION 3 · NODE 1.",
                                   "a00",
                                   "a000",
                                   "a00b",
                                   "a00",
                                   "a0",
                                   "a0.0",
                                   "a0.00",
                                   "a0.",
                                   "x.",
                                   "x..",
                                   "x.y",
                                   "x",
                                   "é1",
                                   "è1",
                                   "É1",
                                   "\xC3",
                                   "é2",
                                   "e\xCC\x81",
                                   "e\xCC\x81 1",
                                   "e\xCC",
                                   "e\xCC\x81 10",
                                   "Straße 1",
                                   "STRASSE 1",
                                   "Straße 10",
                                   "abc",
                                   "ab",
                                   "abc",
                                   "abc",
                                   "",
                                   "abc"};
    // Zero counts past 255 end the key; the next text shares all of it but the end.
    texts.emplace_back("n");
    texts.back().append(256, '0').push_back('7');
    texts.emplace_back("n");
    texts.back().append(256, '0').push_back('8');
    texts.emplace_back("n");
    texts.back().append(256, '0');
    texts.emplace_back("n");
    texts.back().append(255, '0').push_back('.');
    std::vector<std::string_view> views(texts.begin(), texts.end());
    const SortKeys batch = localizedStandardSortKeys(views);
    ASSERT_EQ(batch.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(batch[i], glibSortKey(texts[i])) << i << ": " << texts[i];
    }
}

// Only what follows the beginning a text shares with the previous one is checked: every pair of
// bytes (NUL, lone continuation bytes, overlong and out-of-range leads among them) and three- and
// four-byte sequences around the surrogates and the last scalar, after beginnings of every
// length, are refused or keyed as GLib does.
TEST(LocalizedStandardSortKey, ListKeysRefuseWhatGLibRefuses) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    std::vector<std::string> sequences;
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            sequences.push_back({static_cast<char>(first), static_cast<char>(second)});
        }
    }
    for (const int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5}) {
        for (int second = 0x70; second < 0xD0; ++second) {
            for (const int last : {0x00, 0x7F, 0x80, 0xBF, 0xC0}) {
                std::string sequence{static_cast<char>(lead), static_cast<char>(second),
                                     static_cast<char>(0x80), static_cast<char>(last)};
                sequences.push_back(sequence);
                sequence.pop_back();
                sequence.back() = static_cast<char>(last);
                sequences.push_back(sequence);
            }
        }
    }
    const std::vector<std::string> beginnings{"abcdefghijkl", "zyxwvutsrqpo"};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        texts.push_back(beginnings[i % 2].substr(0, i % 11) + sequences[i] + "mnopqrstu");
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    const SortKeys batch = localizedStandardSortKeys(views);
    ASSERT_EQ(batch.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(batch[i], glibSortKey(texts[i]))
            << i << ": " << ::testing::PrintToString(texts[i]);
    }
}

// Random texts over the characters the key treats apart, in sorted order so that neighbours
// share long beginnings, and shuffled.
TEST(LocalizedStandardSortKey, RandomListKeysAreGLibs) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    const std::vector<std::string> pieces{"a", "B", "0", "00", "1", "9", ".",    " ",   "·",
                                          "é", "É", "ß", "自", "İ", "ﬁ", "\xFF", "\xC3"};
    std::mt19937 random(20260);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 9);
        for (int j = 0; j < length; ++j) text += pieces[random() % pieces.size()];
        texts.push_back(std::move(text));
    }
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    for (const std::vector<std::string>* list : {&sorted, &texts}) {
        std::vector<std::string_view> views(list->begin(), list->end());
        const SortKeys batch = localizedStandardSortKeys(views);
        ASSERT_EQ(batch.size(), list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            ASSERT_EQ(batch[i], glibSortKey((*list)[i])) << i << ": " << (*list)[i];
        }
    }
}

}  // namespace
}  // namespace tavrin::text
