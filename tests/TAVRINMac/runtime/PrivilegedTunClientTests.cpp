/*
 * Runs the client of the privileged TUN helper, and the service built on it, against a fake helper
 * on a Unix socket. The fake answers on a thread of its own with whatever the test's function
 * returns, after a delay or by closing the connection. Each test starts the helper, points client
 * options at its socket and then checks both the client's result and how many requests arrived.
 * That count is what shows whether an answer came from the helper or was given locally.
 */
#include "TAVRINMac/runtime/PrivilegedTunClient.hpp"
#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"

#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

using namespace tavrin;
using namespace tavrin::privileged;
using namespace tavrin::runtime;
using namespace std::chrono_literals;
using tavrin::testing::TempDir;

namespace {

// A helper stand-in on a socket in a temporary folder: it answers each request with what
// `answer` returns (nothing closes the connection), after an optional delay.
struct FakeHelper {
    // An empty body closes the connection instead of replying. The delay comes before either.
    struct Answer {
        std::optional<std::string> body;
        std::chrono::milliseconds delay{0};
    };
    TempDir dir;
    std::function<Answer(const Request&)> answer;
    platform::UniqueFd listenFd;
    std::thread thread;
    // Raised on the helper's thread and read by the test, hence atomic. It counts a message once
    // it has been read, before it is answered.
    std::atomic<int> requests{0};

    explicit FakeHelper(std::function<Answer(const Request&)> reply) : answer(std::move(reply)) {
        listenFd = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = addressOf(path());
        EXPECT_EQ(
            ::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
        EXPECT_EQ(::listen(listenFd.get(), 4), 0);
        // Started last, when the socket already listens and all members are set up, so a client
        // may connect as soon as the constructor returns.
        thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes a blocked accept4 with an error, which ends serve(). A connection still
    // open would hold up the join, so the tests declare their client after the helper: it is
    // destroyed first and closes its end.
    ~FakeHelper() {
        ::shutdown(listenFd.get(), SHUT_RDWR);
        thread.join();
    }
    std::filesystem::path path() const { return dir / "helper.sock"; }
    // The path has to be shorter than sun_path, 108 bytes on Linux; the zeroed remainder of the
    // struct terminates it.
    static sockaddr_un addressOf(const std::filesystem::path& p) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, p.c_str(), p.native().size());
        return address;
    }
    // Serves one connection at a time: a second client waits in the listen queue until the first
    // is done. Leaving the inner loop closes the connection, leaving the outer one ends the
    // thread.
    void serve() {
        for (;;) {
            platform::UniqueFd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) return;
            for (;;) {
                auto body = readMessage(fd.get(), 10s);
                if (!body) break;
                ++requests;
                // Runs on this thread, so counters that a test's function shares with the test
                // have to be atomic.
                auto a = answer(decodeRequest(*body).value());
                std::this_thread::sleep_for(a.delay);
                if (!a.body || !writeMessage(fd.get(), *a.body, 2s)) break;
            }
        }
    }
};

struct ClientFixture {
    PrivilegedTunClientOptions options(const std::filesystem::path& socket) {
        PrivilegedTunClientOptions o;
        o.socketPath = socket;
        // The fake helper lives in this process, so the peer the client sees has the test's own
        // uid.
        o.helperUid = ::getuid();
        // Well below the 600 ms by which the slow answers are delayed, and ample for the prompt
        // ones.
        o.statusTimeout = 200ms;
        return o;
    }
};

bool isClientError(const Error& error, std::int64_t code) {
    return error.is(kPrivilegedTunErrorDomain, code);
}

}  // namespace

TEST(PrivilegedTunClientTest, WithoutAConnectionStatusAndStopAnswerLocally) {
    ClientFixture f;
    TempDir dir;
    PrivilegedTunClient client(f.options(dir / "absent.sock"));
    auto status = client.status();
    ASSERT_TRUE(status);
    // Pid 0 together with `known` means certainly not running, as opposed to a status that could
    // not be learned.
    EXPECT_EQ(status->pid, 0);
    EXPECT_TRUE(status->known);
    EXPECT_TRUE(client.stop());
}

// A pid makes a start succeed, a refusal keeps the helper's own text, and a reply with neither
// gets a fixed text.
TEST(PrivilegedTunClientTest, StartRepliesBecomeResults) {
    const struct {
        const char* name;
        std::string reply;
        std::optional<std::int32_t> pid;
        std::string error;
    } cases[] = {
        {"started", encodeReply(StartReply{321, std::nullopt}), 321, ""},
        {"helper's refusal", encodeReply(StartReply{0, "busy text"}), std::nullopt, "busy text"},
        {"no pid", encodeReply(StartReply{0, std::nullopt}), std::nullopt,
         "The privileged proxy core did not start."},
    };
    for (const auto& c : cases) {
        ClientFixture f;
        FakeHelper helper([&](const Request& r) -> FakeHelper::Answer {
            if (std::holds_alternative<StartRequest>(r)) return {c.reply};
            return {encodeReply(StatusReply{c.pid.value_or(0), "log"})};
        });
        PrivilegedTunClient client(f.options(helper.path()));
        auto started = client.start("tun: {}\n");
        ASSERT_EQ(started.ok(), c.pid.has_value()) << c.name;
        if (!started) {
            EXPECT_TRUE(isClientError(started.error(), kPrivilegedTunFailure)) << c.name;
            EXPECT_EQ(started.error().localizedDescription, c.error) << c.name;
        }
        // A failed start drops the connection; a good one keeps it.
        auto status = client.status();
        ASSERT_TRUE(status) << c.name;
        // After a good start the status goes to the helper, which makes 2 requests. After a failed
        // one it is answered locally and the count stays at 1.
        EXPECT_EQ(helper.requests.load(), c.pid ? 2 : 1) << c.name;
    }
}

