/*
 * Runs settings stores over a real JSON file in a temporary folder and checks what ends up on
 * disk. Changes go through `set` or `remove` into a store's memory and reach the file only through
 * `flush`, so most tests flush and then either open a second store or parse the file directly. The
 * cases cover exact values and modes, several writers on one file, content that cannot be used,
 * and the choice of the default path.
 */
#include "platform/settings/FileSettingsBackend.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::TempDir;

using testing::modeOf;

// Each call builds a separate backend and a separate in-memory store. Two calls on one path
// therefore act as independent writers that share nothing but the file.
std::unique_ptr<SettingsStore> storeOver(const fs::path& file) {
    return std::make_unique<SettingsStore>(std::make_shared<FileSettingsBackend>(file));
}

// Goes round the store and parses the bytes on disk, so a test sees what was written and not what
// some store still remembers. Malformed JSON makes the parse throw, which fails the test.
json::value fileContent(const fs::path& file) {
    return json::parse(testing::readFile(file));
}

class FileSettingsBackendTest : public ::testing::Test {
protected:
    TempDir dir;
    // Neither `config` nor `tavrin` is created here, so a first flush also has to create the
    // folders.
    fs::path file = dir / "config" / "tavrin" / "settings.v1.json";
};

TEST_F(FileSettingsBackendTest, StoresValuesExactlyInAPrivateFile) {
    // The numbers sit at the edges: 9007199254740993 is 2^53 + 1, which a double would round, and
    // 18446744073709551615 is the largest uint64, beyond int64.
    const auto values = json::parse(R"({
        "language": "de", "mixed_port": 7890, "auto_connect": true,
        "tavrin.api_endpoints.accepted_sequence": 9007199254740993,
        "big": 18446744073709551615, "ratio": 0.1,
        "tavrin.favorite_nodes": ["a", "b"], "record": {"nested": {"x": null}}
    })");
    {
        // The block ends the first store's life before the file is reopened, so the values
        // compared below can only come from disk.
        auto store = storeOver(file);
        for (const auto& [key, value] : values.as_object()) store->set(key, value);
        ASSERT_TRUE(store->flush());
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(dir / "config"), 0700u);

    auto reopened = storeOver(file);
    EXPECT_EQ(json::value(reopened->snapshot()), values);
    // Equality between JSON integers compares their values, so the stored kind needs checks of its
    // own.
    EXPECT_TRUE(reopened->value("tavrin.api_endpoints.accepted_sequence")->is_int64());
    EXPECT_TRUE(reopened->value("big")->is_uint64());
}

TEST_F(FileSettingsBackendTest, TwoStoresOnOneFileKeepEachOthersKeys) {
    {
        auto seed = storeOver(file);
        seed->set("shared", "old");
        seed->set("doomed", 1);
        ASSERT_TRUE(seed->flush());
    }
    // Both stores are opened after the seed was flushed and before either one changes anything, so
    // they start from the same two keys.
    auto first = storeOver(file);
    auto second = storeOver(file);

    first->set("first.only", 1);
    first->remove("doomed");
    ASSERT_TRUE(first->flush());
    // `second` still holds the old copies of "doomed" and "shared" in memory; it must not write
    // them back, only its own key.
    second->set("second.only", 2);
    ASSERT_TRUE(second->flush());
    // `first` has never loaded "second.only", yet its flush must leave that key in the file. The
    // result then holds one key from each store plus the newer "shared".
    first->set("shared", "new");
    ASSERT_TRUE(first->flush());

    EXPECT_EQ(fileContent(file), json::parse(R"({"shared":"new","first.only":1,"second.only":2})"));
    EXPECT_TRUE(second->contains("doomed"));  // memory is not reloaded behind the reader's back
}

