/*
 * Runs the system proxy watchdog end to end with real processes: a fixture plays the application
 * and sets the desktop proxy, then disconnects or is killed, and the tests check that the user's
 * settings come back and that the lease, backup and watchdog are gone. Owner exchanges command and
 * answer lines with the fixture over pipes, so reading an "ok" is the point after which a test may
 * inspect the settings. State is shared outside the process, in the desktop settings and in a
 * runtime folder, and watchdogs are found by looking for that folder on the command lines of
 * running processes. WatchdogModeTest leaves the fixture out and starts the staged executable
 * directly in watchdog mode, with leases the tests write themselves.
 */
#include "TAVRINMacRoutingCore/runtime/SystemProxyWatchdogLease.hpp"
#include "platform/proc/ProcProcesses.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"
#include "platform/systemproxy/SystemProxyWatchdog.hpp"
#include "support/GSettingsKeyfile.hpp"
#include "support/RequiredTools.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Process;
using platform::SystemProxyWatchdog;
using Clock = std::chrono::steady_clock;

// Used in two ways: the fixture receives this path as an argument, and WatchdogModeTest runs it
// directly. SetUp skips the test when it does not exist.
const fs::path appExecutable = fs::path(TAVRIN_TEST_STAGE_DIR) / "bin" / "TAVRINMac";

// The fixture is looked up beside the running test binary, through /proc/self/exe, so the working
// directory of the test run does not matter.
fs::path ownerFixture() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "TAVRINSystemProxyOwnerFixture";
}

// The fixture that plays the application, with its standard input and output on pipes.
struct Owner {
    Process process;
    platform::UniqueFd in;
    platform::UniqueFd out;
    // Bytes read but not yet returned by line(). One read can deliver several lines, so with
    // "ok\nok\n" the first call returns "ok" and leaves "ok\n" here for the next call.
    std::string buffered;

