/*
 * Runs real programs as children to check how Process starts, signals, waits for, releases and
 * destroys them, and tests the environment, signal and lookup helpers beside it. A test builds
 * options, spawns through spawnOrFail or Process::spawn, reads the child's pipe if it asked for
 * one, and then waits or terminates. Tests on BothStarts run once for each way of starting a
 * child, with the same expectations except for the ignored signals. The ProcessTest fixture looks
 * for leftover children after each of its tests, so a child has to be reaped on the failure paths
 * too.
 */
#include "platform/process/Process.hpp"

#include "platform/process/ProcessError.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "platform/process/Signals.hpp"
#include "support/TempDir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using testing::allLines;
using testing::diesWithin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::nextLine;
using testing::optionsOf;
using testing::ProcessTest;
using testing::shell;

std::string errorText(const Error& error) {
    return error.domain + " " + std::to_string(error.code) + ": " + error.localizedDescription;
}

// A failed start is recorded without stopping the test, and the caller gets an empty Process.
// Callers therefore run on and must cope with a child that never existed.
Process spawnOrFail(const ProcessOptions& options) {
    auto spawned = Process::spawn(options);
    if (!spawned) {
        ADD_FAILURE() << errorText(spawned.error());
        return {};
    }
    return std::move(*spawned);
}

// The lines the child writes to standard output, and its exit.
std::vector<std::string> outputOf(ProcessOptions options) {
    options.standardOutput = StdioMode::pipe;
    auto child = spawnOrFail(options);
    auto out = child.takeStandardOutput();
    // No pipe here means that the spawn failed, which spawnOrFail has already recorded.
    if (!out) return {};
    // Reading to the end comes before waiting: a child with more output than the pipe holds would
    // block in its write and never exit.
    auto lines = allLines(out.get());
    const auto status = child.wait();
    EXPECT_TRUE(status.ok() && status->success()) << options.executable;
    return lines;
}

// The fork start and the lightweight (posix_spawn) start must give the child the same world.
class BothStarts : public ProcessTest, public ::testing::WithParamInterface<bool> {
protected:
    ProcessOptions started(std::string executable, std::vector<std::string> arguments = {}) const {
        auto options = optionsOf(std::move(executable), std::move(arguments));
        // The parameter picks the start method: false is the fork start, true the lightweight one.
        // Tests on this fixture must build their options here, or both runs would exercise the
        // same method.
        options.lightweightStart = GetParam();
        return options;
    }
    ProcessOptions startedShell(std::string script) const {
        return started("/bin/sh", {"-c", std::move(script)});
    }
};

INSTANTIATE_TEST_SUITE_P(Process, BothStarts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Lightweight" : "Fork";
                         });

