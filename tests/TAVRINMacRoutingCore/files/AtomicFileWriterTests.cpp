/*
 * Runs the file writer, readFile and ensurePrivateDirectory against real files and folders, each
 * test starting from a fresh TempDir. The write tests compare content, mode bits and the folder's
 * listing, where a temporary left behind would show as an extra name. UmaskGuard changes the
 * process-wide umask just around the call under test, and the checks follow once it is restored.
 * The failure tests look at the error's domain and, where it is fixed, at its errno code or the
 * path in its text.
 */
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::modeOf;

// Sets the umask for its own scope and puts the previous one back on exit, also when an ASSERT
// returns early. The umask belongs to the whole process, so keep the scope to the one call under
// test: under 0777 a file made by a helper would get no permission bits.
class UmaskGuard {
public:
    // POSIX has no call that just reads the umask, so the old value comes from the call that sets
    // the new one.
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Hidden names are included, so a temporary starting with a dot is seen. The order is unspecified,
// so callers compare a single name or the size.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(AtomicFileWriter, WritesTheBytesWithExactlyTheRequestedModeWhateverTheUmask) {
    struct Case {
        mode_t mode;
        mode_t umask;
    };
    // The umask cuts the mode given to open: 0600 under 0777 would come out as 0, and 0644 under
    // 077 as 0600. These rows therefore need a writer that sets the mode itself, and the rows with
    // umask 0 catch a file left wider than asked.
    const Case cases[] = {{0600, 022}, {0600, 0}, {0600, 0777}, {0644, 077}, {0640, 0}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto target = dir / "file";
        // The length is given because of the NUL: without it the string would end after the first
        // letter, and a writer that stops at a NUL would pass.
        const std::string bytes("a\0b\nc", 5);
        {
            UmaskGuard guard(c.umask);
            ASSERT_TRUE(AtomicFileWriter::write(target, bytes, c.mode));
        }
        EXPECT_EQ(testing::readFile(target), bytes);
        EXPECT_EQ(modeOf(target), c.mode) << std::oct << "mode " << c.mode << " umask " << c.umask;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"file"});
    }
}

TEST(AtomicFileWriter, ReplacingAFileDoesNotKeepItsLooserMode) {
    TempDir dir;
    const auto target = dir / "settings.json";
    testing::writeFile(target, "old");
    // chmod ignores the umask, so the old file starts at exactly 0666 and a mode carried over
    // would show.
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

    ASSERT_TRUE(AtomicFileWriter::write(target, "new", 0600));

    EXPECT_EQ(testing::readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
}

TEST(AtomicFileWriter, AStrayTemporaryLeftByACrashDoesNotDisturbTheNextWrite) {
    // A crash between writing the temporary and renaming it leaves the old content in place
    // and a half-written temporary beside it.
    TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(AtomicFileWriter::write(target, "{\"old\":true}"));
    const auto stray = dir / ".state.json.tmp-0123456789abcdef";
    testing::writeFile(stray, "{\"new\":");
    EXPECT_EQ(testing::readFile(target), "{\"old\":true}");

    ASSERT_TRUE(AtomicFileWriter::write(target, "{\"new\":true}"));

    EXPECT_EQ(testing::readFile(target), "{\"new\":true}");
    // The stray is neither reused as the new temporary nor cleaned up: its bytes stay as they
    // were.
    EXPECT_EQ(testing::readFile(stray), "{\"new\":");
}

// Leaving out the syncs must not leave out the atomic replacement.
TEST(AtomicFileWriter, ReadersNeverSeeAPartlyWrittenFile) {
    using Writer = Status (*)(const fs::path&, std::string_view, mode_t);
    // A function pointer carries no default arguments, so the calls through it pass the mode
    // explicitly.
    const std::pair<const char*, Writer> writers[] = {
        {"write", &AtomicFileWriter::write},
        {"writeWithoutSync", &AtomicFileWriter::writeWithoutSync}};
    for (const auto& [name, writeWith] : writers) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto target = dir / "big";
        // The two contents differ in letter and in length, so a mix of them, or a cut-off copy,
        // equals neither.
        const std::string first(256 * 1024, 'a');
        const std::string second(300 * 1024, 'b');
        // The file must exist before the reader starts, since a failed read counts as torn.
        ASSERT_TRUE(writeWith(target, first, 0600));

        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            while (!done.load()) {
                auto content = readFile(target);
                // A failed read counts too: replacing by removing the old file first would leave a
                // moment with no file.
                if (!content || (*content != first && *content != second)) ++torn;
            }
        });
        for (int i = 0; i < 100; ++i) {
            // The first content is already in place, so even rounds write the second and each
            // write changes the file.
            ASSERT_TRUE(writeWith(target, i % 2 == 0 ? second : first, 0600));
        }
        // The reader loops until it sees this flag, so it has to be set before the join.
        done = true;
        reader.join();

        EXPECT_EQ(torn.load(), 0);
    }
}

TEST(AtomicFileWriter, WithoutSyncStillGivesTheExactModeAndFailsAsTheSyncedWriteDoes) {
    TempDir dir;
    const auto target = dir / "service.pid";
    testing::writeFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    {
        UmaskGuard guard(0777);
        ASSERT_TRUE(AtomicFileWriter::writeWithoutSync(target, "4242\n", 0600));
    }
    EXPECT_EQ(testing::readFile(target), "4242\n");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"service.pid"});

    // A folder in the way fails as the synced write does, leaving no temporary.
    const auto blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");
    auto status = AtomicFileWriter::writeWithoutSync(blocked, "bytes");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().domain, "File");
    EXPECT_EQ(namesIn(blocked), std::vector<std::string>{"inside"});
    // The two names are service.pid and blocked; a leftover temporary would make three.
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
}

