/*
 * Checks standard Base64 and its URL variant in both directions, with tables of exact texts and
 * round trips over generated bytes. The standard decoder is strict and refuses whitespace, wrong
 * padding and stray bits, while decodeURL trims its input and takes either alphabet, padded or
 * not. Refusal shows as an empty optional in both.
 */
#include "TAVRINMacRoutingCore/common/Base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::base64 {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // The last row needs an explicit length because it contains a zero byte. Its first two six-bit
    // groups are 62 and 63, which produce '+' and '/'.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00\x3E", 4), "+/8APg=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode(plain), encoded) << encoded;
        EXPECT_EQ(decode(encoded), plain) << encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValueWithoutLineBreaks) {
    // 768 bytes divide evenly by 3, so the text has no padding and is exactly 768 / 3 * 4 = 1024
    // characters long.
    std::string all;
    for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i % 256));
    const auto encoded = encode(all);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(encoded.size(), all.size() / 3 * 4);
    EXPECT_EQ(decode(encoded), all);

    const std::vector<std::uint8_t> bytes{0x00, 0x10, 0x83, 0xFF};
    EXPECT_EQ(decodeBytes(encode(bytes)), bytes);
}

TEST(Base64, RefusesMalformedText) {
    // Stray bits matter because they would give one value several texts: 'h' is 33, binary 100001,
    // and only its top two bits belong to the byte. A lenient decoder would read "Zh==" as "f",
    // just like "Zg==".
    const char* cases[] = {
        "Zg",          // missing padding
        "Zg=",         // short padding
        "Zm9v\nYmFy",  // line break
        "Zm9v YmFy",   // blank
        " Zm9v",       // leading blank
        "Zm9v\r\n",    // trailing line break
        "Zg==Zm9v",    // padding in the middle
        "Z===",        // too much padding
        "====",
        "Zm=v",      // padding before a data character
        "Zh==",      // stray bits under the padding
        "Zm9=",      // stray bits under one "="
        "Zm9v-_==",  // URL-safe alphabet
        "Zm9\x80",   // byte outside ASCII
    };
    for (const char* text : cases) {
        EXPECT_FALSE(decode(text).has_value()) << text;
        EXPECT_FALSE(decodeBytes(text).has_value()) << text;
    }
}

TEST(Base64URL, EncodesWithoutPaddingAndDecodesEitherAlphabet) {
    const std::string bytes("\xfb\xff\xbf\x01", 4);
    EXPECT_EQ(encode(bytes), "+/+/AQ==");
    EXPECT_EQ(encodeURL(bytes), "-_-_AQ");
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // Five characters leave one over after a full group, and its six bits can't make a byte. In
    // "QR" the 'R' is 17, binary 010001, so its low four bits are not zero. Empty text is valid
    // and decodes to an empty string, not to nullopt.
    const Case cases[] = {
        {"-_-_AQ", bytes},       {"+/+/AQ==", bytes},  // standard and padded
        {"-_-_AQ==", bytes},                           // url alphabet, padded
        {" \n-_-_AQ\t ", bytes},                       // trimmed
        {"", std::string()},     {"QUJD", std::string("ABC")},
        {"QUJDR", std::nullopt},                        // 4k+1 characters
        {"QU JD", std::nullopt},                        // inner blank
        {"QU*D", std::nullopt},  {"QR", std::nullopt},  // stray bits under the padding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeURL(c.text), c.bytes) << c.text;
    }
    // Lengths 0 to 39 cover all three remainders modulo 3, and so each padding that the encoder
    // has to leave out. The byte values wrap past 255: 250, then 31, then 68.
    for (std::size_t n = 0; n < 40; ++n) {
        std::string data;
        for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 37 + 250));
        const auto text = encodeURL(data);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(decodeURL(text), data);
    }
}

}  // namespace
}  // namespace tavrin::base64
