/*
 * Writes, reads and removes items through a `FileSecretStore` on a real temporary folder, then
 * looks at the folder itself for names, modes and leftovers. An item is one file, named by a
 * digest of its service and account. The tests keep three outcomes apart: success, not found, and
 * failure, because a caller may take "not found" to mean that there is nothing to lose. No state
 * is kept between tests, as each fixture starts with a folder that does not exist yet.
 */
#include "platform/secrets/FileSecretStore.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::modeOf;

// The order of the names is unspecified, so callers check only counts and shapes. The folder must
// exist, or the iterator throws.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class FileSecretStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // None of these three levels exists at the start; the first write has to create them. The
    // members are built in this order because each one uses the one before.
    fs::path folder = dir / "data" / "TAVRINTesk" / "secrets.v1";
    FileSecretStore store{folder};
};

TEST_F(FileSecretStoreTest, WritesReadsAndReplacesBytes) {
    // The length is given because a string made from the bare literal would end at the NUL after
    // `a`.
    const std::string bytes("{\"access_token\":\"a\0b\"}", 23);
    ASSERT_TRUE(store.write("com.tavrin.macos.auth", "session-credentials-v1", bytes).isSuccess());
    auto read = store.read("com.tavrin.macos.auth", "session-credentials-v1");
    ASSERT_TRUE(read.found());
    EXPECT_EQ(read.bytes, bytes);

    // An empty value is still an item: it must read as found with no bytes, not as missing.
    ASSERT_TRUE(store.write("com.tavrin.macos.auth", "session-credentials-v1", "").isSuccess());
    read = store.read("com.tavrin.macos.auth", "session-credentials-v1");
    ASSERT_TRUE(read.found());
    EXPECT_EQ(read.bytes, "");
}

// An own-node record keeps up to 4 MiB of source text beside its nodes.
TEST_F(FileSecretStoreTest, ARecordOverFourMiBRoundTrips) {
    std::string bytes(4 * 1024 * 1024 + 4096, 'x');
    // Line breaks every 4099 bytes do not line up with 4096-byte blocks, so a block lost or
    // written twice would change the content and not just the length.
    for (std::size_t i = 0; i < bytes.size(); i += 4099) bytes[i] = '\n';
    ASSERT_TRUE(store.write("com.tavrin.macos.own-nodes", "nodes.v1.42", bytes).isSuccess());
    const auto read = store.read("com.tavrin.macos.own-nodes", "nodes.v1.42");
    ASSERT_TRUE(read.found());
    EXPECT_EQ(read.bytes, bytes);
}

TEST_F(FileSecretStoreTest, AMissingItemOrFolderIsNotFoundAndCreatesNothing) {
    // Reading and removing must leave the disk as it was, so even the topmost missing folder,
    // `data`, may not appear.
    EXPECT_TRUE(store.read("svc", "acct").status.isItemNotFound());
    EXPECT_TRUE(store.remove("svc", "acct").isItemNotFound());
    EXPECT_FALSE(fs::exists(dir / "data"));

    // Now the folder exists and only the item is missing, which must give the same answer.
    ASSERT_TRUE(store.write("svc", "other", "x").isSuccess());
    EXPECT_TRUE(store.read("svc", "acct").status.isItemNotFound());
}

