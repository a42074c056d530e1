// The support tool's sealed trees and packages are what the updater accepts, or refuses.
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "support/TempDir.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The stage directory macro must expand to a string literal, because it is joined to the tool's
// relative path by literal concatenation at compile time.
const fs::path kTool = TAVRIN_TEST_STAGE_DIR "/tests/TAVRINReleaseTool";

// Returns the raw status from std::system, so callers compare it with 0 and read nothing else from
// it. The arguments pass through a shell unquoted, so paths must hold no spaces or shell
// characters. Standard output goes to the given file, while standard error stays in the test log.
int runTool(const std::string& arguments, const fs::path& output) {
    const std::string command = kTool.string() + " " + arguments + " >" + output.string();
    return std::system(command.c_str());
}

// A package that cannot be opened gives an empty set, which then fails the caller's checks for
// expected names. Being a set, it does not show an entry stored twice.
std::set<std::string> zipEntries(const fs::path& zip) {
    std::set<std::string> names;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, zip.c_str(), 1 << 16) != ARCHIVE_OK) return names;
    archive_entry* entry = nullptr;
    // Any result other than ARCHIVE_OK ends the walk, so a damaged package gives the names read up
    // to that point.
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK)
        names.insert(archive_entry_pathname(entry));
    archive_read_free(a);
    return names;
}

TEST(ReleaseTool, SealsTheBuildsTreeAsANewVersionAndPacksIt) {
    testing::TempDir dir;
    const fs::path tree = dir / "TAVRIN";
    ASSERT_EQ(runTool("--tree " + tree.string() + " --version 9.0.0 --build 900 --from " +
                          TAVRIN_TEST_STAGE_DIR + " --zip " + (dir / "p.zip").string(),
                      dir / "out.txt"),
              0);
    auto verified = verifyRunTimeTree(tree);
    ASSERT_TRUE(verified) << verified.error().localizedDescription;
    EXPECT_EQ(verified->identity.version, "9.0.0");
    EXPECT_EQ(verified->identity.build, "900");
    EXPECT_TRUE(verified->executableDigest("TAVRINMac"));
    // Comparing with the staged binary's own hash shows that sealing recorded the executable's
    // real contents and not just some digest.
    EXPECT_EQ(verified->executableDigest("TAVRINMac"),
              crypto::sha256HexOfFile(fs::path(TAVRIN_TEST_STAGE_DIR) / "bin/TAVRINMac").value());

    const std::string out = testing::readFile(dir / "out.txt");
    // The hash and size are worked out afresh from the finished package, so the printed values
    // must describe the file as it ended up on disk.
    EXPECT_NE(out.find("sha256 " + crypto::sha256HexOfFile(dir / "p.zip").value()),
              std::string::npos);
    EXPECT_NE(out.find("size " + std::to_string(fs::file_size(dir / "p.zip"))), std::string::npos);
    const auto entries = zipEntries(dir / "p.zip");
    EXPECT_TRUE(entries.contains("TAVRIN/bin/tavrin-manifest.json"));
    EXPECT_TRUE(entries.contains("TAVRIN/bin/TAVRINMac"));
    EXPECT_TRUE(entries.contains("TAVRIN/share/tavrin/web/tesk-app.html"));
    // With a start position of 0, rfind can match only at the front, so a result of 0 means the
    // name begins with the top folder.
    for (const auto& name : entries) EXPECT_EQ(name.rfind("TAVRIN/", 0), 0u) << name;
}

TEST(ReleaseTool, AnUntrustedSealIsRefused) {
    testing::TempDir dir;
    const fs::path tree = dir / "TAVRIN";
    ASSERT_EQ(runTool("--tree " + tree.string() + " --version 9.0.0 --build 900 --untrusted",
                      dir / "out.txt"),
              0);
    // The tool itself succeeds here, so the refusal asserted below comes from verification and not
    // from a tree that failed to build.
    auto verified = verifyRunTimeTree(tree);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, static_cast<int>(AppUpdateSealFailure::untrustedSeal));
}

}  // namespace
}  // namespace tavrin
