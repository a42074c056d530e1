/*
 * Exercises the private session folders on a real filesystem: creation, filling, removal and the
 * sweep of leftovers. Each test starts from a fresh parent folder and either lets the code create
 * the helper folder inside it or plants a bad one first. Refusals are matched by code:
 * insecureStorage for folders that fail the checks and for names already taken, invalidBundle for
 * executables that may not be copied. Several tests also look at the disk after a refusal, to show
 * that nothing was changed or left behind.
 */
#include "TAVRINPrivilegedHelper/PrivateTunDirectory.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace tavrin;
using namespace tavrin::helper;
using tavrin::testing::modeOf;
using tavrin::testing::readFile;
using tavrin::testing::TempDir;
using tavrin::testing::writeFile;

namespace {

// What the tests create belongs to the effective user, so the owner check passes for root and for
// an ordinary user alike.
const uid_t kOwner = ::geteuid();

void expectError(const Error& error, TunHelperError code) {
    EXPECT_TRUE(isHelperError(error, code)) << error.domain << " " << error.localizedDescription;
}

// The members are initialised in this order, each path from the one before. The helper path is
// only computed here; the folder does not exist until create() or a test makes it.
struct Parent {
    TempDir dir;
    std::filesystem::path parent = dir / "parent";
    std::filesystem::path helper = parent / std::string(PrivateTunDirectory::helperDirectoryName);
    Parent() {
        // The chmod that follows sets the mode whatever the umask is, so every test starts with a
        // parent that only its owner can write.
        std::filesystem::create_directory(parent);
        ::chmod(parent.c_str(), 0755);
    }
    // The default content is the four bytes that open an ELF file. The literal is split because
    // "E" is a hex digit and would otherwise be read as part of the \x7f escape.
    std::filesystem::path source(const std::string& name, const std::string& content =
                                                              "\x7f"
                                                              "ELF") {
        const auto path = dir / name;
        writeFile(path, content);
        return path;
    }
};

TEST(PrivateTunDirectory, CreatesPrivateSessionFoldersUnderThePrivateHelperFolder) {
    Parent p;
    auto first = PrivateTunDirectory::create(p.parent, kOwner);
    auto second = PrivateTunDirectory::create(p.parent, kOwner);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(modeOf(p.helper), 0700u);
    EXPECT_EQ(first->path().parent_path(), p.helper);
    EXPECT_EQ(first->name().size(), 36u);
    EXPECT_NE(first->name(), second->name());
    EXPECT_EQ(modeOf(first->path()), 0700u);

    // The content is plain text, so this also shows that the copy does not insist on an ELF
    // header.
    auto service =
        first->copyBundledExecutable(p.source("TAVRINService", "service bytes"), "TAVRINService");
    ASSERT_TRUE(service);
    EXPECT_EQ(readFile(*service), "service bytes");
    EXPECT_EQ(modeOf(*service), 0700u);
    auto config = first->writeConfiguration("mode: rule\n");
    ASSERT_TRUE(config);
    EXPECT_EQ(modeOf(*config), 0600u);
    // A configuration can be written once per session; a second write is refused and does not
    // replace the first.
    expectError(first->writeConfiguration("again").error(), TunHelperError::insecureStorage);

    ASSERT_TRUE(first->remove());
    EXPECT_FALSE(std::filesystem::exists(first->path()));
    EXPECT_TRUE(first->remove());  // a second removal does nothing
    // The object outlives its folder, but after remove() both ways of filling it fail, even with a
    // source that would otherwise be accepted.
    expectError(first->writeConfiguration("x").error(), TunHelperError::insecureStorage);
    expectError(first->copyBundledExecutable(p.source("TAVRINCore"), "TAVRINCore").error(),
                TunHelperError::insecureStorage);
    // Removing one session must leave its sibling and the shared helper folder in place.
    EXPECT_TRUE(std::filesystem::exists(second->path()));
    EXPECT_TRUE(std::filesystem::exists(p.helper));
}

TEST(PrivateTunDirectory, RefusesParentsAndHelperFoldersOthersCouldChange) {
    struct Case {
        const char* what;
        // Runs on a fresh Parent before create(), so one case cannot affect the next.
        std::function<void(Parent&)> arrange;
    };
    const std::vector<Case> cases = {
        {"group-writable parent", [](Parent& p) { ::chmod(p.parent.c_str(), 0775); }},
        {"world-writable parent", [](Parent& p) { ::chmod(p.parent.c_str(), 0757); }},
        {"helper folder 0755",
         [](Parent& p) {
             // A folder with looser rights is refused as it stands, not tightened to 0700 and then
             // used.
             std::filesystem::create_directory(p.helper);
             ::chmod(p.helper.c_str(), 0755);
         }},
        {"helper folder is a link",
         [](Parent& p) {
             // The target has the right owner and mode, so the link itself is the only reason left
             // to refuse.
             std::filesystem::create_directory(p.dir / "elsewhere");
             ::chmod((p.dir / "elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(p.dir / "elsewhere", p.helper);
         }},
        {"helper folder is a file", [](Parent& p) { writeFile(p.helper, "x"); }},
        {"parent is missing", [](Parent& p) { std::filesystem::remove(p.parent); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parent p;
        c.arrange(p);
        struct stat before {};
        // lstat looks at a planted link itself, not at its target. Where no helper folder was
        // planted, as with the missing parent, it fails and the comparison below is skipped.
        const bool existed = ::lstat(p.helper.c_str(), &before) == 0;
        auto made = PrivateTunDirectory::create(p.parent, kOwner);
        ASSERT_FALSE(made);
        expectError(made.error(), TunHelperError::insecureStorage);
        struct stat after {};
        if (existed) {  // left as it was
            ASSERT_EQ(::lstat(p.helper.c_str(), &after), 0);
            // st_mode holds the file type as well as the permissions, so a link or file replaced
            // by a folder would show up here too.
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

TEST(PrivateTunDirectory, RefusesAHelperFolderOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    Parent p;
    std::filesystem::create_directory(p.helper);
    ::chmod(p.helper.c_str(), 0700);
    // The mode is already right, which leaves the owner as the only difference from a folder that
    // create() would accept.
    ASSERT_EQ(::chown(p.helper.c_str(), 65534, 65534), 0);
    expectError(PrivateTunDirectory::create(p.parent, 0).error(), TunHelperError::insecureStorage);
    struct stat st {};
    ASSERT_EQ(::stat(p.helper.c_str(), &st), 0);
    // The folder must not have been taken over by changing its owner.
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(PrivateTunDirectory, CopiesOnlyTheTwoExecutablesFromRegularFiles) {
    Parent p;
    auto directory = PrivateTunDirectory::create(p.parent, kOwner);
    ASSERT_TRUE(directory);
    // Each bad source sits in its own folder under the accepted name TAVRINCore, because a source
    // with a different name is refused for that alone and would hide the reason under test.
    std::filesystem::create_directory(p.dir / "folder");
    std::filesystem::create_directory(p.dir / "folder" / "TAVRINCore");
    std::filesystem::create_directory(p.dir / "link");
    // The link leads to an ordinary file with content, so only its being a link can cause the
    // refusal.
    std::filesystem::create_symlink(p.source("real"), p.dir / "link" / "TAVRINCore");
    std::filesystem::create_directory(p.dir / "empty");
    writeFile(p.dir / "empty" / "TAVRINCore", "");
    struct Case {
        const char* what;
        std::filesystem::path source;
        std::string name;
    };
    // The second case asks for an allowed name, but from a file with the other allowed name: the
    // source's file name and the requested name must agree.
    const std::vector<Case> cases = {
        {"another name", p.source("TAVRINMac"), "TAVRINMac"},
        {"source named differently", p.source("TAVRINService"), "TAVRINCore"},
        {"missing", p.dir / "none" / "TAVRINCore", "TAVRINCore"},
        {"a folder", p.dir / "folder" / "TAVRINCore", "TAVRINCore"},
        {"a link", p.dir / "link" / "TAVRINCore", "TAVRINCore"},
        {"empty", p.dir / "empty" / "TAVRINCore", "TAVRINCore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copied = directory->copyBundledExecutable(c.source, c.name);
        ASSERT_FALSE(copied);
        expectError(copied.error(), TunHelperError::invalidBundle);
    }
    // A refused copy must leave no partial file behind under the requested name.
    EXPECT_FALSE(std::filesystem::exists(directory->path() / "TAVRINCore"));
    EXPECT_FALSE(std::filesystem::exists(directory->path() / "TAVRINMac"));
}

TEST(PrivateTunDirectory, CopiesExecutablesUpToTheLimitAndRefusesLarger) {
    Parent p;
    auto directory = PrivateTunDirectory::create(p.parent, kOwner);
    ASSERT_TRUE(directory);
    // Sparse files: the size is what counts.
    std::filesystem::create_directory(p.dir / "big");
    const auto limit = p.source("TAVRINCore");
    std::filesystem::resize_file(limit, PrivateTunDirectory::maxExecutableBytes);
    const auto tooBig = p.dir / "big" / "TAVRINCore";
    writeFile(tooBig, "x");
    std::filesystem::resize_file(tooBig, PrivateTunDirectory::maxExecutableBytes + 1);
    // The oversized file goes first on purpose: had it left anything under this name, the copy at
    // the exact limit below would fail because the name is taken.
    expectError(directory->copyBundledExecutable(tooBig, "TAVRINCore").error(),
                TunHelperError::invalidBundle);
    auto copied = directory->copyBundledExecutable(limit, "TAVRINCore");
    ASSERT_TRUE(copied);
    EXPECT_EQ(std::filesystem::file_size(*copied), PrivateTunDirectory::maxExecutableBytes);
    // A second copy of the same name never overwrites the first.
    expectError(directory->copyBundledExecutable(limit, "TAVRINCore").error(),
                TunHelperError::insecureStorage);
    ASSERT_TRUE(directory->remove());
}

TEST(PrivateTunDirectory, RemoveRefusesAFolderSwappedUnderTheSameName) {
    Parent p;
    auto directory = PrivateTunDirectory::create(p.parent, kOwner);
    ASSERT_TRUE(directory);
    writeFile(directory->path() / "inside", "x");
    const auto moved = p.helper / "moved";
    // The original folder lives on under another name while a new one takes its path. The path
    // alone cannot tell them apart, so remove() has to notice that this is not the folder it was
    // created with, and must delete neither.
    std::filesystem::rename(directory->path(), moved);
    std::filesystem::create_directory(directory->path());
    writeFile(directory->path() / "keep", "x");
    expectError(directory->remove().error(), TunHelperError::insecureStorage);
    EXPECT_TRUE(std::filesystem::exists(directory->path() / "keep"));
    EXPECT_TRUE(std::filesystem::exists(moved / "inside"));
}

TEST(PrivateTunDirectory, SweepRemovesEveryStaleSessionFolderAndKeepsTheHelperFolder) {
    Parent p;
    // No helper folder yet: nothing to do.
    EXPECT_TRUE(PrivateTunDirectory::sweepStale(p.parent, kOwner));
    // This object is still held while the sweep runs below, and its folder goes all the same. A
    // sweep therefore belongs before the creation of any session that should be kept.
    auto stale = PrivateTunDirectory::create(p.parent, kOwner);
    ASSERT_TRUE(stale);
    ASSERT_TRUE(stale->writeConfiguration("secret: left behind\n"));
    // Nested folders with content show that the removal goes all the way down.
    std::filesystem::create_directories(stale->path() / "nested" / "deeper");
    writeFile(stale->path() / "nested" / "deeper" / "file", "x");
    // A link in a stale folder is removed, never followed.
    const auto outside = p.dir / "outside";
    std::filesystem::create_directory(outside);
    writeFile(outside / "kept", "x");
    std::filesystem::create_directory_symlink(outside, stale->path() / "link");
    // A loose file directly in the helper folder is swept too, not only session folders.
    writeFile(p.helper / "stray-file", "x");

    ASSERT_TRUE(PrivateTunDirectory::sweepStale(p.parent, kOwner));
    EXPECT_TRUE(std::filesystem::is_empty(p.helper));
    EXPECT_EQ(modeOf(p.helper), 0700u);
    EXPECT_TRUE(std::filesystem::exists(outside / "kept"));

    ::chmod(p.parent.c_str(), 0777);
    // The sweep makes the same demand on the parent as create() does: once others may write to it,
    // nothing is swept and an error comes back.
    expectError(PrivateTunDirectory::sweepStale(p.parent, kOwner).error(),
                TunHelperError::insecureStorage);
}

}  // namespace
