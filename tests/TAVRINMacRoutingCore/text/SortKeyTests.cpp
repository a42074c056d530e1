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

}  // namespace
}  // namespace tavrin::text
