#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::text
