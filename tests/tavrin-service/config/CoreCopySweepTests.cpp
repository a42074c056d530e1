/*
 * Checks which files the sweep for left-over core copies removes and which it must leave alone.
 * One test covers the name rule by itself; the other fills a temporary folder with matching files,
 * near misses and matching names of the wrong kind, then counts what went.
 */
#include "tavrin-service/config/CoreCopySweep.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavrin::service {
namespace {

namespace fs = std::filesystem;

// Between prefix and ending there must be digits and nothing else: 0 passes, an empty number and
// 12a do not.
TEST(CoreCopySweep, KnowsOurNames) {
    for (const auto& [name, ours] : std::vector<std::pair<std::string, bool>>{
             {".tavrin-core-123.yaml", true},
             {".tavrin-core-0.yaml", true},
             {".tavrin-core-.yaml", false},
             {".tavrin-core-12a.yaml", false},
             {".tavrin-core-12.yaml.bak", false},
             {"tavrin-core-12.yaml", false},
             {".tavrinservice-12.yaml", false},
         }) {
        EXPECT_EQ(isCoreCopyName(name), ours) << name;
    }
}

TEST(CoreCopySweep, RemovesOnlyOurOwnStaleCopies) {
    testing::TempDir dir;
    const fs::path folder = dir.path();
    const fs::path elsewhere = folder / "kept" / "target.yaml";
    fs::create_directories(folder / "kept");
    testing::writeFile(elsewhere, "secret: elsewhere\n");
    testing::writeFile(folder / ".tavrin-core-1.yaml", "secret: s\n");
    testing::writeFile(folder / ".tavrin-core-22.yaml", "secret: s\n");
    testing::writeFile(folder / ".tavrin-core-x.yaml", "not ours\n");
    testing::writeFile(folder / "TAVRINService.yaml", "secret: s\n");
    // The name matches, but neither the link nor the file it points to may go.
    fs::create_symlink(elsewhere, folder / ".tavrin-core-3.yaml");
    fs::create_directory(folder / ".tavrin-core-4.yaml");
    std::vector<fs::path> kept = {folder / ".tavrin-core-x.yaml", folder / "TAVRINService.yaml",
                                  folder / ".tavrin-core-3.yaml", folder / ".tavrin-core-4.yaml",
                                  elsewhere};
    // Giving a file to another user takes root, so other users skip this case.
    if (::geteuid() == 0) {
        const fs::path foreign = folder / ".tavrin-core-5.yaml";
        testing::writeFile(foreign, "secret: someone else's\n");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    // Only copies 1 and 22 qualify.
    EXPECT_EQ(sweepStaleCoreCopies(folder, ::geteuid()), 2u);
    EXPECT_FALSE(fs::exists(folder / ".tavrin-core-1.yaml"));
    EXPECT_FALSE(fs::exists(folder / ".tavrin-core-22.yaml"));
    // Looks at the link itself, not its target.
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    // A missing folder counts as nothing removed.
    EXPECT_EQ(sweepStaleCoreCopies(folder / "absent", ::geteuid()), 0u);
}

}  // namespace
}  // namespace tavrin::service
