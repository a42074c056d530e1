/*
 * Builds ZIP packages with libarchive and checks how they are unpacked and how the single
 * application tree inside is found. Lists of entry descriptions are written to a file, and the
 * refusal cases append bad entries to a list that is otherwise accepted. The tests enter at three
 * levels: unpacking alone, searching a prepared folder alone, and the full way from package to
 * found tree. A fake seal verifier is handed in wherever a tree has to be recognised, so the trees
 * need only a small seal file.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdatePackageExtraction.hpp"

#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "support/FakeTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateInstallerError::Kind;

// Type and permission bits are kept apart because writeZip may have to write an entry as a regular
// file first and put the real type back later, with the same permissions. A set-id bit belongs to
// perm.
struct ZipEntry {
    std::string name;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string content;
    std::string link;  // a symbolic link's target
    std::string hardlink;
};

ZipEntry file(std::string name, std::string content, mode_t perm = 0644) {
    ZipEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    e.perm = perm;
    return e;
}
ZipEntry dir(std::string name, mode_t perm = 0755) {
    ZipEntry e;
    e.name = std::move(name);
    e.type = AE_IFDIR;
    e.perm = perm;
    return e;
}
ZipEntry link(std::string name, std::string target) {
    ZipEntry e;
    e.name = std::move(name);
    e.type = AE_IFLNK;
    e.perm = 0777;
    e.link = std::move(target);
    return e;
}

// A special file as a ZIP entry (libarchive's writer makes none): an empty regular entry
// whose Unix mode in the central directory is then set to the special file's.
ZipEntry special(std::string name, mode_t type) {
    ZipEntry e;
    e.name = std::move(name);
    e.type = type;
    return e;
}

// Regular files, folders and links are written directly; the remaining types take the detour
// through setCentralMode.
bool isSpecial(const ZipEntry& e) {
    return e.type != AE_IFREG && e.type != AE_IFDIR && e.type != AE_IFLNK;
}

// Sets the Unix mode of the central directory's entry `name` (the external attributes' high
// half, as a Unix zip writer records it).
void setCentralMode(std::string& zip, const std::string& name, std::uint32_t mode) {
    const std::string signature("PK\x01\x02", 4);
    // Reads a little-endian 16-bit number. Going through unsigned char matters: where char is
    // signed, a byte from 0x80 up would otherwise turn negative and spoil the upper bits.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    // Only central directory headers start with this signature; local headers have another one and
    // are passed over. Within a header the name length is at offset 28, the external attributes at
    // 38 and the name at 46.
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
        const std::size_t nameLength = u16(at + 28);
        // The comparison covers the entry's full name length, so a longer name that merely begins
        // with the wanted one does not match.
        if (zip.compare(at + 46, nameLength, name) != 0) continue;
        // The mode goes into the upper half and the lower half becomes zero. A socket with 0644
        // has mode 0140644, or 0xC1A4, which gives 0xC1A40000 and is stored low byte first as 00
        // 00 A4 C1.
        const std::uint32_t attributes = mode << 16;
        for (std::size_t i = 0; i < 4; ++i)
            zip[at + 38 + i] = static_cast<char>((attributes >> (8 * i)) & 0xffu);
        return;
    }
    ADD_FAILURE() << "no central directory entry " << name;
}

// Works in two passes, first libarchive's writing, then the patching of special entries in the
// finished file. It has to return void for ASSERT, which leaves only this function, so a caller
// goes on after a failure here.
void writeZip(const fs::path& file, const std::vector<ZipEntry>& entries) {
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    ASSERT_EQ(archive_write_open_filename(out, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, isSpecial(e) ? AE_IFREG : e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        // Only plain regular entries carry data. The declared size has to agree with what is
        // written, so it is 0 for folders, links and special entries.
        const bool data = e.type == AE_IFREG && e.hardlink.empty();
        archive_entry_set_size(entry, data ? static_cast<la_int64_t>(e.content.size()) : 0);
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << e.name;
        if (data && !e.content.empty()) archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // The central directory is written at the end of a ZIP, on close, so the file can be read back
    // and patched only after this.
    archive_write_close(out);
    archive_write_free(out);
    std::string zip = readFile(file);
    bool patched = false;
    for (const auto& e : entries) {
        if (!isSpecial(e)) continue;
        setCentralMode(zip, e.name, static_cast<std::uint32_t>(e.type | e.perm));
        patched = true;
    }
    if (patched) writeFile(file, zip);
}

// A package of the tree "TAVRIN" with its seal, a program, a page and an inner link.
std::vector<ZipEntry> goodTree() {
    // Folders come before their contents. The seal holds identifier, version and build on three
    // lines. The program has the set-user-ID bit and one folder has mode 0750, so that mode
    // handling can be checked. The second link climbs one level from share but ends at bin/seal,
    // still inside the tree, and must be accepted.
    return {
        dir("TAVRIN/"),
        dir("TAVRIN/bin/"),
        file("TAVRIN/bin/seal", "com.tavrin.macos\n1.1\n101\n"),
        file("TAVRIN/bin/TAVRINMac", "#!/bin/sh\n", 04755),
        dir("TAVRIN/share/", 0750),
        file("TAVRIN/share/page.html", "<p>"),
        link("TAVRIN/bin/app", "TAVRINMac"),
        link("TAVRIN/share/seal-again", "../bin/seal"),
    };
}

TEST(AppUpdatePackageExtractionZip, UnpacksTheTreeWithItsModesAndInnerLinks) {
    TempDir temp;
    writeZip(temp / "package.zip", goodTree());
    // The upper-case extension in the file name must count as ZIP. The tree ends up in "extracted"
    // below the given work folder, and that folder must be private.
    auto found = AppUpdatePackageExtraction::extractApplication(
        temp / "package.zip", "TAVRIN-1.1.ZIP", "", temp / "work", fakeTreeSealVerifier());
    ASSERT_TRUE(found.ok()) << found.error().localizedDescription;
    EXPECT_EQ(found->filename(), "TAVRIN");
    EXPECT_EQ(fakeTreeSeal(*found), appIdentity("1.1", "101"));
    // Packed as 04755: the ordinary permission bits survive and the set-id bit is dropped.
    EXPECT_EQ(modeOf(*found / "bin" / "TAVRINMac"), 0755u);  // no set-id bit
    EXPECT_EQ(modeOf(*found / "share"), 0750u);
    EXPECT_EQ(fs::read_symlink(*found / "bin" / "app"), "TAVRINMac");
    EXPECT_EQ(readFile(*found / "share" / "page.html"), "<p>");
    EXPECT_EQ(modeOf(temp / "work" / "extracted"), 0700u);
}

TEST(AppUpdatePackageExtractionZip, RefusesAnyEntryThatCouldLeaveItsFolderBeforeWriting) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> extra;
        Kind kind;
    };
    // Links are judged by where they lead from their own folder. TAVRIN/bin is two levels deep, so
    // "../../../etc/passwd" climbs one level too far. "../share/../../../x" goes to depth 1, 2, 1,
    // 0 and then out, so counting only the leading ".." would miss it. The second tree is reported
    // by unpacking itself, as ambiguous rather than as a failed extraction.
    const Case cases[] = {
        {"a climbing name", {file("TAVRIN/../../escaped", "x")}, Kind::packageExtractionFailed},
        {"an absolute name", {file("/tmp/escaped", "x")}, Kind::packageExtractionFailed},
        {"a link out of the tree",
         {link("TAVRIN/bin/out", "../../../etc/passwd")},
         Kind::packageExtractionFailed},
        {"a link that climbs after going down",
         {link("TAVRIN/bin/x", "../share/../../../x")},
         Kind::packageExtractionFailed},
        {"an absolute link",
         {link("TAVRIN/bin/abs", "/etc/passwd")},
         Kind::packageExtractionFailed},
        {"a second tree",
         {dir("other/TAVRIN/"), file("other/TAVRIN/bin/seal", "x")},
         Kind::ambiguousApplication},
        {"a character device",
         {special("TAVRIN/bin/null", AE_IFCHR)},
         Kind::packageExtractionFailed},
        {"a block device", {special("TAVRIN/bin/disk", AE_IFBLK)}, Kind::packageExtractionFailed},
        {"a socket", {special("TAVRIN/bin/socket", AE_IFSOCK)}, Kind::packageExtractionFailed},
    };
    for (const auto& c : cases) {
        TempDir temp;
        auto entries = goodTree();
        // The bad entry comes after eight good ones. If entries were written while being checked,
        // the good ones would already be on disk, and the check that "extracted" does not exist
        // would fail.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        writeZip(temp / "package.zip", entries);
        auto unpacked =
            AppUpdatePackageExtraction::extractZip(temp / "package.zip", temp / "extracted");
        ASSERT_FALSE(unpacked.ok()) << c.name;
        auto error = AppUpdateInstallerError::from(unpacked.error());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name << ": " << unpacked.error().localizedDescription;
        EXPECT_FALSE(fs::exists(temp / "extracted")) << c.name;
        EXPECT_FALSE(fs::exists(temp.path().parent_path() / "escaped")) << c.name;
    }
}

// The ZIP reader takes a named pipe's entry as an empty regular file: none is made on disk,
// where opening it would hang the install.
TEST(AppUpdatePackageExtractionZip, ANamedPipeEntryLandsAsAnEmptyFile) {
    TempDir temp;
    auto entries = goodTree();
    entries.push_back(special("TAVRIN/bin/pipe", AE_IFIFO));
    writeZip(temp / "package.zip", entries);
    auto unpacked =
        AppUpdatePackageExtraction::extractZip(temp / "package.zip", temp / "extracted");
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().localizedDescription;
    const auto pipe = temp / "extracted" / "TAVRIN" / "bin" / "pipe";
    // symlink_status looks at the entry itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pipe)));
    EXPECT_EQ(fs::file_size(pipe), 0u);
}

TEST(AppUpdatePackageExtractionZip, RefusesPackagesBeyondTheLimitsAndStopsWhenAsked) {
    TempDir temp;
    writeZip(temp / "package.zip", goodTree());
    // The tree has eight entries against a limit of three, while the byte limit is generous, so
    // only the count can trip.
    auto tooMany = AppUpdatePackageExtraction::extractZip(temp / "package.zip", temp / "a", nullptr,
                                                          {/*entries*/ 3, 1 << 20});
    ASSERT_FALSE(tooMany.ok());
    EXPECT_EQ(AppUpdateInstallerError::from(tooMany.error())->detail,
              "the package holds too many entries");
    // Here the count is well within 100, but the seal file alone has 25 bytes against a limit of
    // 10. No folder may be left behind.
    auto tooLarge = AppUpdatePackageExtraction::extractZip(temp / "package.zip", temp / "b",
                                                           nullptr, {100, /*bytes*/ 10});
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_FALSE(fs::exists(temp / "b"));
    // The flag is set before the call, and the outcome must be recognisable as a cancellation, not
    // as a bad package.
    std::atomic<bool> stop{true};
    auto stopped = AppUpdatePackageExtraction::extractZip(temp / "package.zip", temp / "c", &stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(isAppUpdateCancelled(stopped.error()));
}