TEST_F(FileSecretStoreTest, DeletingTwiceIsSuccessThenNotFound) {
    ASSERT_TRUE(store.write("svc", "acct", "secret").isSuccess());
    EXPECT_TRUE(store.remove("svc", "acct").isSuccess());
    EXPECT_TRUE(store.remove("svc", "acct").isItemNotFound());
    EXPECT_FALSE(store.read("svc", "acct").found());
    // Nothing may stay behind in the folder, not even a helper file.
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(FileSecretStoreTest, FilesArePrivateWhateverTheUmaskAndALooseFolderIsTightened) {
    // With a umask of 0 the system strips no permission bits, so the modes checked below come from
    // the store itself. The old umask is put back before the first assertion, since a failing
    // ASSERT leaves the test and would keep 0 for the whole process.
    const mode_t previous = ::umask(0);
    const bool written = store.write("svc", "acct", "secret").isSuccess();
    ::umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / FileSecretStore::itemFileName("svc", "acct")), 0600u);

    // The folder already exists this time, so its mode must be corrected and not just set at
    // creation.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(store.write("svc", "acct", "again").isSuccess());
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(FileSecretStoreTest, FileNamesAreDigestsAndNeverTheRawTexts) {
    ASSERT_TRUE(store.write("com.tavrin.macos.auth", "session-credentials-v1", "t").isSuccess());
    ASSERT_TRUE(store.write("com.tavrin.macos.lan", "tavrin.lan.credentials.v1", "p").isSuccess());
    // Service and account are kept apart: ("ab", "c") and ("a", "bc") are two items.
    ASSERT_TRUE(store.write("ab", "c", "1").isSuccess());
    ASSERT_TRUE(store.write("a", "bc", "2").isSuccess());

    const auto names = namesIn(folder);
    ASSERT_EQ(names.size(), 4u);
    for (const auto& name : names) {
        // 64 lowercase hex digits are a 256-bit digest.
        EXPECT_EQ(name.size(), 64u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    // Fixed values pin the naming scheme: if it changed, items already on disk would no longer be
    // found under their names.
    EXPECT_EQ(FileSecretStore::itemFileName("com.tavrin.macos.auth", "session-credentials-v1"),
              "435c0d51de1c82781036e7427328e71c414f7378ec79c0aaba2379c5103c428b");
    EXPECT_EQ(FileSecretStore::itemFileName("", ""),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    EXPECT_EQ(store.read("ab", "c").bytes, "1");
    EXPECT_EQ(store.read("a", "bc").bytes, "2");
}

TEST_F(FileSecretStoreTest, TwoStoresOnOneFolderSeeEachOthersWrites) {
    // Both stores must go to the disk on each call; a value cached in one would be stale after a
    // write by the other.
    FileSecretStore other(folder);
    ASSERT_TRUE(store.write("svc", "acct", "first").isSuccess());
    EXPECT_EQ(other.read("svc", "acct").bytes, "first");

    ASSERT_TRUE(other.write("svc", "acct", "second").isSuccess());
    EXPECT_EQ(store.read("svc", "acct").bytes, "second");

    ASSERT_TRUE(other.remove("svc", "acct").isSuccess());
    EXPECT_TRUE(store.read("svc", "acct").status.isItemNotFound());
}

TEST_F(FileSecretStoreTest, AFolderOrItemThatIsASymbolicLinkIsAFailureNotAbsence) {
    // The link leads to a real, writable folder, so a store that followed it would succeed and
    // leave a file there. The check that `elsewhere` is still empty would show that.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(dir / "elsewhere", folder);

    auto read = store.read("svc", "acct");
    EXPECT_TRUE(read.status.isFailure());
    EXPECT_EQ(read.status.code, secret_status::ioError);
    EXPECT_TRUE(store.write("svc", "acct", "x").isFailure());
    EXPECT_TRUE(store.remove("svc", "acct").isFailure());
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    TempDir other;
    FileSecretStore linked(other / "secrets");
    // This write creates the real folder, so that the link can then be placed under the very name
    // the store opens for ("svc", "acct").
    ASSERT_TRUE(linked.write("svc", "x", "x").isSuccess());
    testing::writeFile(other / "target", "planted");
    fs::create_symlink(other / "target",
                       other / "secrets" / FileSecretStore::itemFileName("svc", "acct"));
    auto planted = linked.read("svc", "acct");
    EXPECT_TRUE(planted.status.isFailure());
    // The text of the link's target must not reach the caller, even next to a failure status.
    EXPECT_TRUE(planted.bytes.empty());
}

TEST_F(FileSecretStoreTest, ALooseItemFileIsTightenedWhenRead) {
    ASSERT_TRUE(store.write("svc", "acct", "secret").isSuccess());
    const auto item = folder / FileSecretStore::itemFileName("svc", "acct");
    ASSERT_EQ(::chmod(item.c_str(), 0644), 0);

    EXPECT_EQ(store.read("svc", "acct").bytes, "secret");
    // The read returned the bytes and also corrected the mode; no write was needed.
    EXPECT_EQ(modeOf(item), 0600u);
}

}  // namespace
}  // namespace tavrin::platform
