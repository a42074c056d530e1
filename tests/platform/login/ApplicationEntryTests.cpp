/*
 * Checks how the application registers itself as the handler of its link type on a Linux desktop.
 * Installing has two effects on disk: a desktop entry in the applications folder and a default in
 * mimeapps.list, and the tests read both files back. A successful install tells whether the entry
 * was written, and a failed one carries an error. The tests share a fixture whose paths lie in a
 * temporary folder, and table cases reset the list between runs.
 */
#include "platform/login/ApplicationEntry.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

using tavrin::testing::TempDir;

// Members are initialised in the order declared, and the paths build on temp, so temp has to stay
// first.
struct ApplicationEntryFixture : ::testing::Test {
    TempDir temp;
    std::filesystem::path applications = temp.path() / "data" / "applications";
    std::filesystem::path path = applications / "com.tavrin.macos.desktop";
    std::filesystem::path mimeApps = temp.path() / "config" / "mimeapps.list";

    // Makes a new object per call, so whatever one install passes on to the next lies on disk.
    ApplicationEntry entry(const std::string& executable) const {
        return ApplicationEntry(applications, mimeApps, "com.tavrin.macos", executable);
    }
};

TEST_F(ApplicationEntryFixture, NamesTheLinkTypeAndPassesTheLinkAsOneArgument) {
    const auto made = entry("/opt/my apps/bin/TAVRINMac");
    EXPECT_EQ(made.entryPath(), path);
    auto written = made.install();
    ASSERT_TRUE(written) << written.error().localizedDescription;
    // The value inside the result, as opposed to its success, says that the entry was written.
    EXPECT_TRUE(*written);
    // The executable stands in quotes because of the space in its path. The field code %u stays
    // outside them, where the desktop replaces it with the link.
    EXPECT_EQ(tavrin::testing::readFile(path),
              "[Desktop Entry]\nType=Application\nName=TAVRIN\n"
              "Exec=\"/opt/my apps/bin/TAVRINMac\" %u\nTerminal=false\n"
              "Categories=Network;\nMimeType=x-scheme-handler/tavrin;\nStartupNotify=true\n");
    EXPECT_EQ(tavrin::testing::modeOf(path), 0644u);
}

TEST_F(ApplicationEntryFixture, WritesOnlyWhenTheTextDiffers) {
    ASSERT_TRUE(entry("/a/TAVRINMac").install());
    // A second object with the same path finds the text in place: the install succeeds but reports
    // false.
    auto again = entry("/a/TAVRINMac").install();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "an entry in place is left alone";

    // Only the Exec line differs now, and that is enough for a rewrite.
    auto moved = entry("/b/TAVRINMac").install();
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_NE(tavrin::testing::readFile(path).find("Exec=\"/b/TAVRINMac\" %u\n"), std::string::npos)
        << "a moved application takes the links over";
}

