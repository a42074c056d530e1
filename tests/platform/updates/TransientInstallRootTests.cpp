/*
 * Checks which install roots count as transient and so must not be updated in place. The first
 * test hands made-up facts to isTransientInstallRoot (the AppImage variables, a mount table, a
 * read-only answer), so no real mount affects it. The second reads the facts of the running system
 * and needs a writable temporary folder.
 */
#include "platform/updates/UpdateDesktop.hpp"

#include <gtest/gtest.h>

namespace tavrin::platform::updates {
namespace {

// Two mounts as the kernel lists them: the root file system and an AppImage's FUSE mount whose
// point holds a blank (written \040).
constexpr const char* mounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "98 22 0:50 / /tmp/.mount_TAVRIN\\040x rw,nosuid,nodev shared:50 - fuse.TAVRIN.AppImage "
    "TAVRIN.AppImage ro,user_id=1000\n"
    "99 22 0:51 / /media/usb rw - vfat /dev/sdb1 rw\n";

TEST(TransientInstallRoot, AReadOnlyOrAppImageMountIsNeverUpdatedInPlace) {
    struct Case {
        const char* name;
        const char* root;
        std::optional<std::string> appImage;
        std::optional<std::string> appDir;
        bool readOnly;
        bool transient;
    };
    // Being below APPDIR goes by whole path components: /run/appdir2/TAVRIN begins with the text
    // /run/appdir, yet stays permanent. The FUSE rows write the blank plainly, so the table's \040
    // has to be decoded to match.
    const Case cases[] = {
        {"a writable home tree", "/home/u/Apps/TAVRIN", {}, {}, false, false},
        {"a read-only mount", "/media/usb/TAVRIN", {}, {}, true, true},
        {"an AppImage under its APPDIR", "/run/appdir/TAVRIN", "/home/u/TAVRIN.AppImage",
         "/run/appdir", false, true},
        {"an AppImage on its FUSE mount",
         "/tmp/.mount_TAVRIN x/TAVRIN",
         "/home/u/TAVRIN.AppImage",
         {},
         false,
         true},
        {"APPIMAGE set but the tree elsewhere", "/home/u/Apps/TAVRIN", "/home/u/TAVRIN.AppImage",
         "/run/appdir", false, false},
        {"a FUSE-like name without APPIMAGE", "/tmp/.mount_TAVRIN x/TAVRIN", {}, {}, false, false},
        {"APPDIR's sibling with a longer name", "/run/appdir2/TAVRIN", "/x.AppImage", "/run/appdir",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransientMountFacts facts;
        facts.appImage = c.appImage;
        facts.appDir = c.appDir;
        facts.mountInfo = mounts;
        const bool readOnly = c.readOnly;
        facts.readOnly = [readOnly](const std::filesystem::path&) { return readOnly; };
        EXPECT_EQ(isTransientInstallRoot(c.root, facts), c.transient);
    }
}

TEST(TransientInstallRoot, TheRunningSystemsFactsReadAWritableFolderAsPermanent) {
    const auto facts = currentTransientMountFacts();
    // This separator stands in every mountinfo line, so finding it shows that a table was read.
    EXPECT_NE(facts.mountInfo.find(" - "), std::string::npos);
    EXPECT_FALSE(facts.readOnly(std::filesystem::temp_directory_path()));
}

}  // namespace
}  // namespace tavrin::platform::updates
