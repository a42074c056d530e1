/*
 * Checks how UTF-8 text is counted and cut by grapheme cluster, so that accents, flags and joined
 * emoji stay whole.
 */
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::text {
namespace {

TEST(GraphemeTest, CountsWhatAUserSeesAsOneCharacter) {
    const struct {
        const char* name;
        std::string text;
        std::size_t graphemes;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"combining accent", "e\u0301x", 2},
        {"flag", "\U0001F1EF\U0001F1F5", 1},
        {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
        {"skin tone", "\U0001F44B\U0001F3FD!", 2},
        {"CR LF", "a\r\nb", 3},
        {"Hangul jamo", "\u1100\u1161\u11A8", 1},
        {"invalid byte",
         "a\xFF"
         "b",
         3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeCount(c.text), c.graphemes) << c.name;
    }
}

TEST(GraphemeTest, PrefixNeverSplitsACluster) {
    // Three clusters in twelve bytes: the accented e takes 3, the flag's two regional indicators 8
    // and z 1. A cut by bytes or scalars could end between e and its accent or halve the flag.
    const std::string text = "e\u0301\U0001F1EF\U0001F1F5z";
    EXPECT_EQ(prefixGraphemes(text, 0), "");
    EXPECT_EQ(prefixGraphemes(text, 1), "e\u0301");
    EXPECT_EQ(prefixGraphemes(text, 2), "e\u0301\U0001F1EF\U0001F1F5");
    EXPECT_EQ(prefixGraphemes(text, 3), text);
    // A limit past the end gives the whole text.
    EXPECT_EQ(prefixGraphemes(text, 99), text);
    EXPECT_EQ(prefixGraphemes("", 5), "");
}

}  // namespace
}  // namespace tavrin::text
