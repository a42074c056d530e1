#include "platform/login/ApplicationEntry.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

using tavrin::testing::TempDir;

struct ApplicationEntryFixture : ::testing::Test {
    TempDir temp;
    std::filesystem::path applications = temp.path() / "data" / "applications";
    std::filesystem::path path = applications / "com.tavrin.macos.desktop";
    std::filesystem::path mimeApps = temp.path() / "config" / "mimeapps.list";

    ApplicationEntry entry(const std::string& executable) const {
        return ApplicationEntry(applications, mimeApps, "com.tavrin.macos", executable);
    }
};

TEST_F(ApplicationEntryFixture, NamesTheLinkTypeAndPassesTheLinkAsOneArgument) {
    const auto made = entry("/opt/my apps/bin/TAVRINMac");
    EXPECT_EQ(made.entryPath(), path);
    auto written = made.install();
    ASSERT_TRUE(written) << written.error().localizedDescription;
    EXPECT_TRUE(*written);
    EXPECT_EQ(tavrin::testing::readFile(path),
              "[Desktop Entry]\nType=Application\nName=TAVRIN\n"
              "Exec=\"/opt/my apps/bin/TAVRINMac\" %u\nTerminal=false\n"
              "Categories=Network;\nMimeType=x-scheme-handler/tavrin;\nStartupNotify=true\n");
    EXPECT_EQ(tavrin::testing::modeOf(path), 0644u);
}

TEST_F(ApplicationEntryFixture, WritesOnlyWhenTheTextDiffers) {
    ASSERT_TRUE(entry("/a/TAVRINMac").install());
    auto again = entry("/a/TAVRINMac").install();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "an entry in place is left alone";

    auto moved = entry("/b/TAVRINMac").install();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_NE(tavrin::testing::readFile(path).find("Exec=\"/b/TAVRINMac\" %u\n"), std::string::npos)
        << "a moved application takes the links over";
}

TEST_F(ApplicationEntryFixture, APathWithAControlCharacterWritesNothing) {
    EXPECT_FALSE(entry("/a\n/TAVRINMac").install());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The desktop reads an entry's link types only from update-desktop-database's cache, so the
// entry is named the default in mimeapps.list, where the user has not chosen another.
TEST_F(ApplicationEntryFixture, BecomesTheLinksDefaultOnlyWhereNoneIsChosen) {
    struct Case {
        const char* name;
        std::optional<std::string> before;
        // Lines the list holds afterwards; a list that must stay as it was holds `before`.
        std::vector<std::string> lines;
        bool unchanged = false;
    };
    const Case cases[] = {
        {"no list", std::nullopt, {"x-scheme-handler/tavrin=com.tavrin.macos.desktop"}},
        {"other types and comments kept",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
         "image/png=eog.desktop;\n",
         {"# mine", "text/html=firefox.desktop", "image/png=eog.desktop;",
          "x-scheme-handler/tavrin=com.tavrin.macos.desktop"}},
        {"the user's choice stays",
         "[Default Applications]\nx-scheme-handler/tavrin=other.desktop\n",
         {},
         true},
        {"an unreadable list is left alone", "not a key file\n", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(temp.path() / "config");
        if (c.before) {
            std::filesystem::create_directories(mimeApps.parent_path());
            tavrin::testing::writeFile(mimeApps, *c.before);
        }
        auto installed = entry("/a/TAVRINMac").install();
        ASSERT_TRUE(installed) << installed.error().localizedDescription;
        const std::string after = tavrin::testing::readFile(mimeApps);
        if (c.unchanged) {
            EXPECT_EQ(after, *c.before);
        }
        for (const auto& line : c.lines) {
            EXPECT_NE(("\n" + after).find("\n" + line + "\n"), std::string::npos) << line;
        }
        if (!c.unchanged) {
            EXPECT_NE(after.find("[Default Applications]\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tavrin::platform
