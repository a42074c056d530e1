/*
 * Finds out which process holds a TCP port, whether that process belongs to the application, what
 * to call it, and when the port becomes free. The tests move from parsing the kernel's socket
 * tables to real listeners and spawned shells that pose as the service, then to the process table,
 * desktop entries and bind tests. Real sockets use ports picked by the system, and results are
 * filtered by pid where other programs could add rows. In the spawning test the order is fixed:
 * open the socket, start the child, wait for its command line, then close the parent's copy.
 */
#include "TAVRINMacRoutingCore/runtime/RuntimePortConflictPolicy.hpp"
#include "platform/proc/DesktopEntries.hpp"
#include "platform/proc/ProcNetTcp.hpp"
#include "platform/proc/ProcProcesses.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/proc/RuntimePortListenerProbe.hpp"
#include "platform/proc/RuntimePorts.hpp"
#include "support/TempDir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

// POSIX leaves it to the program to declare this variable; spawnHolder passes it on so the shell
// gets the test's environment.
extern char** environ;

namespace tavrin::platform {
namespace {

using testing::TempDir;
using testing::writeFile;

// A loopback listener on a port the system picks.
struct Listener {
    // A value of -1 means closed, which lets close() be called by a test and again by the
    // destructor.
    int fd = -1;
    std::int64_t port = 0;

