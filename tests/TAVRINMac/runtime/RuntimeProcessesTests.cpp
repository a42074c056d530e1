/*
 * Checks how runtime processes, PID files, listening ports and left-over configuration copies are
 * recognised. Argument ownership and port choice are plain decisions fed from tables and lambdas,
 * while the other tests use real files in temporary folders and a real loopback socket. Ownership
 * is judged against a pair of folders, one for data and an optional one for binaries. The listener
 * test passes folders that match nothing, so the test process itself plays the foreign listener.
 */
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"

#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening loopback socket on a port the system picks.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        // The socket was bound to port 0, so the real port is known only by asking the socket
        // afterwards.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The port stays taken as long as the object lives, so keep it in scope until the last check
    // on the port.
    ~Listener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(RuntimeProcesses, OwnedArgumentsAreExactlyTheServiceAndCoreForms) {
    const RuntimeOwnedFolders folders{"/home/u/TAVRINTesk", fs::path("/opt/t/bin")};
    // The refused rows each bend an accepted form in one place: another file, an extra argument,
    // another binary folder, a slash inside the copy's name, another folder after -d. The last row
    // has no arguments at all.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"/opt/t/bin/TAVRINService", "-f", "/home/u/TAVRINTesk/TAVRINService.yaml"}, true},
        {{"/opt/t/bin/TAVRINService", "-f", "/home/u/TAVRINTesk/TAVRINService.yaml.candidate"},
         true},
        {{"/opt/t/bin/TAVRINCore", "-f", "/home/u/TAVRINTesk/.tavrin-core-ab12.yaml", "-d",
          "/home/u/TAVRINTesk"},
         true},
        {{"/opt/t/bin/TAVRINService", "-f", "/tmp/other.yaml"}, false},
        {{"/opt/t/bin/TAVRINService", "-f", "/home/u/TAVRINTesk/TAVRINService.yaml", "-x"}, false},
        {{"/usr/bin/TAVRINService", "-f", "/home/u/TAVRINTesk/TAVRINService.yaml"}, false},
        {{"/opt/t/bin/TAVRINCore", "-f", "/home/u/TAVRINTesk/.tavrin-core-a/b.yaml", "-d",
          "/home/u/TAVRINTesk"},
         false},
        {{"/opt/t/bin/TAVRINCore", "-f", "/home/u/TAVRINTesk/.tavrin-core-ab12.yaml", "-d", "/"},
         false},
        {{}, false},
    };
    for (const auto& [arguments, owned] : cases) {
        EXPECT_EQ(isOwnedServiceArguments(arguments, folders), owned)
            << (arguments.empty() ? "" : arguments.back());
    }
    // The same arguments were accepted above; without a known binaries folder even they are
    // refused.
    EXPECT_FALSE(isOwnedServiceArguments(cases[0].first, {"/home/u/TAVRINTesk", std::nullopt}));
}

TEST(RuntimeProcesses, PIDFilesAreReadOnlyWhenPlainAndOurs) {
    testing::TempDir dir;
    // Surrounding blanks and a plus sign are tolerated, so " +77 " gives 77. Zero and negative
    // numbers must not get through, because kill() takes them as process groups, and the long
    // number does not fit a pid_t.
    const std::pair<std::string, std::optional<pid_t>> cases[] = {
        {"1234\n", 1234},    {" +77 ", 77},        {"text", std::nullopt},
        {"0", std::nullopt}, {"-3", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        testing::writeFile(dir / "p.pid", content);
        EXPECT_EQ(readPIDFile(dir / "p.pid"), expected) << content;
    }
    // The target holds a valid 55, so the refusal below can only come from the link.
    testing::writeFile(dir / "real.pid", "55\n");
    fs::create_symlink(dir / "real.pid", dir / "link.pid");
    EXPECT_EQ(readPIDFile(dir / "link.pid"), std::nullopt);
    fs::create_directory(dir / "folder.pid");
    EXPECT_EQ(readPIDFile(dir / "folder.pid"), std::nullopt);
    EXPECT_EQ(readPIDFile(dir / "absent.pid"), std::nullopt);
}

TEST(RuntimeProcesses, ListenersComeFromProcAndForeignOnesAreNeverOwned) {
    Listener socket;
    const RuntimeOwnedFolders folders{"/nowhere", fs::path("/nowhere/bin")};
    // The port is asked for twice, next to 0 and -1, yet one entry is expected: duplicates and
    // impossible ports add nothing.
    const auto found = listenersOn({socket.port, 0, -1, socket.port}, folders);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, socket.port);
    EXPECT_EQ(found[0].pid, ::getpid());
    EXPECT_FALSE(found[0].command.empty());
    EXPECT_EQ(classifyListener(found[0], folders), RuntimePortListenerKind::foreign);
    // The listener above still holds the port, so a bind must fail.
    EXPECT_FALSE(canBindLoopback(socket.port));
    // Never signalled: this test process is not an own service.
    EXPECT_FALSE(signalIfOwned(::getpid(), SIGTERM, folders));
}

TEST(RuntimeProcesses, PortChoicePrefersTheLastPortAndFallsBackInOrder) {
    const std::vector<int> candidates{19090, 19091, 19092};
    EXPECT_EQ(selectControllerPort(19091, candidates, [](int) { return true; }), 19091);
    // The last port is refused, so the search starts at the head of the list and 19090 wins.
    EXPECT_EQ(selectControllerPort(19091, candidates, [](int p) { return p != 19091; }), 19090);
    // A last port outside the list is tried too; once 20000, 19090 and 19091 are refused, 19092 is
    // left.
    EXPECT_EQ(selectControllerPort(20000, candidates, [](int p) { return p == 19092; }), 19092);
    EXPECT_EQ(selectControllerPort(19090, candidates, [](int) { return false; }), std::nullopt);
}

TEST(RuntimeProcesses, SweepRemovesOnlyLeftConfigurationCopies) {
    testing::TempDir dir;
    testing::TempDir outside;
    for (const char* name :
         {".tavrin-core-1.yaml", "TAVRINService.yaml.candidate", "TAVRINService.yaml.candidate-AB",
          "TAVRINService.yaml.rollback-CD", "TAVRINService.yaml", "notes.yaml"})
        testing::writeFile(dir / name, "secret: x\n");
    testing::writeFile(outside / "target.yaml", "keep");
    // The link's name fits the pattern of a copy, but links are left alone and the file behind
    // them keeps its content.
    fs::create_symlink(outside / "target.yaml", dir / ".tavrin-core-link.yaml");
    sweepConfigurationCopies(dir.path());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorted by byte, the dot comes before capitals and
    // capitals before small letters.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".tavrin-core-link.yaml", "TAVRINService.yaml",
                                              "notes.yaml"}));
    EXPECT_EQ(testing::readFile(outside / "target.yaml"), "keep");
}

}  // namespace
}  // namespace tavrin::runtime