    using Adjust = std::function<void(platform::ProcessOptions&)>;
    // The fixture's arguments are positional: runtime folder, port, application executable and
    // first command. With the default command the caller should read one answer line before it
    // relies on the proxy being set.
    static Owner start(const fs::path& dir, std::int64_t port, const std::string& first = "enable",
                       const Adjust& adjust = {}) {
        platform::ProcessOptions options;
        options.executable = ownerFixture().string();
        options.arguments = {dir.string(), std::to_string(port), appExecutable.string(), first};
        // Runs before the stdio modes are assigned, so an adjustment may replace the executable,
        // arguments or environment but cannot take away the pipes that line() and send() depend
        // on.
        if (adjust) adjust(options);
        options.standardInput = platform::StdioMode::pipe;
        options.standardOutput = platform::StdioMode::pipe;
        options.standardError = platform::StdioMode::null;
        auto spawned = Process::spawn(options);
        EXPECT_TRUE(spawned.ok());
        Owner owner{std::move(*spawned), {}, {}, {}};
        // From here on the Owner holds both pipe ends itself, and line() and send() go through
        // these descriptors rather than through the process object.
        owner.in = owner.process.takeStandardInput();
        owner.out = owner.process.takeStandardOutput();
        return owner;
    }
    // The next line it prints, or nothing within the time.
    std::optional<std::string> line(std::chrono::milliseconds within = 15s) {
        // Fixed once for the whole call, so output that arrives in pieces without a newline does
        // not extend the wait.
        const auto deadline = Clock::now() + within;
        for (;;) {
            // Checked before the time, so a complete line that is already buffered is returned
            // even when the deadline has just passed.
            if (auto at = buffered.find('\n'); at != std::string::npos) {
                std::string l = buffered.substr(0, at);
                buffered.erase(0, at + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The remainder is cut to whole milliseconds, so less than one millisecond left counts
            // as none. It also keeps a negative timeout, which would wait without end, away from
            // poll.
            if (left <= 0ms) return std::nullopt;
            pollfd entry{out.get(), POLLIN, 0};
            // A timeout and a call interrupted by a signal both go round again; the time left is
            // then worked out afresh and decides whether to stop.
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
            // End of file means the fixture has closed its output, usually by exiting, so the
            // caller gets nothing at once instead of waiting out the time. An unfinished last line
            // stays in the buffer and is not returned.
            if (n <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The newline ends the command. Nothing is reported here when the write fails; a test notices
    // through the answer it then expects from line().
    void send(const std::string& command) {
        const std::string text = command + "\n";
        [[maybe_unused]] const auto n = ::write(in.get(), text.data(), text.size());
    }
    // The whole group: a session bus wrapper goes with its fixture (the watchdog has a group
    // of its own).
    void kill() {
        (void)process.signalGroup(SIGKILL);
        (void)process.wait();
    }
    // The orderly counterpart of kill(): the fixture is asked to exit and gets up to 10 seconds
    // for it. No answer line is read.
    void finish() {
        send("exit");
        (void)process.waitFor(10s);
    }
};

// On a session bus of its own (dbus-run-session), with its own desktop settings there.
Owner::Adjust onOwnBus(const fs::path& configHome) {
    // The folder is captured by value because the returned function runs later, inside
    // Owner::start, when the reference may no longer be valid.
    return [configHome](platform::ProcessOptions& options) {
        // Must come before the executable is replaced, since it moves the fixture's path into the
        // arguments. The result is dbus-run-session -- fixture folder port application command.
        options.arguments.insert(options.arguments.begin(), {"--", options.executable});
        options.executable = "/usr/bin/dbus-run-session";
        options.environment.set("XDG_CONFIG_HOME", configHome.string());
    };
}

// The watchdogs that guard this runtime folder.
std::vector<pid_t> watchdogsOf(const fs::path& dir) {
    std::vector<pid_t> found;
    // Compared with the end of the command line, so the folder has to match in full: a search for
    // ".../run1" does not pick up the watchdog of ".../run10".
    const std::string tail = " --system-proxy-watchdog " + dir.string();
    for (const pid_t pid : platform::proc::processIDs()) {
        // A process can end between the listing and this read. Its command line then counts as
        // empty, which is shorter than the tail and cannot match.
        const std::string line = platform::proc::commandLine(pid).value_or("");
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            found.push_back(pid);
    }
    return found;
}

// Waits until no watchdog of the folder runs; how long that took.
std::optional<Clock::duration> awaitWatchdogsGone(const fs::path& dir, Clock::time_point since,
                                                  Clock::duration limit = 10s) {
    // Both the limit and the returned duration count from the given moment, not from the call. A
    // caller that passes the time of a kill therefore gets the time since that kill, including
    // what it spent on other checks.
    while (Clock::now() - since < limit) {
        if (watchdogsOf(dir).empty()) return Clock::now() - since;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Looks only at the start of the file name, so a marker counts whatever follows the prefix. The
// folder has to exist, because the directory iterator throws otherwise.
bool hasReadyMarker(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("system-proxy-ready-", 0) == 0) return true;
    return false;
}

class SystemProxyReliabilityTest : public ::testing::Test {
protected:
    // The order matters: the settings store is chosen first, then the corporate proxy is written
    // into it, and only then is the snapshot taken that later checks compare with.
    void SetUp() override {
        if (!testing::useKeyfileProxySettings(tmp.path() / "config"))
            TAVRIN_SKIP_UNLESS_CI(
                "GNOME's proxy schema (gsettings-desktop-schemas) is not installed");
        if (!fs::exists(appExecutable) || !fs::exists(ownerFixture()))
            GTEST_SKIP() << "the staged TAVRINMac or the owner fixture is missing";
        testing::seedCorporateProxy();
        before = testing::proxySettingsSnapshot();
    }
    // A name used twice gives the same folder, so a test that needs a fresh one has to choose a
    // new name.
    fs::path runtimeDir(const std::string& name) {
        const fs::path dir = tmp.path() / name;
        fs::create_directories(dir);
        return dir;
    }

    testing::TempDir tmp;
    // The user's settings as seeded, before any owner runs. Equality with this text is what the
    // tests mean by restored, and inequality shows that an owner's proxy is in place.
    std::string before;
};

// The trials cycle through three moments for the kill: around start-up, while connected and during
// the disconnect. Trial 5, for example, has phase 5 % 3 = 2 and port 17890 + 5 % 7 = 17895, so it
// is killed shortly after "disable" is sent.
TEST_F(SystemProxyReliabilityTest, WatchdogRestoresTheUsersProxyAfterSigkillInEveryPhase) {
    // A fixed seed gives the same sequence of delays in every run. What the processes have reached
    // when the kill arrives still varies with scheduling.
    std::mt19937 random(20261219);
    std::vector<double> restoreMs;
    // The long form (bench/system-proxy-reliability.sh) asks for more.
    const char* asked = std::getenv("TAVRIN_SYSTEM_PROXY_TRIALS");
    // An unset variable, text that is not a number, zero and negative values all give 100 trials.
    // There is thus at least one sample for the statistics at the end.
    const int trials = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 100;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const fs::path dir = runtimeDir("run" + std::to_string(trial));
        const std::int64_t port = 17890 + trial % 7;
        const int phase = trial % 3;
        Owner owner = Owner::start(dir, port);
        if (phase == 0) {
            // No answer is awaited here, so the kill lands anywhere from 0 to just under 60 ms
            // after the start: before, during or after the enable.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        } else {
            ASSERT_EQ(owner.line(), "ok");
            if (phase == 1) {
                EXPECT_NE(testing::proxySettingsSnapshot(), before);
            }
            if (phase == 2) owner.send("disable");
            // The answer to "disable" is deliberately left unread in phase 2, so that the kill,
            // within 8 ms, can fall into the middle of the application's own restore.
            std::this_thread::sleep_for(
                std::chrono::microseconds(random() % (phase == 1 ? 20000 : 8000)));
        }
        owner.kill();
        const auto killedAt = Clock::now();
        // Restored: the user's settings are back and no lease or backup is left.
        std::optional<Clock::duration> restored;
        // All three conditions must hold in the same pass. The settings alone would not do: an
        // owner killed before it changed them leaves them equal to the snapshot while a lease or
        // backup may still be there.
        while (!restored && Clock::now() - killedAt < 10s) {
            if (testing::proxySettingsSnapshot() == before &&
                !fs::exists(SystemProxyWatchdog::leaseURL(dir)) &&
                !fs::exists(SystemProxyWatchdog::backupURL(dir)))
                restored = Clock::now() - killedAt;
            else
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(restored) << "not restored within 10 s";
        restoreMs.push_back(std::chrono::duration<double, std::milli>(*restored).count());
        ASSERT_TRUE(awaitWatchdogsGone(dir, killedAt)) << "a watchdog is still running";

        // Checked again now that no watchdog runs, because one that was still active after the
        // first match could have written once more. The ready marker is looked for only at this
        // point.
        EXPECT_EQ(testing::proxySettingsSnapshot(), before);
        EXPECT_FALSE(fs::exists(SystemProxyWatchdog::backupURL(dir)));
        EXPECT_FALSE(hasReadyMarker(dir));
        EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
    }
    std::sort(restoreMs.begin(), restoreMs.end());
    // Takes the sample at the truncated position, without interpolation. With 100 samples, 0.5
    // gives 49.5 and so index 49, and 0.9 gives 89.1 and so index 89.
    const auto at = [&](double q) {
        return restoreMs[static_cast<std::size_t>(q * static_cast<double>(restoreMs.size() - 1))];
    };
    std::printf(
        "settings restored after SIGKILL (ms): min %.1f median %.1f p90 %.1f p99 %.1f max %.1f\n",
        restoreMs.front(), at(0.5), at(0.9), at(0.99), restoreMs.back());
}

// Both owners start on one folder without waiting for each other, and both answer "ok" although a
// single lease remains. The different ports keep the two apart.
TEST_F(SystemProxyReliabilityTest, TwoInstancesRacingForTheLockEndWithTheUsersProxy) {
    const fs::path dir = runtimeDir("race");
    Owner first = Owner::start(dir, 17801);
    Owner second = Owner::start(dir, 17802);
    EXPECT_EQ(first.line(), "ok");
    EXPECT_EQ(second.line(), "ok");
    const auto lease = SystemProxyWatchdog::lease(dir);
    ASSERT_TRUE(lease.ok());
    // One owner holds the lease; the other's watchdog stood down without touching anything.
    const auto deadline = Clock::now() + 5s;
    while (watchdogsOf(dir).size() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watchdogsOf(dir).size(), 1u);
    // The lease decides who won. The loser is killed first, which must leave the proxy in place;
    // only the death of the lease's owner may bring the user's settings back.
    const bool firstOwns = lease->owner.processID == first.process.pid();
    (firstOwns ? second : first).kill();
    EXPECT_NE(testing::proxySettingsSnapshot(), before);
    (firstOwns ? first : second).kill();
    ASSERT_TRUE(awaitWatchdogsGone(dir, Clock::now()));
    EXPECT_EQ(testing::proxySettingsSnapshot(), before);
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
}

TEST_F(SystemProxyReliabilityTest, DisconnectKeepsWhatTheUserChangedAndNeverRestoresOurPort) {
    const fs::path dir = runtimeDir("user");
    Owner owner = Owner::start(dir, 17811);
    ASSERT_EQ(owner.line(), "ok");
    // Changes one kind only, while connected. The disconnect has to decide for each kind: http
    // still holds our value and returns to the corporate proxy, while https now holds the user's
    // value and stays.
    testing::setProxyKind("https", "other.example", 8443);
    owner.send("disable");
    EXPECT_EQ(owner.line(), "ok");
    const std::string after = testing::proxySettingsSnapshot();
    EXPECT_NE(after.find("http=proxy.corp.example:3128"), std::string::npos) << after;
    EXPECT_NE(after.find("https=other.example:8443"), std::string::npos) << after;
    owner.send("cleanup");
    EXPECT_EQ(owner.line(), "ok");
    owner.finish();
    ASSERT_TRUE(awaitWatchdogsGone(dir, Clock::now()));

    // A crash without a backup left our proxy behind: it is never saved as the user's own.
    testing::setProxyMode("manual");
    // Recreates what a lost backup leaves: manual mode with all three kinds on the loopback port
    // that the next owner is about to use.
    for (const char* kind : {"http", "https", "socks"})
        testing::setProxyKind(kind, "127.0.0.1", 17812);
    Owner again = Owner::start(dir, 17812);
    ASSERT_EQ(again.line(), "ok");
    again.send("disable");
    EXPECT_EQ(again.line(), "ok");
    const std::string restored = testing::proxySettingsSnapshot();
    // There is no earlier proxy of the user's to return to, so the disconnect has to end with the
    // proxy off rather than with the leftover port.
    EXPECT_NE(restored.find("mode=none"), std::string::npos) << restored;
    again.kill();
    ASSERT_TRUE(awaitWatchdogsGone(dir, Clock::now()));
}

// How a connection ends: the application's disconnect and clean-up, or a SIGKILL that leaves
// the restore to the watchdog. Returns once the watchdog has gone.
enum class Ending { disconnect, sigkill };

// The disconnect path reads each answer before it sends the next command, so the restore is
// finished before the clean-up starts. The checks are expectations rather than assertions, so a
// failure here still lets the caller compare the settings afterwards.
void endConnection(Owner& owner, const fs::path& dir, Ending ending) {
    if (ending == Ending::disconnect) {
        owner.send("disable");
        EXPECT_EQ(owner.line(), "ok");
        owner.send("cleanup");
        EXPECT_EQ(owner.line(), "ok");
        owner.finish();
    } else {
        owner.kill();
    }
    EXPECT_TRUE(awaitWatchdogsGone(dir, Clock::now()));
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::backupURL(dir)));
}

// Serves both as trace text and as part of the folder name, which gives each ending a runtime
// folder of its own.
const char* endingName(Ending ending) {
    return ending == Ending::disconnect ? "disconnect" : "SIGKILL";
}

TEST_F(SystemProxyReliabilityTest, AnAutomaticModeTheUserChoseWhileConnectedStays) {
    const std::string pac = "http://wpad.corp.example/proxy.pac";
    for (const Ending ending : {Ending::disconnect, Ending::sigkill}) {
        SCOPED_TRACE(endingName(ending));
        // Each round starts from the seeded proxy again, since the previous one ended in automatic
        // mode.
        testing::seedCorporateProxy();
        const fs::path dir = runtimeDir(std::string("auto-") + endingName(ending));
        Owner owner = Owner::start(dir, 17821);
        ASSERT_EQ(owner.line(), "ok");
        // Made after the owner's "ok", so it replaces the mode the connection had set and must be
        // recognised as the user's own change.
        testing::setProxyAutomatic(pac);
        endConnection(owner, dir, ending);
        // The mode and its URL are the user's; our loopback hosts gave way to theirs beneath.
        const std::string after = testing::proxySettingsSnapshot();
        EXPECT_NE(after.find("mode=auto autoconfig=" + pac), std::string::npos) << after;
        EXPECT_NE(after.find("http=proxy.corp.example:3128"), std::string::npos) << after;
        EXPECT_NE(after.find("https=proxy.corp.example:3128"), std::string::npos) << after;
        EXPECT_EQ(after.find("127.0.0.1"), std::string::npos) << after;
        testing::setProxyAutomatic("");
    }
}

TEST_F(SystemProxyReliabilityTest, HTTPCredentialsAreOffWhileConnectedAndComeBack) {
    for (const Ending ending : {Ending::disconnect, Ending::sigkill}) {
        SCOPED_TRACE(endingName(ending));
        testing::seedCorporateProxy();
        testing::setHTTPCredentials(true, "alice", "s3cret");
        // The fixture's snapshot was taken before the credentials were set, so this test needs one
        // of its own to compare with at the end.
        const std::string user = testing::proxySettingsSnapshot();
        const fs::path dir = runtimeDir(std::string("auth-") + endingName(ending));
        Owner owner = Owner::start(dir, 17831);
        ASSERT_EQ(owner.line(), "ok");
        // GNOME programs would send these to our port; the name and password stay where the
        // user keeps them, and no copy of them is made.
        const std::string connected = testing::proxySettingsSnapshot();
        EXPECT_NE(connected.find("http=127.0.0.1:17831 http-auth=off/alice/s3cret"),
                  std::string::npos)
            << connected;
        // Has to be read while connected, because the backup is gone once the connection has
        // ended.
        EXPECT_EQ(testing::readFile(SystemProxyWatchdog::backupURL(dir)).find("s3cret"),
                  std::string::npos);
        endConnection(owner, dir, ending);
        EXPECT_EQ(testing::proxySettingsSnapshot(), user);
    }
}

TEST_F(SystemProxyReliabilityTest, TheTokenNeverAppearsOnACommandLine) {
    const fs::path dir = runtimeDir("cmdline");
    Owner owner = Owner::start(dir, 17841);
    ASSERT_EQ(owner.line(), "ok");
    const auto lease = SystemProxyWatchdog::lease(dir);
    ASSERT_TRUE(lease.ok());
    const auto guards = watchdogsOf(dir);
    // Makes the next check meaningful: a token missing from the process table proves nothing
    // unless a watchdog is actually running.
    ASSERT_EQ(guards.size(), 1u);
    const std::string table = platform::proc::processTable();
    // Searches the command lines of the whole table, not just the watchdog's, so a token passed to
    // a helper process would be found as well.
    EXPECT_EQ(table.find(lease->token), std::string::npos);
    endConnection(owner, dir, Ending::disconnect);
}

// A logout sends SIGTERM to every process of the session, the application's too.
TEST_F(SystemProxyReliabilityTest, AWatchdogEndedBySIGTERMRestoresFirst) {
    const fs::path dir = runtimeDir("sigterm");
    Owner owner = Owner::start(dir, 17851);
    ASSERT_EQ(owner.line(), "ok");
    EXPECT_NE(testing::proxySettingsSnapshot(), before);
    const auto guards = watchdogsOf(dir);
    ASSERT_EQ(guards.size(), 1u);
    // Only the watchdog gets the signal. The owner stays alive until the end of the test, so the
    // restore checked below cannot have been caused by the owner's death.
    ASSERT_EQ(::kill(guards.front(), SIGTERM), 0);
    EXPECT_TRUE(awaitWatchdogsGone(dir, Clock::now()));
    EXPECT_EQ(testing::proxySettingsSnapshot(), before);
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::backupURL(dir)));
    EXPECT_FALSE(hasReadyMarker(dir));
    owner.finish();
}

// The same user's two instances on two session buses, each with its own desktop settings and
// one support folder: neither the first's disconnect nor its clean-up takes the second's
// settings or lease, and each watchdog guards its own.
TEST_F(SystemProxyReliabilityTest, InstancesOnTwoSessionBusesKeepToTheirOwnSettings) {
    const fs::path dir = runtimeDir("two-buses");
    const fs::path homes[2] = {tmp.path() / "config-first", tmp.path() / "config-second"};
    // Switches this process to one instance's configuration folder before reading. The variable
    // keeps that value afterwards, so each read has to name the instance it wants.
    const auto settingsOf = [&](int which) {
        ::setenv("XDG_CONFIG_HOME", homes[which].c_str(), 1);
        return testing::proxySettingsSnapshot();
    };
    std::string users[2];
    for (int which : {0, 1}) {
        fs::create_directories(homes[which]);
        ::setenv("XDG_CONFIG_HOME", homes[which].c_str(), 1);
        testing::seedCorporateProxy();
        users[which] = testing::proxySettingsSnapshot();
    }
    // Counts lease files by the start of their names, as two instances in one folder have separate
    // ones. Each comparison adds 0 or 1.
    const auto leases = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir))
            count += entry.path().filename().string().rfind("system-proxy-owner", 0) == 0;
        return count;
    };
    // The first instance has answered before the second starts, so this is coexistence and not the
    // race for one lease that is tested above.
    Owner first = Owner::start(dir, 17861, "enable", onOwnBus(homes[0]));
    ASSERT_EQ(first.line(), "ok");
    Owner second = Owner::start(dir, 17862, "enable", onOwnBus(homes[1]));
    ASSERT_EQ(second.line(), "ok");
    EXPECT_EQ(leases(), 2);
    EXPECT_EQ(watchdogsOf(dir).size(), 2u);

    first.send("disable");
    EXPECT_EQ(first.line(), "ok");
    first.send("cleanup");
    EXPECT_EQ(first.line(), "ok");
    first.finish();
    EXPECT_EQ(settingsOf(0), users[0]);
    const std::string secondNow = settingsOf(1);
    EXPECT_NE(secondNow.find("http=127.0.0.1:17862"), std::string::npos) << secondNow;
    EXPECT_EQ(leases(), 1);
    // The first instance's watchdog ends by itself after the clean-up, which takes a moment; up to
    // 5 seconds are allowed before the count is checked.
    const auto deadline = Clock::now() + 5s;
    while (watchdogsOf(dir).size() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(watchdogsOf(dir).size(), 1u);

    // The second's own watchdog still guards it.
    second.kill();
    ASSERT_TRUE(awaitWatchdogsGone(dir, Clock::now()));
    EXPECT_EQ(settingsOf(1), users[1]);
    EXPECT_EQ(leases(), 0);
}

