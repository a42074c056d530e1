#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"

#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperRun.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"
#include "platform/updates/AppUpdateProcesses.hpp"
#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Outcome = AppUpdateRelaunchOutcome;
using RelaunchKind = AppUpdateRelaunchError::Kind;

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Signal 0 delivers nothing; the kernel only checks that the pid exists and may be signalled.
bool pidAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// A folder with A installed and B swapped in by the installer, both the stand-in app; its
// launches are recorded in `launches`.
struct AppUpdateRelaunch : ::testing::Test {
    // Members are initialised in the order declared, and `launches` takes its path from `f`, so
    // `f` has to stay above it.
    std::unique_ptr<UpdateFolder> f = std::make_unique<UpdateFolder>(TAVRIN_UPDATE_STANDIN_APP);
    fs::path launches = f->temp.path() / "launches.log";
    platform::AppUpdateProcesses processes;
    std::vector<std::string> lines;
    AppUpdateRelaunchCoordinator::Options options;

    // Puts every limit back to short values, in seconds. A test that wants other limits must set
    // them after this has run, so also after fresh(). The variable is set before anything is
    // launched because children take over the environment as it is when they start.
    void SetUp() override {
        ::setenv("TAVRIN_TEST_STANDIN_LOG", launches.c_str(), 1);
        f->installCandidate();
        options.confirmationTimeout = 5;
        options.pollInterval = 0.02;
        options.previousExitTimeout = 0.2;
        options.previousTermWait = 1;
        options.previousKillWait = 1;
        options.replacementTermWait = 0.5;
        options.replacementKillWait = 1;
    }
    void TearDown() override {
        // The stand-ins end on their own; end any still running now.
        for (const auto& line : linesOf(launches)) {
            // A recorded line starts with version and pid, as in "1.1 4321 --confirm-update ...".
            // The pid must be above 0: kill() with 0 would hit the test's own process group, and
            // with -1 every process it may signal.
            std::istringstream in(line);
            std::string version;
            pid_t pid = 0;
            if (in >> version >> pid && pid > 0) ::kill(pid, SIGKILL);
        }
        ::unsetenv("TAVRIN_TEST_STANDIN_LOG");
    }

    // A new folder for the next row of a table, the previous row's stand-ins ended.
    void fresh() {
        TearDown();
        f = std::make_unique<UpdateFolder>(TAVRIN_UPDATE_STANDIN_APP);
        launches = f->temp.path() / "launches.log";
        lines.clear();
        SetUp();
    }

    // Writes into the tree that is installed at the moment of the call. Call it after SetUp() or
    // fresh(), so that the file lands in the swapped-in 1.1; the next fresh() starts without it.
    void behave(const std::string& behaviour) {
        writeFile(f->app / "bin" / "behaviour", behaviour);
    }

