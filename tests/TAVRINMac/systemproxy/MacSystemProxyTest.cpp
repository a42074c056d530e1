/*
 * Exercises how proxy settings are taken over, backed up, given back and verified, with a fake
 * store for the desktop's settings and a temporary folder for the backup, lease and lock files.
 * The fixture's enable and disable call the locked forms directly under the watchdog's lock. Tests
 * that build their own MacSystemProxy go through the full enable, with a small script or /bin/true
 * as the watchdog. Both kinds share the fixture's store, which the tests steer through its failure
 * switches and then read back, along with the writes it recorded.
 */
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "TAVRINMac/systemproxy/RuntimeSystemProxyOperations.hpp"
#include "TAVRINMac/systemproxy/SystemProxyWatchdogMode.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "platform/process/Process.hpp"
#include "platform/systemproxy/SystemProxyWatchdog.hpp"
#include "support/FakeSystemProxyStore.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json/parse.hpp>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::systemproxy {
namespace {

using platform::SystemProxyService;
using platform::SystemProxyWatchdog;
using testing::FakeSystemProxyStore;
using testing::TempDir;
using Kind = SystemProxyKindState;

const std::string loop = "127.0.0.1";
// Stands for a proxy the user set up: its host is not loopback, so a restored value cannot be
// mistaken for ours.
const Kind corp{true, "proxy.corp.example", 3128};
// The default kind is switched off with nothing filled in. Where a test expects a kind switched
// off in place, it spells out the host and port that remain.
const Kind off{};

SystemProxyService service(std::string name, std::string id, bool enabled,
                           SystemProxyServiceState state) {
    return {std::move(name), std::move(id), enabled, state, "", std::nullopt};
}

// A stand-in watchdog: takes its token from standard input, reports ready at once and lives a
// moment.
std::filesystem::path readyWatchdog(const TempDir& dir) {
    // The script insists on two arguments and uses the second as the folder for a ready file that
    // carries the token in both its name and its content. The exec turns the shell itself into
    // sleep, so the process that was started is the one that stays alive.
    const auto watchdog = dir / "watchdog.sh";
    testing::writeFile(watchdog,
                       "#!/bin/sh\n[ $# = 2 ] || exit 64\nread -r token\n"
                       "printf %s \"$token\" > \"$2/system-proxy-ready-$token\"\nexec sleep 3\n");
    ::chmod(watchdog.c_str(), 0700);
    return watchdog;
}

// The state of a service once enable has written it: web, secure web and SOCKS all on loopback at
// the same port.
SystemProxyServiceState ours(std::int64_t port) {
    const Kind k{true, loop, port};
    return {k, k, k};
}

class MacSystemProxyTest : public ::testing::Test {
protected:
    MacSystemProxyTest() {
        // Three starting points: a service with proxies of the user's own, one with none, and a
        // disabled one whose proxy must be left alone.
        store->servicesNow = {service("Wi-Fi", "W1", true, {corp, corp, off}),
                              service("Ethernet", "E1", true, {off, off, off}),
                              service("VPN", "V1", false, {{true, "vpn.example", 8080}, off, off})};
        MacSystemProxy::Options options;
        options.store = store;
        options.runtimeDirectory = dir.path();
        options.log = [this](std::string_view level, std::string_view message) {
            logs.push_back(std::string(level) + ": " + std::string(message));
        };
        proxy = std::make_unique<MacSystemProxy>(std::move(options));
    }

    // enableLocked and disableLocked expect the caller to hold the lock, so the fixture reaches
    // them through here.
    Status locked(const std::function<Status()>& body) {
        return SystemProxyWatchdog::withLock(dir.path(), 1, body);
    }
    Status enable(std::int64_t port) {
        return locked([&] { return proxy->enableLocked(dir.path(), port); });
    }
    // The owned set names the ports that count as ours in this restore. After a move from 7890 to
    // 7891 it holds both, so that a kind still on 7890 is recognised.
    Status disable(std::int64_t port, std::optional<std::set<std::int64_t>> owned = std::nullopt) {
        return locked([&] { return proxy->disableLocked(dir.path(), port, owned); });
    }
    std::filesystem::path backup() const { return SystemProxyWatchdog::backupURL(dir.path()); }
    // A backup that cannot be read is renamed within the same folder, and this marker in the name
    // is how the tests find it.
    std::vector<std::filesystem::path> asideFiles() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
                found.push_back(entry.path());
        return found;
    }