// KDE, Xfce and other desktops without GNOME's proxy schema: the settings cannot be read.
TEST_F(SystemProxyReliabilityTest, WithoutGNOMEsSchemaAQuitPassesWhenThisRunNeverSetTheProxy) {
    const fs::path dir = runtimeDir("no-schema");
    const fs::path empty = tmp.path() / "no-schemas";
    fs::create_directories(empty);
    // The first command is "none", so no answer is read before the first "shutdown-check". The
    // environment changes reach the fixture only, not this test process.
    Owner owner = Owner::start(dir, 17871, "none", [&](platform::ProcessOptions& options) {
        // GSettings finds schemas through both data variables and through GSETTINGS_SCHEMA_DIR.
        // All three have to be dealt with, or an installed schema could still be found.
        options.environment.set("XDG_DATA_DIRS", empty.string());
        options.environment.set("XDG_DATA_HOME", empty.string());
        options.environment.unset("GSETTINGS_SCHEMA_DIR");
    });
    owner.send("shutdown-check");
    EXPECT_EQ(owner.line(), "ok unchecked");
    // An enable refused before any write does not count as having set the proxy.
    owner.send("runtime-enable");
    const auto refused = owner.line();
    ASSERT_TRUE(refused);
    // Compares only the domain and code at the start of the answer, so the wording of the message
    // after them is free to change.
    EXPECT_EQ(refused->rfind("error SystemProxy 4 ", 0), 0u) << *refused;
    owner.send("shutdown-check");
    EXPECT_EQ(owner.line(), "ok unchecked");
    owner.finish();
    // Looks once, without waiting: the refused enable must not have left a watchdog running for
    // this folder.
    EXPECT_TRUE(watchdogsOf(dir).empty());
}

