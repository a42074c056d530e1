/*
 * Builds a small staged tree in a temporary folder and checks the paths that a `ResourceLocator`
 * derives from its root, the names it refuses and the ways it finds the root by itself. Tests on
 * the fixture hand the root to the constructor; those of `forRunningExecutable` start from the
 * test program's own location and a made-up environment. Expected paths are built from the
 * canonical root, since paths are compared by their spelling and not by the folder they reach.
 */
#include "platform/resources/ResourceLocator.hpp"

#include "support/TempDir.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Makes a lookup that owns its map, so it can outlive the call that built it. A missing name gives
// nullopt, while a name set to "" gives an empty string; the override test relies on that
// difference.
ResourceLocator::EnvironmentLookup environmentOf(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// A staged tree as the build and an install lay it out.
class ResourceLocatorTree : public ::testing::Test {
protected:
    ResourceLocatorTree() {
        fs::create_directories(dir.path() / "bin");
        fs::create_directories(dir.path() / "share/tavrin/web");
        // Of the programs only the app is staged. The others have no file, which shows that asking
        // for a path does not require one.
        testing::writeFile(dir.path() / "bin/TAVRINMac", "");
        testing::writeFile(dir.path() / "bin/tavrin-manifest.json", "{}");
        testing::writeFile(dir.path() / "share/tavrin/web/tesk-app.html", "<html>");
        // The temporary folder may be reached through a symbolic link. Resolving it once, after
        // the folder exists, gives the spelling that the tests compare with.
        root = fs::canonical(dir.path());
    }
    testing::TempDir dir;
    fs::path root;
};

TEST_F(ResourceLocatorTree, FindsEverythingUnderTheRoot) {
    const ResourceLocator locator(root);
    EXPECT_EQ(locator.root(), root);
    EXPECT_EQ(locator.binDirectory(), root / "bin");
    EXPECT_EQ(locator.webDirectory(), root / "share/tavrin/web");
    EXPECT_EQ(locator.webPage(), root / "share/tavrin/web/tesk-app.html");
    EXPECT_EQ(locator.manifestFile(), root / "bin/tavrin-manifest.json");
    EXPECT_TRUE(fs::is_regular_file(locator.webPage()));
    EXPECT_TRUE(fs::is_regular_file(locator.manifestFile()));

    const std::pair<Executable, const char*> executables[] = {
        {Executable::app, "TAVRINMac"},
        {Executable::service, "TAVRINService"},
        {Executable::core, "TAVRINCore"},
        {Executable::updateHelper, "TAVRINUpdateHelper"},
        {Executable::privilegedHelper, "TAVRINPrivilegedHelper"},
    };
    for (const auto& [executable, name] : executables) {
        EXPECT_EQ(locator.executablePath(executable), root / "bin" / name);
    }
    // Neither TAVRINCore nor app.js exists in the tree: a valid name gives a path, and whether the
    // file is there is for the caller to find out.
    EXPECT_EQ(*locator.binFile("TAVRINCore"), root / "bin/TAVRINCore");
    EXPECT_EQ(*locator.webResource("app.js"), root / "share/tavrin/web/app.js");
}

TEST_F(ResourceLocatorTree, GivesAbsoluteNormalPathsForAnyRootSpelling) {
    // This spells the root as `<root>/bin/.././`. Path equality goes element by element, so the
    // dots and the trailing slash must all be gone for the next check to hold.
    const ResourceLocator locator(root / "bin" / ".." / "." / "");
    EXPECT_EQ(locator.root(), root);
    EXPECT_TRUE(locator.webPage().is_absolute());

    // A relative root is taken from the current folder.
    const ResourceLocator relative("some/where");
    // `some/where` need not exist: the path is made absolute without being looked up.
    EXPECT_TRUE(relative.root().is_absolute());
    EXPECT_EQ(relative.root(), fs::current_path() / "some/where");
}

TEST_F(ResourceLocatorTree, RefusesNamesThatLeaveTheirFolder) {
    const ResourceLocator locator(root);
    // A name must be one plain path element. The list covers the empty name, the two dot names, an
    // absolute path, and a slash in the middle or at the end.
    for (const char* name :
         {"", ".", "..", "../bin/TAVRINMac", "/etc/passwd", "a/b", "web/", "x/../../y"}) {
        SCOPED_TRACE(name);
        const auto web = locator.webResource(name);
        ASSERT_FALSE(web.ok());
        EXPECT_EQ(web.error().domain, ResourceLocator::kErrorDomain);
        EXPECT_EQ(web.error().code, ResourceLocator::invalidName);
        EXPECT_FALSE(locator.binFile(name).ok());
    }
    // A backslash is an ordinary character here: the name stays inside the folder.
    EXPECT_EQ(locator.webResource("..\\..")->parent_path(), locator.webDirectory());
    // The explicit length keeps the NUL and the `b`; from the bare literal the name would be a
    // valid "a".
    EXPECT_FALSE(locator.binFile(std::string("a\0b", 3)).ok());
}

TEST(ResourceLocator, FindsTheStagedTreeFromTheRunningExecutable) {
    // The empty map keeps a TAVRIN_RESOURCE_ROOT set on the machine from steering this test.
    const auto locator = ResourceLocator::forRunningExecutable(environmentOf({}));
    ASSERT_TRUE(locator.ok()) << locator.error().localizedDescription;
    // Test programs sit in the build's tests/ beside bin/: the tree is the folder above.
    const fs::path stage = fs::canonical(TAVRIN_TEST_STAGE_DIR);
    // Two parents up: `<build>/tests/<program>` gives `<build>`.
    EXPECT_EQ(locator->root(), fs::canonical("/proc/self/exe").parent_path().parent_path());
    EXPECT_EQ(locator->binDirectory(), stage / "bin");
    EXPECT_EQ(locator->webDirectory(), stage / "share/tavrin/web");
}

TEST_F(ResourceLocatorTree, TheRootOverrideCountsOnlyInDevelopmentBuilds) {
    const auto overridden = ResourceLocator::forRunningExecutable(
        environmentOf({{"TAVRIN_RESOURCE_ROOT", dir.path().string() + "/bin/.."}}));
    ASSERT_TRUE(overridden.ok());
    // The same test is built for both kinds of build, and each checks its own rule.
    if constexpr (deployment::development) {
        EXPECT_EQ(overridden->root(), root);
        // A relative path, a missing folder, and a file where a folder is needed. A bad override
        // is an error and does not fall back to the executable's tree.
        for (const char* bad : {"relative/root", "/does/not/exist", "/etc/hostname"}) {
            const auto refused = ResourceLocator::forRunningExecutable(
                environmentOf({{"TAVRIN_RESOURCE_ROOT", bad}}));
            ASSERT_FALSE(refused.ok()) << bad;
            EXPECT_EQ(refused.error().code, ResourceLocator::invalidOverride);
        }
    } else {
        // Here the override is ignored without an error, and the root comes from the executable.
        EXPECT_EQ(overridden->root(), fs::canonical("/proc/self/exe").parent_path().parent_path());
    }
    // An empty value is no override.
    const auto empty =
        ResourceLocator::forRunningExecutable(environmentOf({{"TAVRIN_RESOURCE_ROOT", ""}}));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->root(), fs::canonical("/proc/self/exe").parent_path().parent_path());
}

}  // namespace
}  // namespace tavrin::platform