    explicit Listener(bool ipv6 = false) {
        // Close-on-exec keeps this descriptor out of spawned programs. A child gets the socket
        // just through the duplicate made in spawnHolder, which does not carry the flag.
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::listen(fd, 4);
        // The address was bound with port 0, so the kernel chose the number and it has to be read
        // back. The storage type is large enough for either family.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    ~Listener() { close(); }
    // The port number is kept after closing, so a test can still ask who holds it. Resetting the
    // descriptor matters because the system may give the same number to another file.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Other programs may hold the same port numbers on other addresses: only `pid`'s rows are a
// test's.
std::vector<RuntimePortListener> rowsOf(pid_t pid, std::vector<RuntimePortListener> rows) {
    std::erase_if(rows, [pid](const RuntimePortListener& l) { return l.pid != pid; });
    return rows;
}

// A shell that runs `script` under the name argv0, holding `socketFd` as its descriptor 3.
pid_t spawnHolder(const std::string& argv0, const std::vector<std::string>& arguments,
                  int socketFd) {
    // The duplicate is made in the child before the shell starts, so the parent's descriptor table
    // stays as it was.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socketFd, 3);
    // The program started is /bin/sh, but /proc reports the argument list, so argv0 decides what
    // the process appears to be.
    std::vector<std::string> all{argv0};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `all`, which must be complete by now: growing it
    // later could move them.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number directly, and the caller sees any failure as -1.
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stopHolder(pid_t pid) {
    // Zero or a negative pid would make kill address a whole group of processes instead of one.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits until /proc shows the child's command line as given (the shell has started).
void awaitCommandLine(pid_t pid, const std::string& expected) {
    // A loaded machine can take seconds to start a shell.
    for (int i = 0; i < 6000; ++i) {
        // Gives up silently after 6000 rounds of 5 ms, at least 30 seconds. The caller's own
        // checks then report the wrong command line.
        if (proc::commandLine(pid).value_or("") == expected) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(ProcNetTcpTest, ReadsListenRowsOfBothTablesAndSkipsOthers) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 4242 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:1F91 0100007F:C000 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 4243 1 0000000000000000 100 0 0 10 0\n"
        "   2: garbage\n";
    // An IPv6 address is four 32-bit words, each with its bytes reversed: the last word 01000000
    // stands for 1, giving ::1. Port 4A9A is 19098.
    const std::string v6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:4A9A 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000     0        0 77 1 0000000000000000 100 0 0 10 "
        "0\n";
    EXPECT_EQ(proc::parseListeningSockets(v4, false),
              (std::vector<proc::ListeningSocket>{{false, "127.0.0.1", 8080, 4242, 1000}}));
    EXPECT_EQ(proc::parseListeningSockets(v6, true),
              (std::vector<proc::ListeningSocket>{{true, "::1", 19098, 77, 0}}));
}

TEST(ProcNetTcpTest, FindsOwnListenersOnEitherFamily) {
    Listener v4;
    Listener v6(true);
    // The request is unsorted, names one port twice and includes 0 and -3. The answer must still
    // have one row per listener, in ascending port order.
    const auto found =
        rowsOf(::getpid(), RuntimePortListenerProbe::listeners({v6.port, v4.port, v4.port, 0, -3},
                                                               std::nullopt, std::nullopt));
    ASSERT_EQ(found.size(), 2u);
    // The row's command has to be the full command line as /proc gives it, not a short name.
    const auto own = proc::commandLine(::getpid()).value_or("?");
    EXPECT_EQ(found[0].port, std::min(v4.port, v6.port));
    EXPECT_EQ(found[1].port, std::max(v4.port, v6.port));
    for (const auto& listener : found) {
        EXPECT_EQ(listener.pid, ::getpid());
        EXPECT_EQ(listener.command, own);
    }
    v4.close();
    v6.close();
    EXPECT_TRUE(rowsOf(::getpid(),
                       RuntimePortListenerProbe::listeners({v4.port}, std::nullopt, std::nullopt))
                    .empty());
}

// The real /proc is answered by the kernel's socket diagnostics: its rows must be the tables'.
TEST(ProcNetTcpTest, TheKernelsListenersAreTheTablesRows) {
    Listener v4;
    Listener v6(true);
    // Reads both tables straight from /proc through the parser tested above, as an independent
    // second opinion.
    auto tableRows = [] {
        std::vector<proc::ListeningSocket> rows;
        for (const bool ipv6 : {false, true}) {
            const auto table = testing::readFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
            const auto parsed = proc::parseListeningSockets(table, ipv6);
            rows.insert(rows.end(), parsed.begin(), parsed.end());
        }
        return rows;
    };
    const auto asked = proc::listeningSockets("/proc");
    const auto read = tableRows();
    for (const Listener* own : {&v4, &v6}) {
        SCOPED_TRACE(own->port);
        // The port finds the row; the comparison afterwards covers the whole row, including
        // address, inode and user.
        auto same = [&](const proc::ListeningSocket& s) { return s.port == own->port; };
        const auto fromKernel = std::find_if(asked.begin(), asked.end(), same);
        const auto fromTable = std::find_if(read.begin(), read.end(), same);
        ASSERT_NE(fromKernel, asked.end());
        ASSERT_NE(fromTable, read.end());
        EXPECT_EQ(*fromKernel, *fromTable);
    }
    // Other programs open and close listeners meanwhile; the two readings agree on the rest
    // where both see a socket.
    for (const auto& socket : asked) {
        // The inode identifies a socket, whereas a port can occur on several addresses. A socket
        // that is gone by the second reading is passed over.
        const auto match = std::find_if(read.begin(), read.end(),
                                        [&](const auto& row) { return row.inode == socket.inode; });
        if (match != read.end()) {
            EXPECT_EQ(socket, *match);
        }
    }
    v4.close();
    // A closed listener must vanish from a new query. IPv6 rows are left out of the check because
    // the same number may be in use there.
    const auto closed = proc::listeningSockets("/proc");
    EXPECT_TRUE(std::none_of(closed.begin(), closed.end(),
                             [&](const auto& s) { return s.port == v4.port && !s.ipv6; }));
}

TEST(ProcNetTcpTest, OwnedServiceAndCoreHoldersAreRecognised) {
    TempDir dir;
    const std::string bin = (dir / "bin").string();
    std::filesystem::create_directories(bin);
    const std::string support = dir.path().string();
    // The shell keeps descriptor 3 open, while "3<&-" closes it for each sleep. Otherwise the
    // sleep would inherit the socket and could hold the port for up to a second after the shell is
    // killed.
    const std::string script = "while :; do sleep 1 3<&-; done\n";

    struct Case {
        std::string name;
        std::string argv0;
        std::vector<std::string> arguments;
        std::string scriptFile;
        bool owned;
    };
    // The arguments are also a valid shell call: sh takes -f as an option of its own and runs the
    // next argument as a script, so the file with the YAML name holds the loop above. What follows
    // it becomes the script's parameters. The third row keeps the program and file name but moves
    // the config to a subfolder, which is enough to make it foreign.
    const std::vector<Case> cases = {
        {"service with candidate config",
         bin + "/TAVRINService",
         {"-f", support + "/TAVRINService.yaml.candidate"},
         support + "/TAVRINService.yaml.candidate",
         true},
        {"core with its temporary config",
         bin + "/TAVRINCore",
         {"-f", support + "/.tavrin-core-123.yaml", "-d", support},
         support + "/.tavrin-core-123.yaml",
         true},
        {"service of another folder",
         bin + "/TAVRINService",
         {"-f", support + "/elsewhere/TAVRINService.yaml"},
         support + "/elsewhere/TAVRINService.yaml",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third case names a subfolder that does not exist yet.
        std::filesystem::create_directories(std::filesystem::path(c.scriptFile).parent_path());
        writeFile(c.scriptFile, script);
        Listener socket;
        const pid_t pid = spawnHolder(c.argv0, c.arguments, socket.fd);
        ASSERT_GT(pid, 0);
        // /proc keeps the arguments apart by zero bytes; the expected text joins them with single
        // spaces, as the probe reports them.
        std::string expected = c.argv0;
        for (const auto& a : c.arguments) expected += " " + a;
        awaitCommandLine(pid, expected);
        // The socket stays open through the child's copy. Closing the parent's copy earlier would
        // leave nothing to pass on.
        socket.close();

        const auto found =
            rowsOf(pid, RuntimePortListenerProbe::listeners({socket.port}, support, bin));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], (RuntimePortListener{socket.port, pid, expected}));
        const auto kind = RuntimePortConflictPolicy::classify(found[0], support, bin);
        // The service and the core share this one tag, so both owned rows are checked against it.
        // For the foreign row it is enough that the tag differs.
        EXPECT_EQ(kind.tag == RuntimePortListenerKind::Tag::tavrinService, c.owned);
        stopHolder(pid);
    }
}

TEST(ResolveListenersTest, TracesHeldPortsThroughTheProcessTable) {
    const std::string support = "/home/u/.local/share/TAVRINTesk";
    // The table mixes usable and unusable rows: 42 runs with the config of the support folder, 43
    // with one in /tmp, and 44 is already among the visible listeners and ends in a carriage
    // return. The row with "x" has no numeric pid, and 45 has no command.
    const std::string table =
        "  1 /sbin/init\n"
        "42 /opt/t/TAVRINService -f " +
        support +
        "/TAVRINService.yaml\n"
        "43 /opt/t/TAVRINService -f /tmp/TAVRINService.yaml\n"
        "44 /opt/t/TAVRINCore -f " +
        support + "/.tavrin-core-9.yaml -d " + support +
        "\r\n"
        "x /opt/t/TAVRINCore -f " +
        support + "/.tavrin-core-9.yaml -d " + support +
        "\n"
        "45\n"
        "\n";
    const std::vector<RuntimePortListener> visible{{7890, 44, "visible"}};
    // Every port bindable: the table is not read.
    EXPECT_EQ(RuntimePortListenerProbe::resolveListeners({7890, 19090}, visible, {7890, 19090},
                                                         table, support, std::nullopt),
              visible);
    // Port 19090 is now missing from the bindable list and no visible listener accounts for it, so
    // the table is searched. Process 42 is added with port 0, because the table cannot say which
    // port it holds. Process 44 is not repeated and keeps its visible text.
    const auto resolved = RuntimePortListenerProbe::resolveListeners({7890, 19090}, visible, {7890},
                                                                     table, support, std::nullopt);
    EXPECT_EQ(resolved,
              (std::vector<RuntimePortListener>{
                  {7890, 44, "visible"},
                  {0, 42, "/opt/t/TAVRINService -f " + support + "/TAVRINService.yaml"}}));
}

TEST(ProcessIdentityTest, NamesOneProcessAndNotItsSuccessor) {
    const auto self = proc::captureProcessIdentity(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(proc::matchesRunningProcess(*self));
    auto other = *self;
    // A difference of one microsecond in the start time is enough to make it another process.
    other.startMicroseconds += 1;
    EXPECT_FALSE(proc::matchesRunningProcess(other));
    // Starting again from the captured values means the path is the one difference under test.
    other = *self;
    other.executablePath = "/usr/bin/true";
    EXPECT_FALSE(proc::matchesRunningProcess(other));

    const pid_t child = ::fork();
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its buffered output a second time.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for, so its /proc entry is gone. Before that it would still be
    // listed as a zombie.
    EXPECT_FALSE(proc::captureProcessIdentity(child));
}

TEST(DesktopEntriesTest, NamesTheProgramByItsEntry) {
    TempDir dir;
    // The first name belongs to another group and must not be used. The program path contains a
    // space and is quoted, so it has to be unquoted as one word before the arguments and %U are
    // dropped.
    writeFile(dir / "a.desktop",
              "[Desktop Action x]\nName=Wrong\n[Desktop Entry]\nName=Other VPN\nExec=\"/opt/other "
              "vpn/bin/ovpn\" --tray %U\n");
    // Exec has no folder here, so the entry is matched by file name and also covers
    // /usr/local/bin/plaintool.
    writeFile(dir / "b.desktop", "[Desktop Entry]\nName=Plain Tool\nExec=plaintool --x\n");
    // The content would match, but the file does not end in .desktop and is not considered.
    writeFile(dir / "c.txt", "[Desktop Entry]\nName=Ignored\nExec=/usr/bin/c\n");
    const std::vector<std::filesystem::path> dirs{dir.path()};
    EXPECT_EQ(proc::desktopEntryNameForExecutable("/opt/other vpn/bin/ovpn", dirs), "Other VPN");
    EXPECT_EQ(proc::desktopEntryNameForExecutable("/usr/local/bin/plaintool", dirs), "Plain Tool");
    EXPECT_FALSE(proc::desktopEntryNameForExecutable("/usr/bin/c", dirs));

    // A listener without an entry is named by the kernel's short name.
    Listener socket;
    // The command text is a decoy: the name must come from the pid, not from this string.
    RuntimePortListener self{socket.port, ::getpid(), "ignored"};
    EXPECT_EQ(RuntimePortListenerProbe::programName(self, "en", dirs),
              proc::shortName(::getpid()).value_or("?"));
}

TEST(RuntimePortsTest, BindTestsFollowLinuxRules) {
    // Port 0 needs its own refusal, since bind would accept it and choose a free port. 65536 is
    // one past the largest port.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}}) {
        EXPECT_FALSE(RuntimePortBindabilityProbe::canBindLoopback(bad));
        EXPECT_FALSE(RuntimePortBindabilityProbe::canBindLoopbackWithoutAddressReuse(bad));
    }
    Listener held;
    // On Linux, address reuse does not allow binding over a socket that is listening, so both
    // variants have to refuse.
    EXPECT_FALSE(RuntimePortBindabilityProbe::canBindLoopback(held.port));
    EXPECT_FALSE(RuntimePortBindabilityProbe::canBindLoopbackWithoutAddressReuse(held.port));
    EXPECT_FALSE(RuntimePortReleaseWaiter::waitUntilBindable({held.port}, 0, 0));
    EXPECT_TRUE(RuntimePortReleaseWaiter::waitUntilBindable({}, 0, 0));
    // Numbers outside the port range are not bindable, yet they do not hold up the wait. A list
    // made up of them counts as released, just like an empty one.
    EXPECT_TRUE(RuntimePortReleaseWaiter::waitUntilBindable({0, -5, 70000}, 0, 0));

    // The thread changes the descriptor and leaves the port number alone, so the main thread can
    // read the port while it waits.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.close();
    });
    // The check is non-fatal on purpose: returning here would destroy a thread that has not been
    // joined, which ends the program.
    EXPECT_TRUE(RuntimePortReleaseWaiter::waitUntilBindable({held.port}, 10, 0.005));
    release.join();
}

TEST(RuntimePortsTest, ControllerPortOrderWrapsAroundThePreferredPort) {
    struct Case {
        std::int64_t preferred;
        // An empty `tried` list means that the order is not compared for that row.
        std::set<std::int64_t> free;
        std::optional<std::int64_t> chosen;
        std::vector<std::int64_t> tried;
    };
    // From 19100 the search runs up to 19121 and then continues with 19090 to 19099: 22 + 10 = 32
    // ports, none of them twice.
    std::vector<std::int64_t> wrapped;
    for (std::int64_t p = 19100; p <= 19121; ++p) wrapped.push_back(p);
    for (std::int64_t p = 19090; p < 19100; ++p) wrapped.push_back(p);
    std::vector<std::int64_t> all;
    for (std::int64_t p = 19090; p <= 19121; ++p) all.push_back(p);
    // A preferred port outside the range, such as 80, starts the search at the lower end. In the
    // third row 19121 wins over the smaller 19095, because the ports above 19100 come before the
    // wrap. The last row shows that the search stops at the first free port.
    const std::vector<Case> cases = {
        {19100, {}, std::nullopt, wrapped},
        {80, {}, std::nullopt, all},
        {19100, {19095, 19121}, 19121, {}},
        {19090, {19090}, 19090, {19090}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> tried;
        const auto chosen =
            RuntimeControllerPortAllocator::select(c.preferred, 19090, 19121, [&](std::int64_t p) {
                // The callback records the order of the questions as well as answering them, so
                // the sequence can be compared and not just the result.
                tried.push_back(p);
                return c.free.count(p) > 0;
            });
        EXPECT_EQ(chosen, c.chosen);
        if (!c.tried.empty()) {
            EXPECT_EQ(tried, c.tried);
        }
    }
}

}  // namespace
}  // namespace tavrin::platform