TEST_P(BothStarts, ArgumentsReachTheChildVerbatim) {
    // Each entry would change if a shell or a word splitter touched it: quotes, a substitution,
    // operators, a glob, an empty word, outer spaces, option-like words and bytes beyond ASCII.
    const std::vector<std::string> arguments = {
        "two words",    "'single'", "\"double\"", "$(touch /tmp/tavrin-injected)",
        "a;b && c | d", "*",        "",           "  padded  ",
        "back\\slash",  "-n",       "--",         "\xc3\xbc\xe2\x82\xac",
    };
    // printf reuses its format until the arguments run out, so each argument comes back on a line
    // of its own and the empty one as an empty line. None of them may contain a line break.
    std::vector<std::string> printfArguments = {"%s\\n"};
    printfArguments.insert(printfArguments.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(outputOf(started("/usr/bin/printf", printfArguments)), arguments);
    // The file would exist only if something had run the substitution in the fourth argument.
    EXPECT_FALSE(std::filesystem::exists("/tmp/tavrin-injected"));
}

TEST_F(ProcessTest, ArgumentWithANulByteIsRefused) {
    // The explicit length 3 keeps the byte after the NUL. A program's arguments are C strings, so
    // the child would see just "a"; the spawn has to refuse rather than shorten it.
    const auto spawned = Process::spawn(optionsOf("/bin/true", {std::string("a\0b", 3)}));
    ASSERT_FALSE(spawned.ok());
    EXPECT_TRUE(isProcessError(spawned.error(), ProcessErrorCode::invalidOptions));
}

// Fields of /proc/<pid>/stat after the command name: state is 1, ppid 2, pgrp 3, session 4.
std::vector<std::string> statFields(const std::string& stat) {
    // The command name may itself hold spaces and parentheses, so the search starts from the last
    // ')'. The text must contain one; an empty text makes substr throw.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    // The empty first entry makes the indexes match the numbering above: "12 (cat) S 7 12 5" gives
    // "S" at 1, "7" at 2, "12" at 3 and "5" at 4.
    std::vector<std::string> fields{""};
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

TEST_P(BothStarts, ChildLeadsAProcessGroupOfItsOwn) {
    // cat reads its own entry, so the fields describe the child while it is surely alive, with no
    // race against its exit.
    auto options = started("/bin/cat", {"/proc/self/stat"});
    options.standardOutput = StdioMode::pipe;
    auto child = spawnOrFail(options);
    auto out = child.takeStandardOutput();
    const auto lines = allLines(out.get());
    ASSERT_EQ(lines.size(), 1U);
    const auto fields = statFields(lines[0]);
    ASSERT_GT(fields.size(), 4U);
    // A process group carries the pid of its leader, so equality here means that the child leads
    // its group.
    EXPECT_EQ(std::stol(fields[3]), child.pid());
    EXPECT_NE(std::stol(fields[3]), ::getpgrp());
    EXPECT_EQ(std::stol(fields[4]), ::getsid(0)) << "stays in the parent's session";
    EXPECT_TRUE(child.wait().ok());
}

TEST_F(ProcessTest, ChildCanStayInTheParentsGroupAndDieWithItsParent) {
    auto options = optionsOf("/bin/sleep", {"30"});
    options.ownProcessGroup = false;
    options.parentDeathSignal = SIGKILL;
    // The signal follows the end of the thread that spawned the child, as it follows a parent's.
    Process child;
    // The child is spawned on a thread of its own so that joining it ends the "parent" while the
    // test process lives on.
    std::thread spawner([&] { child = spawnOrFail(options); });
    spawner.join();
    ASSERT_TRUE(child.running());
    auto status = child.waitFor(30s);
    ASSERT_TRUE(status.ok() && status->has_value()) << "the child outlived its parent";
    // The status tells the death signal apart from sleep simply finishing, which would be an exit
    // with code 0.
    EXPECT_EQ(**status, ExitStatus::killedBy(SIGKILL));

    // The second child is started from the test's own thread and has no death signal, so it stays
    // up until it is signalled below.
    options.parentDeathSignal.reset();
    auto stays = spawnOrFail(options);
    const auto fields =
        statFields(testing::readProcFile("/proc/" + std::to_string(stays.pid()) + "/stat"));
    ASSERT_GT(fields.size(), 3U);
    EXPECT_EQ(std::stol(fields[3]), ::getpgrp());
    // Our group is not the child's to signal: the group call reaches the child alone.
    ASSERT_TRUE(stays.signalGroup(SIGTERM).ok());
    auto ended = stays.wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(*ended, ExitStatus::killedBy(SIGTERM));
}

TEST_P(BothStarts, DescriptorsPastStandardErrorAreNotInherited) {
    tavrin::testing::TempDir dir;
    const auto file = dir / "inheritable";
    tavrin::testing::writeFile(file, "x");
    // Without O_CLOEXEC, as a careless library would open it; and once more at a high number.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 does not copy the close-on-exec flag, so the copy at 200 is as inheritable as the first
    // one. The high number catches a sweep that stops early.
    const int high = ::dup2(fd, 200);
    ASSERT_EQ(high, 200);

    // ls -l prints each descriptor as "number -> target", so a leaked one shows by its number or
    // by the file's name. Both stay open until the child has finished, or there would be nothing
    // to inherit.
    const auto lines = outputOf(started("/bin/ls", {"-l", "/proc/self/fd/"}));
    ::close(fd);
    ::close(high);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(file.filename().string()), std::string::npos) << line;
        EXPECT_EQ(line.find(" 200 -> "), std::string::npos) << line;
    }
}