// The watchdog mode of the real executable, against an owner that is a plain child process.
class WatchdogModeTest : public SystemProxyReliabilityTest {
protected:
    struct Run {
        int status;
        Clock::duration took;
    };
    // Stands in for the application as the owner named in a lease. It only has to exist under a
    // pid that can be identified, and 30 seconds outlasts the waits of a normal run.
    Process sleeper() {
        platform::ProcessOptions options;
        options.executable = "/bin/sleep";
        options.arguments = {"30"};
        return Process::spawn(options).value();
    }
    // The token goes down the watchdog's standard input, as the application sends it.
    Process watchdog(const fs::path& dir, const std::string& token) {
        platform::ProcessOptions options;
        options.executable = appExecutable.string();
        options.arguments = {"--system-proxy-watchdog", dir.string()};
        options.standardInput = platform::StdioMode::pipe;
        options.standardError = platform::StdioMode::null;
        Process process = Process::spawn(options).value();
        platform::UniqueFd in = process.takeStandardInput();
        const std::string line = token + "\n";
        // A token that was only partly written would be refused as a bad one, and the test would
        // then blame the watchdog for it.
        EXPECT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return process;
    }
    // Returns -1 when the process does not end within 10 seconds or the wait fails, which cannot
    // be mistaken for the statuses 0 and 2 that the tests expect.
    static int exitCode(Process& process) {
        auto status = process.waitFor(10s);
        return status.ok() && status->has_value() ? (*status)->exitCode() : -1;
    }
};

