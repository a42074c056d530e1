/*
 * Runs prepareRootRuntime against a temporary folder, with a made-up euid and a table of owners,
 * so that no root rights are needed. A successful start leaves a private directory holding one
 * copy of the configuration, and the tests look at its path, modes, content and number of files.
 * The refusals compare exact error texts, so changing a message breaks them. The last two tests
 * feed invokingUserID and rootRuntimeDirectory from a lookup function instead of the real
 * environment.
 */
#include "support/TempDir.hpp"
#include "tavrin-service/config/RootRuntime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace tavrin::service {
namespace {

// A root start whose directory is inside a temporary folder and whose owners come from a table
// (everything else belongs to the test's own user, standing in for root).
class RootRuntimeTest : public ::testing::Test {
protected:
    // The directory is only named here, not created, so each test decides what the start finds at
    // that path. The euid says root while requiredOwner is the real user of the process, which is
    // what files made by the test belong to. An invokingUID of -1 means that no user invoked the
    // service.
    RootRuntimeEnvironment environment() {
        RootRuntimeEnvironment env;
        env.directory = dir.path() / "run-tavrin";
        env.euid = 0;
        env.requiredOwner = static_cast<std::int64_t>(::geteuid());
        env.invokingUID = -1;
        // The table is searched at the time of each call, so a test may change owners after
        // building the environment. Keys match the path exactly as it is passed in. The lambda
        // holds this, so the environment must not outlive the fixture.
        env.ownerOf = [this](const std::filesystem::path& path) -> Result<std::int64_t> {
            auto found = owners.find(path);
            if (found != owners.end()) return found->second;
            return fileOwner(path);
        };
        return env;
    }

    // The path is the same on each call, so a second call replaces the content of the first.
    std::filesystem::path config(const std::string& content = "secret: s\n") {
        const auto path = dir.path() / "TAVRINService.yaml";
        testing::writeFile(path, content);
        return path;
    }

    // Counts every entry of the folder, whatever its name, so a leftover staging file would show
    // up in the number.
    std::size_t filesIn(const std::filesystem::path& folder) {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                      std::filesystem::directory_iterator()));
    }

    testing::TempDir dir;
    std::map<std::filesystem::path, std::int64_t> owners;
};

TEST_F(RootRuntimeTest, NotRootTouchesNothing) {
    auto env = environment();
    env.euid = 1000;
    const auto path = config();
    auto prepared = prepareRootRuntime(env, path);
    ASSERT_TRUE(prepared);
    // Without root the call still succeeds: an empty rootDirectory tells the caller that nothing
    // was prepared, and the configuration is used where it lies.
    EXPECT_TRUE(prepared->rootDirectory.empty());
    EXPECT_EQ(prepared->runtimeConfigPath, path);
    EXPECT_FALSE(std::filesystem::exists(env.directory));
}

TEST_F(RootRuntimeTest, CopiesIntoAPrivateDirectory) {
    const auto env = environment();
    auto prepared = prepareRootRuntime(env, config("a: 1\n"));
    ASSERT_TRUE(prepared) << prepared.error().localizedDescription;
    EXPECT_EQ(prepared->rootDirectory, env.directory);
    EXPECT_EQ(prepared->runtimeConfigPath, env.directory / "tavrinservice.yaml");
    EXPECT_EQ(testing::readFile(prepared->runtimeConfigPath), "a: 1\n");
    EXPECT_EQ(testing::modeOf(env.directory), 0700u);
    EXPECT_EQ(testing::modeOf(prepared->runtimeConfigPath), 0600u);
    // A later start replaces the copy.
    ASSERT_TRUE(prepareRootRuntime(env, config("a: 2\n")));
    EXPECT_EQ(testing::readFile(prepared->runtimeConfigPath), "a: 2\n");
    // Two starts leave one file, since the second copy takes the name of the first.
    EXPECT_EQ(filesIn(env.directory), 1u);
}

TEST_F(RootRuntimeTest, TightensAWideDirectoryOfItsOwner) {
    const auto env = environment();
    // The mode given at creation is cut down by the umask, so the wide mode is set by a separate
    // chmod, which the umask does not touch.
    std::filesystem::create_directory(env.directory);
    ::chmod(env.directory.c_str(), 0777);
    ASSERT_TRUE(prepareRootRuntime(env, config()));
    EXPECT_EQ(testing::modeOf(env.directory), 0700u);
}

TEST_F(RootRuntimeTest, RefusesADirectoryThatIsALinkOrForeign) {
    const auto env = environment();
    std::filesystem::create_directory(dir.path() / "elsewhere");
    // The link leads to a real directory of the right owner, so a check that followed links would
    // accept it. The path itself has to be examined.
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", env.directory);
    auto linked = prepareRootRuntime(env, config());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().localizedDescription,
              env.directory.string() + " is not a real directory");

    // This removes the link and not its target, which frees the name for a real directory. That
    // one fails on its owner only, taken from the table as 4321.
    std::filesystem::remove(env.directory);
    std::filesystem::create_directory(env.directory);
    owners[env.directory] = 4321;
    auto foreign = prepareRootRuntime(env, config());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().localizedDescription,
              env.directory.string() + " is owned by uid 4321");
}