TEST(DescriptorSweep, EveryWayMarksDescriptorsCloseOnExec) {
    using detail::DescriptorSweep;
    // Each way is asked for by name, so none goes untested because another one works on this
    // system.
    for (const auto sweep :
         {DescriptorSweep::closeRange, DescriptorSweep::procSelfFd, DescriptorSweep::upToLimit}) {
        // Marking from the newest descriptor up leaves this process's older ones alone.
        const int first = ::open("/dev/null", O_RDONLY);
        // dup takes the lowest free number and leaves close-on-exec clear. first was the lowest
        // free number a moment ago, so second lies above it, and a flag found on second later can
        // only come from the sweep.
        const int second = ::dup(first);
        ASSERT_GE(first, 0);
        ASSERT_GT(second, first);
        // The limit is one past the last descriptor to mark: with second at 6 it is 7, so a walk
        // up to the limit still reaches 6.
        const long limit = second + 1;
        ASSERT_TRUE(detail::markCloseOnExecFrom(second, sweep, limit)) << static_cast<int>(sweep);
        EXPECT_EQ(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0) << static_cast<int>(sweep);
        EXPECT_NE(::fcntl(second, F_GETFD) & FD_CLOEXEC, 0) << static_cast<int>(sweep);
        ::close(first);
        ::close(second);
    }
}

