/*
 * Calls the program's entry function in process with argument lists and checks the exit code, the
 * captured output and the files left behind. The fixture modes return 0 when the files are written
 * and 2 with a message on stderr when writing fails; the argument lists that fit no mode return 1.
 * Each test that writes does so in its own temporary folder.
 */
#include "TAVRINMac/app/HeadlessModes.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::app {
namespace {

// Counts the entries directly inside the folder, subfolders included. The iterator throws if the
// folder does not exist.
std::size_t filesIn(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(HeadlessModes, ProtocolSceneFixturesWriteElevenFiles) {
    tavrin::testing::TempDir temp;
    // Neither "a" nor "b" exists yet, so the run has to create the parent folders too.
    const auto folder = temp.path() / "a" / "b";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMain({"TAVRINMac", "--render-protocol-scene-fixtures", folder.string()}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(filesIn(folder), 11u);
    const std::string text = tavrin::testing::readFile(folder / "tun-game.yaml");
    EXPECT_NE(text.find("secret: yixteb-iydgdn-ibqivfn-rp-caolde"), std::string::npos);
    // Rule mode carries a fresh 64-digit secret.
    const std::string rule = tavrin::testing::readFile(folder / "rule-automatic.yaml");
    // The leading newline ties the match to a key at the start of a line.
    const auto at = rule.find("\nsecret: ");
    ASSERT_NE(at, std::string::npos);
    // The matched text is 9 characters long, so the value starts at at + 9, and searching from at
    // + 1 skips the newline just matched. With at = 100 the value starts at 109 and the next
    // newline must be at 173.
    EXPECT_EQ(rule.find('\n', at + 1) - (at + 9), 64u);
}

TEST(HeadlessModes, OwnNodeFixtureWritesOneFileOrSaysWhyNot) {
    tavrin::testing::TempDir temp;
    const auto file = temp.path() / "a" / "own.yaml";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMain({"TAVRINMac", "--render-own-node-fixture", file.string()}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(tavrin::testing::readFile(file).find("Reality Fixture"), std::string::npos);

    // "plain" is a regular file, so no file can be created beneath it and the render fails.
    tavrin::testing::writeFile(temp.path() / "plain", "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMain({"TAVRINMac", "--render-own-node-fixture",
                       (temp.path() / "plain" / "own.yaml").string()}),
              2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("own-node fixture render failed: ", 0),
              0u);
}

TEST(HeadlessModes, OtherArgumentCountsAreNoFixtureRun) {
    tavrin::testing::TempDir temp;
    const auto folder = temp.path() / "out";
    // The folder is missing, one argument is too many, or the option is not the first argument.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"TAVRINMac", "--render-protocol-scene-fixtures"},
          std::vector<std::string>{"TAVRINMac", "--render-protocol-scene-fixtures", folder.string(),
                                   "x"},
          std::vector<std::string>{"TAVRINMac", "x", "--render-protocol-scene-fixtures",
                                   folder.string()}}) {
        ::testing::internal::CaptureStderr();
        // The capture is closed again in each round, because GoogleTest allows one stderr capture
        // at a time.
        EXPECT_EQ(runMain(arguments), 1);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

TEST(HeadlessModes, FailureExitsTwoWithTheMessage) {
    tavrin::testing::TempDir temp;
    tavrin::testing::writeFile(temp / "file", "x");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(
        runMain({"TAVRINMac", "--render-protocol-scene-fixtures", (temp / "file" / "d").string()}),
        2);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(message.starts_with("protocol-scene fixture render failed: ")) << message;
    EXPECT_TRUE(message.ends_with("\n"));
    // The first newline is also the last character, so the message is a single line.
    EXPECT_EQ(message.find('\n'), message.size() - 1);
}

TEST(HeadlessModes, VersionStillAnswers) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runMain({"TAVRINMac", "--version"}), 0);
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("TAVRINMac "));
}

}  // namespace
}  // namespace tavrin::app