    // Copies each line into a string, as a string_view need not outlive the call that passes it.
    AppUpdateRelaunchCoordinator::Log log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    Result<Outcome> run() {
        return AppUpdateRelaunchCoordinator::run(f->tx, options, processes, f->verifier, log());
    }
    // Waits for the restored A to record its plain launch.
    bool restoredLaunched() {
        // The restored app records its start by itself, perhaps after run() has returned, so the
        // file is polled: 200 rounds of 20 ms, about 4 s. The blank in "1.0 " ends the version, so
        // that "1.0.1" would not match, and a line with --confirm-update is a start as
        // replacement, not a plain one.
        for (int i = 0; i < 200; ++i) {
            for (const auto& line : linesOf(launches))
                if (line.rfind("1.0 ", 0) == 0 &&
                    line.find("--confirm-update") == std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(AppUpdateRelaunch, AConfirmingReplacementIsCommittedAndKeepsRunning) {
    behave("confirm");
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().localizedDescription;
    EXPECT_EQ(*outcome, Outcome::committed);
    // Comparing the whole vector also proves that nothing else was logged.
    EXPECT_EQ(lines, std::vector<std::string>{"Update transaction committed"});
    EXPECT_EQ(f->names(), std::set<std::string>{"TAVRIN"});
    EXPECT_TRUE(f->appIs(f->candidate));
    // Started with "-" where the token would be; the token came on its standard input, and
    // the command line of the running replacement never holds it.
    auto launched = linesOf(launches);
    ASSERT_FALSE(launched.empty());
    // Only the pid is unknown beforehand, so it is read from the line and used to rebuild the full
    // expected text, for example "1.1 4321 --confirm-update <manifest> - token=<token>".
    std::istringstream first(launched[0]);
    std::string version;
    pid_t pid = 0;
    first >> version >> pid;
    EXPECT_EQ(version, "1.1");
    EXPECT_EQ(launched[0], "1.1 " + std::to_string(pid) + " --confirm-update " +
                               f->tx.manifestURL.string() +
                               " - token=" + f->tx.authenticationToken);
    // Asserted before the search below, since a process that is gone has no command line and the
    // search would then prove nothing.
    ASSERT_TRUE(pidAlive(pid));
    // The kernel separates the arguments with NUL bytes, but the token would sit inside one
    // argument, so a plain find() is enough.
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(f->tx.authenticationToken), std::string::npos);
}

TEST_F(AppUpdateRelaunch, AnUnconfirmedReplacementIsUndoneAndThePreviousTreeStarted) {
    struct Case {
        const char* behaviour;
        double confirmationTimeout;
    };
    // A crash ends the wait at the next poll, far before the deadline.
    const Case cases[] = {{"crash", 30}, {"hang", 0.6}, {"ignore-term", 0.6}};
    for (const auto& c : cases) {
        // The previous row ended with 1.0 restored and its transaction gone, so each row needs a
        // new swap. It also resets the limits, which is why the timeout is set after it.
        fresh();
        behave(c.behaviour);
        lines.clear();
        options.confirmationTimeout = c.confirmationTimeout;
        // The 15 s bound gives the crash row its meaning: its confirmation timeout is 30 s, so
        // ending earlier shows that the exit was noticed. The other rows may wait 0.6 s for the
        // confirmation, 0.5 s after SIGTERM and 1 s after SIGKILL, 2.1 s in all, which leaves
        // ample room.
        const auto started = std::chrono::steady_clock::now();
        auto outcome = run();
        ASSERT_TRUE(outcome.ok()) << c.behaviour << ": " << outcome.error().localizedDescription;
        EXPECT_EQ(*outcome, Outcome::rolledBack) << c.behaviour;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15))
            << c.behaviour;
        EXPECT_EQ(lines, std::vector<std::string>{"Update transaction rolled back"}) << c.behaviour;
        EXPECT_TRUE(f->appIs(f->previous)) << c.behaviour;
        EXPECT_EQ(f->names(), std::set<std::string>{"TAVRIN"}) << c.behaviour;
        // The outcome speaks of the files; this checks that the restored app was started too.
        EXPECT_TRUE(restoredLaunched()) << c.behaviour;
    }
}

TEST_F(AppUpdateRelaunch, AConfirmationAtTheVeryEndStillCommits) {
    // Written during the last sleep, or just before the replacement exits: read once more. The
    // late one lands 1.4 s in, past the 1.2 s deadline, inside the one 4 s sleep (slack for a
    // slow start).
    struct Case {
        const char* behaviour;
        double timeout;
        double poll;
    };
    // In the second row a loop that woke at about 4 s and looked only at the 1.2 s deadline would
    // roll back, although the confirmation had been there since 1.4 s. In the first row the exit
    // may be seen before the confirmation is, and must not win over it.
    const Case cases[] = {{"confirm-exit", 5, 0.02}, {"late-confirm 1.4", 1.2, 4.0}};
    for (const auto& c : cases) {
        fresh();
        behave(c.behaviour);
        lines.clear();
        options.confirmationTimeout = c.timeout;
        options.pollInterval = c.poll;
        auto outcome = run();
        ASSERT_TRUE(outcome.ok()) << c.behaviour << ": " << outcome.error().localizedDescription;
        EXPECT_EQ(*outcome, Outcome::committed) << c.behaviour;
        EXPECT_TRUE(f->appIs(f->candidate)) << c.behaviour;
    }
}

// Without any execute bit the file cannot be executed, not even by root, so the start itself
// fails. That counts as a replacement that never confirmed: the result is a normal rolledBack
// outcome, and the previous app is started.
TEST_F(AppUpdateRelaunch, AReplacementThatCannotStartIsRolledBackWithoutAnError) {
    ::chmod((f->app / "bin" / "TAVRINMac").c_str(), 0644);
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().localizedDescription;
    EXPECT_EQ(*outcome, Outcome::rolledBack);
    EXPECT_EQ(lines, std::vector<std::string>{"Update transaction rolled back"});
    EXPECT_TRUE(restoredLaunched());
}

// The backup loses its execute bits before the run, so the rollback brings back a tree that cannot
// be started. The error therefore concerns the launch alone: the files below are already those of
// the previous version and the transaction is cleared away.
TEST_F(AppUpdateRelaunch, ARestoredTreeThatCannotStartIsReportedAfterTheRollback) {
    behave("crash");
    ::chmod((f->tx.backupApplicationURL / "bin" / "TAVRINMac").c_str(), 0644);
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    // rfind() with position 0 matches at the start only and gives 0 there. The rest of the
    // message, the reason for the failed start, is left open.
    EXPECT_EQ(
        outcome.error().localizedDescription.rfind("The restored app could not be launched: ", 0),
        0u);
    EXPECT_TRUE(f->appIs(f->previous));
    EXPECT_EQ(f->names(), std::set<std::string>{"TAVRIN"});
}

TEST_F(AppUpdateRelaunch, ThePreviousProcessIsAwaitedAndStoppedOnlyWhileItIsItself) {
    behave("confirm");
    struct Case {
        const char* name;
        const char* sleepFor;
        double grace;
        std::vector<std::string> lines;
    };
    // Each row sets the sleeper's life against the grace time: 0.1 s against 5 s ends by itself,
    // 30 s against 0.1 s has to be stopped.
    const Case cases[] = {
        // It quits by itself in time: no signal, no line.
        {"quits in time", "0.1", 5, {}},
        // It lingers: SIGTERM after the grace time.
        {"lingers", "30", 0.1, {"Update restart forced termination after cleanup timeout"}},
    };
    for (const auto& c : cases) {
        lines.clear();
        platform::ProcessOptions sleeper;
        sleeper.executable = "/bin/sleep";
        sleeper.arguments = {c.sleepFor};
        auto old = platform::Process::spawn(sleeper);
        ASSERT_TRUE(old.ok()) << c.name;
        auto identity = platform::proc::captureProcessIdentity(old->pid());
        ASSERT_TRUE(identity) << c.name;
        // The sleeper is a child of this test, so after its exit it stays a zombie holding its pid
        // until someone waits for it. The thread does so while the coordinator is still watching
        // the process.
        std::thread reaper([&] { (void)old->wait(); });
        options.previousExitTimeout = c.grace;
        auto stopped = AppUpdateRelaunchCoordinator::stopPreviousProcessIfNeeded(*identity, options,
                                                                                 processes, log());
        // Joined before exitStatus() is read, because wait() runs on the other thread until then.
        reaper.join();
        EXPECT_TRUE(stopped.ok()) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_TRUE(old->exitStatus()) << c.name;
    }
    // A pid now held by another process (another start time, or of another boot) is never
    // signalled.
    using Change = void (*)(AppUpdateProcessIdentity&);
    // Each change spoils one field and leaves the pid right and in use, so a comparison by pid
    // alone would stop the wrong process. The grace time is still the 0.1 s of the last row above,
    // and the sleeper lives 30 s, so a wrong match would run out of grace and be seen.
    const std::pair<const char*, Change> others[] = {
        {"another start", [](AppUpdateProcessIdentity& id) { id.startMicroseconds += 1; }},
        {"another boot", [](AppUpdateProcessIdentity& id) { id.bootID = "another-boot"; }},
    };
    for (const auto& [name, change] : others) {
        lines.clear();
        platform::ProcessOptions sleeper;
        sleeper.executable = "/bin/sleep";
        sleeper.arguments = {"30"};
        auto other = platform::Process::spawn(sleeper);
        ASSERT_TRUE(other.ok()) << name;
        auto identity = platform::proc::captureProcessIdentity(other->pid());
        ASSERT_TRUE(identity) << name;
        change(*identity);
        EXPECT_TRUE(AppUpdateRelaunchCoordinator::stopPreviousProcessIfNeeded(*identity, options,
                                                                              processes, log())
                        .ok())
            << name;
        EXPECT_TRUE(lines.empty()) << name;
        // An empty optional means that the child has not exited, so no signal has ended it.
        auto still = other->tryWait();
        ASSERT_TRUE(still.ok()) << name;
        EXPECT_FALSE(still->has_value()) << name;
    }
}

// ---- The helper's run

struct NeverEndingChild : AppUpdateProcessControl::Child {
    bool running() override { return true; }
    void signal(int) override {}
};
// Children that survive everything, for the one path no real process can take.
struct UnkillableProcesses : AppUpdateProcessControl {
    Result<std::unique_ptr<Child>> start(const fs::path&, const std::vector<std::string>&,
                                         const std::optional<std::string>&) override {
        return std::unique_ptr<Child>(std::make_unique<NeverEndingChild>());
    }
    bool matchesRunningProcess(const AppUpdateProcessIdentity&) override { return false; }
    std::optional<std::string> currentBootID() override { return "boot"; }
    void signalIfMatching(const AppUpdateProcessIdentity&, int) override {}
};

// Builds the argument vector as main() would get it, with the program name as element 0 and the
// manifest path as element 1. The previous process is given as pid 0 with the path "/nowhere", so
// that no running app is meant. With `verification` the seven elements become nine.
std::vector<std::string> helperArguments(const AppUpdateTransaction& t, bool verification = false) {
    std::vector<std::string> out{"TAVRINUpdateHelper"};
    for (auto& a : updatehelper::UpdateHelperCommandLine::arguments(
             t.manifestURL, AppUpdateProcessIdentity{0, "/nowhere", 0, 0}))
        out.push_back(a);
    if (verification) {
        out.push_back("--packaged-update-verification");
        out.push_back("-");
    }
    return out;
}

TEST(UpdateHelperCommandLineTest, AcceptsOnlyTheTwoFormsWithWholeNumbers) {
    const std::string m = "/x/.TAVRIN-update-1.json";
    // The valid seven-element form, in which a row varies just the three numbers.
    auto args = [&](std::string pid, std::string seconds, std::string micros) {
        return std::vector<std::string>{"h", m, "-", pid, "/exe", seconds, micros};
    };
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
    };
    // The limits are those of the number types. 2147483648 is one more than a signed 32-bit pid
    // can hold, and 18446744073709551615 is the largest unsigned 64-bit value, so one more is
    // refused, as is "-1", which must not wrap around. The third element has to be "-": a token
    // written there is rejected, which keeps it off the command line.
    const Case cases[] = {
        {args("42", "1", "2"), true},
        {args("+42", "1", "2"), true},
        {args("0", "1", "2"), true},
        {args("-7", "1", "2"), true},
        {args("4a", "1", "2"), false},
        {args("", "1", "2"), false},
        {args("2147483648", "1", "2"), false},
        {args("1", "18446744073709551615", "0"), true},
        {args("1", "18446744073709551616", "0"), false},
        {args("1", "-1", "0"), false},
        {args("1", "1 ", "0"), false},
        {{"h", m, "the-token", "1", "/exe", "1", "2"}, false},
        {{"h", m, "-", "1", "/exe", "1", "2", "--packaged-update-verification"}, false},
        {{"h", m, "-", "1", "/exe", "1", "2", "--packaged-update-verification", "-"}, true},
        {{"h", m, "-", "1", "/exe", "1", "2", "--packaged-update-verification", "x"}, false},
        {{"h", m, "-", "1", "/exe", "1", "2", "--other", "-"}, false},
        {{"h", m, "-", "1", "/exe", "1"}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(updatehelper::UpdateHelperCommandLine::parse(cases[i].arguments).has_value(),
                  cases[i].accepted)
            << i;
    // 5000000000 does not fit in 32 bits, so this also shows that the seconds keep their full
    // width, and that "+42" is read as 42.
    auto parsed = updatehelper::UpdateHelperCommandLine::parse(args("+42", "5000000000", "7"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->previous, (AppUpdateProcessIdentity{42, "/exe", 5000000000u, 7}));
}

// Three runs share one folder and one transaction. The first two fail before they touch it, so the
// third can still commit; after a commit there would be nothing left to run.
TEST_F(AppUpdateRelaunch, TheHelperRunEndsWithItsExitCodeAndLines) {
    updatehelper::UpdateHelperEnvironment environment;
    environment.processes = &processes;
    environment.verifier = f->verifier;
    environment.log = log();
    environment.limits = options;
    environment.token = f->tx.authenticationToken;
    behave("confirm");

    EXPECT_EQ(updatehelper::runUpdateHelper({"TAVRINUpdateHelper", "x"}, environment),
              updatehelper::rejected);
    EXPECT_EQ(lines, std::vector<std::string>{"Update relaunch helper rejected invalid arguments"});

    lines.clear();
    auto missing = helperArguments(f->tx);
    // Element 1 is the manifest path. With the suffix the arguments still parse, so the run gets
    // as far as loading and ends with `failed`, not `rejected`.
    missing[1] += ".gone";
    EXPECT_EQ(updatehelper::runUpdateHelper(missing, environment), updatehelper::failed);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Update relaunch helper failed: The update transaction is invalid."});

    lines.clear();
    EXPECT_EQ(updatehelper::runUpdateHelper(helperArguments(f->tx), environment),
              updatehelper::finished);
    // The helper's own start and end lines enclose the coordinator's line, since both write to the
    // same log. The size is asserted first because the lines are then read by index.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0].rfind("Update relaunch helper started phase=waiting_previous destination=", 0),
        0u);
    EXPECT_EQ(lines[1], "Update transaction committed");
    EXPECT_EQ(lines[2], "Update relaunch helper completed outcome=committed");
    EXPECT_TRUE(f->appIs(f->candidate));
}

// The nine-element form relaunches in verification mode: the mode and "-" come first, and the
// token only on standard input.
TEST_F(AppUpdateRelaunch, TheVerificationFormPutsTheModeInFrontOfTheConfirmation) {
    updatehelper::UpdateHelperEnvironment environment;
    environment.processes = &processes;
    environment.verifier = f->verifier;
    environment.log = log();
    environment.limits = options;
    environment.token = f->tx.authenticationToken;
    behave("confirm");
    EXPECT_EQ(updatehelper::runUpdateHelper(helperArguments(f->tx, true), environment),
              updatehelper::finished);
    auto launched = linesOf(launches);
    ASSERT_FALSE(launched.empty());
    // Searched for inside the line, because version and pid stand in front of it. The leading
    // blank makes the option begin as an argument of its own.
    EXPECT_NE(
        launched[0].find(" --packaged-update-verification - --confirm-update " +
                         f->tx.manifestURL.string() + " - token=" + f->tx.authenticationToken),
        std::string::npos)
        << launched[0];
    EXPECT_EQ(lines.back(), "Update relaunch helper completed outcome=committed");
}

TEST_F(AppUpdateRelaunch, TheHelperRecoversTheTransactionItLoaded) {
    updatehelper::UpdateHelperEnvironment environment;
    environment.verifier = f->verifier;
    environment.log = log();
    environment.limits = options;
    environment.token = f->tx.authenticationToken;
    // A tampered helper copy: the loaded transaction is recovered (rolled back).
    environment.processes = &processes;
    // The helper copy belongs to the transaction, and changing its content makes the integrity
    // check fail after the manifest has been loaded.
    writeFile(f->tx.helperExecutableURL, "changed");
    EXPECT_EQ(updatehelper::runUpdateHelper(helperArguments(f->tx), environment),
              updatehelper::failed);
    // No "started" line is among them, so the check comes before the wait for the previous app.
    // The exit code remains `failed` although the recovery worked.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Update relaunch helper failed: The update relaunch helper failed "
                         "integrity validation.",
                         "Update relaunch helper recovered the interrupted transaction"}));
    EXPECT_TRUE(f->appIs(f->previous));
    EXPECT_EQ(f->names(), std::set<std::string>{"TAVRIN"});
}