    TempDir dir;
    std::shared_ptr<FakeSystemProxyStore> store = std::make_shared<FakeSystemProxyStore>();
    std::vector<std::string> logs;
    // Declared last and so destroyed first: its log callback writes to logs through this fixture,
    // and its folder and store must outlive it.
    std::unique_ptr<MacSystemProxy> proxy;
};

TEST_F(MacSystemProxyTest, EnableBacksUpOnceAndRestoreGivesTheUsersSettingsBack) {
    const auto original = store->servicesNow;
    ASSERT_TRUE(enable(7890).ok());
    EXPECT_EQ(store->named("Wi-Fi").state, ours(7890));
    EXPECT_EQ(store->named("Ethernet").state, ours(7890));
    EXPECT_EQ(store->named("VPN").state, original[2].state);  // disabled: neither saved nor changed
    ASSERT_TRUE(std::filesystem::exists(backup()));
    EXPECT_EQ(testing::modeOf(backup()), 0600u);

    // A second enable on another port keeps the first entries.
    ASSERT_TRUE(enable(7891).ok());
    // Had the second enable saved afresh, the backup would now hold our own proxy on 7890 in place
    // of the user's settings.
    EXPECT_EQ(store->named("Wi-Fi").state, ours(7891));
    // The user moves Wi-Fi's HTTPS elsewhere while connected: that is kept.
    store->servicesNow[0].state.secureWeb = {true, "other.example", 8443};
    store->servicesNow[0].state.socks = {false, loop,
                                         7890};  // ours on an earlier port, switched off

    // The restore decides kind by kind. Web is still ours on 7891 and returns to corp, secure web
    // now belongs to the user and stays, and SOCKS is ours through 7890 in the set, so it returns
    // to its saved off state.
    ASSERT_TRUE(disable(7891, std::set<std::int64_t>{7890, 7891}).ok());
    EXPECT_EQ(store->named("Wi-Fi").state,
              (SystemProxyServiceState{corp, {true, "other.example", 8443}, off}));
    EXPECT_EQ(store->named("Ethernet").state, original[1].state);
    // With no entry left to give back, the backup goes too.
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

// What the user did to a desktop with a mode of its own (GNOME) while we were connected, and
// what the restore then writes of that mode.
TEST_F(MacSystemProxyTest, TheBackedUpModeReturnsOnlyWhileTheModeIsStillOurs) {
    struct Case {
        std::string name;
        std::string modeNow;
        SystemProxyServiceState stateNow;  // empty: as we left it
        platform::SystemProxyModeWrite written;
    };
    const Kind user{true, "mine.example", 8080};
    // Only the untouched row expects the mode to be written back. The last row shows that a mode
    // of "manual" is not enough to call it ours: the hosts must still be ours as well.
    const std::vector<Case> cases = {
        {"untouched", "manual", {}, {true, "manual"}},
        {"automatic", "auto", {}, {false, "manual"}},
        {"none", "none", {}, {false, "manual"}},
        {"manual with hosts of their own", "manual", {user, user, user}, {false, "manual"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One service only, so that the restore makes exactly one write to inspect.
        store->servicesNow = {service("GNOME", "G", true, {corp, corp, off})};
        store->servicesNow[0].desktopMode = "manual";
        store->servicesNow[0].webAuthentication = true;
        ASSERT_TRUE(enable(7890).ok());
        // Enabling turns the credentials flag off, since our loopback proxy takes over from the
        // user's; the restore below has to turn it on again.
        EXPECT_EQ(store->servicesNow[0].webAuthentication, false);
        // Drops the writes made by enable, leaving those of the restore to be counted.
        store->writes.clear();
        store->servicesNow[0].desktopMode = c.modeNow;
        if (c.stateNow != SystemProxyServiceState{}) store->servicesNow[0].state = c.stateNow;
        ASSERT_TRUE(disable(7890).ok());
        ASSERT_EQ(store->writes.size(), 1u);
        EXPECT_EQ(store->writes[0].mode, c.written);
        // Our hosts give way to the user's beneath whatever mode holds; hosts of their own
        // stay. The HTTP credentials come back with the rest.
        const SystemProxyServiceState restored = c.stateNow == SystemProxyServiceState{}
                                                     ? SystemProxyServiceState{corp, corp, off}
                                                     : c.stateNow;
        EXPECT_EQ(store->writes[0].state, restored);
        EXPECT_EQ(store->writes[0].webAuthentication, true);
        EXPECT_FALSE(std::filesystem::exists(backup()));
    }
}

TEST_F(MacSystemProxyTest, AServiceThatFailsItsProbeKeepsItsEntryForLater) {
    ASSERT_TRUE(enable(7890).ok());
    store->failingProbes = {"Ethernet"};
    // A failing service does not fail the whole restore: Wi-Fi is done, Ethernet is skipped and
    // the call still succeeds.
    ASSERT_TRUE(disable(7890).ok());
    EXPECT_EQ(store->named("Ethernet").state, ours(7890));
    // The backup is a JSON array with one object per service. Entries already given back are taken
    // out, so a later pass handles just the rest.
    auto left = boost::json::parse(testing::readFile(backup()));
    ASSERT_EQ(left.as_array().size(), 1u);
    EXPECT_EQ(left.as_array()[0].as_object().at("service"), "Ethernet");
    store->failingProbes.clear();
    ASSERT_TRUE(disable(7890).ok());
    EXPECT_EQ(store->named("Ethernet").state, (SystemProxyServiceState{off, off, off}));
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(MacSystemProxyTest, EntriesMatchByIdentifierAfterARename) {
    ASSERT_TRUE(enable(7890).ok());
    // Only the name changes; the identifier W1 stays, and a lookup by name would find no entry for
    // "Wireless".
    store->servicesNow[0].name = "Wireless";
    ASSERT_TRUE(disable(7890).ok());
    EXPECT_EQ(store->named("Wireless").state, (SystemProxyServiceState{corp, corp, off}));
}

TEST_F(MacSystemProxyTest, AFailedWriteStopsThePassWithTheBackupComplete) {
    // Enabling the VPN puts a third service behind the failing one, which shows whether the pass
    // goes on after the failure.
    store->servicesNow[2].isEnabled = true;
    store->failingWrites = {"Ethernet"};
    const Status status = enable(7890);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, 9);
    EXPECT_EQ(store->named("Wi-Fi").state, ours(7890));
    EXPECT_NE(store->named("VPN").state, ours(7890));
    // One service was changed, but all three are in the backup: it is written in full before the
    // first change, so a pass that breaks off halfway can still be undone.
    EXPECT_EQ(boost::json::parse(testing::readFile(backup())).as_array().size(), 3u);
}

TEST_F(MacSystemProxyTest, UnreadableBackupsAreMovedAsideNeverLost) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // A missing field, cut-off text, an object where an array belongs, a folder and a link. The
    // link's target is a valid empty array, so that row is refused for being a link and not for
    // its content.
    const std::vector<Case> cases = {
        {"lacks socksPort",
         [](const auto& p) {
             testing::writeFile(
                 p, R"([{"service":"Wi-Fi","webEnabled":true,"webServer":"x","webPort":"1",)"
                    R"("secureEnabled":false,"secureServer":"","securePort":"",)"
                    R"("socksEnabled":false,"socksServer":""}])");
         }},
        {"truncated", [](const auto& p) { testing::writeFile(p, R"([{"service":"Wi-)"); }},
        {"wrong type", [](const auto& p) { testing::writeFile(p, R"({"service":"Wi-Fi"})"); }},
        {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }},
        {"a symbolic link",
         [this](const auto& p) {
             testing::writeFile(dir / "elsewhere", "[]");
             std::filesystem::create_symlink(dir / "elsewhere", p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files set aside by the previous row would spoil the count of one below.
        for (const auto& stale : asideFiles()) std::filesystem::remove_all(stale);
        // Wi-Fi carries our proxy and Ethernet the user's. With no usable backup, the port and
        // host are all that tells them apart.
        store->servicesNow[0].state = ours(7890);
        store->servicesNow[1].state = {corp, off, off};
        c.make(backup());
        ASSERT_TRUE(disable(7890).ok());
        // Only our own kinds on the port are switched off; the file is kept aside, as it was.
        EXPECT_EQ(store->named("Wi-Fi").state,
                  (SystemProxyServiceState{
                      {false, loop, 7890}, {false, loop, 7890}, {false, loop, 7890}}));
        EXPECT_EQ(store->named("Ethernet").state, (SystemProxyServiceState{corp, off, off}));
        // symlink_status looks at the path itself, so a link left behind would be noticed whether
        // or not its target exists.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(backup())));
        EXPECT_EQ(asideFiles().size(), 1u);
        EXPECT_FALSE(logs.empty());
        // Only the link row creates this file. Moving the link aside must not move or rewrite what
        // it points to.
        if (std::filesystem::exists(dir / "elsewhere")) {
            EXPECT_EQ(testing::readFile(dir / "elsewhere"), "[]");
        }
    }
}

TEST_F(MacSystemProxyTest, OurOwnLoopbackProxyIsNeverSavedOrRestoredAsTheUsers) {
    // A crash left our proxy in place without a backup: the new backup records it as off.
    store->servicesNow[0].state = {{true, loop, 7890}, {true, loop, 7000}, corp};
    // The lease names 7890 as the port and 7000 as an earlier one, which is what marks the secure
    // web kind on 7000 as ours. Both loopback kinds are therefore saved as off, while SOCKS is
    // saved as corp.
    ASSERT_TRUE(locked([&] {
                    (void)SystemProxyWatchdog::save(
                        {"0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C", {1, "/x", 1, 1}, 7890, {7000}},
                        dir.path());
                    return proxy->enableLocked(dir.path(), 7890);
                }).ok());
    ASSERT_TRUE(disable(7890).ok());
    EXPECT_EQ(store->named("Wi-Fi").state, (SystemProxyServiceState{off, off, corp}));

    // An old or forged backup that names our port, or hostile hosts, restores those kinds as off.
    store->servicesNow[0].state = ours(7890);
    // Each kind has a different fault: web names our own port, the secure host contains a line
    // break, and the SOCKS port 99999 is above 65535.
    testing::writeFile(
        backup(),
        R"([{"service":"Wi-Fi","serviceID":"W1","webEnabled":true,"webServer":"127.0.0.1",)"
        R"("webPort":"7890","secureEnabled":true,"secureServer":"evil\nhost","securePort":"80",)"
        R"("socksEnabled":true,"socksServer":"ok.example","socksPort":"99999"}])");
    // Cleared so that the count below covers this restore alone, with one line for each of the
    // three refused kinds.
    logs.clear();
    ASSERT_TRUE(disable(7890).ok());
    EXPECT_EQ(store->named("Wi-Fi").state, (SystemProxyServiceState{off, off, off}));
    EXPECT_EQ(logs.size(), 3u);
}

TEST_F(MacSystemProxyTest, StateReadsAndCleanup) {
    EXPECT_EQ(proxy->tavrinState(7890), RuntimeSystemProxyState::confirmedDisabled);
    store->servicesNow[2].state.web = {true, loop, 7890};  // a disabled service still counts
    EXPECT_EQ(proxy->tavrinState(7890), RuntimeSystemProxyState::enabled);
    EXPECT_EQ(proxy->tavrinState(7891), RuntimeSystemProxyState::confirmedDisabled);
    // Settings that cannot be read must not be reported as disabled, as nothing has been
    // confirmed.
    store->readable = false;
    EXPECT_EQ(proxy->tavrinState(7890), RuntimeSystemProxyState::unavailable);
    store->readable = true;

    // Without a backup the clean-up switches our kinds off and removes the lease.
    testing::writeFile(SystemProxyWatchdog::leaseURL(dir.path()), "{}");
    // This overload takes no folder and works in the runtimeDirectory from the options. The lease
    // is removed even though its content is just an empty object.
    proxy->cleanupTAVRINState(7890);
    EXPECT_EQ(proxy->tavrinState(7890), RuntimeSystemProxyState::confirmedDisabled);
    EXPECT_FALSE(std::filesystem::exists(SystemProxyWatchdog::leaseURL(dir.path())));
}

TEST_F(MacSystemProxyTest, EnableWithoutAnArmedWatchdogChangesNothing) {
    const auto original = store->servicesNow;
    MacSystemProxy::Options options;
    options.store = store;
    // This program exits at once and writes no ready file, so the watchdog does not become ready;
    // the one-second limit keeps the test short.
    options.watchdogExecutable = "/bin/true";
    options.readyTimeoutSeconds = 1;
    options.log = [](std::string_view, std::string_view) {};
    MacSystemProxy failing(std::move(options));
    const Status status = failing.enable(dir.path(), 7890);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is("SystemProxyWatchdog", 1));
    // The watchdog has to be armed before the first setting is written. Otherwise a failed start
    // would leave a proxy in place with nothing watching over it.
    EXPECT_EQ(store->servicesNow, original);
    EXPECT_FALSE(std::filesystem::exists(SystemProxyWatchdog::leaseURL(dir.path())));

    // An unavailable store gives an error of its own, whose text carries the host and port that
    // were to be set.
    store->isAvailable = false;
    const Status unavailable = failing.enable(dir.path(), 7890);
    EXPECT_TRUE(unavailable.error().is("SystemProxy", 4));
    EXPECT_NE(unavailable.error().localizedDescription.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(unavailable.error().localizedDescription.find("7890"), std::string::npos);
}

TEST_F(MacSystemProxyTest, RuntimeOperationsVerifyWhatTheDesktopApplied) {
    const auto watchdog = readyWatchdog(dir);
    MacSystemProxy::Options options;
    options.store = store;
    options.watchdogExecutable = watchdog.string();
    // This folder does not exist yet, and the callback given to the operations below returns the
    // same path, so both sides work on the same files.
    options.runtimeDirectory = dir.path() / "support";
    options.log = [](std::string_view, std::string_view) {};
    MacSystemProxy real(std::move(options));
    SerialExecutor queue("com.tavrin.runtime");
    RuntimeSystemProxyOperations operations(
        real, queue, [this]() -> Result<std::filesystem::path> { return dir.path() / "support"; });
    MainActor actor;
    std::vector<std::string> lines;
    // Starts the awaitable on the main actor and polls that actor from this thread until the
    // result is there. Nothing else drives the actor, so waiting without polling would hang.
    const auto run = [&](auto awaitable) {
        auto outcome = testing::spawn(actor.executor(), std::move(awaitable));
        while (!outcome->done) actor.poll();
        return std::move(*outcome->value);
    };
    EXPECT_TRUE(run(operations.enableSystemProxyAsync(7890, [&](std::string_view level,
                                                                std::string_view m) {
                    lines.push_back(std::string(level) + " " + std::string(m));
                })).ok());
    // Exactly one line is reported for a successful enable, with its level in front.
    EXPECT_EQ(lines, (std::vector<std::string>{"ok System proxy set to 127.0.0.1:7890"}));
    EXPECT_TRUE(operations.systemProxyActive());
    EXPECT_TRUE(run(operations.hasTAVRINSystemProxy(7890)));
    EXPECT_FALSE(run(operations.hasTAVRINSystemProxy(7891)));

    run(operations.cleanupTAVRINStateAsync(7890));
    EXPECT_EQ(run(operations.verifiedTAVRINSystemProxyStateAsync(7890)),
              RuntimeSystemProxyState::confirmedDisabled);
    store->readable = false;
    EXPECT_EQ(run(operations.verifiedTAVRINSystemProxyStateAsync(7890)),
              RuntimeSystemProxyState::unavailable);
    // The yes-or-no form has no way to say "unknown": unreadable settings come out as false here,
    // while the verified state above says unavailable.
    EXPECT_FALSE(run(operations.hasTAVRINSystemProxy(7890)));
    store->readable = true;
    store->failingProbes = {"Wi-Fi", "Ethernet"};  // nothing gets written
    // Both enabled services fail their probe, so no setting changes. The settings read afterwards
    // do not show port 7892, and that turns the enable into an error.
    const Status notApplied = run(operations.enableSystemProxyAsync(7892));
    ASSERT_FALSE(notApplied.ok());
    EXPECT_TRUE(notApplied.error().is("SystemProxy", 2));
}

// An enable the settings do not show fails, and what it wrote is put back where it went: no
// desktop is left with a manual proxy on a port nothing will serve.
TEST_F(MacSystemProxyTest, AnEnableTheSettingsDoNotShowIsPutBackWhereItWent) {
    const auto original = store->servicesNow;
    // Writes now go to a second list while readings keep showing the first, like a desktop that
    // accepts a change without showing it.
    store->writesLandElsewhere = true;
    store->elsewhere = original;
    const Status enabled = enable(7890);
    ASSERT_FALSE(enabled.ok());
    EXPECT_TRUE(enabled.error().is("SystemProxy", 2));
    ASSERT_EQ(store->elsewhere.size(), original.size());
    // The second list did receive our proxy, so matching the original again proves that the
    // put-back reached it.
    for (std::size_t i = 0; i < original.size(); ++i)
        EXPECT_EQ(store->elsewhere[i].state, original[i].state) << original[i].name;
    // The put-back writes every key: the reading shows them unchanged already.
    ASSERT_FALSE(store->writes.empty());
    EXPECT_TRUE(store->writes.back().mode.rewrite);
    EXPECT_FALSE(std::filesystem::exists(backup())) << "no backup of a change that is undone";

    // Where the settings show the write, nothing is put back.
    store->writesLandElsewhere = false;
    store->writes.clear();
    ASSERT_TRUE(enable(7890).ok());
    EXPECT_EQ(store->named("Wi-Fi").state, ours(7890));
    // An enable that the settings confirm uses ordinary writes; the forced rewrite belongs to the
    // put-back.
    for (const auto& write : store->writes) EXPECT_FALSE(write.mode.rewrite);
}

TEST_F(MacSystemProxyTest, ASecondEnableKeepsItsWatchdogAndRecordsTheEarlierPort) {
    const auto watchdog = readyWatchdog(dir);
    MacSystemProxy::Options options;
    options.store = store;
    options.watchdogExecutable = watchdog.string();
    options.runtimeDirectory = dir.path();
    // The blocked enable further down waits this long for the lock before it gives up.
    options.lockTimeoutSeconds = 0.2;
    options.log = [](std::string_view, std::string_view) {};
    MacSystemProxy armed(std::move(options));
    ASSERT_TRUE(armed.enable(dir.path(), 7890).ok());
    const auto first = SystemProxyWatchdog::lease(dir.path()).value();
    ASSERT_TRUE(armed.enable(dir.path(), 7891).ok());
    const auto second = SystemProxyWatchdog::lease(dir.path()).value();
    // An unchanged token means that the watchdog from the first enable is still the one in charge.
    // The lease moves to the new port and keeps 7890 as an earlier one, so kinds left on either
    // port still count as ours.
    EXPECT_EQ(second.token, first.token);
    EXPECT_EQ(second.port, 7891);
    EXPECT_EQ(second.previousPorts, (std::vector<std::int64_t>{7890}));
    // The ready file has served its purpose once the watchdog has reported, and is removed.
    EXPECT_FALSE(std::filesystem::exists(SystemProxyWatchdog::readyURL(dir.path(), first.token)));

    // While another process holds the lock, enable times out and changes nothing.
    const auto before = store->servicesNow;
    platform::ProcessOptions holder;
    holder.executable = "/usr/bin/flock";
    // flock holds the lock for as long as sleep runs. It starts sleep as a child of its own, which
    // is why the whole group is killed at the end.
    holder.arguments = {"-x", (dir / "system-proxy.lock").string(), "/bin/sleep", "5"};
    auto held = platform::Process::spawn(holder).value();
    // spawn returns before flock has the lock. Trying with a zero timeout until an attempt fails
    // shows that the lock is held; 200 tries at 10 ms bound the wait at about two seconds.
    for (int i = 0;
         i < 200 && SystemProxyWatchdog::withLock(dir.path(), 0, [] { return Status(); }).ok(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Status blocked = armed.enable(dir.path(), 7892);
    EXPECT_TRUE(blocked.error().is("POSIX", ETIMEDOUT));
    EXPECT_EQ(store->servicesNow, before);
    (void)held.signalGroup(SIGKILL);
    (void)held.wait();
}

// Our children, by pid: a zombie counts, as it still has its /proc entry.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; the rest is skipped, which also
        // keeps stoi below from throwing on text.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, so a missing line is no error.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one marks its end. In "12 (a) b) S 7", the text after it gives state S and
        // parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// A disconnect's clean-up removes the lease: the watchdog it guarded is ended and reaped then,
// not left a zombie under the program until the next connect.
TEST_F(MacSystemProxyTest, TheCleanUpEndsAndReapsTheWatchdogItsLeaseGuarded) {
    const auto watchdog = readyWatchdog(dir);
    MacSystemProxy::Options options;
    options.store = store;
    options.watchdogExecutable = watchdog.string();
    options.runtimeDirectory = dir.path();
    options.log = [](std::string_view, std::string_view) {};
    MacSystemProxy armed(std::move(options));
    // Compared with the list after enable, so that children started by anything else do not count
    // as the watchdog.
    const auto before = childrenOfThisProcess();
    ASSERT_TRUE(armed.enable(dir.path(), 7890).ok());
    std::vector<pid_t> started;
    for (pid_t pid : childrenOfThisProcess())
        if (std::find(before.begin(), before.end(), pid) == before.end()) started.push_back(pid);
    ASSERT_EQ(started.size(), 1u);

    armed.cleanupTAVRINState(dir.path(), 7890);
    EXPECT_FALSE(SystemProxyWatchdog::lease(dir.path()).ok());
    // Checked at once, with no waiting: a killed but unreaped child would still have its entry, so
    // the clean-up must have reaped it before returning.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(started[0])))
        << "the watchdog is still a child of ours";
    // With a backup present the clean-up gives the user's proxies back, and does not merely switch
    // ours off.
    EXPECT_EQ(store->named("Wi-Fi").state, (SystemProxyServiceState{corp, corp, off}));
}

TEST(SystemProxyWatchdogToken, OneLineFromThePipeOrNothing) {
    const std::string token = "0F8E3B0C-1D2E-4F5A-8B9C-0D1E2F3A4B5C";
    struct Case {
        const char* name;
        std::string written;
        bool closeAfter;
        std::optional<std::string> read;
    };
    // The first row leaves the writing end open: a complete line is enough, without the end of
    // input. A token cut off before its line end is refused, even though its text is complete.
    const std::vector<Case> cases = {
        {"a line", token + "\n", false, token},
        {"a line with a carriage return", token + "\r\n", true, token},
        {"closed before the line end", token, true, std::nullopt},
        {"too long", std::string(200, 'A') + "\n", true, std::nullopt},
        {"nothing in time", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // These texts are small enough for the pipe's buffer, so the write finishes before anyone
        // reads.
        ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        if (c.closeAfter) ::close(fds[1]);
        EXPECT_EQ(readWatchdogToken(fds[0], 200), c.read);
        ::close(fds[0]);
        // Rows that closed the writing end earlier must not close it again, as the number could by
        // then belong to another descriptor.
        if (!c.closeAfter) ::close(fds[1]);
    }
}

}  // namespace
}  // namespace tavrin::systemproxy
