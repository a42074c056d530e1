/*
 * Pins how a failed run is routed and worded: `disposition` asks for handling when either flag is
 * set and for a logged warning otherwise, and `message` joins title and detail with the separator
 * of the given language.
 */
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using D = RunFailureReport::Disposition;

TEST(RunFailureReport, Disposition) {
    EXPECT_EQ(RunFailureReport::disposition(true, false), D::handle);
    EXPECT_EQ(RunFailureReport::disposition(true, true), D::handle);
    EXPECT_EQ(RunFailureReport::disposition(false, true), D::handle);
    EXPECT_EQ(RunFailureReport::disposition(false, false), D::logWarning);
}

TEST(RunFailureReport, MessageFollowsTheLanguage) {
    struct Case {
        const char* language;
        const char* expected;
    };
    // The hex escapes fix the expected bytes whatever encoding the source is read in. Such an
    // escape swallows each hex digit after it and ends here because T is not one, so a detail
    // starting with A to F would need a split literal.
    const Case cases[] = {
        {"en", "Card refresh failed: The network connection was lost."},
        {"es", "Card refresh failed: The network connection was lost."},
        {"pt-BR", "Card refresh failed: The network connection was lost."},
        {"id", "Card refresh failed: The network connection was lost."},
        {"zh", "Card refresh failed\xEF\xBC\x9AThe network connection was lost."},
        {"zh_CN", "Card refresh failed\xEF\xBC\x9AThe network connection was lost."},
        {"fr", "Card refresh failed: The network connection was lost."},
        {"", "Card refresh failed: The network connection was lost."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunFailureReport::message("Card refresh failed",
                                            "The network connection was lost.", c.language),
                  c.expected)
            << c.language;
    }
    // An empty detail does not drop the separator, so the text ends in a colon and a space.
    EXPECT_EQ(RunFailureReport::message("Plan refresh failed", "", "en"), "Plan refresh failed: ");
    EXPECT_EQ(RunFailureReport::separator("zh"), "\xEF\xBC\x9A");
}

}  // namespace
}  // namespace tavrin