TEST_F(ApplicationEntryFixture, APathWithAControlCharacterWritesNothing) {
    // Here false means that the install failed, unlike the false inside a successful result above.
    // A newline in the path would otherwise break the Exec line in two.
    EXPECT_FALSE(entry("/a\n/TAVRINMac").install());
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The desktop reads an entry's link types only from update-desktop-database's cache, so the
// entry is named the default in mimeapps.list, where the user has not chosen another.
TEST_F(ApplicationEntryFixture, BecomesTheLinksDefaultOnlyWhereNoneIsChosen) {
    struct Case {
        const char* name;
        // Without a value, no list exists before the install.
        std::optional<std::string> before;
        // Lines the list holds afterwards; a list that must stay as it was holds `before`.
        std::vector<std::string> lines;
        // Cases that set this must also give a list in before, since the check below reads it.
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
        // Only the list is reset. The desktop entry of the first case stays, so the later cases
        // also show that the default is set when the entry itself needs no writing.
        std::filesystem::remove_all(temp.path() / "config");
        if (c.before) {
            std::filesystem::create_directories(mimeApps.parent_path());
            tavrin::testing::writeFile(mimeApps, *c.before);
        }
        auto installed = entry("/a/TAVRINMac").install();
        // A list that is kept as it was, even an unreadable one, does not make the install fail.
        ASSERT_TRUE(installed) << installed.error().localizedDescription;
        const std::string after = tavrin::testing::readFile(mimeApps);
        if (c.unchanged) {
            EXPECT_EQ(after, *c.before);
        }
        for (const auto& line : c.lines) {
            // Newlines on both sides make this match whole lines; the one put in front of the text
            // lets its first line match too.
            EXPECT_NE(("\n" + after).find("\n" + line + "\n"), std::string::npos) << line;
        }
        if (!c.unchanged) {
            // The group header has to be there even when the list was created from nothing.
            EXPECT_NE(after.find("[Default Applications]\n"), std::string::npos);
        }
    }
}

// A list kept by a dotfile manager is a link into its own tree: the link stays a link and the
// file it names gets the default, with the mode it had.
TEST_F(ApplicationEntryFixture, AListBehindALinkIsChangedWhereTheLinkPoints) {
    namespace fs = std::filesystem;
    // The user's list names a default for another type, so there is something to lose in a
    // careless rewrite.
    const std::string mine = "[Default Applications]\ntext/html=firefox.desktop\n";
    const std::string added = "x-scheme-handler/tavrin=com.tavrin.macos.desktop\n";
    const fs::path dotfiles = temp.path() / "dotfiles";
    // The links in the table end at this file, except the one into a missing folder.
    const fs::path managed = dotfiles / "mimeapps.list";
    struct Case {
        const char* name;
        // Lays out the list; gives the link's text, empty for a plain file.
        std::function<std::string()> layout;
        // The file that must hold the change; none: the install fails and nothing changes.
        std::optional<fs::path> changed;
        // Mode expected after the install: the one the layout set, or 0644 where the install
        // creates the file.
        mode_t mode;
        // The changed file held the user's list before, whose other lines stay.
        bool hadList = true;
    };
    // Lays out the list inside the managed folder with a given mode; the cases use different
    // modes, so a rewrite that falls back to a fixed one is noticed.
    const auto managedFile = [&](mode_t mode) {
        fs::create_directories(dotfiles);
        tavrin::testing::writeFile(managed, mine);
        fs::permissions(managed, static_cast<fs::perms>(mode));
    };
    const Case cases[] = {
        {"a plain file",
         [&] {
             fs::create_directories(mimeApps.parent_path());
             tavrin::testing::writeFile(mimeApps, mine);
             fs::permissions(mimeApps, static_cast<fs::perms>(0600));
             return std::string();
         },
         mimeApps, 0600},
        {"a link to a file in another folder",
         [&] {
             managedFile(0640);
             return managed.string();
         },
         managed, 0640},
        {"a relative link",
         [&] {
             managedFile(0644);
             // A relative link is resolved from the folder that holds it, here config, and not
             // from the working directory.
             return std::string("../dotfiles/mimeapps.list");
         },
         managed, 0644},
        {"a link to a link",
         [&] {
             managedFile(0600);
             fs::create_directories(temp.path() / "stow");
             fs::create_symlink(managed, temp.path() / "stow" / "mimeapps.list");
             // The list now points at the link in stow, which points at the managed file, so
             // following a single step would replace the second link.
             return (temp.path() / "stow" / "mimeapps.list").string();
         },
         managed, 0600},
        {"a dangling link into a folder that exists",
         [&] {
             fs::create_directories(dotfiles);
             // The folder is there but the file is not, so the install creates the list at the
             // link's target.
             return managed.string();
         },
         managed, 0644, false},
        {"a dangling link into a folder that does not exist",
         [&] { return (temp.path() / "gone" / "mimeapps.list").string(); }, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders of earlier cases go first; a leftover target would turn a dangling link into
        // a working one.
        for (const char* folder : {"config", "dotfiles", "stow", "gone"})
            fs::remove_all(temp.path() / folder);
        const std::string link = c.layout();
        if (!link.empty()) {
            // The link is made after the layout, and its target need not exist for that.
            fs::create_directories(mimeApps.parent_path());
            fs::create_symlink(link, mimeApps);
        }
        auto installed = entry("/a/TAVRINMac").install();
        if (!link.empty()) {
            // symlink_status looks at the link itself, where status would follow it to the target.
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(mimeApps))) << "the link was replaced";
            EXPECT_EQ(fs::read_symlink(mimeApps).string(), link);
        }
        if (!c.changed) {
            // No folder is created on the far side of a link: the install reports that it is
            // missing.
            ASSERT_FALSE(installed);
            EXPECT_NE(installed.error().localizedDescription.find("does not exist"),
                      std::string::npos)
                << installed.error().localizedDescription;
            EXPECT_FALSE(fs::exists(temp.path() / "gone"));
            // The checks below read the changed file, which this case does not have.
            continue;
        }
        ASSERT_TRUE(installed) << installed.error().localizedDescription;
        const std::string after = tavrin::testing::readFile(*c.changed);
        // The added text ends in a newline, so a longer value on that line would not pass.
        EXPECT_NE(after.find(added), std::string::npos) << after;
        if (c.hadList) {
            EXPECT_NE(after.find("text/html=firefox.desktop\n"), std::string::npos) << after;
        }
        // Replacing a file by a new one can lose its mode, so the mode is compared after the
        // change.
        EXPECT_EQ(tavrin::testing::modeOf(*c.changed), c.mode);
        // Nothing but the list itself is left in its folder.
        for (const auto& left : fs::directory_iterator(c.changed->parent_path()))
            EXPECT_EQ(left.path().filename(), "mimeapps.list") << left.path();
    }
}

}  // namespace
}  // namespace tavrin::platform