// While the replacement may still be running, its tree must not be exchanged beneath it. The run
// has to give up, report that and leave the files for a later recovery.
TEST(UpdateHelperDeferral, AReplacementThatNeverEndsLeavesTheTransaction) {
    UpdateFolder f;
    f.installCandidate();
    makeSealedTree(f.app, f.candidate, "/bin/true");
    UnkillableProcesses processes;
    std::vector<std::string> lines;
    updatehelper::UpdateHelperEnvironment environment;
    environment.processes = &processes;
    environment.verifier = f.verifier;
    environment.log = [&](std::string_view line) { lines.emplace_back(line); };
    environment.token = f.tx.authenticationToken;
    // Zero ends the wait for a confirmation at once; the two waits of 0.05 s after the signals
    // then pass without effect.
    environment.limits.confirmationTimeout = 0;
    environment.limits.pollInterval = 0.01;
    environment.limits.replacementTermWait = 0.05;
    environment.limits.replacementKillWait = 0.05;
    // Taken after the swap, so it includes the files of the open transaction. An equal set at the
    // end means that nothing was rolled back or cleared away.
    const auto before = f.names();
    EXPECT_EQ(updatehelper::runUpdateHelper(helperArguments(f.tx), environment),
              updatehelper::failed);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "Update relaunch helper failed: The unconfirmed replacement app did not exit; "
              "recovery was left intact.");
    EXPECT_EQ(
        lines[2],
        "Update recovery deferred because the unconfirmed replacement process is still running");
    EXPECT_EQ(f.names(), before);
}

