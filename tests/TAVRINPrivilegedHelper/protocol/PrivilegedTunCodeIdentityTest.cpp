/*
 * Checks how each end of the privileged connection decides whether to accept the other.
 * verifyExecutable judges a file by owner, write permission and SHA-256 digest against a manifest;
 * verifyPeer applies a manifest to the process behind an accepted socket, and stillSameProgram
 * later tells whether that process still runs the same program. verifyServerPeer works the other
 * way round, judging a server by its uid and the folders that lead to its socket. The tests use
 * real files, sockets and a forked child.
 */
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace tavrin;
using namespace tavrin::privileged;
using tavrin::testing::TempDir;

namespace {

// A failed hash is reported and gives an empty string; EXPECT is used because the ASSERT macros
// need a function returning void.
std::string digestOf(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    auto digest = sha256OfDescriptor(fd.get());
    EXPECT_TRUE(digest);
    return digest ? *digest : std::string();
}

// The test binary itself stands for a shipped executable named "self".
MapManifest selfManifest() {
    return MapManifest({{"self", digestOf("/proc/self/exe")}});
}

// A child of this test process connected to a listener; it execs /bin/sleep when told to.
struct ConnectedChild {
    pid_t pid = -1;
    int accepted = -1;

    // Binding and listening come before the fork, so the child's connect finds a listening socket
    // whichever process runs first. The child then blocks in read until tellToExec sends its byte,
    // which keeps it on the test binary while the parent examines it. Leaving through _exit skips
    // the exit handlers and output buffers copied from the parent.
    explicit ConnectedChild(const std::filesystem::path& socketPath) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        pid = ::fork();
        if (pid == 0) {
            // This socket has no SOCK_CLOEXEC, so it stays open across execl and the connection
            // outlives the change of program; the test that checks the same connection again after
            // the exec depends on that.
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(2);
            char go = 0;
            if (::read(s, &go, 1) != 1) ::_exit(3);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~ConnectedChild() {
        if (accepted >= 0) ::close(accepted);
        // The guard matters for -1, which a failed fork leaves and a test sets after reaping: kill
        // with pid -1 would signal every process the user may signal. waitpid keeps the killed
        // child from staying a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void tellToExec() const { EXPECT_EQ(::write(accepted, "x", 1), 1); }
};

}  // namespace

TEST(PrivilegedTunCodeIdentityTest, ExecutableChecks) {
    TempDir dir;
    const auto file = dir / "TAVRINMac";
    tavrin::testing::writeFile(file, "#!/bin/true\nbuild 1\n");
    const std::string digest = digestOf(file);
    const MapManifest manifest({{"TAVRINMac", digest}, {"Other", std::string(64, '0')}});
    const struct {
        const char* name;
        mode_t mode;
        const char* identifier;
        bool accepted;
        const char* writers = nullptr;  // a refusal for the file's mode names it and the mend
    } cases[] = {
        {"matching digest", 0755, "TAVRINMac", true},
        {"read-only owner file", 0500, "TAVRINMac", true},
        {"writable by others", 0757, "TAVRINMac", false, "others (mode 0757)"},
        {"writable by its group", 0775, "TAVRINMac", false, "its group (mode 0775)"},
        {"writable by both", 0777, "TAVRINMac", false, "its group and others (mode 0777)"},
        {"another executable's digest", 0755, "Other", false},
        {"not in the manifest", 0755, "Missing", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        auto status = verifyExecutable(file, PeerRequirement{::getuid(), c.identifier, &manifest});
        EXPECT_EQ(status.ok(), c.accepted) << c.name;
        // The write bits decide the wording: 0757 & 022 is 002, so others are named; 0775 & 022 is
        // 020, the group; 0777 keeps both. The remaining refusals share one fixed text that does
        // not say which check failed.
        if (!status && c.writers) {
            EXPECT_TRUE(status.error().is(IdentityError::domain, IdentityError::writableByOthers))
                << c.name;
            EXPECT_EQ(
                status.error().localizedDescription,
                file.string() + " can be changed by " + c.writers +
                    ", so it cannot be trusted with privileged networking. Run: chmod go-w '" +
                    file.string() + "' and try again.")
                << c.name;
        } else if (!status) {
            EXPECT_TRUE(IdentityError::matches(status.error())) << c.name;
            EXPECT_EQ(status.error().localizedDescription, IdentityError::text);
        }
    }
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    // The new content is as long as the old, "build 2" for "build 1", so a comparison of sizes
    // would miss the change; the digest does not.
    tavrin::testing::writeFile(file, "#!/bin/true\nbuild 2\n");
    EXPECT_FALSE(verifyExecutable(file, PeerRequirement{::getuid(), "TAVRINMac", &manifest}))
        << "changed after the manifest";
    EXPECT_FALSE(
        verifyExecutable(dir / "absent", PeerRequirement{::getuid(), "TAVRINMac", &manifest}));
    EXPECT_FALSE(verifyExecutable(dir.path(), PeerRequirement{::getuid(), "TAVRINMac", &manifest}))
        << "a folder";
    EXPECT_FALSE(verifyExecutable(file, PeerRequirement{::getuid(), "TAVRINMac", nullptr}))
        << "no manifest";
}

TEST(PrivilegedTunCodeIdentityTest, ExecutableOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    TempDir dir;
    const auto file = dir / "TAVRINMac";
    tavrin::testing::writeFile(file, "program");
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    const MapManifest manifest({{"TAVRINMac", digestOf(file)}});
    // The digest stays valid, since chown leaves the content alone. The two checks then differ
    // only in the uid asked for: 1000 is refused and 65534, the new owner, is accepted, although
    // the test itself runs as root.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(verifyExecutable(file, PeerRequirement{1000, "TAVRINMac", &manifest}));
    EXPECT_TRUE(verifyExecutable(file, PeerRequirement{65534, "TAVRINMac", &manifest}));
}

TEST(PrivilegedTunCodeIdentityTest, PeerChecks) {
    TempDir dir;
    const MapManifest manifest = selfManifest();
    // The entry has the right name and the right length, 64 hex digits for SHA-256, so the refusal
    // must come from comparing digests and not from a missing entry.
    const MapManifest otherBuild({{"self", std::string(64, 'a')}});
    const struct {
        const char* name;
        uid_t uid;
        const ExecutableManifest* manifest;
        bool accepted;
    } cases[] = {
        {"same uid, executable in the manifest", ::getuid(), &manifest, true},
        {"another uid", ::getuid() + 1, &manifest, false},
        {"executable of another build", ::getuid(), &otherBuild, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each row binds a new path, s0, s1 and s2, because closing a listener leaves its socket
        // file behind and a second bind to that path would fail.
        ConnectedChild child(dir / ("s" + std::to_string(index++)));
        ASSERT_GE(child.accepted, 0);
        auto peer = verifyPeer(child.accepted, PeerRequirement{c.uid, "self", c.manifest});
        EXPECT_EQ(peer.ok(), c.accepted) << c.name;
        if (peer) {
            EXPECT_EQ(peer->pid, child.pid);
            EXPECT_TRUE(stillSameProgram(*peer));
        }
    }
}

TEST(PrivilegedTunCodeIdentityTest, PeerThatExecsAnotherProgramIsNoLongerTrusted) {
    TempDir dir;
    const MapManifest manifest = selfManifest();
    ConnectedChild child(dir / "s");
    ASSERT_GE(child.accepted, 0);
    auto peer = verifyPeer(child.accepted, PeerRequirement{::getuid(), "self", &manifest});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(stillSameProgram(*peer));
    child.tellToExec();
    bool changed = false;
    // The exec happens in another process at its own pace, so the answer is polled: at most 500
    // waits of 10 ms, about 5 seconds, ending at the first change.
    for (int i = 0; i < 500 && !changed; ++i) {
        changed = !stillSameProgram(*peer);
        if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(changed);
    // A new check of the same connection refuses the new program too.
    EXPECT_FALSE(verifyPeer(child.accepted, PeerRequirement{::getuid(), "self", &manifest}));
}

TEST(PrivilegedTunCodeIdentityTest, ExitedPeerIsNoLongerTrusted) {
    TempDir dir;
    const MapManifest manifest = selfManifest();
    ConnectedChild child(dir / "s");
    auto peer = verifyPeer(child.accepted, PeerRequirement{::getuid(), "self", &manifest});
    ASSERT_TRUE(peer);
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    // waitpid has freed the number, and the kernel may give it to another process; -1 keeps the
    // destructor from killing that one.
    child.pid = -1;
    EXPECT_FALSE(stillSameProgram(*peer));
}

namespace {

// A listener of this process at path and a connection to it: the server peer is this process.
struct ServerConnection {
    platform::UniqueFd listener;
    platform::UniqueFd client;
    // One thread can play both ends, because connect succeeds as soon as the connection is queued
    // in the listener's backlog, without an accept. The kernel reports the listening process as
    // the peer, so the pid expected later is getpid().
    explicit ServerConnection(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        listener = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        client = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
    }
};

}  // namespace

// The helper is trusted by the kernel's word alone: its uid, and a socket in a folder nobody
// else can change. Its executable is never read (an ordinary user may not open a root
// process's /proc/<pid>/exe).
TEST(PrivilegedTunCodeIdentityTest, ServerChecks) {
    // The rows vary the folder holding the socket and the one above it. Write permission for
    // others refuses either (0713, 0757), and for the group it refuses the socket's own (0771). A
    // sticky folder above, 01777, still passes, since the sticky bit keeps users from renaming or
    // removing entries they do not own; the socket's own folder gets no such exception.
    const struct {
        const char* name;
        mode_t socketFolder;
        mode_t above;
        uid_t uid;
        bool accepted;
    } cases[] = {
        {"the owner's closed folder", 0711, 0755, ::getuid(), true},
        {"a sticky folder above it", 0711, 01777, ::getuid(), true},
        {"another uid", 0711, 0755, ::getuid() + 1, false},
        {"its folder writable by the group", 0771, 0755, ::getuid(), false},
        {"its folder writable by others", 0713, 0755, ::getuid(), false},
        {"its own folder sticky and open", 01777, 0755, ::getuid(), false},
        {"a folder above writable by others", 0711, 0757, ::getuid(), false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto folder = dir / "run";
        std::filesystem::create_directory(folder);
        ServerConnection server(folder / "helper.sock");
        ASSERT_EQ(::chmod(folder.c_str(), c.socketFolder), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.above), 0);
        auto peer = verifyServerPeer(server.client.get(), folder / "helper.sock", c.uid);
        EXPECT_EQ(peer.ok(), c.accepted) << c.name;
        if (peer) {
            EXPECT_EQ(peer->pid, ::getpid()) << c.name;
        } else {
            EXPECT_TRUE(IdentityError::matches(peer.error())) << c.name;
        }
        ::chmod(dir.path().c_str(), 0700);
    }
    // From here the server and its uid are right and only the path is wrong: a regular file, a
    // relative name, then a folder reached by a symbolic link.
    TempDir dir;
    ServerConnection server(dir / "helper.sock");
    tavrin::testing::writeFile(dir / "file", "x");
    EXPECT_FALSE(verifyServerPeer(server.client.get(), dir / "file", ::getuid())) << "no socket";
    EXPECT_FALSE(verifyServerPeer(server.client.get(), "helper.sock", ::getuid())) << "relative";
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    ServerConnection linked(dir / "link" / "helper.sock");
    EXPECT_FALSE(verifyServerPeer(linked.client.get(), dir / "link" / "helper.sock", ::getuid()))
        << "a folder reached through a link";
}

TEST(PrivilegedTunCodeIdentityTest, ServerInAFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    TempDir dir;
    const auto folder = dir / "run";
    std::filesystem::create_directory(folder);
    ServerConnection server(folder / "helper.sock");
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    // chown changes the folder alone; the socket and the server process still belong to root,
    // matching the uid asked for, so the folder's owner is the sole reason to refuse.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(verifyServerPeer(server.client.get(), folder / "helper.sock", 0));
}
