/*
 * Checks that an available update gives a warning whether or not the check is silent, and that
 * without one a silent check gives no feedback at all while an ordinary one gives the ok text.
 */
#include "TAVRINMacRoutingCore/updates/UpdateCheckFeedback.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(UpdateCheckFeedbackRule, WarnsOfAnUpdateEvenWhenSilentAndKeepsQuietOtherwise) {
    // Puts the version it is given into the text, so the expected 2.0.0 also proves that make
    // passes it on.
    const auto available = [](std::string_view version) {
        return "Update available: " + std::string(version);
    };
    struct Case {
        bool hasUpdate;
        bool silent;
        std::optional<UpdateCheckFeedback> expected;
    };
    const Case cases[] = {
        {true, false, UpdateCheckFeedback{"warn", "Update available: 2.0.0"}},
        {true, true, UpdateCheckFeedback{"warn", "Update available: 2.0.0"}},
        {false, false, UpdateCheckFeedback{"ok", "You are on the latest version"}},
        {false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateCheckFeedback::make(c.hasUpdate, "2.0.0", c.silent, available,
                                            "You are on the latest version"),
                  c.expected)
            << c.hasUpdate << c.silent;
    }
}

}  // namespace
}  // namespace tavrin
