#include "TAVRINMacRoutingCore/common/NameIndex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Enough names to grow the table several times; names that share long prefixes and differ in
// length only, as generated configurations name their nodes.
TEST(NameIndex, FindsEveryNameItTookAndRefusesASecondOfTheSame) {
    std::vector<std::string> names{"", "a", "aa", "DIRECT"};
    for (int i = 0; i < 3000; ++i)
        names.push_back("TAVRIN · Node " + std::to_string(i) + " · 专线");
    NameIndex index;
    for (std::uint32_t i = 0; i < names.size(); ++i) ASSERT_TRUE(index.insert(names[i], i));
    EXPECT_EQ(index.size(), names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(index.find(names[i]), i) << names[i];
        EXPECT_FALSE(index.insert(std::string(names[i]), 7)) << names[i];
        EXPECT_EQ(index.find(names[i]), i) << names[i];
    }
    for (const char* missing : {"aaa", "TAVRIN · Node 3000 · 专线", "TAVRIN · Node 1", "direct"}) {
        EXPECT_FALSE(index.contains(missing)) << missing;
    }
    EXPECT_FALSE(NameIndex().contains(""));
}

}  // namespace
}  // namespace tavrin