TEST_P(BothStarts, ChildStartsWithNoBlockedOrIgnoredSignals) {
    // Ignored signals and the blocked mask both survive exec, unlike handlers, so a child would
    // start with all of these unless the start resets them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {
    }, oldUsr2{}, oldRealTime{};
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGUSR2, &ignore, &oldUsr2);
    ::sigaction(SIGRTMIN + 5, &ignore, &oldRealTime);
    sigset_t blocked, oldMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    // grep reads its own status file, and the pattern matches two lines, with SigBlk ahead of
    // SigIgn. The parent's settings are put back before the first ASSERT, so a failure cannot
    // leave the test process with SIGTERM blocked.
    const auto lines =
        outputOf(started("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::sigaction(SIGRTMIN + 5, &oldRealTime, nullptr);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    // The mask is hexadecimal, with signal n at bit n - 1: an ignored SIGPIPE (13) would show as
    // 0x1000, and signals 32 and 33 sit at bits 31 and 32.
    const std::uint64_t ignored =
        std::stoull(lines[1].substr(lines[1].find('\t') + 1), nullptr, 16);
    // posix_spawn leaves glibc's own two signals (32 and 33, which no program uses) ignored.
    const std::uint64_t glibcOwn = (1ULL << 31) | (1ULL << 32);
    EXPECT_EQ(ignored & ~(GetParam() ? glibcOwn : 0), 0U) << lines[1];
}

TEST(ProcessSignals, IgnoreSIGPIPEIgnoresItForTheProcess) {
    struct sigaction old {};
    ::sigaction(SIGPIPE, nullptr, &old);
    // The old action is saved first and restored at the end because the setting holds for the
    // whole process, including tests that run later.
    ASSERT_TRUE(ignoreSIGPIPE().ok());
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ProcessEnvironment, BuildsEntriesOverTheParentEnvironment) {
    // The list ends with a null pointer, as environ does. It holds a name twice and an entry
    // without '=', which an inherited environment may contain.
    const char* parent[] = {"A=1", "B=2", "A=shadowed", "C=3", "ODD", nullptr};
    struct Case {
        const char* name;
        ProcessEnvironment environment;
        std::vector<std::string> expected;
    };
    // Untouched parent entries keep their order and their duplicates, and the set ones follow.
    // Setting A drops both "A=1" and "A=shadowed" and appends "A=new". An exact environment comes
    // out ordered by name, so EMPTY precedes ONLY.
    const Case cases[] = {
        {"inherited", ProcessEnvironment::inherited(), {"A=1", "B=2", "A=shadowed", "C=3", "ODD"}},
        {"override replaces every copy",
         ProcessEnvironment::inherited().set("A", "new"),
         {"B=2", "C=3", "ODD", "A=new"}},
        {"removal",
         ProcessEnvironment::inherited().unset("B").unset("ODD"),
         {"A=1", "A=shadowed", "C=3"}},
        {"set after unset wins",
         ProcessEnvironment::inherited().unset("C").set("C", "again"),
         {"A=1", "B=2", "A=shadowed", "ODD", "C=again"}},
        {"exact",
         ProcessEnvironment::exactly({{"ONLY", "this"}, {"EMPTY", ""}}),
         {"EMPTY=", "ONLY=this"}},
    };
    for (const auto& c : cases) {
        const auto entries = c.environment.entries(parent);
        ASSERT_TRUE(entries.ok()) << c.name;
        EXPECT_EQ(*entries, c.expected) << c.name;
    }
    // A name must be non-empty and free of '=' and NUL: setting "A=B" to "v" would give "A=B=v",
    // which reads as a variable A. set and unset can be chained, so a bad name surfaces only as an
    // error from entries.
    for (const auto& bad : {std::string(), std::string("A=B"), std::string("NU\0L", 4)}) {
        EXPECT_FALSE(ProcessEnvironment::inherited().set(bad, "v").entries(parent).ok()) << bad;
        EXPECT_FALSE(ProcessEnvironment::inherited().unset(bad).entries(parent).ok()) << bad;
    }
    EXPECT_FALSE(
        ProcessEnvironment::inherited().set("V", std::string("a\0b", 3)).entries(parent).ok());
}

TEST_P(BothStarts, ChildGetsTheEnvironmentAsked) {
    ::setenv("TAVRIN_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("TAVRIN_PROCESS_TEST_DROP", "dropped", 1);
    auto options = started("/usr/bin/env");
    // The parent's variables are set before the spawn and removed after the second run, so both
    // runs see the same parent environment.
    options.environment = ProcessEnvironment::inherited()
                              .set("TAVRIN_PROCESS_TEST_NEW", "a value; with $(spaces)")
                              .unset("TAVRIN_PROCESS_TEST_DROP");
    const auto inherited = outputOf(options);
    options.environment = ProcessEnvironment::exactly({{"ONLY", "1"}});
    const auto exact = outputOf(options);
    ::unsetenv("TAVRIN_PROCESS_TEST_KEEP");
    ::unsetenv("TAVRIN_PROCESS_TEST_DROP");

    const std::set<std::string> lines(inherited.begin(), inherited.end());
    EXPECT_TRUE(lines.contains("TAVRIN_PROCESS_TEST_KEEP=kept"));
    EXPECT_TRUE(lines.contains("TAVRIN_PROCESS_TEST_NEW=a value; with $(spaces)"));
    EXPECT_FALSE(lines.contains("TAVRIN_PROCESS_TEST_DROP=dropped"));
    // The list must match exactly, so even PATH may not slip in from the parent.
    EXPECT_THAT(exact, ElementsAre("ONLY=1"));
}

TEST_F(ProcessTest, ChildRunsInTheWorkingDirectoryAsked) {
    tavrin::testing::TempDir dir;
    // With -P pwd prints the path with symbolic links resolved, which is why the expected side
    // goes through canonical: the temporary folder may itself lie behind a link.
    auto options = optionsOf("/bin/pwd", {"-P"});
    options.workingDirectory = dir.path().string();
    EXPECT_THAT(outputOf(options), ElementsAre(std::filesystem::canonical(dir.path()).string()));

    options.workingDirectory = (dir / "missing").string();
    // A folder that cannot be entered fails the spawn itself, instead of leaving a child at work
    // in the parent's folder.
    const auto spawned = Process::spawn(options);
    ASSERT_FALSE(spawned.ok());
    EXPECT_TRUE(isProcessError(spawned.error(), ProcessErrorCode::workingDirectoryFailed))
        << errorText(spawned.error());
    EXPECT_EQ(spawned.error().userInfo.at("errno").as_int64(), ENOENT);
}

TEST_P(BothStarts, StartFailuresAreReportedAsErrors) {
    tavrin::testing::TempDir dir;
    const auto plain = dir / "not-executable";
    tavrin::testing::writeFile(plain, "#!/bin/sh\nexit 0\n");
    ::chmod(plain.c_str(), 0644);
    const auto garbage = dir / "garbage";
    tavrin::testing::writeFile(garbage, std::string("\x01\x02\x03 not a program"));
    ::chmod(garbage.c_str(), 0755);

    struct Case {
        std::string path;
        ProcessErrorCode code;
        int errorNumber;
    };
    // ENOENT and ENOTDIR both count as not found, and a folder is refused with EACCES just like a
    // file without execute permission. The empty path is rejected as an option, with no system
    // error behind it, so its 0 skips the errno and path checks below.
    const Case cases[] = {
        {(dir / "missing").string(), ProcessErrorCode::executableNotFound, ENOENT},
        {"/etc/hostname/below-a-file", ProcessErrorCode::executableNotFound, ENOTDIR},
        {plain.string(), ProcessErrorCode::permissionDenied, EACCES},
        {dir.path().string(), ProcessErrorCode::permissionDenied, EACCES},
        {garbage.string(), ProcessErrorCode::spawnFailed, ENOEXEC},
        {"", ProcessErrorCode::invalidOptions, 0},
    };
    for (const auto& c : cases) {
        auto options = started(c.path, {"argument"});
        options.standardOutput = StdioMode::pipe;
        const auto spawned = Process::spawn(options);
        // A start that fails after a child was made must reap that child as well, or TearDown
        // finds a zombie.
        ASSERT_FALSE(spawned.ok()) << c.path;
        EXPECT_TRUE(isProcessError(spawned.error(), c.code))
            << c.path << ": " << errorText(spawned.error());
        if (c.errorNumber != 0) {
            EXPECT_EQ(spawned.error().userInfo.at("errno").as_int64(), c.errorNumber) << c.path;
            EXPECT_EQ(spawned.error().userInfoText("path"), c.path);
        }
    }
}

TEST_P(BothStarts, ExitCodesAndSignalsAreReported) {
    struct Case {
        ProcessOptions options;
        ExitStatus expected;
        std::string description;
    };
    // "$$" is the shell's own pid, so the last two children die by a signal from themselves and
    // the expected status involves no signal from the parent.
    const Case cases[] = {
        {started("/bin/true"), ExitStatus::exitedWith(0), "exited with code 0"},
        {started("/bin/false"), ExitStatus::exitedWith(1), "exited with code 1"},
        {startedShell("exit 42"), ExitStatus::exitedWith(42), "exited with code 42"},
        {startedShell("kill -TERM $$"), ExitStatus::killedBy(SIGTERM),
         "killed by signal 15 (SIGTERM)"},
        {startedShell("kill -KILL $$"), ExitStatus::killedBy(SIGKILL),
         "killed by signal 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        auto child = spawnOrFail(c.options);
        const auto status = child.wait();
        ASSERT_TRUE(status.ok()) << c.description;
        EXPECT_EQ(*status, c.expected) << status->description();
        EXPECT_EQ(status->description(), c.description);
        EXPECT_EQ(status->success(), c.expected.exitCode() == 0);
        EXPECT_FALSE(child.running());
        ASSERT_TRUE(child.exitStatus().has_value());
        EXPECT_EQ(*child.exitStatus(), c.expected);
        // A reaped child keeps its status; waiting again does not wait for someone else.
        const auto again = child.tryWait();
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(**again, c.expected);
    }
}

TEST_F(ProcessTest, BoundedWaitTimesOutAndTerminateStopsTheChild) {
    auto child = spawnOrFail(optionsOf("/bin/sleep", {"30"}));
    // The result has two layers: the outer one tells whether the call worked, the inner one is
    // empty while the child still runs. A timeout in waitFor is likewise no error.
    const auto polled = child.tryWait();
    ASSERT_TRUE(polled.ok());
    EXPECT_FALSE(polled->has_value());
    const auto waited = child.waitFor(100ms);
    ASSERT_TRUE(waited.ok());
    EXPECT_FALSE(waited->has_value());
    EXPECT_TRUE(child.running());

    // sleep does not handle SIGTERM, so it dies well within the 30 s of grace. Ending by SIGTERM,
    // not SIGKILL, shows that the stop did not escalate.
    const auto status = child.terminate(30s);
    ASSERT_TRUE(status.ok()) << errorText(status.error());
    EXPECT_EQ(*status, ExitStatus::killedBy(SIGTERM));
    EXPECT_FALSE(child.running());
}

TEST_F(ProcessTest, WaitForReturnsTheExitOnceTheChildEnds) {
    auto child = spawnOrFail(shell("exit 5"));
    // The 60 s are only an upper bound; the call is expected back as soon as the shell exits with
    // 5.
    const auto status = child.waitFor(60s);
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(**status, ExitStatus::exitedWith(5));
}

// A shell that starts a grandchild in its group and reports the grandchild's pid first.
struct Family {
    Process child;
    // Stays -1 when the start failed. Tests check that it is above zero before using it, since
    // kill with pid -1 would signal every process the user may signal.
    pid_t grandchild = -1;
};

Family startFamily(const std::string& before = "") {
    // The text in before runs ahead of the fork, so a trap set there already holds when sleep
    // starts. The final wait keeps the shell alive as the parent of its sleep.
    auto options = shell(before + "sleep 30 & echo $!; wait");
    options.standardOutput = StdioMode::pipe;
    Family family{spawnOrFail(options)};
    auto out = family.child.takeStandardOutput();
    if (!out) return family;
    // One line is all that is read. The pipe closes on return, which does no harm because neither
    // shell nor sleep writes to it again.
    LineReader reader(out.get());
    family.grandchild = static_cast<pid_t>(std::stol(nextLine(reader)));
    return family;
}

TEST_F(ProcessTest, TerminateStopsTheWholeGroup) {
    auto family = startFamily();
    ASSERT_GT(family.grandchild, 0);
    const auto status = family.child.terminate(30s);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::killedBy(SIGTERM));
    // The grandchild is not a child of this process and cannot be waited for, so its end is
    // watched through /proc, where a zombie counts as dead.
    EXPECT_TRUE(diesWithin(family.grandchild));
}

TEST_F(ProcessTest, TerminateKillsAGroupThatIgnoresSIGTERM) {
    // The trap is set before the pid is printed, and the grandchild inherits it.
    auto family = startFamily("trap '' TERM; ");
    ASSERT_GT(family.grandchild, 0);
    // Both processes ignore SIGTERM, so the 200 ms pass without effect and only the SIGKILL that
    // follows can end them.
    const auto status = family.child.terminate(200ms);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::killedBy(SIGKILL));
    EXPECT_TRUE(diesWithin(family.grandchild));
}

TEST_F(ProcessTest, TerminateGivesUpOnAChildThatOutlivesSIGKILL) {
    auto child = spawnOrFail(optionsOf("/bin/sleep", {"30"}));
    // Traced with exit stops, the child halts on its way out, SIGKILL or not, as one stuck in
    // the kernel would; the tracer (this thread) lets it go after the stop gave up.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child.pid(), nullptr, PTRACE_O_TRACEEXIT), 0)
        << std::strerror(errno);
    // The stop runs on a second thread because ptrace requests are accepted only from the thread
    // that attached, and this one must stay free to let the child go.
    auto stopping = std::async(std::launch::async, [&child] { return child.terminate(100ms); });
    // The 100 ms of grace are far below these 10 s, so missing them means that terminate kept
    // waiting for the child to exit.
    const bool returned = stopping.wait_for(10s) == std::future_status::ready;
    // The exit stop may still be on its way; continuing before it is reached is refused.
    for (int i = 0; i < 200 && ::ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned) << "the stop waited on after SIGKILL";
    // get must follow the release above: had terminate still been waiting for the child, it could
    // not return before the child was let go.
    const auto status = stopping.get();
    if (returned) {
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(isProcessError(status.error(), ProcessErrorCode::timedOut))
            << errorText(status.error());
        // Giving up does not give the child away: the same object can still wait for it, and once
        // released the child ends by the SIGKILL sent earlier.
        const auto ended = child.wait();
        ASSERT_TRUE(ended.ok());
        EXPECT_EQ(*ended, ExitStatus::killedBy(SIGKILL));
    }
}

TEST_F(ProcessTest, TerminateReportsTheExitOfAChildThatHandlesSIGTERM) {
    // A shell runs a trap only after its foreground command has ended. The group signal ends the
    // current sleep too, and the sleeps are short in any case, so exit 7 comes soon.
    auto options = shell("trap 'exit 7' TERM; echo ready; while :; do sleep 1; done");
    options.standardOutput = StdioMode::pipe;
    options.standardError = StdioMode::null;  // the shell reports its killed sleep
    auto child = spawnOrFail(options);
    auto out = child.takeStandardOutput();
    LineReader reader(out.get());
    // "ready" is printed after the trap is set. Without waiting for it, SIGTERM could arrive first
    // and kill the shell instead of leading to exit 7.
    ASSERT_EQ(nextLine(reader), "ready");
    const auto status = child.terminate(60s);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::exitedWith(7));
}

