/*
 * Exercises an outbox that keeps each key's bytes in a file of its own, named from the key, inside
 * a private folder. A write goes to a temporary and is renamed into place, so a reader finds the
 * old bytes or the new ones. Reads have three outcomes: an error, success with nothing stored, and
 * success with bytes. Links and other odd entries are planted by hand, and the tests check both
 * the error and that the planted things were left alone.
 */
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool isPosix(const Error& error, int code) {
    return error.is(posixErrorDomain, code);
}

// Iteration order is unspecified, so callers compare at most one name or just the count. Dot files
// are listed too, so a leftover temporary would show up.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The members depend on each other in order: the folder lies in temp, and the store is built on
// the folder. Several levels are missing at first, so a write has to create them.
class FileUsageReportRetryStorageTest : public ::testing::Test {
public:
    TempDir temp;
    fs::path folder = temp / "data" / "com.tavrin.macos" / "usage-outbox";
    FileUsageReportRetryStorage store{folder};
    fs::path fileOf(std::string_view key) const {
        return folder / FileUsageReportRetryStorage::fileName(key);
    }
};

TEST_F(FileUsageReportRetryStorageTest, FreshReadsAndRemovesCreateNothing) {
    // read is true when the call worked and *read is true when something was stored; an absent key
    // is a success holding nothing.
    auto read = store.data("k");
    ASSERT_TRUE(read) << read.error().localizedDescription;
    EXPECT_FALSE(*read);
    EXPECT_TRUE(store.removeObject("k"));
    EXPECT_FALSE(fs::exists(temp / "data"));

    // A folder that exists but holds no file for the key reads as absent too.
    ASSERT_TRUE(store.set("x", "other"));
    read = store.data("k");
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_TRUE(store.removeObject("k"));
}

TEST_F(FileUsageReportRetryStorageTest, SetReplacesDurablyWithPrivateModes) {
    // A mask of 0 strips no permission bits, so the modes checked below come from what the store
    // asks for, not from the environment.
    const mode_t previous = ::umask(0);
    ASSERT_TRUE(store.set("first", "k"));
    ::umask(previous);
    EXPECT_EQ(*store.data("k"), std::optional<std::string>("first"));
    // An empty value is stored data and must not read back as absent.
    ASSERT_TRUE(store.set("", "k"));
    EXPECT_EQ(*store.data("k"), std::optional<std::string>(""));
    ASSERT_TRUE(store.set("second", "k"));
    EXPECT_EQ(*store.data("k"), std::optional<std::string>("second"));

    // Fixed as literal text: were the naming to change, files already on disk would no longer be
    // found under their keys.
    EXPECT_EQ(FileUsageReportRetryStorage::fileName("k"),
              "8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a.outbox");
    // A single entry after three writes shows that no temporary stayed behind.
    EXPECT_EQ(entries(folder),
              std::vector<std::string>{FileUsageReportRetryStorage::fileName("k")});
    EXPECT_EQ(readFile(fileOf("k")), "second");
    EXPECT_EQ(modeOf(fileOf("k")), 0600u);
    for (const fs::path& made : {temp / "data", temp / "data" / "com.tavrin.macos", folder}) {
        EXPECT_EQ(modeOf(made), 0700u) << made;
    }

    ASSERT_TRUE(store.removeObject("k"));
    EXPECT_FALSE(*store.data("k"));
    EXPECT_TRUE(entries(folder).empty());
}

TEST_F(FileUsageReportRetryStorageTest, ACrashBeforeTheRenameLeavesTheOldBytes) {
    ASSERT_TRUE(store.set("old", "k"));
    // What a process killed after writing its temporary leaves behind.
    const fs::path stray = folder / ".0F8FAD5B-D9CB-469F-A165-70867728950E.tmp";
    writeFile(stray, "new");
    EXPECT_EQ(*store.data("k"), std::optional<std::string>("old"));
    // The leftover does not hinder a later write, and removing the key deletes just that key's
    // file, so the leftover remains in the folder.
    ASSERT_TRUE(store.set("newer", "k"));
    EXPECT_EQ(*store.data("k"), std::optional<std::string>("newer"));
    ASSERT_TRUE(store.removeObject("k"));
    EXPECT_EQ(entries(folder), std::vector<std::string>{stray.filename().string()});
}