TEST(AppUpdatePackageExtractionKind, OnlyZipPackagesAreUnpacked) {
    TempDir temp;
    // Neither file has an extension, so a case without file name and URL has to be decided by the
    // content.
    writeZip(temp / "package", goodTree());
    writeFile(temp / "image", "koly");
    struct Case {
        fs::path package;
        std::string fileName;
        std::string url;
        bool unpacked;
    };
    // A given name outranks the content: the same real ZIP is refused when called .dmg or .tar, or
    // when the URL ends in a name without an extension. The query after the URL's path is ignored.
    const Case cases[] = {
        {temp / "package", "", "", true},
        {temp / "package", "", "https://r.test/d/TAVRIN.zip?x=1", true},
        {temp / "package", "TAVRIN.dmg", "", false},
        {temp / "image", "", "", false},
        {temp / "package", "", "https://r.test/d/TAVRIN", false},  // the whole name is its kind
        {temp / "package", "TAVRIN.tar", "", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case unpacks into a numbered folder of its own, so nothing left by an earlier case
        // can affect the result.
        auto found = AppUpdatePackageExtraction::extractApplication(
            c.package, c.fileName, c.url, temp / ("work" + std::to_string(i++)),
            fakeTreeSealVerifier());
        EXPECT_EQ(found.ok(), c.unpacked) << c.fileName << c.url;
        if (!c.unpacked) {
            EXPECT_EQ(found.error().localizedDescription, "The update package must be a ZIP file.")
                << c.fileName << c.url;
        }
    }
}

TEST(AppUpdatePackageExtractionFind, NeedsExactlyOneSealedTreeNeverThroughALink) {
    TempDir temp;
    EXPECT_EQ(AppUpdateInstallerError::from(
                  AppUpdatePackageExtraction::findApplication(temp.path(), fakeTreeSealVerifier())
                      .error())
                  ->kind,
              Kind::applicationMissing);
    TempDir elsewhere;
    // The tree outside is properly sealed, so the search can miss it only by not following the
    // link.
    makeSealedTree(elsewhere / "TAVRIN", appIdentity("1", "1"));
    fs::create_directories(temp / "via");
    fs::create_directory_symlink(elsewhere / "TAVRIN", temp / "via" / "TAVRIN");
    EXPECT_FALSE(
        AppUpdatePackageExtraction::findApplication(temp.path(), fakeTreeSealVerifier()).ok());
    // The link is still there, so finding exactly one tree also shows that the linked one is not
    // counted as a second.
    makeSealedTree(temp / "a" / "TAVRIN", appIdentity("1", "1"));
    auto one = AppUpdatePackageExtraction::findApplication(temp.path(), fakeTreeSealVerifier());
    ASSERT_TRUE(one.ok());
    // Both trees carry the same identity, and that does not settle the choice: two matches are
    // ambiguous even when they are alike.
    makeSealedTree(temp / "b" / "TAVRIN", appIdentity("1", "1"));
    EXPECT_EQ(AppUpdateInstallerError::from(
                  AppUpdatePackageExtraction::findApplication(temp.path(), fakeTreeSealVerifier())
                      .error())
                  ->kind,
              Kind::ambiguousApplication);
}

}  // namespace
}  // namespace tavrin::testing