TEST_F(ProcessTest, SignalsReachTheChildOrItsGroup) {
    auto family = startFamily();
    ASSERT_GT(family.grandchild, 0);
    // To the child alone: the grandchild lives on.
    ASSERT_TRUE(family.child.signal(SIGKILL).ok());
    const auto status = family.child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, ExitStatus::killedBy(SIGKILL));
    // By now the shell is reaped, so a signal that had gone to the whole group would have reached
    // the grandchild as well.
    const char state = testing::processState(family.grandchild);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    ::kill(family.grandchild, SIGKILL);
    EXPECT_TRUE(diesWithin(family.grandchild));
    // Once reaped, the group's id may belong to someone else: refused.
    EXPECT_TRUE(isProcessError(family.child.signal(SIGTERM).error(), ProcessErrorCode::notRunning));
    EXPECT_TRUE(
        isProcessError(family.child.signalGroup(SIGTERM).error(), ProcessErrorCode::notRunning));

    auto second = startFamily();
    ASSERT_GT(second.grandchild, 0);
    ASSERT_TRUE(second.child.signalGroup(SIGKILL).ok());
    EXPECT_EQ(*second.child.wait(), ExitStatus::killedBy(SIGKILL));
    EXPECT_TRUE(diesWithin(second.grandchild));
}

