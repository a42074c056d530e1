/*
 * Tables of text drive two identifier normalizers, one for a session UUID and one for a channel
 * string, and the extractors that take an identifier out of a URL or a list of launch arguments. A
 * URL is held to stricter input than a bare identifier: a trailing newline passes the normalizer
 * but not the URL form. Input that does not qualify yields an empty optional, not an empty string.
 */
#include "TAVRINMacRoutingCore/telemetry/ActivationAttribution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Already in normal form, so the normalizer must return it unchanged: lowercase, with version
// digit 4 opening the third group and variant digit a opening the fourth.
constexpr const char* session = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* channel = "dpc1_17_linux_0123456789abcdef0123456789abcdef";

TEST(ActivationAttributionTest, IdentifierForms) {
    // The flag picks the normalizer, and an empty normalized means the text is refused. Inside the
    // struct the flag hides the constant session; in the table below the name means the constant
    // again.
    struct Case {
        std::string text;
        bool session;
        std::optional<std::string> normalized;
    };
    // Accepted text is trimmed and lowercased. The row ending in NUL has 35 characters plus the
    // NUL, so it matches a UUID's length of 36 and must fail on content. For channels the number
    // may not be empty or start with 0, and the tail must be exactly 32 hex digits: 31 digits or a
    // final g fail.
    const Case cases[] = {
        {session, true, session},
        {"  0F8FAD5B-D9CB-469F-A165-70867728950E \n", true, session},
        {"0f8fad5b-d9cb-169f-a165-70867728950e", true, std::nullopt},  // version 1
        {"0f8fad5b-d9cb-469f-c165-70867728950e", true, std::nullopt},  // variant c
        {"0f8fad5bd9cb469fa16570867728950e", true, std::nullopt},
        {"0f8fad5b-d9cb-469f-a165 70867728950e", true, std::nullopt},
        {std::string(session) + "0", true, std::nullopt},
        {std::string("0f8fad5b-d9cb-469f-a165-70867728950") + '\0', true, std::nullopt},
        {channel, false, channel},
        {" DPC1_17_LINUX_0123456789ABCDEF0123456789ABCDEF ", false, channel},
        {"dpc1_0_linux_0123456789abcdef0123456789abcdef", false, std::nullopt},
        {"dpc1_07_linux_0123456789abcdef0123456789abcdef", false, std::nullopt},
        {"dpc1_17_beos_0123456789abcdef0123456789abcdef", false, std::nullopt},
        {"dpc1_17_linux_0123456789abcdef0123456789abcde", false, std::nullopt},
        {"dpc1_17_linux_0123456789abcdef0123456789abcdeg", false, std::nullopt},
        {"dpc1__linux_0123456789abcdef0123456789abcdef", false, std::nullopt},
        {std::string(10000, 'a'), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = c.session ? ActivationAttribution::normalizedDownloadSessionID(c.text)
                                   : ActivationAttribution::normalizedChannelIdentifier(c.text);
        EXPECT_EQ(got, c.normalized) << c.text;
    }
    EXPECT_EQ(ActivationAttribution::channelPlatform(channel), "linux");
}

TEST(ActivationAttributionTest, OnlyAPlainAttributionURLQualifies) {
    const std::string value = session;
    struct Case {
        std::string url;
        bool qualifies;
    };
    // Scheme and host compare without case, the parameter name with it. An empty fragment is let
    // through; a filled one is not, and neither is a port, user, path or second parameter.
    const Case cases[] = {
        {"tavrin://download-attribution?session_id=" + value, true},
        {"TAVRIN://DOWNLOAD-ATTRIBUTION?session_id=" + value, true},
        {"tavrin://download-attribution?session_id=" + value + "#", true},
        {"tavrin://download-attribution?session_id=" + value + "&x=1", false},
        {"tavrin://download-attribution?SESSION_ID=" + value, false},
        {"tavrin://download-attribution/path?session_id=" + value, false},
        {"tavrin://download-attribution:8080?session_id=" + value, false},
        {"tavrin://user@download-attribution?session_id=" + value, false},
        {"tavrin://download-attribution?session_id=" + value + "#frag", false},
        {"tavrin://download-attribution?session_id", false},
        {"tavrin://channel-attribution?session_id=" + value, false},
        {"https://download-attribution?session_id=" + value, false},
        {"tavrin://download-attribution?session_id=0f8f ad5b", false},
        {"tavrin://download-attribution?session_id=" + value + "\n", false},
        {"tavrin://download-attribution?session_id=" + value + std::string(10000, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActivationAttribution::downloadSessionID(c.url).has_value(), c.qualifies)
            << c.url;
    }
    EXPECT_EQ(ActivationAttribution::channelIdentifier("tavrin://channel-attribution?channel_id=" +
                                                       std::string(channel)),
              channel);
}

TEST(ActivationAttributionTest, LaunchArgumentsTheFirstFoundWins) {
    const std::string other = "3b241101-e2bb-4255-8caf-4136c566a962";
    // The padded value is trimmed, and the second option, though valid itself, is ignored because
    // an earlier one already gave an identifier.
    EXPECT_EQ(ActivationAttribution::downloadSessionID(std::vector<std::string>{
                  "/usr/bin/TAVRINMac", "--download-session-id= " + std::string(session) + " ",
                  "--download-session-id=" + other}),
              session);
    // A bad option value falls back to the argument read as a URL, then the next argument.
    EXPECT_EQ(
        ActivationAttribution::downloadSessionID(std::vector<std::string>{
            "--download-session-id=nope", "tavrin://download-attribution?session_id=" + other}),
        other);
    EXPECT_EQ(ActivationAttribution::channelIdentifier(std::vector<std::string>{
                  "TAVRINMac", "--channel-identifier=" + std::string(channel)}),
              channel);
    EXPECT_EQ(ActivationAttribution::downloadSessionID(std::vector<std::string>{"TAVRINMac"}),
              std::nullopt);
}

}  // namespace
}  // namespace tavrin