TEST_F(FileSettingsBackendTest, AnotherProcessWritingAtTheSameTimeLosesNoKeys) {
    constexpr int writes = 60;
    // The folder is made before the fork, so the two processes compete over the file alone and not
    // over creating its folders.
    ASSERT_TRUE(files::ensurePrivateDirectory(file.parent_path()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        {
            auto store = storeOver(file);
            for (int i = 0; i < writes; ++i) {
                store->set("child." + std::to_string(i), i);
                // The flush stands to the left of `&&` so that it still runs after an earlier one
                // failed; the other order would skip it.
                ok = static_cast<bool>(store->flush()) && ok;
            }
        }
        // `_Exit` leaves without running the destructors and exit handlers that the child
        // inherited from the test process. The block above has already destroyed the child's
        // store.
        std::_Exit(ok ? 0 : 1);
    }
    bool ok = true;
    {
        auto store = storeOver(file);
        for (int i = 0; i < writes; ++i) {
            store->set("parent." + std::to_string(i), i);
            ok = static_cast<bool>(store->flush()) && ok;
        }
    }
    int status = 0;
    // The file is read only once the child has ended, so both sets of 60 keys are complete and the
    // total must be 120.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ok);

    const auto stored = fileContent(file).as_object();
    EXPECT_EQ(stored.size(), 2u * writes);
    for (int i = 0; i < writes; ++i) {
        EXPECT_TRUE(stored.contains("child." + std::to_string(i))) << i;
        EXPECT_TRUE(stored.contains("parent." + std::to_string(i))) << i;
    }
}

TEST_F(FileSettingsBackendTest, AnUnusableFileIsKeptAsideAndTheStoreStartsEmpty) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string cases[] = {
        "{\"language\": \"de\"",          // cut short
        "[\"not\", \"an\", \"object\"]",  // JSON but not an object
        "",                               // empty
        "{\"a\":" + deep + "}",           // nested beyond any settings record
        "{\"a\":\"\xff\xfe\"}",           // not UTF-8
    };
    for (const auto& bytes : cases) {
        // A fresh folder for each case keeps the plain ".corrupt" name free; a shared one would
        // already be taken from the second case on.
        TempDir caseDir;
        const auto path = caseDir / "settings.v1.json";
        testing::writeFile(path, bytes);

        auto store = storeOver(path);
        EXPECT_TRUE(store->snapshot().empty()) << bytes;
        auto aside = path;
        aside += ".corrupt";
        EXPECT_EQ(testing::readFile(aside), bytes);
        // Opening the store moves the bad file away and puts nothing in its place. The path exists
        // again only after the flush below.
        EXPECT_FALSE(fs::exists(path));

        store->set("language", "fr");
        ASSERT_TRUE(store->flush());
        EXPECT_EQ(fileContent(path), json::parse(R"({"language":"fr"})"));
    }
}

TEST_F(FileSettingsBackendTest, ASecondCorruptFileDoesNotReplaceTheFirstKeptAside) {
    ASSERT_TRUE(files::ensurePrivateDirectory(file.parent_path()));
    // Opening a store is enough to move the file aside, so the returned store can be dropped at
    // once.
    testing::writeFile(file, "first");
    (void)storeOver(file);
    testing::writeFile(file, "second");
    (void)storeOver(file);

    auto first = file, second = file;
    first += ".corrupt";
    second += ".corrupt.1";
    EXPECT_EQ(testing::readFile(first), "first");
    EXPECT_EQ(testing::readFile(second), "second");
}

TEST_F(FileSettingsBackendTest, AFileThatCannotBeReadIsKeptAside) {
    // A folder where the file should be cannot be read as one.
    fs::create_directories(file / "inside");

    auto store = storeOver(file);
    EXPECT_TRUE(store->snapshot().empty());
    auto aside = file;
    aside += ".corrupt";
    EXPECT_TRUE(fs::is_directory(aside / "inside"));
    store->set("a", 1);
    EXPECT_TRUE(store->flush());
}

TEST_F(FileSettingsBackendTest, AFileCorruptedAfterLoadingIsKeptAsideAtTheNextFlush) {
    auto store = storeOver(file);
    store->set("a", 1);
    ASSERT_TRUE(store->flush());
    testing::writeFile(file, "garbage");

    // "a" was flushed earlier and is no longer a pending change. Only "b" is written to the new
    // file, so "a" does not come back from memory.
    store->set("b", 2);
    ASSERT_TRUE(store->flush());

    EXPECT_EQ(fileContent(file), json::parse(R"({"b":2})"));
    auto aside = file;
    aside += ".corrupt";
    EXPECT_EQ(testing::readFile(aside), "garbage");
}

TEST_F(FileSettingsBackendTest, AFolderThatIsASymbolicLinkIsRefusedWithoutACrash) {
    fs::create_directories(dir / "elsewhere");
    // Only the last folder is a link; its parent is a real directory.
    fs::create_directories(file.parent_path().parent_path());
    fs::create_directory_symlink(dir / "elsewhere", file.parent_path());

    auto store = storeOver(file);
    store->set("a", 1);
    auto status = store->flush();

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().domain, "File");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // A failed flush does not discard the value: the store still answers from memory.
    EXPECT_EQ(store->integer("a"), 1);
}

// Sets an environment variable for one scope and puts the old value back.
class EnvironmentGuard {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard, as a literal does.
    // The old value is copied, because `setenv` may invalidate what `getenv` returned.
    EnvironmentGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvironmentGuard() {
        // An empty optional means the variable was not set before, which is different from set to
        // an empty string, so it is removed again.
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(FileSettingsBackendPath, FollowsXDGConfigHomeOrFallsBackToDotConfig) {
    EnvironmentGuard home("HOME", "/home/u");
    {
        EnvironmentGuard xdg("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(FileSettingsBackend::defaultPath(),
                  fs::path("/x/config/tavrin/settings.v1.json"));
    }
    EnvironmentGuard relative("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
    EXPECT_EQ(FileSettingsBackend::defaultPath(),
              fs::path("/home/u/.config/tavrin/settings.v1.json"));
}

}  // namespace
}  // namespace tavrin::platform