// WNOHANG makes the call succeed at once for a running child too, and WNOWAIT leaves an ended one
// unreaped, so asking changes nothing. It fails once the pid is no longer a child of this process,
// as after reaping.
bool isStillOurChild(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST_F(ProcessTest, DestroyingARunningChildKillsItsGroupAndReapsIt) {
    pid_t child = -1;
    pid_t grandchild = -1;
    {
        // With SIGTERM ignored, only SIGKILL can end this pair. The pids are copied out because
        // the Process is gone after the block.
        auto family = startFamily("trap '' TERM; ");
        child = family.child.pid();
        grandchild = family.grandchild;
        ASSERT_GT(grandchild, 0);
    }
    // This is checked without any waiting: the destructor must have reaped the child before it
    // returned. The grandchild is reaped by someone else, so it gets time.
    EXPECT_FALSE(isStillOurChild(child));
    EXPECT_TRUE(diesWithin(grandchild));

    // Assigning over a running child does the same.
    auto first = startFamily();
    ASSERT_GT(first.grandchild, 0);
    const pid_t firstPid = first.child.pid();
    // The right side is spawned before the assignment, so for a moment both children run; the old
    // group is stopped when its Process is replaced.
    first.child = spawnOrFail(optionsOf("/bin/true"));
    EXPECT_FALSE(isStillOurChild(firstPid));
    EXPECT_TRUE(diesWithin(first.grandchild));
    EXPECT_TRUE(first.child.wait().ok());
}

TEST_F(ProcessTest, ReleasedChildRunsOnAndIsTheHoldersToReap) {
    std::optional<Process::Released> released;
    {
        auto child = spawnOrFail(optionsOf("/bin/sleep", {"30"}));
        // After release the object holds no child: it is not running, has nothing left to release
        // and refuses to wait. Its destructor at the end of this block must leave sleep alone.
        released = child.release();
        EXPECT_FALSE(child.running());
        EXPECT_FALSE(child.release().has_value());
        EXPECT_TRUE(isProcessError(child.tryWait().error(), ProcessErrorCode::notRunning));
    }
    ASSERT_TRUE(released.has_value());
    const char state = testing::processState(released->pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, released->pidfd.get(), SIGKILL, nullptr, 0U), 0);
    siginfo_t info{};
    // The holder now has the duty to reap; without this wait the killed child would stay a zombie
    // and fail TearDown. Using the pidfd for both calls means that a reused pid cannot be hit.
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(released->pidfd.get()), &info, WEXITED), 0);
    EXPECT_EQ(info.si_pid, released->pid);
    EXPECT_EQ(info.si_code, CLD_KILLED);
}

