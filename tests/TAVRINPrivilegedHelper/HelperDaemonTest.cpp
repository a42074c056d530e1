/*
 * Starts the built helper binary as a real child process and judges it from outside, by its socket
 * replies, its exit status and its error text. A test writes a manifest into a temporary folder,
 * starts the daemon with it, then either talks to it as a client or waits for it to end. The test
 * program is itself the client, so the digest put in the manifest decides whether it is accepted
 * as the app. The tests skip unless they run as root.
 */
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"
#include "platform/process/UniqueFd.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::privileged;
using namespace std::chrono_literals;
using tavrin::testing::TempDir;

namespace {

const std::string kDaemon = TAVRIN_TEST_STAGE_DIR "/bin/TAVRINPrivilegedHelper";

// A manifest signed with the development key, naming this test program as the app.
std::filesystem::path writeManifest(const TempDir& dir, const std::string& appDigest,
                                    bool sign = true) {
    BuildManifest manifest;
    manifest.addExecutable("TAVRINMac", appDigest);
    auto signer =
        crypto::Ed25519Signer::fromPEMFile(TAVRIN_TEST_SOURCE_DIR "/cmake/keys/manifest-dev.pem");
    EXPECT_TRUE(signer);
    manifest.signature =
        sign ? signer->sign(manifest.canonicalText()).value() : std::string(64, 'x');
    const auto path = dir / "manifest.json";
    tavrin::testing::writeFile(path, manifest.toJSON());
    return path;
}

// The daemon started directly as a child, on a socket in a temporary root-owned folder.
struct Daemon {
    // Stays positive only while there is a child left to reap; wait() resets it to -1.
    pid_t pid = -1;
    std::filesystem::path socket;
    std::filesystem::path errors;

    // The prefix goes ahead of the helper's own arguments, so a command such as setpriv can change
    // the user and then become the helper under the same pid. Its first word must be a full path,
    // because execv does not search PATH.
    Daemon(const TempDir& dir, const std::filesystem::path& manifest,
           std::vector<std::string> prefix = {}, const std::string& executable = kDaemon) {
        socket = dir / "helper.sock";
        errors = dir / "stderr";
        std::vector<std::string> args = std::move(prefix);
        for (const std::string& a :
             {executable, std::string("--socket"), socket.string(), std::string("--manifest"),
              manifest.string(), std::string("--client-uid"), std::string("0")}) {
            args.push_back(a);
        }
        pid = ::fork();
        if (pid == 0) {
            // Error output goes to a file, which the test can read whole once the child has ended.
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            // The pointers borrow the strings in args, which live until execv replaces the
            // process; execv needs the closing null. If it fails, _exit(127) ends the child
            // without returning into the test code or running its destructors.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Daemon() {
        // A child already reaped by wait() is skipped, as its pid may belong to another process by
        // now.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, waiting for it.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Retries for about 5 s (500 tries, 10 ms apart), because the child needs time to create its
    // socket after the fork. Each try uses a fresh descriptor, and an empty one is returned when
    // all fail, so callers check valid(). The address starts zeroed, which keeps the path
    // terminated while it is shorter than sun_path.
    platform::UniqueFd connect() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
        for (int i = 0; i < 500; ++i) {
            platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                0)
                return fd;
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }
};

std::string selfDigest() {
    // /proc/self/exe is the running test binary, the same program the daemon finds at the other
    // end of the socket.
    return crypto::sha256HexOfFile("/proc/self/exe").value();
}

Result<std::string> ask(int fd, const Request& request) {
    // A failed send returns its own error at once and does not wait 10 s for a reply.
    if (auto sent = writeMessage(fd, encodeRequest(request), 2s); !sent) return sent.takeError();
    return readMessage(fd, 10s);
}

}  // namespace

TEST(HelperDaemonTest, ServesTheAppAndEndsOnSigterm) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    TempDir dir;
    Daemon daemon(dir, writeManifest(dir, selfDigest()));
    auto client = daemon.connect();
    ASSERT_TRUE(client.valid());
    auto status = decodeStatusReply(ask(client.get(), StatusRequest{}).value());
    ASSERT_TRUE(status);
    // Pid 0 and an empty log are the answer while no session runs.
    EXPECT_EQ(status->pid, 0);
    EXPECT_EQ(status->log, "");
    // An empty configuration is refused inside a normal start reply, so the connection stays
    // intact and the reason can be read.
    auto invalid = decodeStartReply(ask(client.get(), StartRequest{""}).value());
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->error.value_or(""),
              helper::description(helper::TunHelperError::invalidConfiguration));
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
}