TEST(PrivilegedTunClientTest, SlowStatusIsUnknownAndKeepsTheSession) {
    ClientFixture f;
    std::atomic<int> statuses{0};
    FakeHelper helper([&](const Request& r) -> FakeHelper::Answer {
        if (std::holds_alternative<StartRequest>(r))
            return {encodeReply(StartReply{55, std::nullopt})};
        const int n = ++statuses;
        // The first status is answered after 600 ms, when the client has given up at 200 ms; later
        // ones are answered at once.
        return {encodeReply(StatusReply{55, "status " + std::to_string(n)}), n == 1 ? 600ms : 0ms};
    });
    PrivilegedTunClient client(f.options(helper.path()));
    ASSERT_TRUE(client.start("tun: {}\n"));
    auto slow = client.status();
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->known);
    // The late answer to the first status is not taken for the answer to a later one.
    std::this_thread::sleep_for(700ms);
    // About 900 ms after the first request its late answer has been sent. "status 2" shows that it
    // was discarded and that the helper was asked again.
    auto next = client.status();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->known);
    EXPECT_EQ(next->pid, 55);
    EXPECT_EQ(next->log, "status 2");
}

TEST(PrivilegedTunClientTest, AHelperThatGoesAwayIsNoticedAndForgotten) {
    ClientFixture f;
    FakeHelper helper([&](const Request& r) -> FakeHelper::Answer {
        if (std::holds_alternative<StartRequest>(r))
            return {encodeReply(StartReply{9, std::nullopt})};
        return {std::nullopt};  // closes the connection, as a killed helper does
    });
    PrivilegedTunClient client(f.options(helper.path()));
    ASSERT_TRUE(client.start("tun: {}\n"));
    // The first status after the break reports the closed connection. That also forgets the
    // session, so the next one is answered locally with pid 0.
    auto broken = client.status();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(isProtocolError(broken.error(), ProtocolError::closed))
        << broken.error().localizedDescription;
    auto after = client.status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, 0);
}

TEST(PrivilegedTunClientTest, RefusesAHelperItCannotTrustAndAnUnapprovedStart) {
    ClientFixture f;
    FakeHelper helper([](const Request&) -> FakeHelper::Answer {
        return {encodeReply(StartReply{1, std::nullopt})};
    });
    auto options = f.options(helper.path());
    // A uid the helper's process cannot have here, so the check of the peer has to fail.
    options.helperUid = ::getuid() + 1;
    PrivilegedTunClient otherUser(options);
    auto refused = otherUser.start("secret: abc\n");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IdentityError::matches(refused.error()));
    // A socket in a folder others may change could be anyone's.
    ::chmod(helper.dir.path().c_str(), 0777);
    // The uid is right this time; the mode of the folder is the sole reason to refuse. It is put
    // back before the approval case below, which must fail for its own reason.
    PrivilegedTunClient openFolder(f.options(helper.path()));
    refused = openFolder.start("secret: abc\n");
    ::chmod(helper.dir.path().c_str(), 0700);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IdentityError::matches(refused.error()));
    EXPECT_EQ(helper.requests.load(), 0) << "nothing reaches an untrusted helper";

    auto unapproved = f.options(helper.path());
    // The approval's error comes out of start() unchanged, and no request is sent before it.
    unapproved.ensureApproved = [] {
        return Status(Error("Registration", 3, "approval required"));
    };
    PrivilegedTunClient client(unapproved);
    auto notApproved = client.start("tun: {}\n");
    ASSERT_FALSE(notApproved);
    EXPECT_EQ(notApproved.error().localizedDescription, "approval required");
    EXPECT_EQ(helper.requests.load(), 0);
}

TEST(HelperTunServiceTest, ASlowStatusAnswersWithTheLastOneTheHelperGave) {
    ClientFixture f;
    std::atomic<int> statuses{0};
    FakeHelper helper([&](const Request& r) -> FakeHelper::Answer {
        if (std::holds_alternative<StartRequest>(r))
            return {encodeReply(StartReply{77, std::nullopt})};
        if (std::holds_alternative<StopRequest>(r)) return {encodeReply(StopReply{std::nullopt})};
        const int n = ++statuses;
        return {encodeReply(StatusReply{77, "line " + std::to_string(n)}), n == 2 ? 600ms : 0ms};
    });
    HelperTunService service(f.options(helper.path()));
    ASSERT_EQ(service.start("tun: {}\n").value(), 77);
    auto first = service.status();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->log, "line 1");
    // The helper is slow once: the session is still the one it reported, not a stopped one.
    auto slow = service.status();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->pid, 77);
    // The service repeats the pid and log of the last answer it received, where the bare client
    // would report an unknown status.
    EXPECT_EQ(slow->log, "line 1");
    ASSERT_TRUE(service.stop());
    std::this_thread::sleep_for(700ms);
    auto after = service.status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->log, "line 3");
}