TEST_F(RootRuntimeTest, RefusesAConfigurationThatIsNotARegularFile) {
    const auto env = environment();
    const auto target = config();
    const auto link = dir.path() / "link.yaml";
    // The target is a configuration that would be accepted under its own name, so only the link
    // can be the cause of the refusal.
    std::filesystem::create_symlink(target, link);
    auto linked = prepareRootRuntime(env, link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().localizedDescription, link.string() + " is not a regular file");
    auto folder = prepareRootRuntime(env, dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().localizedDescription, dir.path().string() + " is not a regular file");
}

TEST_F(RootRuntimeTest, ChecksTheOwnerAgainstTheInvokingUser) {
    auto env = environment();
    const auto path = config();
    env.invokingUID = 1000;
    // With invoking user 1000, a file of uid 1000 passes and so does one of requiredOwner, while
    // uid 2000 is refused.
    owners[path] = 1000;
    EXPECT_TRUE(prepareRootRuntime(env, path));
    owners[path] = env.requiredOwner;
    EXPECT_TRUE(prepareRootRuntime(env, path));
    owners[path] = 2000;
    auto foreign = prepareRootRuntime(env, path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().localizedDescription,
              path.string() + " is not owned by the invoking user");
    // With no invoking user there is nobody to compare with, and the same file of uid 2000 is
    // accepted.
    env.invokingUID = -1;
    EXPECT_TRUE(prepareRootRuntime(env, path));
}

TEST_F(RootRuntimeTest, CopiesSixteenMebibytesAndNotAByteMore) {
    const auto env = environment();
    // The bound is inclusive: a file of exactly kRootRuntimeMaxConfigBytes is copied whole, and
    // one byte more is refused below.
    const auto path = config(std::string(kRootRuntimeMaxConfigBytes, 'x'));
    ASSERT_TRUE(prepareRootRuntime(env, path));
    EXPECT_EQ(std::filesystem::file_size(env.directory / "tavrinservice.yaml"),
              kRootRuntimeMaxConfigBytes);
    testing::writeFile(path, std::string(kRootRuntimeMaxConfigBytes + 1, 'y'));
    auto tooLarge = prepareRootRuntime(env, path);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().localizedDescription, "config is too large");
    // No staging file is left, and the previous copy stays.
    EXPECT_EQ(filesIn(env.directory), 1u);
    EXPECT_EQ(std::filesystem::file_size(env.directory / "tavrinservice.yaml"),
              kRootRuntimeMaxConfigBytes);
}

TEST_F(RootRuntimeTest, NeedsAnOwnershipProbe) {
    auto env = environment();
    // Without a probe the owner cannot be known, and the start fails instead of going on
    // unchecked.
    env.ownerOf = nullptr;
    auto prepared = prepareRootRuntime(env, config());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().localizedDescription, "file ownership probe is unavailable");
}

TEST(InvokingUserID, ReadsPkexecThenSudo) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::int64_t expected;
    };
    // PKEXEC_UID wins over SUDO_UID, but a value that is no number, such as "x", falls through to
    // the next variable. Whitespace around the number is ignored, and a negative number counts as
    // none. The result 0 is a real answer, a user who is root, and must stay distinct from -1.
    const std::vector<Case> cases = {
        {{}, -1},
        {{{"SUDO_UID", "1000"}}, 1000},
        {{{"SUDO_UID", " 1000\n"}}, 1000},
        {{{"PKEXEC_UID", "1001"}, {"SUDO_UID", "1000"}}, 1001},
        {{{"PKEXEC_UID", "x"}, {"SUDO_UID", "1000"}}, 1000},
        {{{"SUDO_UID", "-5"}}, -1},
        {{{"SUDO_UID", "0"}}, 0},
    };
    for (const auto& c : cases) {
        const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            auto found = c.variables.find(name);
            if (found == c.variables.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(invokingUserID(lookup), c.expected);
    }
}

// The folder a launcher of root's may choose in a development build, never one a user who ran
// the service through pkexec or sudo chose.
TEST(RootRuntimeDirectory, TakesTheLaunchersAbsoluteFolderOnlyWhenNoUserInvokedIt) {
    struct Case {
        std::optional<std::string> chosen;
        std::int64_t invokingUID;
        std::filesystem::path expected;
    };
    // An empty or relative choice falls back to the fixed folder. An absolute one is normalised,
    // which drops "./" but keeps the trailing slash; that slash matters because
    // std::filesystem::path compares "root/" and "root" as different. The last row shows that uid
    // 0 also counts as an invoking user: only -1 lets the choice through.
    const Case cases[] = {
        {std::nullopt, -1, "/run/tavrin"},
        {"", -1, "/run/tavrin"},
        {"/tmp/session-1/root", -1, "/tmp/session-1/root"},
        {"/tmp/session-1/./root/", -1, "/tmp/session-1/root/"},
        {"relative/root", -1, "/run/tavrin"},
        {"/tmp/session-1/root", 1000, "/run/tavrin"},
        {"/tmp/session-1/root", 0, "/run/tavrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("(unset)") + " uid " + std::to_string(c.invokingUID));
        // Only this one name gets an answer, so reading the choice from another variable would
        // fail the development rows.
        const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
            return name == "TAVRIN_DEV_SERVICE_ROOT_DIR" ? c.chosen : std::nullopt;
        };
#if defined(TAVRIN_DEVELOPMENT_BUILD)
        EXPECT_EQ(rootRuntimeDirectory(lookup, c.invokingUID), c.expected);
#else
        // A release build never takes another folder.
        EXPECT_EQ(rootRuntimeDirectory(lookup, c.invokingUID), "/run/tavrin");
#endif
    }
}

}  // namespace
}  // namespace tavrin::service
