/*
 * Checks the text form of makeUUIDString() character by character, and that repeated calls give
 * different results.
 */
#include "TAVRINMacRoutingCore/common/UUID.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavrin {
namespace {

TEST(UUID, StandardUpperCaseVersion4Text) {
    const std::string hex = "0123456789ABCDEF";
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = makeUUIDString();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t p = 0; p < uuid.size(); ++p) {
            // 32 digits and four hyphens make up the 36 characters, grouped 8-4-4-4-12.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(uuid[p], '-') << uuid;
            } else {
                EXPECT_NE(hex.find(uuid[p]), std::string::npos) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        // This digit carries the variant: its top bits are 10, which leaves 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    }
}

TEST(UUID, FreshEachTime) {
    std::set<std::string> seen;
    // The set drops duplicates, so a single repeat would leave fewer than 1000 entries.
    for (int i = 0; i < 1000; ++i) seen.insert(makeUUIDString());
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tavrin