TEST_F(WatchdogModeTest, BadTokenOrLeaseEndsWithStatusTwo) {
    const fs::path dir = runtimeDir("bad");
    Process owner = sleeper();
    const auto identity = platform::proc::captureProcessIdentity(owner.pid());
    ASSERT_TRUE(identity);
    const std::string token = "0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C";
    // No lease has been saved yet. The next two cases add one and differ in a single point each:
    // first the port is 0, then the lease is sound but the token sent is not the one it holds.
    auto bad = watchdog(dir, "not-a-uuid");
    EXPECT_EQ(exitCode(bad), 2);
    ASSERT_TRUE(SystemProxyWatchdog::save({token, *identity, 0, {}}, dir).ok());
    auto zeroPort = watchdog(dir, token);
    EXPECT_EQ(exitCode(zeroPort), 2);
    ASSERT_TRUE(SystemProxyWatchdog::save({token, *identity, 7890, {}}, dir).ok());
    auto otherToken = watchdog(dir, "1F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C");
    EXPECT_EQ(exitCode(otherToken), 2);
}

TEST_F(WatchdogModeTest, RefusesALeaseOfAnotherUsersProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    platform::ProcessOptions options;
    options.executable = "/usr/bin/setpriv";
    options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"};
    Process other = Process::spawn(options).value();
    std::optional<AppUpdateProcessIdentity> identity;
    // setpriv replaces itself with sleep under the same pid, so an identity captured too early
    // would describe setpriv. The loop waits up to 200 times 5 ms, one second, for the path of the
    // final program.
    for (int i = 0; i < 200 && (!identity || identity->executablePath != "/usr/bin/sleep"); ++i) {
        std::this_thread::sleep_for(5ms);
        identity = platform::proc::captureProcessIdentity(other.pid());
    }
    ASSERT_TRUE(identity);
    const fs::path dir = runtimeDir("other");
    const std::string token = "0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C";
    ASSERT_TRUE(SystemProxyWatchdog::save({token, *identity, 7890, {}}, dir).ok());
    auto guard = watchdog(dir, token);
    // The lease has the same form as those accepted in the next test; the difference is the user
    // its owner process runs as.
    EXPECT_EQ(exitCode(guard), 2);
    (void)other.signal(SIGKILL);
}