TEST(HelperDaemonTest, EndsOnceItsLastClientHasGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    TempDir dir;
    Daemon daemon(dir, writeManifest(dir, selfDigest()));
    {
        auto client = daemon.connect();
        // The answer proves that this client was accepted and served, so its leaving at the end of
        // the block is what lets the daemon end by itself.
        ASSERT_TRUE(ask(client.get(), StatusRequest{}));
    }
    EXPECT_EQ(daemon.wait(), 0);
}

TEST(HelperDaemonTest, RefusesAnAppOfAnotherBuild) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    TempDir dir;
    // The digest has the length of a SHA-256 in hex but is not this program's, so the manifest is
    // validly signed and only the app fails to match.
    Daemon daemon(dir, writeManifest(dir, std::string(64, '0')));
    auto client = daemon.connect();
    ASSERT_TRUE(client.valid());
    // The app's user hears why, and nothing is started.
    auto answer = ask(client.get(), StartRequest{"tun: {enable: true}\n"});
    ASSERT_TRUE(answer);
    auto refused = decodeStartReply(*answer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->pid, 0);
    EXPECT_EQ(refused->error.value_or(""), IdentityError::text);
}

TEST(HelperDaemonTest, StartupFailures) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    const struct {
        const char* name;
        bool signedManifest;
        // Put before the helper on the command line; empty means it is started directly as root.
        std::vector<std::string> prefix;
        std::string_view message;
        bool copied = false;  // run from a copy in a folder its group may write
    } cases[] = {
        {"manifest with a bad signature",
         false,
         {},
         helper::description(helper::TunHelperError::invalidBundle)},
        {"started by an ordinary user",
         true,
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
         helper::description(helper::TunHelperError::insecureStorage)},
        {"run from a folder others may change",
         true,
         {},
         helper::description(helper::TunHelperError::invalidBundle),
         true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string executable = kDaemon;
        if (c.copied) {
            std::filesystem::create_directory(dir / "bin");
            executable = (dir / "bin" / "TAVRINPrivilegedHelper").string();
            std::filesystem::copy_file(kDaemon, executable);
            // Only the folder's mode changes, so the refusal comes from where the program lies and
            // not from its contents.
            std::filesystem::permissions(dir / "bin", std::filesystem::perms::group_write,
                                         std::filesystem::perm_options::add);
        }
        Daemon daemon(dir, writeManifest(dir, selfDigest(), c.signedManifest), c.prefix,
                      executable);
        // Waiting first makes sure the error file is complete before it is read.
        const int status = daemon.wait();
        const std::string errors = tavrin::testing::readFile(daemon.errors);
        // These results mean the command could not be run at all, for instance because uid 65534
        // cannot enter the build folder, and so say nothing about the helper.
        if (status == 126 || status == 127 ||
            errors.find("Permission denied") != std::string::npos) {
            GTEST_SKIP() << c.name << ": the unprivileged user cannot run the build's bin/ ("
                         << errors << ")";
        }
        EXPECT_EQ(status, 1) << c.name;
        // The whole error text is compared, so an extra line would fail the case as well.
        EXPECT_EQ(errors, "TAVRIN privileged helper: " + std::string(c.message) + "\n") << c.name;
        EXPECT_FALSE(std::filesystem::exists(daemon.socket)) << c.name;
    }
}
