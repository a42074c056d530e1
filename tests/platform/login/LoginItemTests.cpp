/*
 * Checks the login item that starts the application through an XDG autostart entry. Registering
 * writes a desktop file, unregistering removes it, and whether the item is enabled is judged from
 * the file's content, so the tests also write files of their own. A separate table covers the
 * quoting of the executable path, which registering depends on: a path that cannot be quoted
 * leaves no file.
 */
#include "platform/login/LoginItem.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::platform {
namespace {

using tavrin::testing::TempDir;

// The item is built from autostart, which is built from temp, so the order of the members matters.
struct AutostartFixture : ::testing::Test {
    TempDir temp;
    std::filesystem::path autostart = temp.path() / "config" / "autostart";
    XDGAutostartLoginItem item{autostart, "com.tavrin.macos", "/opt/tavrin/bin/TAVRINMac"};
};

TEST_F(AutostartFixture, RegisterWritesTheEntryWithItsModeAndUnregisterRemovesIt) {
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.registerItem().ok());
    const auto path = autostart / "com.tavrin.macos.desktop";
    EXPECT_EQ(item.entryPath(), path);
    // Unlike a link handler's entry, Exec carries no field code, as nothing is passed at login.
    EXPECT_EQ(tavrin::testing::readFile(path),
              "[Desktop Entry]\nType=Application\nName=TAVRIN\n"
              "Exec=\"/opt/tavrin/bin/TAVRINMac\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(tavrin::testing::modeOf(path), 0644u);
    EXPECT_TRUE(item.isEnabled());

    ASSERT_TRUE(item.unregisterItem().ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.unregisterItem().ok()) << "removing a missing entry is not a failure";
}

TEST_F(AutostartFixture, AnEntryForAnotherProgramOrHiddenIsNotEnabled) {
    std::filesystem::create_directories(autostart);
    const auto path = autostart / "com.tavrin.macos.desktop";
    // The file has the right name but starts another program, so its presence alone does not
    // count.
    tavrin::testing::writeFile(path, "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n");
    EXPECT_FALSE(item.isEnabled());
    // Exec matches this time, and Hidden=true in the main group still switches the entry off.
    tavrin::testing::writeFile(
        path, "[Desktop Entry]\nExec=\"/opt/tavrin/bin/TAVRINMac\"\nHidden=true\n");
    EXPECT_FALSE(item.isEnabled());
    // The same key under a later group header belongs to that action and leaves the entry enabled.
    tavrin::testing::writeFile(path,
                               "[Desktop Entry]\nExec=\"/opt/tavrin/bin/TAVRINMac\"\n"
                               "[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(item.isEnabled()) << "only the main group counts";
}

TEST(AutostartExecQuoting, QuotesEveryReservedCharacter) {
    // A quote, dollar sign or backtick gets one backslash in front. One backslash in the path
    // becomes four, and a percent sign is doubled because a single one starts a field code.
    // Spaces, semicolons and accented letters pass unchanged inside the quotes.
    struct Case {
        std::string path;
        std::string exec;
    };
    const Case cases[] = {
        {"/opt/tavrin/bin/TAVRINMac", "\"/opt/tavrin/bin/TAVRINMac\""},
        {"/home/a b/TAVRINMac", "\"/home/a b/TAVRINMac\""},
        {"/x/\"q\"", "\"/x/\\\"q\\\"\""},
        {"/x/$HOME`id`", "\"/x/\\$HOME\\`id\\`\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/100%u", "\"/x/100%%u\""},
        {"/x/é;&|", "\"/x/é;&|\""},
    };
    for (const auto& c : cases) {
        auto quoted = XDGAutostartLoginItem::quotedExecArgument(c.path);
        ASSERT_TRUE(quoted.ok()) << c.path;
        EXPECT_EQ(*quoted, c.exec) << c.path;
    }
    // Control characters are refused, not escaped: a raw newline would end the Exec line and turn
    // the rest into a key of its own.
    EXPECT_FALSE(XDGAutostartLoginItem::quotedExecArgument("/x/line\nExec=evil").ok());
    EXPECT_FALSE(XDGAutostartLoginItem::quotedExecArgument(std::string("/x/\x7f")).ok());
}

TEST(AutostartExecQuoting, APathThatCannotBeWrittenIsNeverRegistered) {
    TempDir temp;
    // With this path, the text after the newline would read as a separate Hidden key.
    XDGAutostartLoginItem item{temp.path(), "com.tavrin.macos", "/x/line\nHidden=false"};
    EXPECT_FALSE(item.registerItem().ok());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
}

}  // namespace
}  // namespace tavrin::platform
