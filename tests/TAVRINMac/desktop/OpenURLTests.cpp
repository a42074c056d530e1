/*
 * Feeds texts to openURLString with a RecordingDesktopPort as the desktop, then compares the
 * callback's answer with the calls the port recorded. Both matter: a refused text must answer
 * false and leave no call, while a refusal by the desktop answers false after one call.
 */
#include "TAVRINMac/desktop/OpenURL.hpp"

#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

using desktop::DesktopCall;
using desktop::RecordingDesktopPort;

// Fits only a port that answers before openURLString returns, since done refers to a local that
// ends with this function. An empty result means that no answer came.
std::optional<bool> openWith(RecordingDesktopPort& port, const std::string& text) {
    std::optional<bool> answer;
    const auto done = [&](bool accepted) { answer = accepted; };
    openURLString(text, port, done);
    return answer;
}

TEST(OpenURLString, HandsWebLinksToTheDesktop) {
    RecordingDesktopPort port;
    EXPECT_EQ(openWith(port, "  https://example.com/plans \n"), true);
    EXPECT_EQ(openWith(port, "HTTPS://example.com/"), true);
    const auto calls = port.calls(DesktopCall::Kind::openURL);
    // Surrounding white space is gone and the scheme is in lower case by the time the desktop sees
    // the link.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "https://example.com/plans");
    EXPECT_EQ(calls[1].text, "https://example.com/");
}

TEST(OpenURLString, RefusesOtherTextsWithoutAskingTheDesktop) {
    RecordingDesktopPort port;
    for (const char* text : {"ftp://example.com/", "file:///etc/passwd", "mailto:a@example.com",
                             "example.com", "javascript:alert(1)", "", "https://a b/"}) {
        EXPECT_EQ(openWith(port, text), false) << text;
    }
    EXPECT_TRUE(port.calls().empty());
}

TEST(OpenURLString, PassesOnTheDesktopsRefusal) {
    RecordingDesktopPort port;
    port.setOpenURLAnswer(false);
    EXPECT_EQ(openWith(port, "https://example.com/"), false);
    EXPECT_EQ(port.calls().size(), 1u);
}

TEST(OpenURLString, AnswersOnlyWhenTheDesktopDoes) {
    RecordingDesktopPort port;
    port.setHoldingRequests(true);
    std::optional<bool> answer;
    const auto done = [&](bool accepted) { answer = accepted; };
    // The answer lives in the test itself because the callback runs later, from answerOpenURL.
    openURLString("https://example.com/", port, done);
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(port.answerOpenURL(true));
    EXPECT_EQ(answer, true);
}

}  // namespace
}  // namespace tavrin