TEST_P(BothStarts, StandardStreamsCanBePipesOrNull) {
    auto options = started("/bin/cat");
    options.standardInput = StdioMode::pipe;
    options.standardOutput = StdioMode::pipe;
    auto child = spawnOrFail(options);
    {
        // The inner block closes the write end. cat copies until its input ends, so with this end
        // still open it would not exit and allLines would wait forever. The 11 bytes fit in the
        // pipe, so writing before reading cannot block.
        auto in = child.takeStandardInput();
        const std::string text = "hello\nworld";
        ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    auto out = child.takeStandardOutput();
    EXPECT_THAT(allLines(out.get()), ElementsAre("hello", "world"));
    EXPECT_TRUE(child.wait()->success());

    // Input from the null device ends at once, so cat exits successfully without writing a line.
    options.standardInput = StdioMode::null;
    options.standardError = StdioMode::null;
    EXPECT_THAT(outputOf(options), IsEmpty());
}

TEST_P(BothStarts, WorksWhenTheParentHasItsStandardDescriptorsClosed) {
    // With 0 closed, the next pipe lands on descriptor 0; the child must still get each end
    // at the right number. Standard input comes back once everything opened here is closed.
    struct RestoreInput {
        // The copy is placed at 10 or above to keep the low numbers free for the pipes under test.
        // This object is declared first and so destroyed last, after the child and its pipe ends
        // have let go of descriptor 0.
        int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
        ~RestoreInput() {
            ::dup2(saved, STDIN_FILENO);
            ::close(saved);
        }
    } restore;
    ASSERT_GE(restore.saved, 0);
    ::close(STDIN_FILENO);

    // The script uses all three streams: a line in, a line out, and an error text that must vanish
    // instead of mixing with the output.
    auto options = startedShell("read line; echo \"got $line\"; echo oops >&2");
    options.standardInput = StdioMode::pipe;
    options.standardOutput = StdioMode::pipe;
    options.standardError = StdioMode::null;
    auto child = spawnOrFail(options);
    auto in = child.takeStandardInput();
    ASSERT_EQ(::write(in.get(), "x\n", 2), 2);
    in.reset();
    auto out = child.takeStandardOutput();
    EXPECT_THAT(allLines(out.get()), ElementsAre("got x"));
    const auto status = child.wait();
    ASSERT_TRUE(status.ok()) << errorText(status.error());
    EXPECT_TRUE(status->success());
}

TEST(FindExecutable, SearchesAbsoluteFoldersOnly) {
    tavrin::testing::TempDir dir;
    tavrin::testing::writeFile(dir / "tool", "#!/bin/sh\n");
    ::chmod((dir / "tool").c_str(), 0644);
    // A folder named sh, which has execute permission like most folders, comes before /bin in the
    // search. Finding /bin/sh shows that only files count.
    std::filesystem::create_directory(dir / "sh");
    // The list also has a relative folder and, between the two colons, an empty entry, which
    // shells take as the current folder. Both are to be skipped.
    const std::string path = "relative:" + dir.path().string() + "::/bin";
    EXPECT_EQ(findExecutable("sh", path), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(findExecutable("tool", path), std::nullopt) << "not executable";
    // Joined to "/", this name would lead to the real /bin/sh, so the refusal is due to the slash
    // in the name. The empty name below would otherwise lead to the folder itself.
    EXPECT_EQ(findExecutable("bin/sh", "/"), std::nullopt);
    EXPECT_EQ(findExecutable("", "/bin"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::platform
