/*
 * Turns fixed sets of environment values into application paths and checks the results, then
 * creates the folders on disk and checks their permissions. The path tests hand their values to
 * Paths::resolve directly, so the real environment of the machine plays no part. The last two
 * tests put the home folder inside a temporary directory, because the ensure calls there really
 * create folders and change modes.
 */
#include "platform/paths/Paths.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// Unwraps the result after a non-fatal check, so it is meant for inputs with at least one absolute
// home folder. Inputs that must fail call Paths::resolve themselves.
Paths resolved(std::map<std::string, std::string> variables,
               std::optional<std::string> accountHome = std::nullopt) {
    auto paths = Paths::resolve(PathEnvironment::fixed(std::move(variables), accountHome));
    EXPECT_TRUE(paths.ok());
    return std::move(paths).value();
}

using testing::modeOf;

TEST(Paths, FallsBackToTheHomeFolderForMissingEmptyOrRelativeValues) {
    // The runtime folder is optional because it has no fallback: where the other three return to a
    // place under home, an unset, empty or relative value leaves it without a path.
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        const char* config;
        const char* data;
        const char* state;
        std::optional<std::string> runtime;
    };
    // Values are normalised as well as chosen: "/d/" loses its trailing slash, and "/s//x/../y"
    // becomes "/s/y" once the double slash is merged and "x/.." cancels out. "~/state" counts as
    // relative, since it does not start with a slash and the tilde is not expanded.
    const Case cases[] = {
        {"unset",
         {{"HOME", "/home/u"}},
         "/home/u/.config",
         "/home/u/.local/share",
         "/home/u/.local/state",
         std::nullopt},
        {"set",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_DATA_HOME", "/d/"},
          {"XDG_STATE_HOME", "/s//x/../y"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         "/c",
         "/d",
         "/s/y",
         "/run/user/1000"},
        {"empty",
         {{"HOME", "/home/u/"},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", ""},
          {"XDG_RUNTIME_DIR", ""}},
         "/home/u/.config",
         "/home/u/.local/share",
         "/home/u/.local/state",
         std::nullopt},
        {"relative",
         {{"HOME", "/home/u"},
          {"XDG_CONFIG_HOME", "cfg"},
          {"XDG_DATA_HOME", "./data"},
          {"XDG_STATE_HOME", "~/state"},
          {"XDG_RUNTIME_DIR", "run"}},
         "/home/u/.config",
         "/home/u/.local/share",
         "/home/u/.local/state",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The account home is supplied in every row and expected in none, which proves that an
        // absolute HOME takes precedence over it.
        const Paths paths = resolved(c.variables, "/from/passwd");
        EXPECT_EQ(paths.configHome(), c.config);
        EXPECT_EQ(paths.dataHome(), c.data);
        EXPECT_EQ(paths.stateHome(), c.state);
        EXPECT_EQ(paths.runtimeDirectory(),
                  c.runtime ? std::optional<fs::path>(*c.runtime) : std::nullopt);
    }
}

TEST(Paths, TheCacheHomeIsXDGsOrUnderHome) {
    // The second row also guards the trailing slash: the standard library's normal form of a path
    // ending in "x/.." keeps one, and the paths would then compare unequal.
    const std::pair<std::map<std::string, std::string>, fs::path> cases[] = {
        {{{"HOME", "/home/u"}}, "/home/u/.cache"},
        {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/var/cache/u//x/.."}}, "/var/cache/u"},
        {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", ""}}, "/home/u/.cache"},
        {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "relative"}}, "/home/u/.cache"},
    };
    for (const auto& [variables, expected] : cases) {
        EXPECT_EQ(resolved(variables, "/from/passwd").cacheHome(), expected);
    }
}

TEST(Paths, NamesTheApplicationsFiles) {
    // Overriding the config folder alone moves the settings file and leaves the other three under
    // home. The expected names are those used on disk, including their differing upper and lower
    // case, so changing one would leave existing files behind.
    const Paths paths = resolved({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(paths.supportDirectory(), "/home/u/.local/share/TAVRINTesk");
    EXPECT_EQ(paths.persistentLogFile(), "/home/u/.local/state/TAVRIN/TAVRINMac.log");
    EXPECT_EQ(paths.settingsFile(), "/cfg/tavrin/settings.v1.json");
    EXPECT_EQ(paths.secretStoreDirectory(), "/home/u/.local/share/tavrin/secrets");
}

TEST(Paths, TakesTheHomeFolderFromTheUserDatabaseWhenHOMEIsUnusable) {
    EXPECT_EQ(resolved({}, "/var/lib/u").home(), "/var/lib/u");
    EXPECT_EQ(resolved({{"HOME", ""}}, "/var/lib/u").home(), "/var/lib/u");
    EXPECT_EQ(resolved({{"HOME", "relative"}}, "/var/lib/u").configHome(), "/var/lib/u/.config");

    // With neither source absolute, resolving fails instead of building paths relative to the
    // working directory. The same holds when nothing is given at all.
    const auto none = Paths::resolve(PathEnvironment::fixed({{"HOME", "x"}}, "also-relative"));
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(Paths::resolve(PathEnvironment::fixed({})).ok());
}

TEST(Paths, CreatesPrivateFoldersWithTheirParents) {
    testing::TempDir root;
    // Even the home folder itself does not exist yet, so the first call has to create the whole
    // chain.
    const Paths paths = resolved({{"HOME", (root / "home").string()}});
    // The parents are missing too: ~/.local, ~/.local/share.
    for (const auto& result : {paths.ensureSupportDirectory(), paths.ensureSecretStoreDirectory(),
                               paths.ensureLogDirectory(), paths.ensureSettingsDirectory()}) {
        ASSERT_TRUE(result.ok()) << result.error().localizedDescription;
        EXPECT_TRUE(fs::is_directory(*result));
        EXPECT_EQ(modeOf(*result), 0700u) << *result;
    }
    // An intermediate folder gets the private mode too, not the one the process umask would give.
    EXPECT_EQ(modeOf(root / "home/.local/share"), 0700u);
    // A repeated call on an existing folder succeeds and returns the same path.
    EXPECT_EQ(*paths.ensureSupportDirectory(), root / "home/.local/share/TAVRINTesk");
}

TEST(Paths, NarrowsAnOpenExistingFolderAndRefusesAFile) {
    testing::TempDir root;
    const Paths paths = resolved({{"HOME", root.path().string()}});
    // The folder is created outside the class and opened to 0755 by an explicit chmod, so the
    // starting mode does not depend on the umask. The ensure call must then bring it back to 0700.
    fs::create_directories(paths.secretStoreDirectory());
    ::chmod(paths.secretStoreDirectory().c_str(), 0755);
    ASSERT_TRUE(paths.ensureSecretStoreDirectory().ok());
    EXPECT_EQ(modeOf(paths.secretStoreDirectory()), 0700u);

    // The support folder lies directly in the data home, so that parent has to exist before a
    // plain file can take the folder's name.
    fs::create_directories(paths.dataHome());
    testing::writeFile(paths.supportDirectory(), "not a folder");
    const auto result = paths.ensureSupportDirectory();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "File");
}

}  // namespace
}  // namespace tavrin::platform
