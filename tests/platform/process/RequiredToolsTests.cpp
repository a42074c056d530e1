// The tests' check of the outside programs they run, against scripts/setup's one list of them.
#include "support/RequiredTools.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Only what stands between `tools=(` and its closing parenthesis counts, so `cmake` and `x:y` stay
// out, and text after # is dropped. An entry splits at its colon: `ip:iproute2` becomes program
// ip, package iproute2.
TEST(RequiredTools, ReadsTheListOfScriptsSetupWithItsComments) {
    const auto tools = setupTools(
        "packages=(\n  cmake\n)\n# why\ntools=(\n  ip:iproute2 nft:nftables  # link faults\n"
        "  ss-server:shadowsocks-libev\n)\nother=(x:y)\n");
    const std::map<std::string, std::string> expected{
        {"ip", "iproute2"}, {"nft", "nftables"}, {"ss-server", "shadowsocks-libev"}};
    EXPECT_EQ(tools, expected);
    // A script without a tools list gives an empty map.
    EXPECT_TRUE(setupTools("packages=(cmake)\n").empty());
}

TEST(RequiredTools, AMissingProgramIsNamedAndAnUnlistedOneFailsEverywhere) {
    TempDir dir;
    const auto present = dir / "present";
    std::ofstream(present) << "#!/bin/sh\n";
    ::chmod(present.c_str(), 0755);
    const std::map<std::string, std::string> listed{{"present", "pkg-a"}, {"absent", "pkg-b"}};
    const std::string folders = dir.path().string();

    EXPECT_FALSE(missingTool({"present"}, listed, folders));
    // The first name passes, so the answer must be about the second.
    const auto absent = missingTool({"present", "absent"}, listed, folders);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->unlisted);
    EXPECT_NE(absent->why.find("absent is not installed (package pkg-b"), std::string::npos)
        << absent->why;
    // Installed here, but a fresh machine would not have it.
    const auto unlisted = missingTool({"present", "sh"}, listed, folders + ":/bin:/usr/bin");
    ASSERT_TRUE(unlisted);
    EXPECT_TRUE(unlisted->unlisted);
    EXPECT_NE(unlisted->why.find("sh is not in scripts/setup's tools list"), std::string::npos);
}

// Every program a test names in TAVRIN_REQUIRE_TOOLS is one that scripts/setup installs.
TEST(RequiredTools, EveryProgramTheTestsRequireIsInstalledByScriptsSetup) {
    const auto& listed = listedTools();
    // An empty list would make the failures below misleading, so stop here.
    ASSERT_TRUE(listed.contains("nft")) << "scripts/setup's tools list is read";
    // `[^)]` also matches line breaks, so a use spread over several lines is found. This file is
    // scanned too, but the pattern does not match its own text: there a backslash follows the
    // macro's name.
    const std::regex use(R"(TAVRIN_REQUIRE_TOOLS\(([^)]*)\))");
    const std::regex literal("\"([^\"]+)\"");
    std::set<std::string> required;
    const fs::path tests = fs::path(TAVRIN_TEST_SOURCE_DIR) / "tests";
    for (const auto& entry : fs::recursive_directory_iterator(tests)) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp") continue;
        if (entry.path().filename() == "RequiredTools.hpp") continue;
        std::ifstream in(entry.path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // A default-constructed iterator is the end of every search, so one `end` serves both
        // loops. The iterators point into `text` and `arguments`, which must therefore be named
        // variables that outlive them.
        for (std::sregex_iterator m(text.begin(), text.end(), use), end; m != end; ++m) {
            const std::string arguments = (*m)[1];
            for (std::sregex_iterator n(arguments.begin(), arguments.end(), literal); n != end; ++n)
                required.insert((*n)[1]);
        }
    }
    // With nothing collected, the loop below would pass without checking a single program.
    EXPECT_TRUE(required.contains("nft")) << "the namespace tests' tools are found";
    for (const auto& program : required) EXPECT_TRUE(listed.contains(program)) << program;
}

}  // namespace
}  // namespace tavrin::testing
