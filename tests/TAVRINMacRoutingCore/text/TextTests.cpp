/*
 * Fixes the behaviour of the UTF-8 text helpers: trimming, case mapping, scalar counting,
 * validity, letter and digit categories, and collation. Malformed bytes are fed to several of
 * them, which must carry such bytes through unchanged or count them singly. The collation test
 * sets the locale before it compares.
 */
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

namespace tavrin::text {
namespace {

// One input with the result of both trims; the two results differ only where a line break or
// separator stands at an edge.
struct TrimCase {
    const char* input;
    const char* whitespace;
    const char* whitespaceAndNewlines;
};

TEST(TextTrim, TrimSetsDifferOnLineBreaks) {
    const TrimCase cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\ta\t", "a", "a"},
        {"\na\n", "\na\n", "a"},
        {"\r\n a \r\n", "\r\n a \r\n", "a"},
        {"\u00A0a\u3000", "a", "a"},              // no-break space, ideographic space (Zs)
        {"\u2028a\u2029", "\u2028a\u2029", "a"},  // line and paragraph separators
        {"\u0085a", "\u0085a", "a"},              // next line
        {"\u200Ba", "\u200Ba", "\u200Ba"},        // zero-width space is format (Cf), kept
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhitespace(c.input), c.whitespace) << c.input;
        EXPECT_EQ(trimWhitespaceAndNewlines(c.input), c.whitespaceAndNewlines) << c.input;
    }
}

TEST(TextTrim, InvalidBytesStopTheTrimAndSurvive) {
    // The spaces go and the stray byte stays. Below, E2 80 could begin a separator such as U+2028,
    // but without its third byte it is not whitespace.
    EXPECT_EQ(trimWhitespaceAndNewlines(" \xFF "), "\xFF");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \xE2\x80 "), "\xE2\x80");  // truncated sequence
}

TEST(TextCase, SimpleMappingIndependentOfLocale) {
    // The last sigma becomes σ and not the word-final ς, because each scalar is mapped without
    // looking at its neighbours.
    EXPECT_EQ(lowercased("HeLLo ÄÖÜ ΣΑΣ"), "hello äöü σασ");
    EXPECT_EQ(uppercased("straße"), "STRAßE");  // simple mapping leaves ß alone
    EXPECT_EQ(lowercased("I"), "i");            // no Turkish dotless i
    EXPECT_EQ(asciiLowercased("HTTPS://Ä"), "https://Ä");
    EXPECT_EQ(lowercased("a\xFFZ"), "a\xFFz");
}

TEST(TextCount, CountsScalarsNotBytes) {
    EXPECT_EQ(scalarCount(""), 0u);
    EXPECT_EQ(scalarCount("abc"), 3u);
    EXPECT_EQ(scalarCount("密码"), 2u);
    EXPECT_EQ(scalarCount("😀"), 1u);
    EXPECT_EQ(scalarCount("e\u0301"), 2u);   // combining mark is its own scalar
    EXPECT_EQ(scalarCount("\xC0\x80"), 2u);  // overlong: two invalid bytes
}

TEST(TextValidity, AcceptsOnlyWellFormedUTF8) {
    struct Case {
        // A std::string, because the case with an embedded NUL would end after its first byte as a
        // C string.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xe5\xaf\x86\xe7\xa0\x81 \xf0\x9f\x94\x91", true},
        {std::string("a\0b", 3), true},
        {"\xef\xbf\xbd", true},       // U+FFFD itself
        {"\xff", false},              // never a UTF-8 byte
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe5\xaf", false},          // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(TextCategories, GeneralCategories) {
    EXPECT_TRUE(isLowercaseLetter(U'a'));
    EXPECT_TRUE(isLowercaseLetter(U'ß'));
    EXPECT_FALSE(isLowercaseLetter(U'A'));
    EXPECT_TRUE(isUppercaseLetter(U'Ж'));
    EXPECT_FALSE(isUppercaseLetter(U'中'));
    EXPECT_TRUE(isDecimalDigit(U'7'));
    EXPECT_TRUE(isDecimalDigit(U'٣'));  // Arabic-Indic digit
    // ½ is a number but not a decimal digit (category No, not Nd).
    EXPECT_FALSE(isDecimalDigit(U'½'));
}

TEST(TextCollation, NumericAndCaseInsensitiveWithTotalOrder) {
    ASSERT_TRUE(setCollationLocale("C.UTF-8"));
    // Digit runs compare by value: by bytes "node 10" would come first, since '1' is below '2'.
    EXPECT_LT(localizedStandardCompare("node 2", "node 10"), 0);
    EXPECT_LT(localizedStandardCompare("alpha", "Beta"), 0);
    EXPECT_NE(localizedStandardCompare("a", "A"), 0);  // tie broken by bytes
    EXPECT_EQ(localizedStandardCompare("same", "same"), 0);
    // Text that is not valid UTF-8 must still compare equal to itself, or the order would not be
    // total.
    EXPECT_EQ(localizedStandardCompare("x\xFF", "x\xFF"), 0);
}

}  // namespace
}  // namespace tavrin::text
