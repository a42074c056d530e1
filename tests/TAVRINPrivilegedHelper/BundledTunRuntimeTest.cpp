/*
 * Exercises a TUN session from its parts up to the whole: the bounded log, the process group that
 * runs the service, the runtime that starts both from a configuration, and the check on who
 * listens on a port. Shell scripts play the service, so a test learns what the child received by
 * reading it back from the captured log. Child state is mostly polled for with a deadline, since
 * exits and output arrive on their own time. The two tests that start a runtime are skipped unless
 * run as root.
 */
#include "TAVRINPrivilegedHelper/BundledTunRuntime.hpp"
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace tavrin;
using namespace tavrin::helper;
using namespace std::chrono_literals;
using tavrin::testing::readFile;
using tavrin::testing::TempDir;
using tavrin::testing::writeFile;

namespace {

OwnedTunProcess::Timing quick() {
    // The values are matched by position; 300 ms and 5 ms keep tests that must wait out a stubborn
    // child short.
    return {std::chrono::milliseconds(300), std::chrono::milliseconds(5)};
}

platform::ProcessOptions shell(const std::string& script) {
    platform::ProcessOptions options;
    options.executable = "/bin/sh";
    // The whole script is one argument after -c, so its redirections, traps and background jobs
    // are handled by the shell.
    options.arguments = {"-c", script};
    return options;
}

// Polls up to 400 times, 10 ms apart, so about 4 seconds plus the predicate's own time, then asks
// one last time after the final sleep. The predicate can run 401 times and must bear being
// repeated.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 400; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

TEST(BoundedTunLog, KeepsTheNewestBytesAndShowsBrokenTextAsReplacements) {
    BoundedTunLog log;
    log.append(std::string(60'000, 'a'));
    log.append(std::string(10'000, 'b'));
    const std::string kept = log.text();
    EXPECT_EQ(kept.size(), BoundedTunLog::capacity);
    // 70,000 bytes went in and 65,536 are kept, so the oldest 4,464 are dropped: 60,000 - 4,464
    // leaves 55,536 of the first letter.
    EXPECT_EQ(kept.substr(0, 55'536), std::string(55'536, 'a'));
    EXPECT_EQ(kept.substr(55'536), std::string(10'000, 'b'));

    BoundedTunLog single;
    std::string chunk(70'000, 'x');
    // One append larger than the capacity must be cut as well. The "y" sits at index 4,464, the
    // first byte to survive, so a cut that is off by one shows.
    chunk.replace(70'000 - BoundedTunLog::capacity, 1, "y");
    single.append(chunk);
    EXPECT_EQ(single.text(), chunk.substr(70'000 - BoundedTunLog::capacity));

    BoundedTunLog broken;
    broken.append("ok \xff \xE2\x82");
    broken.append(" \xE2\x82\xAC \xEF\xBF\xBD");
    // Each broken byte gets its own replacement: \xff gives one, the unfinished \xE2\x82 gives
    // two. The complete three-byte character and the genuine replacement character pass through
    // unchanged.
    EXPECT_EQ(broken.text(), "ok \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xE2\x82\xAC \xEF\xBF\xBD");
}

TEST(OwnedTunProcess, ServiceThatExitsAtOnceLeavesItsLastOutput) {
    OwnedTunProcess child(shell("echo started; echo failed >&2"), quick());
    ASSERT_TRUE(child.start());
    EXPECT_GT(child.pid(), 0);
    EXPECT_TRUE(eventually([&] { return !child.isRunning(); }));
    // Waited for separately from the exit, because seeing the process gone does not mean its
    // output has been read. The word was written to stderr, so this also shows that stream being
    // captured.
    EXPECT_TRUE(eventually([&] { return child.log().find("failed") != std::string::npos; }));
    EXPECT_NE(child.log().find("started\n"), std::string::npos);
    EXPECT_TRUE(child.stop());
    // Stopping a session that has already ended, or was already stopped, still reports success.
    EXPECT_TRUE(child.stop());
}

TEST(OwnedTunProcess, AChildLeftInTheGroupKeepsTheSessionRunningUntilStopped) {
    TempDir dir;
    const auto pidFile = dir / "child.pid";
    OwnedTunProcess child(shell("sleep 30 & echo $! > " + pidFile.string() + "; exit 0"), quick());
    ASSERT_TRUE(child.start());
    // The redirection creates the file empty before echo fills it, so its mere existence is not
    // enough: std::stoi would throw on empty text.
    ASSERT_TRUE(eventually([&] { return readFile(pidFile).size() > 1; }));
    const pid_t orphan = std::stoi(readFile(pidFile));
    // Gives the shell time to exit, so that the next check finds just the background sleep in the
    // group. Without job control, a non-interactive shell leaves that sleep in its own process
    // group.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child.isRunning());  // the leader is gone, its child is not
    ASSERT_TRUE(child.stop());
    EXPECT_FALSE(child.isRunning());
    EXPECT_FALSE(processGroupHasMembers(child.pid()));
    // Polled because the orphan is reaped by whichever process adopted it, and signal 0 still
    // succeeds on a process that is dead but not yet reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(orphan, 0) != 0; }));
    EXPECT_EQ(child.group(), 0);
}

TEST(OwnedTunProcess, AServiceThatIgnoresSigtermIsKilled) {
    OwnedTunProcess child(shell("trap '' TERM; echo ready; while :; do sleep 0.05; done"), quick());
    ASSERT_TRUE(child.start());
    // "ready" is printed after the trap is set; stopping earlier could end the shell by a plain
    // SIGTERM and prove nothing. An ignored signal is inherited, so the inner sleep ignores it
    // too.
    ASSERT_TRUE(eventually([&] { return child.log().find("ready") != std::string::npos; }));
    ASSERT_TRUE(child.stop());
    EXPECT_FALSE(child.isRunning());
    EXPECT_FALSE(processGroupHasMembers(child.pid()));
}

TEST(OwnedTunProcess, ALaunchFailureIsThePlatformsError) {
    platform::ProcessOptions missing;
    missing.executable = "/nonexistent/TAVRINService";
    OwnedTunProcess child(missing, quick());
    EXPECT_FALSE(child.start());
    EXPECT_FALSE(child.isRunning());
    EXPECT_EQ(child.pid(), 0);
}

// A resources folder with two scripts in place of the service and the core, and a manifest of
// their digests.
struct Bundle {
    // Declared first because the two paths below are built from it, and destroyed last, after the
    // members that refer to its contents.
    TempDir dir;
    std::filesystem::path resources = dir / "bin";
    std::filesystem::path state = dir / "state";
    std::map<std::string, std::string, std::less<>> digests;
    std::unique_ptr<privileged::MapManifest> manifest;

    explicit Bundle(const std::string& serviceScript, bool withCore = true) {
        std::filesystem::create_directories(resources);
        std::filesystem::create_directories(state);
        ::chmod(state.c_str(), 0755);
        add("TAVRINService", "#!/bin/sh\n" + serviceScript);
        if (withCore) add("TAVRINCore", "#!/bin/sh\nexit 0\n");
        // Built once both scripts are recorded, so a file rewritten later no longer matches its
        // digest; the tampering case relies on this.
        manifest = std::make_unique<privileged::MapManifest>(digests);
    }
    void add(const std::string& name, const std::string& text) {
        const auto path = resources / name;
        writeFile(path, text);
        ::chmod(path.c_str(), 0755);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The digest is taken from the file as written to disk, through a descriptor, not from the
        // text in memory.
        digests[name] = privileged::sha256OfDescriptor(fd).value();
        ::close(fd);
    }
    TunRuntimeSetup setup() const {
        TunRuntimeSetup s;
        s.resources = resources;
        s.stateParent = state;
        // A borrowed pointer: the Bundle must outlive what is started from this setup, so tests
        // declare it before the runtime.
        s.manifest = manifest.get();
        s.timing = quick();
        return s;
    }
    std::filesystem::path helperFolder() const { return state / "tavrin-helper"; }
};

std::string configuration(std::uint16_t port) {
    return "mixed-port: 7890\ntun:\n  enable: true\nexternal-controller: 127.0.0.1:" +
           std::to_string(port) + "\nsecret: app-secret\n";
}

TEST(BundledTunRuntime, RunsTheRootOwnedCopyAndLeavesNothingAfterStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "a session's folder must be root's";
    // The script prints its arguments, environment and folder, then waits for its stop.
    Bundle bundle(
        "echo args: \"$@\"\necho env: $(env | sort | tr '\\n' ' ') .\n"
        "cat \"$6\"\nwhile :; do sleep 0.05; done\n");
    const std::uint16_t port = ControllerGate::reserveLoopbackPort().value();
    auto runtime = BundledTunRuntime::start(configuration(port), bundle.setup());
    ASSERT_TRUE(runtime) << runtime.error().localizedDescription;
    const auto dir = (*runtime)->directory();
    EXPECT_EQ(dir.parent_path(), bundle.helperFolder());
    // The word comes from the configuration the script prints with cat "$6", the sixth argument
    // being the path after -f. That is its last output, so the argument and environment lines are
    // already in the log.
    ASSERT_TRUE(eventually([&] { return (*runtime)->log().find("secret") != std::string::npos; }));
    const std::string log = (*runtime)->log();
    EXPECT_NE(log.find("args: --parent-pid " + std::to_string(::getpid()) + " -d " + dir.string() +
                       " -f " + (dir / "runtime.yaml").string()),
              std::string::npos)
        << log;
    // tr turned each newline into a space, so the trailing space marks the end of a value and a
    // longer path cannot match by its prefix.
    for (const std::string& variable :
         {"HOME=" + dir.string() + " ", "TMPDIR=" + dir.string() + " ",
          std::string("LANG=en_US.UTF-8 "), std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin ")}) {
        EXPECT_NE(log.find(variable), std::string::npos) << variable;
    }
    EXPECT_EQ(log.find("USER="), std::string::npos);
    // The service gets the private controller, never the app's.
    EXPECT_EQ(log.find("app-secret"), std::string::npos);
    EXPECT_EQ(log.find(":" + std::to_string(port) + "\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "TAVRINCore").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask takes in the setuid, setgid and sticky bits too. The source script is 0755, so 0700
    // is the mode given to the copy.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE((*runtime)->isRunning());
    const pid_t pid = (*runtime)->pid();

    ASSERT_TRUE((*runtime)->stop());
    EXPECT_FALSE((*runtime)->isRunning());
    EXPECT_FALSE(std::filesystem::exists(dir));
    // The session's own folder goes, its parent stays: is_empty would throw if the parent were
    // missing.
    EXPECT_TRUE(std::filesystem::is_empty(bundle.helperFolder()));
    EXPECT_FALSE(processGroupHasMembers(pid));
    // The public port is free again for the next session.
    auto again = ControllerGate::listen(port);
    ASSERT_TRUE(again);
    ::close(*again);
}

TEST(BundledTunRuntime, AFailedStartClosesTheGateAndRemovesTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "a session's folder must be root's";
    struct Case {
        const char* what;
        bool withCore;
        bool tamper;
        TunHelperError code;
    };
    for (const auto& c :
         {Case{"no core", false, false, TunHelperError::invalidBundle},
          Case{"a core not in the manifest", true, true, TunHelperError::invalidBundle}}) {
        SCOPED_TRACE(c.what);
        Bundle bundle("sleep 30\n", c.withCore);
        // Overwrites the core after the manifest was made, so its digest is stale and the start
        // fails with an identity error, not a helper error.
        if (c.tamper) writeFile(bundle.resources / "TAVRINCore", "#!/bin/sh\necho other\n");
        const std::uint16_t port = ControllerGate::reserveLoopbackPort().value();
        auto runtime = BundledTunRuntime::start(configuration(port), bundle.setup());
        ASSERT_FALSE(runtime);
        if (c.tamper) {
            EXPECT_TRUE(privileged::IdentityError::matches(runtime.error()));
        } else {
            EXPECT_TRUE(isHelperError(runtime.error(), c.code));
        }
        EXPECT_TRUE(std::filesystem::is_empty(bundle.helperFolder()));
        auto free = ControllerGate::listen(port);
        ASSERT_TRUE(free);
        ::close(*free);
    }
    Bundle bundle("sleep 30\n");
    // Root may bind port 1023, so this refusal comes from the check of the configuration and not
    // from the system.
    auto low = BundledTunRuntime::start(configuration(1023), bundle.setup());
    ASSERT_FALSE(low);
    EXPECT_TRUE(isHelperError(low.error(), TunHelperError::invalidConfiguration));
}

}  // namespace

namespace {

// Tells which port the system chose for a socket opened with port 0. The descriptor must still be
// open.
std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(SessionListenerCheck, VouchesOnlyForListenersOfTheSessionsGroup) {
    // The check shares this value with the test, so the later store(0) changes its answers without
    // a new check being made.
    auto group = std::make_shared<std::atomic<pid_t>>(::getpgrp());
    SessionListenerCheck check(group);
    const int ours = ControllerGate::listen(0).value();
    struct stat st {};
    ASSERT_EQ(::fstat(ours, &st), 0);
    EXPECT_EQ(loopbackListenerInodes(portOf(ours)), std::set<std::uint64_t>{st.st_ino});
    EXPECT_TRUE(check(portOf(ours)));
    EXPECT_TRUE(check(portOf(ours)));  // remembered

    // Another process group took a port first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    // The child changes group before it listens and reports the port afterwards, so the parent's
    // blocking read returns once the foreign listener exists. It then waits to be killed and never
    // returns into the test framework.
    if (other == 0) {
        ::setpgid(0, 0);
        const int fd = ControllerGate::listen(0).value();
        const std::uint16_t port = portOf(fd);
        (void)::write(ready[1], &port, sizeof port);
        ::pause();
        ::_exit(0);
    }
    std::uint16_t foreign = 0;
    ASSERT_EQ(::read(ready[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
    EXPECT_FALSE(check(foreign));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // Read before the close, which ends the listener: the forked child held a copy of this socket
    // too, but it has been killed and reaped.
    const std::uint16_t closed = portOf(ours);
    ::close(ours);
    EXPECT_EQ(loopbackListenerInodes(closed), std::set<std::uint64_t>{});
    // This port was vouched for earlier, so a remembered answer must not outlast its listener.
    EXPECT_FALSE(check(closed));
    group->store(0);  // a stopped session vouches for nothing
    const int again = ControllerGate::listen(0).value();
    // The listener belongs to the test's own group, which passed before; the cleared group alone
    // makes it fail.
    EXPECT_FALSE(check(portOf(again)));
    ::close(again);
}

}  // namespace