// The real executable: its arguments and exit codes, its lines in the user's update log.
TEST(UpdateHelperProgram, RejectsBadArgumentsAndFailsOnAManifestItCannotLoad) {
    TempDir home;
    struct Case {
        // Without the program name, which the started process gets from the system, unlike the
        // vectors passed to parse() and runUpdateHelper() above.
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string lastLine;
    };
    // Code 2 goes with rejected arguments and 3 with a run that failed. The second row fails on
    // the seconds "x"; the third parses, gets a token on its input and then finds no manifest.
    const Case cases[] = {
        {{"a", "b"}, "", 2, "Update relaunch helper rejected invalid arguments"},
        {{(home / "none.json").string(), "-", "1", "/exe", "x", "0"},
         "",
         2,
         "Update relaunch helper rejected invalid arguments"},
        {{(home / "none.json").string(), "-", "0", "/exe", "0", "0"},
         makeUUIDString() + "\n",
         3,
         "Update relaunch helper failed: The update transaction is invalid."},
    };
    for (const auto& c : cases) {
        platform::ProcessOptions options;
        options.executable = TAVRIN_UPDATE_HELPER;
        options.arguments = c.arguments;
        // Both variables point into the temporary folder, so the helper writes its log there and
        // not into that of the user running the tests.
        options.environment = platform::ProcessEnvironment::inherited()
                                  .set("HOME", home.path().string())
                                  .set("XDG_STATE_HOME", (home / "state").string());
        options.standardInput = platform::StdioMode::pipe;
        auto helper = platform::Process::spawn(options);
        ASSERT_TRUE(helper.ok());
        {
            // The inner scope gives up the write end before the wait, so that a helper reading its
            // input meets the end of it, also in the rows that send nothing.
            auto input = helper->takeStandardInput();
            (void)!::write(input.get(), c.input.data(), c.input.size());
        }
        // A helper that hangs fails the test after 20 s: the outer result reports an error of the
        // wait, the inner optional is empty if the time ran out.
        auto status = helper->waitFor(std::chrono::seconds(20));
        ASSERT_TRUE(status.ok());
        ASSERT_TRUE(status->has_value());
        EXPECT_EQ((*status)->exitCode(), c.exitCode);
        // The rows share `home` and so one log, which is why just the last line is compared. The
        // message follows a prefix that ends in "] ".
        auto logged = linesOf(home / "state" / "TAVRIN" / "TAVRINMac.log");
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged.back().find("] " + c.lastLine), std::string::npos) << logged.back();
    }
}

}  // namespace
}  // namespace tavrin::testing