TEST_F(WatchdogModeTest, StandsDownWhenTheLeaseGoesAndRestoresWhenTheOwnerDies) {
    const fs::path dir = runtimeDir("lease");
    Process owner = sleeper();
    const auto identity = platform::proc::captureProcessIdentity(owner.pid());
    ASSERT_TRUE(identity);
    const std::string token = "0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C";
    ASSERT_TRUE(SystemProxyWatchdog::save({token, *identity, 7890, {}}, dir).ok());
    auto guard = watchdog(dir, token);
    const auto ready = SystemProxyWatchdog::readyURL(dir, token);
    // Waits up to 5 seconds for the marker that shows the watchdog is on guard. Removing the lease
    // sooner would exercise its start-up checks instead of the standing down.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready));
    fs::remove(SystemProxyWatchdog::leaseURL(dir));
    const auto removedAt = Clock::now();
    // Status 0 sets an orderly end apart from the refusals, which give 2. The 3 second bound below
    // is tighter than the 10 seconds exitCode would wait.
    EXPECT_EQ(exitCode(guard), 0);
    EXPECT_LT(Clock::now() - removedAt, 3s);
    EXPECT_EQ(testing::proxySettingsSnapshot(), before);
    EXPECT_FALSE(fs::exists(ready));

    // The owner dies with no backup: the lease is removed and nothing else changes.
    ASSERT_TRUE(SystemProxyWatchdog::save({token, *identity, 7890, {}}, dir).ok());
    auto second = watchdog(dir, token);
    // The token is unchanged, so the marker has the same path as before. The check above that the
    // first one was gone ensures that this one comes from the second watchdog.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    (void)owner.signal(SIGKILL);
    (void)owner.wait();
    EXPECT_EQ(exitCode(second), 0);
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
    EXPECT_EQ(testing::proxySettingsSnapshot(), before);

    // An owner whose pid now names another process counts as gone at once.
    auto reused = *identity;
    // The start time tells two processes with the same pid apart, so an identity one second off no
    // longer describes the process that was captured.
    reused.startSeconds += 1;
    ASSERT_TRUE(SystemProxyWatchdog::save({token, reused, 7890, {}}, dir).ok());
    auto third = watchdog(dir, token);
    // No marker is awaited, since nothing has to happen to the owner first: the watchdog is
    // expected to end by itself and to take the lease with it.
    EXPECT_EQ(exitCode(third), 0);
    EXPECT_FALSE(fs::exists(SystemProxyWatchdog::leaseURL(dir)));
}

}  // namespace
}  // namespace tavrin