TEST_F(FileUsageReportRetryStorageTest, EveryOpenTightensTheOutboxFolder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    // A read is enough to tighten the mode from 0755, even though the key has no file.
    ASSERT_TRUE(store.data("k"));
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(FileUsageReportRetryStorageTest, LinksAnywhereOnThePathAreRefusedAndLeftAlone) {
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "target", "theirs");
    // Each row plants a link at one place and lists the expected codes. A link in place of the
    // file gives set and remove EINVAL, as other wrong file types do in the next test.
    const struct {
        const char* name;
        std::function<void(FileUsageReportRetryStorageTest&)> plant;
        // A link opened as a folder without following is ENOTDIR, as a file ELOOP.
        int readError;
        int writeError;  // set and remove
    } cases[] = {
        {"link at the file",
         [&](auto& t) {
             fs::create_directories(t.folder);
             fs::create_symlink(elsewhere / "target", t.fileOf("k"));
         },
         ELOOP, EINVAL},
        {"link at the folder",
         [&](auto& t) {
             fs::create_directories(t.folder.parent_path());
             fs::create_directory_symlink(elsewhere, t.folder);
         },
         ENOTDIR, ENOTDIR},
        {"link at a parent",
         [&](auto& t) {
             fs::create_directories(t.temp / "data");
             fs::create_directory_symlink(elsewhere, t.temp / "data" / "com.tavrin.macos");
         },
         ENOTDIR, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the tree deletes a link itself and not what it points to, so elsewhere survives
        // from row to row.
        fs::remove_all(temp / "data");
        c.plant(*this);
        auto read = store.data("k");
        ASSERT_FALSE(read);
        EXPECT_TRUE(isPosix(read.error(), c.readError)) << read.error().code;
        Status wrote = store.set("mine", "k");
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(isPosix(wrote.error(), c.writeError)) << wrote.error().code;
        Status removed = store.removeObject("k");
        ASSERT_FALSE(removed);
        EXPECT_TRUE(isPosix(removed.error(), c.writeError)) << removed.error().code;
        // The old content shows that nothing was written through the file link; the single entry
        // shows that nothing was created through a folder link.
        EXPECT_EQ(readFile(elsewhere / "target"), "theirs");
        EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"target"});
    }
}

TEST_F(FileUsageReportRetryStorageTest, OtherFileTypesUnderTheKeyAreRefused) {
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo(fileOf("fifo").c_str(), 0600), 0);
    fs::create_directory(fileOf("folder"));
    for (const char* key : {"fifo", "folder"}) {
        SCOPED_TRACE(key);
        // The FIFO is opened without blocking and refused for its type.
        auto read = store.data(key);
        ASSERT_FALSE(read);
        EXPECT_TRUE(isPosix(read.error(), EINVAL)) << read.error().code;
        Status wrote = store.set("x", key);
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(isPosix(wrote.error(), EINVAL));
        Status removed = store.removeObject(key);
        ASSERT_FALSE(removed);
        EXPECT_TRUE(isPosix(removed.error(), EINVAL));
        EXPECT_TRUE(fs::exists(fs::symlink_status(fileOf(key))));
    }
    // Nothing was written beside them.
    EXPECT_EQ(entries(folder).size(), 2u);
}

TEST_F(FileUsageReportRetryStorageTest, ReadsAtMostSixtyFourKibibytes) {
    ASSERT_TRUE(store.set(std::string(FileUsageReportRetryStorage::maximumFileSize, 'a'), "full"));
    auto full = store.data("full");
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->size(), FileUsageReportRetryStorage::maximumFileSize);
    // The limit itself is allowed. One byte more is placed straight on disk, and reading it must
    // fail with EFBIG instead of returning the first part.
    writeFile(fileOf("big"), std::string(FileUsageReportRetryStorage::maximumFileSize + 1, 'a'));
    auto big = store.data("big");
    ASSERT_FALSE(big);
    EXPECT_TRUE(isPosix(big.error(), EFBIG));
}

