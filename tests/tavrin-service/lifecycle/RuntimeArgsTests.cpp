/*
 * Pins down the text-level contract of the service's start-up helpers: splitting the parent PID
 * from the runtime's arguments, finding and rewriting config options, locating the core program,
 * checking the parent process and formatting messages. The argument tests feed plain string lists
 * and compare whole results, so order and untouched entries count too. The core path test uses a
 * temporary folder, and the parent test depends on the process that started the test run.
 */
#include "platform/process/ExitStatus.hpp"
#include "support/TempDir.hpp"
#include "tavrin-service/lifecycle/CorePath.hpp"
#include "tavrin-service/lifecycle/RuntimeArgs.hpp"
#include "tavrin-service/support/GoText.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>

namespace tavrin::service {
namespace {

using Args = std::vector<std::string>;

TEST(ParseRuntimeArgs, TakesTheParentPIDOut) {
    struct Case {
        Args arguments;
        Args runtime;
        long parent;
        std::string error;
    };
    // Both spellings are removed wherever they stand, and the last value wins: 7 then 9 gives 9. A
    // parent of 0 means the option was absent, which is why an explicit "0" has to be an error.
    const std::vector<Case> cases = {
        {{"-f", "c.yaml"}, {"-f", "c.yaml"}, 0, ""},
        {{"--parent-pid", "42", "-f", "c.yaml"}, {"-f", "c.yaml"}, 42, ""},
        {{"-f", "c.yaml", "--parent-pid=7", "--parent-pid", "9"}, {"-f", "c.yaml"}, 9, ""},
        {{"--parent-pid", "1"}, {}, 1, ""},
        {{"-f", "--icmp-latency"}, {"-f", "--icmp-latency"}, 0, ""},
        {{"--parent-pid"}, {}, 0, "--parent-pid requires a value"},
        {{"--parent-pid="}, {}, 0, "invalid --parent-pid \"\""},
        {{"--parent-pid", "0"}, {}, 0, "invalid --parent-pid \"0\""},
        {{"--parent-pid", "12x"}, {}, 0, "invalid --parent-pid \"12x\""},
        {{"--parent-pid", "-3"}, {}, 0, "invalid --parent-pid \"-3\""},
    };
    for (const auto& c : cases) {
        auto parsed = parseRuntimeArgs(c.arguments);
        // A failed parse holds no value, so these rows must skip the checks below that dereference
        // it.
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().localizedDescription, c.error);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->runtimeArgs, c.runtime);
        EXPECT_EQ(parsed->parentPID, c.parent);
    }
}

TEST(ConfigArguments, FindAndReplaceTheFirstOption) {
    EXPECT_TRUE(hasValidationArg({"-f", "test"}));
    EXPECT_TRUE(hasValidationArg({"--test"}));
    // The match is on the whole argument: neither "tests.yaml" nor "--testing" counts, though both
    // contain "test".
    EXPECT_FALSE(hasValidationArg({"-f", "tests.yaml", "--testing"}));

    EXPECT_EQ(findConfigPath({"-f", "a.yaml", "-f", "b.yaml"}), "a.yaml");
    EXPECT_EQ(findConfigPath({"--config=c.yaml"}), "c.yaml");
    EXPECT_EQ(findConfigPath({"-d", "x", "-f"}), "");
    EXPECT_EQ(findConfigPath({"-f="}), "");

    // Only the first -f changes, the same one findConfigPath reads, so a search after the
    // replacement returns "T".
    EXPECT_EQ(replaceConfigPath({"-f", "a.yaml", "-f", "b.yaml"}, "T"),
              (Args{"-f", "T", "-f", "b.yaml"}));
    EXPECT_EQ(replaceConfigPath({"--config=a.yaml"}, "T"), (Args{"--config=T"}));
    EXPECT_EQ(replaceConfigPath({"-f=a"}, "T"), (Args{"-f=T"}));
    EXPECT_EQ(replaceConfigPath({"-v"}, "T"), (Args{"-v", "-f", "T"}));

    EXPECT_EQ(replaceConfigDirectory({"-d", "old", "-f", "T"}, "D"), (Args{"-d", "D", "-f", "T"}));
    EXPECT_EQ(replaceConfigDirectory({"-d=old"}, "D"), (Args{"-d=D"}));
    // A trailing -d has no value to replace, so it stays and a complete pair is appended.
    EXPECT_EQ(replaceConfigDirectory({"-f", "T", "-d"}, "D"), (Args{"-f", "T", "-d", "-d", "D"}));
}

TEST(TavrinCorePath, LooksBesideTheServiceInOrder) {
    testing::TempDir dir;
    const auto service = dir.path() / "TAVRINService";
    auto missing = tavrinCorePath(service);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().localizedDescription,
              "TAVRINCore was not found next to TAVRINService");
    // Candidates are created from the least to the most preferred, so each new one must displace
    // the last; in the reverse order the later steps would prove nothing.
    testing::writeFile(dir.path() / "TAVRINCore.exe", "");
    EXPECT_EQ(*tavrinCorePath(service), dir.path() / "TAVRINCore.exe");
    testing::writeFile(dir.path() / "tavrin-core", "");
    EXPECT_EQ(*tavrinCorePath(service), dir.path() / "tavrin-core");
    std::filesystem::create_directory(dir.path() / "TAVRINCore");
    EXPECT_EQ(*tavrinCorePath(service), dir.path() / "TAVRINCore");
}

TEST(ParentProcessAlive, OnlyTheCurrentParentAboveOne) {
    // If the test's own parent is PID 1, the call is expected to return false, as on the next
    // line.
    EXPECT_TRUE(parentProcessAlive(static_cast<long>(::getppid())) || ::getppid() == 1);
    EXPECT_FALSE(parentProcessAlive(1));
    EXPECT_FALSE(parentProcessAlive(0));
    // This process is certainly running, so being alive is not enough: the PID must be the
    // parent's.
    EXPECT_FALSE(parentProcessAlive(static_cast<long>(::getpid())));
}

TEST(GoText, QuotesAndDescribesAsTheClientsExpect) {
    EXPECT_EQ(goQuote(""), "\"\"");
    EXPECT_EQ(goQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(goQuote("tab\tnl\n\x01\x7f"), "\"tab\\tnl\\n\\x01\\x7f\"");
    // Printable UTF-8 passes through unchanged, a byte that is not valid UTF-8 becomes \xff, and
    // U+2028, a line separator, is escaped by code point.
    EXPECT_EQ(goQuote("\xE8\x8A\x82"), "\"\xE8\x8A\x82\"");
    EXPECT_EQ(goQuote("\xff"), "\"\\xff\"");
    EXPECT_EQ(goQuote("\xE2\x80\xA8"), "\"\\u2028\"");
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(pathErrorText("open", "/x", EACCES), "open /x: permission denied");
    EXPECT_EQ(exitStatusText(platform::ExitStatus::exitedWith(3)), "exit status 3");
    EXPECT_EQ(exitStatusText(platform::ExitStatus::killedBy(SIGKILL)), "signal: killed");
    EXPECT_EQ(exitStatusText(platform::ExitStatus::killedBy(SIGSEGV, true)),
              "signal: segmentation fault (core dumped)");
    // The paths need not exist: "b/.." cancels out in the text alone, and ".." at the root stays
    // at the root.
    EXPECT_EQ(cleanSlashPath("/a/b/../c/./"), "/a/c");
    EXPECT_EQ(cleanSlashPath("a//b/.."), "a");
    EXPECT_EQ(cleanSlashPath("/.."), "/");
}

}  // namespace
}  // namespace tavrin::service
