/*
 * Runs the on-disk cache of update packages against real files in temporary folders: how an entry
 * gets its name, what storing checks, which files are refused or deleted, and what pruning leaves
 * behind. A descriptor is built from a short text so that its digest and size fit that text, and
 * its derived name tells the tests where to plant or look for files. Storing copies a source into
 * the folder under that name, and a partial download sits beside it with ".part" added. Lookups
 * answer in two layers: an outer failure for errors, and an empty inner value when no usable
 * package is there.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageCache.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "support/TempDir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateInstallerError::Kind;

// Digest and size are computed from the content, so a file holding exactly that text verifies and
// any other text fails. The build stays at 200, so two releases made here differ only by version
// and content.
AppUpdateDescriptor release(const std::string& content, const std::string& version = "2.0.0") {
    AppUpdateDescriptor descriptor;
    descriptor.downloadURL = "https://release.tavrin.test/TAVRIN-" + version + ".zip";
    descriptor.expectedSHA256 = crypto::sha256Hex(content);
    descriptor.expectedFileSize = static_cast<std::int64_t>(content.size());
    descriptor.targetVersion = version;
    descriptor.targetBuild = "200";
    descriptor.currentVersion = "1.0.0";
    descriptor.currentBuild = "100";
    descriptor.bundleIdentifier = "com.tavrin.macos";
    return descriptor;
}

// A failed derivation is recorded as a test failure and yields an empty name. EXPECT is used
// because ASSERT would need a function returning void.
std::string nameOf(const AppUpdateDescriptor& descriptor) {
    auto name = AppUpdatePackageCache::packageFileName(descriptor);
    EXPECT_TRUE(name) << (name ? "" : name.error().localizedDescription);
    return name ? *name : std::string{};
}

// Lists one level, hidden files and links included under their own names. The set makes
// comparisons independent of the order in which the directory is read, and comparing it whole also
// exposes leftover temporary files.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets access and modification time to a whole second. With AT_SYMLINK_NOFOLLOW a link's own time
// would change, not its target's.
void setModified(const fs::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An error that does not decode as an installer error gives false, so the kind is read only when
// there is one.
bool isInstallerError(const Error& error, Kind kind) {
    const auto decoded = AppUpdateInstallerError::from(error);
    return decoded && decoded->kind == kind;
}

// The order of the members matters: the cache's initialiser uses home, so home must be declared
// first. The cache home is a subfolder that does not exist yet, which lets a test check that
// nothing was created.
class AppUpdatePackageCacheTest : public ::testing::Test {
protected:
    testing::TempDir home;
    AppUpdatePackageCache cache = AppUpdatePackageCache::forCacheHome(home / "cache");
};

TEST(AppUpdatePackageCacheName, DependsOnTheReleaseNotOnItsURLOrChecksumSpelling) {
    const auto base = release("package");
    const std::string baseName = nameOf(base);
    ASSERT_TRUE(AppUpdatePackageCache::isCacheEntryName(baseName)) << baseName;
    // The key is the digest of identifier, version, build and checksum on four lines.
    EXPECT_EQ(baseName, "TAVRIN-" +
                            crypto::sha256Hex("com.tavrin.macos\n2.0.0\n200\n" +
                                              crypto::sha256Hex("package")) +
                            ".zip");

    // The URL is not part of the key, so a mirror or a changed query finds the package already
    // stored.
    auto moved = base;
    moved.downloadURL = "https://mirror.tavrin.test/other/TAVRIN-2.0.0.zip?token=1";
    EXPECT_EQ(nameOf(moved), baseName);
    // The checksum is normalised before it enters the key: upper case, leading blanks and a final
    // newline still lead to the same entry.
    auto spelled = base;
    std::transform(spelled.expectedSHA256.begin(), spelled.expectedSHA256.end(),
                   spelled.expectedSHA256.begin(), ::toupper);
    spelled.expectedSHA256 = "  " + spelled.expectedSHA256 + "\n";
    EXPECT_EQ(nameOf(spelled), baseName);

    // Pointers to members let one loop alter a single field at a time; each of the three must
    // change the name by itself.
    for (auto change : {&AppUpdateDescriptor::bundleIdentifier, &AppUpdateDescriptor::targetVersion,
                        &AppUpdateDescriptor::targetBuild}) {
        auto other = base;
        other.*change += "x";
        EXPECT_NE(nameOf(other), baseName);
    }
}

TEST(AppUpdatePackageCacheName, TakesTheExtensionFromTheFileNameOrTheURL) {
    struct Case {
        std::string fileName;
        std::string url;
        std::string extension;
    };
    // A non-empty file name wins even when it has no usable extension: "TAVRIN" with a .zip URL
    // gives .package. ".zip" alone is a name with a leading dot, not an extension. In a URL the
    // query is cut off first, so "?sig=a.zip" leaves .dmg.
    const Case cases[] = {
        {"TAVRIN.ZIP", "https://r.test/x.dmg", ".zip"},
        {"TAVRIN.pkg", "https://r.test/x.zip", ".package"},
        {"", "https://r.test/dl/TAVRIN-2.dmg", ".dmg"},
        {"", "https://r.test/dl/TAVRIN-2.dmg?sig=a.zip", ".dmg"},
        {"TAVRIN", "https://r.test/x.zip", ".package"},
        {".zip", "https://r.test/x.zip", ".package"},
        {"", "https://r.test/", ".package"},
    };
    for (const auto& c : cases) {
        auto descriptor = release("p");
        descriptor.downloadFileName = c.fileName;
        descriptor.downloadURL = c.url;
        const std::string name = nameOf(descriptor);
        EXPECT_TRUE(name.ends_with(c.extension)) << c.fileName << " " << c.url << " -> " << name;
    }
}

TEST(AppUpdatePackageCacheName, EntryNamesFollowTheOnePattern) {
    const std::string digest(64, 'a');
    struct Case {
        std::string name;
        bool entry;
    };
    // The whole name must fit: the exact prefix, 64 lower-case hex digits, one of three extensions
    // and at most one ".part". Pruning relies on such names to leave foreign files in the folder
    // alone.
    const Case cases[] = {
        {"TAVRIN-" + digest + ".zip", true},
        {"TAVRIN-" + digest + ".dmg.part", true},
        {"TAVRIN-" + digest + ".package", true},
        {"TAVRIN-" + digest + ".pkg", false},
        {"TAVRIN-" + digest + ".zip.part.part", false},
        {"TAVRIN-" + std::string(64, 'A') + ".zip", false},
        {"TAVRIN-" + std::string(63, 'a') + ".zip", false},
        {"tavrin-" + digest + ".zip", false},
        {"." + digest + ".part", false},
        {"TAVRIN-" + digest + ".zip ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppUpdatePackageCache::isCacheEntryName(c.name), c.entry) << c.name;
    }
}

TEST_F(AppUpdatePackageCacheTest, AnUnusableChecksumFailsBeforeTheDiskIsTouched) {
    auto descriptor = release("p");
    // With 63 digits no key can be derived, so each of the five operations must fail the same way.
    // The source file does exist, which rules out a missing file as the reason why store fails.
    descriptor.expectedSHA256 = std::string(63, 'a');
    testing::writeFile(home / "source", "p");
    const Error errors[] = {
        cache.partialPackageURL(descriptor).error(),
        cache.store(home / "source", descriptor).error(),
        cache.storedPackage(descriptor).error(),
        cache.verifiedPackage(descriptor).error(),
        cache.remove(descriptor).error(),
    };
    for (const auto& error : errors) EXPECT_TRUE(isInstallerError(error, Kind::invalidChecksum));
    EXPECT_FALSE(fs::exists(cache.directory()));
}

TEST_F(AppUpdatePackageCacheTest, StoresAPrivateVerifiedCopyAndFindsIt) {
    const auto descriptor = release("package bytes");
    testing::writeFile(home / "download", "package bytes");
    // The folder is made beforehand with mode 0755, so the check for 0700 below shows that store
    // also tightens an existing folder, not just one it creates.
    fs::create_directories(cache.directory());
    fs::permissions(cache.directory(), fs::perms(0755));

    ASSERT_TRUE(cache.store(home / "download", descriptor));
    const fs::path stored = cache.directory() / nameOf(descriptor);
    EXPECT_EQ(testing::modeOf(cache.directory()), 0700u);
    EXPECT_EQ(testing::modeOf(stored), 0600u);
    EXPECT_EQ(testing::readFile(stored), "package bytes");
    EXPECT_TRUE(fs::exists(home / "download"));  // the source stays

    auto present = cache.storedPackage(descriptor);
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, stored);
    auto verified = cache.verifiedPackage(descriptor);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, stored);

    auto sizeUnknown = descriptor;
    // A size of 0 means unknown: the size comparison is skipped and the digest alone decides. Were
    // 0 taken literally, the 13 stored bytes would not fit.
    sizeUnknown.expectedFileSize = 0;
    auto stillVerified = cache.verifiedPackage(sizeUnknown);
    ASSERT_TRUE(stillVerified);
    EXPECT_EQ(*stillVerified, stored);

    ASSERT_TRUE(cache.remove(descriptor));
    EXPECT_FALSE(fs::exists(stored));
    ASSERT_TRUE(cache.remove(descriptor));  // nothing left is not an error
}

TEST_F(AppUpdatePackageCacheTest, AMismatchingSourceLeavesTheCacheAsItWas) {
    const auto descriptor = release("good");
    testing::writeFile(home / "good", "good");
    // A good entry is in place first, so the two failing stores below can also show that they
    // neither replace nor remove it.
    ASSERT_TRUE(cache.store(home / "good", descriptor));

    testing::writeFile(home / "bad", "evil");  // same size, other digest
    auto stored = cache.store(home / "bad", descriptor);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(isInstallerError(stored.error(), Kind::checksumMismatch));
    // Five bytes against the expected four: a wrong size is reported as the same kind of error as
    // a wrong digest.
    testing::writeFile(home / "long", "good!");
    EXPECT_TRUE(
        isInstallerError(cache.store(home / "long", descriptor).error(), Kind::checksumMismatch));
    EXPECT_EQ(entries(cache.directory()), std::set<std::string>{nameOf(descriptor)});
    EXPECT_EQ(testing::readFile(cache.directory() / nameOf(descriptor)), "good");
}

TEST_F(AppUpdatePackageCacheTest, AStoredFileThatDoesNotFitIsDeleted) {
    const auto descriptor = release("good");
    // Called for its side effect: it creates the cache folder, so that the test can plant files
    // there without going through store.
    ASSERT_TRUE(cache.partialPackageURL(descriptor));
    const fs::path stored = cache.directory() / nameOf(descriptor);

    testing::writeFile(stored, "evil");
    // A file that does not fit counts as a miss, not as an error: the outer result is good, the
    // inner value is empty and the file is gone. The second call finds nothing at all and must
    // answer the same.
    auto verified = cache.verifiedPackage(descriptor);
    ASSERT_TRUE(verified);
    EXPECT_FALSE(*verified);
    EXPECT_FALSE(fs::exists(stored));
    auto again = cache.verifiedPackage(descriptor);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    // An empty file is not reported as present by the plain lookup either, and the verifying
    // lookup then clears it away.
    testing::writeFile(stored, "");
    auto empty = cache.storedPackage(descriptor);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    auto emptyVerified = cache.verifiedPackage(descriptor);
    ASSERT_TRUE(emptyVerified);
    EXPECT_FALSE(*emptyVerified);
    EXPECT_FALSE(fs::exists(stored));
}

TEST_F(AppUpdatePackageCacheTest, LinksAndOtherFileTypesAreNeverUsed) {
    const auto descriptor = release("good");
    ASSERT_TRUE(cache.partialPackageURL(descriptor));
    const fs::path stored = cache.directory() / nameOf(descriptor);
    const fs::path partial = stored.string() + ".part";
    // The target holds the right bytes, so the link is turned down for its type and not for its
    // content.
    testing::writeFile(home / "target", "good");
    fs::create_symlink(home / "target", stored);

    auto present = cache.storedPackage(descriptor);
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    auto verified = cache.verifiedPackage(descriptor);
    ASSERT_TRUE(verified);
    EXPECT_FALSE(*verified);
    EXPECT_FALSE(fs::is_symlink(stored));  // the link went, its target stays
    EXPECT_EQ(testing::readFile(home / "target"), "good");

    // Unlike a stored entry, a partial path taken by a link or a FIFO is an error, not a miss. The
    // test clears the path between the steps because mkfifo fails on a name that exists.
    fs::create_symlink(home / "target", partial);
    EXPECT_TRUE(isInstallerError(cache.partialPackageURL(descriptor).error(),
                                 Kind::unsafeInstallDestination));
    fs::remove(partial);
    ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
    EXPECT_TRUE(isInstallerError(cache.partialPackageURL(descriptor).error(),
                                 Kind::unsafeInstallDestination));
    fs::remove(partial);
    auto path = cache.partialPackageURL(descriptor);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, partial);
    EXPECT_FALSE(fs::exists(partial));  // not created here

    // This works only because the verifying lookup above removed the link from the same path.
    // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
    auto fifo = cache.verifiedPackage(descriptor);  // must not block on the FIFO
    ASSERT_TRUE(fifo);
    EXPECT_FALSE(*fifo);
}

TEST_F(AppUpdatePackageCacheTest, ALinkedCacheFolderIsRefused) {
    fs::create_directories(home / "elsewhere");
    // create_symlink does not make missing parents, so the folder above the link has to exist
    // first.
    fs::create_directories(cache.directory().parent_path());
    fs::create_symlink(home / "elsewhere", cache.directory());
    const auto descriptor = release("good");
    testing::writeFile(home / "good", "good");
    EXPECT_TRUE(isInstallerError(cache.partialPackageURL(descriptor).error(),
                                 Kind::unsafeInstallDestination));
    EXPECT_TRUE(isInstallerError(cache.store(home / "good", descriptor).error(),
                                 Kind::unsafeInstallDestination));
    // Both calls must fail before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

TEST_F(AppUpdatePackageCacheTest, PruningKeepsTheNewPackageAndTheNewestOtherEntry) {
    const auto a = release("a", "1.1.0");
    const auto b = release("b", "1.2.0");
    const auto c = release("c", "1.3.0");
    struct Case {
        time_t partialOfC;
        std::set<std::string> left;
    };
    // The new package always stays, and one more entry with it, the newest by modification time.
    // With C's partial at 2000, B at 3000 wins and A (1000) and the partial go. At 4000 the
    // partial is newer than B, so B goes as well. The new package's own partial thus competes like
    // any other entry.
    const Case cases[] = {
        {2000, {nameOf(c), nameOf(b)}},
        {4000, {nameOf(c), nameOf(c) + ".part"}},
    };
    for (const auto& scenario : cases) {
        // Each scenario needs a fresh folder, since pruning in the first one deletes files that
        // the second one counts on.
        testing::TempDir root;
        const auto scenarioCache = AppUpdatePackageCache::forCacheHome(root.path());
        const fs::path dir = scenarioCache.directory();
        fs::create_directories(dir);
        testing::writeFile(dir / nameOf(a), "a");
        testing::writeFile(dir / nameOf(b), "b");
        testing::writeFile(dir / (nameOf(c) + ".part"), "c");
        // Times are set after the writes, because writing a file moves its modification time to
        // now.
        setModified(dir / nameOf(a), 1000);
        setModified(dir / (nameOf(c) + ".part"), scenario.partialOfC);
        setModified(dir / nameOf(b), 3000);
        // Never candidates: a hidden copy, a foreign file, a link named like an entry.
        const std::string linkName = "TAVRIN-" + std::string(64, 'f') + ".zip";
        testing::writeFile(dir / ".keep.part", "x");
        testing::writeFile(dir / "notes.txt", "x");
        fs::create_symlink(dir / nameOf(a), dir / linkName);
        // 5000 is newer than the dated entries, so if one of these files were a candidate it would
        // take the single free place and push out the expected entry. The link keeps its creation
        // time, which is newer still.
        for (const auto& name : {".keep.part", "notes.txt"}) setModified(dir / name, 5000);

        testing::writeFile(root / "download", "c");
        ASSERT_TRUE(scenarioCache.store(root / "download", c));

        auto expected = scenario.left;
        expected.insert({".keep.part", "notes.txt", linkName});
        EXPECT_EQ(entries(dir), expected) << "partial of C at " << scenario.partialOfC;
    }
}

}  // namespace
}  // namespace tavrin