TEST(FileUsageReportRetryStorageDirectoryTest, InvalidDirectoriesFailBeforeAnyFileAccess) {
    TempDir temp;
    const std::string root = temp.path().string();
    // The single-path form needs an absolute path below the root; the two-part form needs an
    // absolute base and a relative rest. Dot-dot components are refused even where they would
    // resolve inside root, as in /a/../outbox. The NUL row gives its length, 8, because the
    // literal would otherwise end at /out and be an ordinary path.
    const struct {
        const char* name;
        fs::path base;  // empty: the single-path form
        fs::path directory;
    } cases[] = {
        {"relative", {}, "outbox"},
        {"empty", {}, ""},
        {"root alone", {}, "/"},
        {"dot", {}, root + "/./outbox"},
        {"dot dot", {}, root + "/a/../outbox"},
        {"NUL", {}, root + std::string("/out\0box", 8)},
        {"relative base", "data", "outbox"},
        {"absolute rest", root, "/outbox"},
        {"dot dot in the rest", root, "a/../../outbox"},
        {"dot dot in the base", root + "/..", "outbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction itself reports nothing; a bad directory shows up as the same error from
        // data, set and removeObject alike.
        FileUsageReportRetryStorage store = c.base.empty()
                                                ? FileUsageReportRetryStorage(c.directory)
                                                : FileUsageReportRetryStorage(c.base, c.directory);
        const auto invalid = [](const Error& error) {
            return error.is(FileUsageReportRetryStorage::invalidFileNameDomain,
                            FileUsageReportRetryStorage::fileReadInvalidFileName);
        };
        auto read = store.data("k");
        ASSERT_FALSE(read);
        EXPECT_TRUE(invalid(read.error())) << read.error().domain << read.error().code;
        Status wrote = store.set("x", "k");
        ASSERT_FALSE(wrote);
        EXPECT_TRUE(invalid(wrote.error()));
        Status removed = store.removeObject("k");
        ASSERT_FALSE(removed);
        EXPECT_TRUE(invalid(removed.error()));
    }
    EXPECT_TRUE(entries(temp.path()).empty());
}

TEST(FileUsageReportRetryStorageDirectoryTest, ALinkedBaseIsResolvedOnceAndLinksBelowItRefused) {
    TempDir temp;
    fs::create_directories(temp / "real-home");
    fs::create_directory_symlink(temp / "real-home", temp / "home");
    // The two-part form accepts a base that is a link, here home to real-home, and the bytes land
    // in the real folder.
    FileUsageReportRetryStorage store(temp / "home", "com.tavrin.macos/usage-outbox");
    ASSERT_TRUE(store.set("bytes", "k"));
    EXPECT_EQ(*store.data("k"), std::optional<std::string>("bytes"));
    EXPECT_EQ(readFile(temp / "real-home" / "com.tavrin.macos" / "usage-outbox" /
                       FileUsageReportRetryStorage::fileName("k")),
              "bytes");

    // The same folder through the single-path form refuses the link.
    FileUsageReportRetryStorage direct(temp / "home" / "com.tavrin.macos" / "usage-outbox");
    auto read = direct.data("k");
    ASSERT_FALSE(read);
    EXPECT_TRUE(isPosix(read.error(), ENOTDIR));

    // A base that does not exist yet is created on the first write and resolved later.
    FileUsageReportRetryStorage later(temp / "fresh" / "share", "outbox");
    // Reading before the base exists succeeds and creates nothing, so the folders appear with the
    // first write.
    ASSERT_TRUE(later.data("k"));
    EXPECT_FALSE(fs::exists(temp / "fresh"));
    ASSERT_TRUE(later.set("b", "k"));
    EXPECT_EQ(*later.data("k"), std::optional<std::string>("b"));
}

TEST(PosixErrorTest, AnErrnoWithoutANameIsEIO) {
    // 0 would look like success, and -3 and 99999 name no error, so they are reported as EIO;
    // known codes pass unchanged.
    const struct {
        int given;
        int reported;
    } cases[] = {{ENOENT, ENOENT}, {ELOOP, ELOOP}, {0, EIO}, {-3, EIO}, {99999, EIO}};
    for (const auto& c : cases) {
        const Error error = posixError(c.given);
        EXPECT_EQ(error.domain, "POSIX");
        EXPECT_EQ(error.code, c.reported) << c.given;
    }
}

}  // namespace
}  // namespace tavrin
