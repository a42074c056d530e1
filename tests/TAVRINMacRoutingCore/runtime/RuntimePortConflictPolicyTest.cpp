/*
 * Tests how a process that holds a needed port is judged from its command line: unknown, foreign
 * or the program's own service. The first tests go from the bare program name to the strict
 * ownership check against an executable folder and a support folder, and then to the message built
 * from that verdict. The last two use listener lists and sets of pids to decide whether a
 * controller is the tracked privileged one and whether an old service needs an administrator to
 * clean up.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimePortConflictPolicy.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Kind = RuntimePortListenerKind;
const std::string support = "/home/u/.local/share/TAVRINTesk";
const std::string bin = "/opt/tavrin/lib";

TEST(RuntimePortConflictPolicyTest, ClassifiesFromTheCommandLine) {
    struct Case {
        std::string command;
        Kind plain;
    };
    // A path inside an .app bundle gives the bundle's name, blanks included; otherwise the last
    // part of the program path counts. The service names must match in full, so
    // TAVRINServiceHelper and myTAVRINCore are foreign. A tab ends the program path just as a
    // space does.
    const std::vector<Case> cases = {
        {"  \n\t ", Kind::unknown()},
        {"/Applications/Other VPN.app/Contents/MacOS/OtherVPN --daemon",
         Kind::foreign("Other VPN")},
        {"/usr/bin/python3 -m http.server", Kind::foreign("python3")},
        {"/opt/x/TAVRINServiceHelper -f a", Kind::foreign("TAVRINServiceHelper")},
        {"TAVRINCore", Kind::tavrinService()},
        {"/opt/x/TAVRINService\t-f a", Kind::tavrinService()},
        {"/opt/x/myTAVRINCore -d x", Kind::foreign("myTAVRINCore")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // No folders are passed here, so the name alone decides and the location of the program
        // does not matter.
        EXPECT_EQ(RuntimePortConflictPolicy::classify({7890, 5, c.command}), c.plain);
    }
}

TEST(RuntimePortConflictPolicyTest, OwnsOnlyThisInstallationsServiceAndCore) {
    struct Case {
        std::string command;
        bool withExecutableDirectory;
        bool owned;
    };
    const std::string service = bin + "/TAVRINService";
    const std::string core = bin + "/TAVRINCore";
    // Ownership needs the right program folder, a configuration under the support folder and
    // matching quotes: one opened with ' and closed with \" is refused. For the core, something
    // must stand between .tavrin-core- and .yaml, so 17 passes and an empty part does not. An
    // extra argument after the folder, or a path that goes through sub/.., also refuses it.
    const std::vector<Case> cases = {
        {service + " -f " + support + "/TAVRINService.yaml", true, true},
        {service + " -f \"" + support + "/TAVRINService.yaml.candidate\"", true, true},
        {service + " -f '" + support + "/TAVRINService.yaml'", true, true},
        {service + " -f '" + support + "/TAVRINService.yaml\"", true, false},
        {service + " -f /tmp/TAVRINService.yaml", true, false},
        {"/elsewhere/TAVRINService -f " + support + "/TAVRINService.yaml", true, false},
        {"/elsewhere/TAVRINService -f " + support + "/TAVRINService.yaml", false, true},
        {core + " -f " + support + "/.tavrin-core-17.yaml -d " + support, true, true},
        {core + " -f '" + support + "/.tavrin-core-17.yaml' -d \"" + support + "\"", true, true},
        {core + " -f " + support + "/.tavrin-core-17.yaml -d " + support + " -x", true, false},
        {core + " -f " + support + "/.tavrin-core-.yaml -d " + support, true, false},
        {core + " -f " + support + "/sub/../.tavrin-core-1.yaml -d " + support, true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Without an executable folder the program's location is not checked, which is why the
        // same /elsewhere command is refused in one row and owned in the next.
        const std::optional<std::string_view> exe =
            c.withExecutableDirectory ? std::optional<std::string_view>(bin) : std::nullopt;
        EXPECT_EQ(RuntimePortConflictPolicy::isOwnedTAVRINServiceCommand(c.command, support, exe),
                  c.owned);
    }
    // A configuration folder written with dot segments and a trailing slash is standardised.
    EXPECT_TRUE(RuntimePortConflictPolicy::isOwnedTAVRINServiceCommand(
        core + " -f " + support + "/.tavrin-core-1.yaml -d " + support, support + "/./x/../", bin));

    // One listener gets two verdicts: by name it is the service, but once the folders are given,
    // its foreign location and configuration make it a foreign program.
    const RuntimePortListener other{7890, 9, "/elsewhere/TAVRINService -f /tmp/TAVRINService.yaml"};
    EXPECT_EQ(RuntimePortConflictPolicy::classify(other), Kind::tavrinService());
    EXPECT_EQ(RuntimePortConflictPolicy::classify(other, support, bin),
              Kind::foreign("TAVRINService"));
}

TEST(RuntimePortConflictPolicyTest, BlockingMessageNamesPortAndOwnerInEveryLanguage) {
    // The port 19090 equals the controller port passed below, so the message speaks of the
    // controller; 7890 differs and is called the proxy port.
    const RuntimePortListener foreign{19090, 31, "/usr/bin/nc -l 19090"};
    const RuntimePortListener unknown{7890, 32, " "};
    const RuntimePortListener old{7890, 33,
                                  bin + "/TAVRINService -f " + support + "/TAVRINService.yaml"};
    EXPECT_EQ(RuntimePortConflictPolicy::blockingMessage(foreign, 19090, support, bin, "zh"),
              "控制端口 19090 被 nc（PID 31）占用，请关闭该程序后重试");
    EXPECT_EQ(RuntimePortConflictPolicy::blockingMessage(unknown, 19090, support, bin, "zh"),
              "代理端口 7890 被其他进程（PID 32）占用，请关闭该程序后重试");
    // With neither folder given, the name is enough to treat this listener as an old service of
    // the program.
    EXPECT_EQ(
        RuntimePortConflictPolicy::blockingMessage(old, 19090, std::nullopt, std::nullopt, "zh"),
        "代理端口 7890 被旧的 TAVRINService（PID 33）占用，请关闭该程序后重试");
    EXPECT_EQ(
        RuntimePortConflictPolicy::blockingMessage(foreign, 19090, support, bin, "en"),
        "The controller port 19090 is used by nc (PID 31). Close that program and try again.");
    for (const char* language : {"es", "pt", "id"}) {
        const auto text =
            RuntimePortConflictPolicy::blockingMessage(unknown, 19090, support, bin, language);
        EXPECT_NE(text.find("7890"), std::string::npos) << language;
        EXPECT_NE(text.find("PID 32"), std::string::npos) << language;
        // The full-width bracket belongs to the Chinese text, so its absence shows that these
        // languages did not fall back to it.
        EXPECT_EQ(text.find("PID 32）"), std::string::npos) << language;
    }
    // Neither an empty command nor a lone slash yields a program name, so the wording for an
    // unknown program is used in the language asked for.
    EXPECT_EQ(RuntimePortConflictPolicy::displayName("", "zh"), "未知程序");
    EXPECT_EQ(RuntimePortConflictPolicy::displayName("/", "es"), "Programa desconocido");
}

TEST(RuntimeControllerOwnershipPolicyTest, TrackedControllerNeedsNoOrdinaryRuntime) {
    // Pid 70 holds the controller port 19090 and pid 71 holds another one.
    const std::vector<RuntimePortListener> listeners{{19090, 70, "x"}, {7890, 71, "y"}};
    struct Case {
        std::optional<std::int32_t> tracked;
        std::optional<std::int32_t> ordinary;
        std::set<std::int32_t> owned;
        bool expected;
    };
    // The tracked pid may be the listener itself, as with 70, or differ from it when the listener
    // is in the owned set, as with 12 and {70}. An ordinary runtime refuses it, and so does a
    // missing or zero tracked pid, even if 70 is owned. Pid 71 fails because it listens on the
    // wrong port.
    const std::vector<Case> cases = {
        {70, std::nullopt, {}, true},
        {70, 5, {}, false},
        {std::nullopt, std::nullopt, {70}, false},
        {0, std::nullopt, {70}, false},
        {12, std::nullopt, {70}, true},
        {71, std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuntimeControllerOwnershipPolicy::isTrackedPrivilegedController(
                      19090, c.tracked, c.ordinary, listeners, c.owned),
                  c.expected);
    }
}

TEST(LegacyPrivilegedRuntimeRecoveryTest, OnlyUnmanagedInferredServicesNeedTheAdministrator) {
    struct Case {
        std::vector<RuntimePortListener> listeners;
        std::set<std::int32_t> managed;
        bool expected;
    };
    // Port 0 marks a service that was inferred and not found on a port, so the same command on
    // 7890 needs no administrator. A managed pid 5 excuses process 5, but a managed 6 does not.
    // Names must match exactly: tavrincore, TAVRINServicex and a blank command do not count.
    const std::vector<Case> cases = {
        {{{7890, 5, "/x/TAVRINCore -d y"}}, {}, false},
        {{{0, 5, "/x/TAVRINCore -d y"}}, {}, true},
        {{{0, 5, "/x/TAVRINCore -d y"}}, {5}, false},
        {{{0, 5, "/x/TAVRINCore -d y"}}, {6}, true},
        {{{0, 5, "/x/tavrincore"}, {0, 6, "/x/TAVRINServicex"}, {0, 7, "  "}}, {}, false},
        {{}, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            LegacyPrivilegedRuntimeRecovery::requiresAdministratorCleanup(c.listeners, c.managed),
            c.expected);
}

}  // namespace
}  // namespace tavrin