TEST(AtomicFileWriter, AFailedWriteLeavesNoTemporaryAndNamesThePath) {
    TempDir dir;
    // The target is a folder that is not empty, so the rename into place fails.
    const auto blocked = dir / "blocked";
    fs::create_directories(blocked / "inside");

    auto status = AtomicFileWriter::write(blocked, "bytes");

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().domain, "File");
    EXPECT_NE(status.error().code, 0);
    // The text names the target the caller passed, not just some temporary beside it.
    EXPECT_NE(status.error().localizedDescription.find(blocked.string()), std::string::npos)
        << status.error().localizedDescription;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"blocked"});
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST(AtomicFileWriter, WritingIntoAMissingFolderFailsWithENOENT) {
    TempDir dir;
    const auto target = dir / "missing" / "file";

    // The writer does not create parent folders; that is left to the caller.
    auto status = AtomicFileWriter::write(target, "bytes");

    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is("File", ENOENT));
    EXPECT_NE(status.error().localizedDescription.find(target.string()), std::string::npos);
}

TEST(ReadFile, TellsAMissingFileFromOtherFailuresAndKeepsBinaryContent) {
    TempDir dir;
    auto missing = readFile(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isFileNotFound(missing.error()));

    // The folder exists, so the error must not read as "not found": a caller that treats a missing
    // file as a normal first start would otherwise hide a real failure.
    auto folder = readFile(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_FALSE(isFileNotFound(folder.error()));
    EXPECT_EQ(folder.error().domain, "File");

    // Eight bytes: NUL, 0xff, 0x01, a space and four letters. The length keeps the leading NUL
    // from giving an empty string.
    const std::string bytes("\0\xff\x01 text", 8);
    testing::writeFile(dir / "binary", bytes);
    auto content = readFile(dir / "binary");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, bytes);
}

// Files are read whole whatever their size says: regular files around the read's own sizes,
// and a kernel file that says it is empty.
TEST(ReadFile, ReadsEveryByteWhateverTheSize) {
    TempDir dir;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, std::size_t{3 * 65536 + 5}}) {
        std::string bytes(size, '\0');
        // The pattern repeats every 26 bytes, and 65536 is not a multiple of 26 (remainder 16), so
        // a block read twice or put in the wrong place changes the content.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const auto path = dir / ("size-" + std::to_string(size));
        testing::writeFile(path, bytes);
        auto content = readFile(path);
        ASSERT_TRUE(content) << size;
        EXPECT_EQ(*content, bytes) << size;
    }
    auto status = readFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("Name:", 0), 0u);
    // The closing line feed shows the read went on to the end and did not stop inside a line.
    EXPECT_EQ(status->back(), '\n');
}

TEST(EnsurePrivateDirectory, CreatesMissingParentsPrivatelyAndLeavesExistingOnesAlone) {
    TempDir dir;
    // Gives the existing parent a known mode that differs from 0700, so tightening it by mistake
    // would show.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto leaf = dir / "config" / "tavrin" / "secrets";
    {
        // Under this umask mkdir with 0700 gives mode 0, so each new level needs its mode set
        // explicitly, before an ordinary user can create the next level inside it.
        UmaskGuard guard(0777);
        ASSERT_TRUE(ensurePrivateDirectory(leaf));
    }
    EXPECT_EQ(modeOf(dir / "config"), 0700u);
    EXPECT_EQ(modeOf(dir / "config" / "tavrin"), 0700u);
    EXPECT_EQ(modeOf(leaf), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0755u);
    // A second call on a folder that is already right changes nothing and succeeds.
    EXPECT_TRUE(ensurePrivateDirectory(leaf));
}

TEST(EnsurePrivateDirectory, TightensAnExistingFolderOfOurs) {
    TempDir dir;
    const auto folder = dir / "tavrin";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

    ASSERT_TRUE(ensurePrivateDirectory(folder));

    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(EnsurePrivateDirectory, RefusesASymbolicLinkOrSomethingThatIsNotAFolder) {
    TempDir dir;
    const auto real = dir / "real";
    fs::create_directory(real);
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    fs::create_directory_symlink(real, dir / "link");
    testing::writeFile(dir / "file", "x");

    auto link = ensurePrivateDirectory(dir / "link");
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().is("File", ELOOP)) << link.error().localizedDescription;
    EXPECT_EQ(modeOf(real), 0755u);  // the link's target is not touched

    auto file = ensurePrivateDirectory(dir / "file");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().is("File", ENOTDIR));

    // Here the file stands in the place of a parent, so the failure comes from the path above the
    // leaf.
    auto below = ensurePrivateDirectory(dir / "file" / "below");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().domain, "File");
}

TEST(EnsurePrivateDirectory, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    TempDir dir;
    const auto folder = dir / "theirs";
    fs::create_directory(folder);
    // Root may change the mode of this folder, so the refusal has to come from comparing the owner
    // and not from a failing chmod.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);

    auto status = ensurePrivateDirectory(folder);

    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is("File", EPERM));
}

}  // namespace
}  // namespace tavrin::files
