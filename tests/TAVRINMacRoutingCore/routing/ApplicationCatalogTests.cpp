/*
 * Merges running and installed programs into one list, with running ones first and one entry for a
 * process name regardless of case.
 */
#include "TAVRINMacRoutingCore/routing/ApplicationCatalog.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ApplicationCatalogTest, OneEntryPerProgramRunningFirst) {
    ASSERT_TRUE(text::setCollationLocale("C.UTF-8"));
    const std::vector<DiscoveredApplication> running{
        {"Editor", "", "editor.desktop", "editor", true},
        {"", "shell", "term.desktop", "Shell", true},
    };
    // "EDITOR" repeats the running "editor" and gives way to it, while Copy 2 replaces Copy 1
    // because the later installed entry wins. TAVRINService and "bad,name" are left out.
    const std::vector<DiscoveredApplication> installed{
        {"Editor (installed)", "", "editor2.desktop", "EDITOR", false},
        {"beta", "", "b1.desktop", "beta", false},
        {"Beta", "", "b2.desktop", "alpha", false},
        {"Copy 1", "", "c1.desktop", "copy", false},
        {"Copy 2", "", "c2.desktop", "copy", false},
        {"Ourselves", "", "own.desktop", "TAVRINService", false},
        {"Bad", "", "bad.desktop", "bad,name", false},
        {"   ", "", "blank.desktop", "blankname", false},
    };
    // An empty name falls back to the second field, as for "shell", and a blank one to the process
    // name. Beta precedes beta because names equal but for case are ordered by process name, alpha
    // before beta.
    const std::vector<MacApplicationInfo> expected{
        {"Editor", "editor.desktop", "editor", true},
        {"shell", "term.desktop", "Shell", true},
        {"Beta", "b2.desktop", "alpha", false},
        {"beta", "b1.desktop", "beta", false},
        {"blankname", "blank.desktop", "blankname", false},
        {"Copy 2", "c2.desktop", "copy", false},
    };
    EXPECT_EQ(buildApplicationCatalog(running, installed), expected);
}

}  // namespace
}  // namespace tavrin
