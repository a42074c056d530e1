/*
 * Runs the listener on real Unix sockets inside the test process, which is server and client at
 * once, so the peer check sees this program's own uid and digest. The fixture chains a fake
 * runtime world, a coordinator and the listener, and runs the listener on a thread of its own.
 * Tests act as clients and compare the replies with what happened in the fake world and with the
 * number of idle exits. Effects of a closed connection come from the other thread, so they are
 * polled for and not read once.
 */
#include "TAVRINPrivilegedHelper/PrivilegedTunListener.hpp"

#include "TAVRINPrivilegedHelper/FakeTunRuntime.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace tavrin;
using namespace tavrin::helper;
using namespace tavrin::privileged;
using namespace std::chrono_literals;
using tavrin::testing::RuntimeWorld;
using tavrin::testing::TempDir;

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
    // The zeroed struct keeps the path terminated as long as it is shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

std::string selfDigest() {
    // The manifest must list the digest of the running binary for this process to be accepted as
    // the app.
    platform::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    return sha256OfDescriptor(fd.get()).value();
}

// A listener on a socket in a temporary folder, serving this test process as the app.
struct Served {
    TempDir dir;
    // The order of the members matters: the coordinator is built from the world's factory, and the
    // listener uses the manifest, the socket and the counter declared above it. Destruction runs
    // in reverse, so what is used goes last.
    RuntimeWorld world;
    MapManifest manifest;
    std::shared_ptr<TunSessionCoordinator> coordinator =
        std::make_shared<TunSessionCoordinator>(world.factory());
    // Atomic because the listener's callback raises it while the test thread reads it.
    std::atomic<int> idleExits{0};
    platform::UniqueFd listenFd;
    std::unique_ptr<PrivilegedTunListener> listener;
    std::thread thread;

    // A test can falsify the uid or the digest separately and so see how the listener treats each
    // mismatch.
    explicit Served(ListenerOptions options = {}, uid_t clientUid = ::getuid(),
                    std::string appDigest = selfDigest())
        : manifest({{"TAVRINMac", std::move(appDigest)}}) {
        listenFd = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = addressOf(dir / "helper.sock");
        EXPECT_EQ(
            ::bind(listenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
        // From here on the kernel queues connections, so a client can connect before the thread
        // has reached run() and needs no retries.
        EXPECT_EQ(::listen(listenFd.get(), 16), 0);
        // Replaces whatever client the caller's options held. It points at this object's manifest,
        // and the thread and callback capture this, so the fixture has to stay where it was built.
        options.client = PeerRequirement{clientUid, "TAVRINMac", &manifest};
        listener = std::make_unique<PrivilegedTunListener>(listenFd.get(), options, coordinator,
                                                           [this] { ++idleExits; });
        thread = std::thread([this] { listener->run(); });
    }
    ~Served() {
        // The stop request lets run() return, the join waits for that, and only then may the
        // listener go. Destroying the thread while still joinable would end the whole program.
        listener->requestStop();
        thread.join();
        listener.reset();
    }

    platform::UniqueFd connect() const {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = addressOf(dir / "helper.sock");
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                  0);
        return fd;
    }
};

Result<std::string> ask(int fd, const Request& request) {
    if (auto sent = writeMessage(fd, encodeRequest(request), 2s); !sent) return sent.takeError();
    return readMessage(fd, 5s);
}

// True when the helper closed the connection without answering.
bool closedByHelper(int fd) {
    // An answer gives false, and so does an error other than these two. An io error counts as
    // closed because a peer that closes with unread bytes pending can show up as a reset
    // connection.
    auto answer = readMessage(fd, 5s);
    return !answer && (isProtocolError(answer.error(), ProtocolError::closed) ||
                       isProtocolError(answer.error(), ProtocolError::io));
}

template <class Predicate>
bool eventually(Predicate predicate) {
    // Polls for about 5 s, then checks one last time after the final sleep.
    for (int i = 0; i < 500; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

}  // namespace

// A small configuration that passes the check: tun with enable, a loopback controller and a
// secret.
const std::string kValid = "tun:\n  enable: true\nexternal-controller: 127.0.0.1:9090\nsecret: s\n";

TEST(PrivilegedTunListenerTest, ServesOwnersAndStopsTheSessionOfAClosedConnection) {
    Served served;
    auto first = served.connect();
    auto second = served.connect();

    auto status = decodeStatusReply(ask(first.get(), StatusRequest{}).value());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, 0);
    auto started = decodeStartReply(ask(first.get(), StartRequest{kValid}).value());
    ASSERT_TRUE(started);
    // 100 is the pid of the first runtime the fake world makes.
    EXPECT_EQ(started->pid, 100);
    EXPECT_FALSE(started->error);

    // One session exists at a time: another connection can neither start a second nor stop the one
    // it does not own.
    auto refused = decodeStartReply(ask(second.get(), StartRequest{kValid}).value());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->pid, 0);
    EXPECT_EQ(refused->error.value_or(""), description(TunHelperError::busy));
    auto notOwner = decodeStopReply(ask(second.get(), StopRequest{}).value());
    ASSERT_TRUE(notOwner);
    EXPECT_EQ(notOwner->error.value_or(""), description(TunHelperError::busy));

    // No stop request is sent; closing the owner's connection is enough to end its session.
    first.reset();
    EXPECT_TRUE(eventually([&] { return !served.world.made[0]->running; }));
    // The helper counts as idle only after this last client has gone, although the session ended
    // earlier.
    second.reset();
    EXPECT_TRUE(eventually([&] { return served.idleExits.load() == 1; }));
}

TEST(PrivilegedTunListenerTest, AClientArrivingAsTheLastLeavesIsServed) {
    ListenerOptions options;
    options.idleDelay = 0ms;  // the idle check runs as soon as a client leaves
    Served served(options);
    auto held = served.connect();
    ASSERT_TRUE(ask(held.get(), StatusRequest{}));
    // Each newcomer is still being checked, or not yet accepted, when the one before leaves.
    for (int round = 0; round < 20; ++round) {
        // connect() returns once the kernel has queued the newcomer, so it is already waiting when
        // the held connection closes. An idle check that looked only at accepted clients could end
        // the helper here.
        auto next = served.connect();
        held.reset();
        ASSERT_TRUE(ask(next.get(), StatusRequest{})) << "round " << round;
        held = std::move(next);
    }
    // Twenty handovers must not have caused a single idle exit; the real one follows once nobody
    // is left.
    EXPECT_EQ(served.idleExits.load(), 0);
    held.reset();
    EXPECT_TRUE(eventually([&] { return served.idleExits.load() == 1; }));
}

TEST(PrivilegedTunListenerTest, BadInputEndsOnlyThatConnection) {
    ListenerOptions options;
    options.idleDelay = 1h;  // the helper would end once idle; here it keeps serving
    Served served(options);
    // Builds a message by hand: the length as four bytes, highest first, then the body. A length
    // of 17 becomes 0, 0, 0, 17. The length is passed separately so that it can disagree with the
    // body, as in the last case, which announces 100 bytes and sends 7.
    const auto frame = [](std::uint32_t length, const std::string& body) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        return out + body;
    };
    const struct {
        const char* name;
        std::string bytes;
        bool closeWriting;
    } cases[] = {
        {"not JSON", frame(5, "hello"), false},
        {"unknown kind", frame(17, R"({"kind":"reload"})"), false},
        {"wrong type", frame(29, R"({"kind":"start","configuration":1})"), false},
        {"oversized", frame(0x7FFFFFFF, ""), false},
        {"zero length", frame(0, ""), false},
        {"closed mid-message", frame(100, "{\"kind\""), true},
    };
    for (const auto& c : cases) {
        auto bad = served.connect();
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        ASSERT_EQ(::send(bad.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        // Only the sending side closes, so the helper sees the stream end while the test can still
        // read its reaction.
        if (c.closeWriting) ::shutdown(bad.get(), SHUT_WR);
        EXPECT_TRUE(closedByHelper(bad.get())) << c.name;
        // A new client after each bad one shows that the listener itself kept running.
        auto good = served.connect();
        auto status = ask(good.get(), StatusRequest{});
        ASSERT_TRUE(status) << c.name;
        EXPECT_TRUE(decodeStatusReply(*status)) << c.name;
    }
}

TEST(PrivilegedTunListenerTest, RefusesAClientOfAnotherUser) {
    Served served({}, ::getuid() + 1);
    // The result of the write below is ignored, since the helper may have closed already. A wrong
    // uid gets no answer at all, whereas a wrong digest under the right uid is told the reason.
    auto client = served.connect();
    (void)writeMessage(client.get(), encodeRequest(StatusRequest{}), 1s);
    EXPECT_TRUE(closedByHelper(client.get()));
    EXPECT_TRUE(served.world.made.empty());
}

TEST(PrivilegedTunListenerTest, TellsTheAppsUserWhyItsProgramWasRefused) {
    Served served({}, ::getuid(), std::string(64, '0'));
    auto client = served.connect();
    auto answer = ask(client.get(), StartRequest{kValid});
    ASSERT_TRUE(answer);
    auto refused = decodeStartReply(*answer);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->pid, 0);
    EXPECT_EQ(refused->error.value_or(""), IdentityError::text);
    // The refusal is the last message; the connection is closed after it.
    EXPECT_TRUE(closedByHelper(client.get()));
    EXPECT_TRUE(served.world.made.empty());
}

// Linux gives no proof of what a peer of the app's uid runs: it can pass the identity check as
// this program and then be steered (LD_PRELOAD, ptrace, an exec() after the check). What
// holds against it is the uid and the configuration check on every start, here with keys
// whose tags hide a file option.
TEST(PrivilegedTunListenerTest, ATrustedPeerIsStillHeldByTheConfigurationCheck) {
    Served served;
    auto client = served.connect();
    // Both texts go over one connection, so this also shows that a refused start does not end it.
    // No runtime may have been made by the end.
    for (const std::string& hidden :
         {kValid +
              "proxies:\n  - {name: a, type: trojan, !!binary Y2VydGlmaWNhdGU=: /etc/shadow}\n",
          kValid + "proxies:\n  - {name: a, type: vless, ws-opts: {}, !!binary cGF0aA==: /x}\n"}) {
        auto answer = ask(client.get(), StartRequest{hidden});
        ASSERT_TRUE(answer);
        auto refused = decodeStartReply(*answer);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->pid, 0);
        EXPECT_EQ(refused->error.value_or(""), description(TunHelperError::invalidConfiguration));
    }
    EXPECT_TRUE(served.world.made.empty());
}

TEST(PrivilegedTunListenerTest, ASilentClientLeavesItsPlaceAtTheDeadline) {
    ListenerOptions options;
    // With a single place, the second client can be served only if the silent one has really given
    // its place up. The long idle delay keeps the helper from ending in between.
    options.maxClients = 1;
    options.messageDeadline = 200ms;
    options.idleDelay = 1h;
    Served served(options);
    auto silent = served.connect();
    EXPECT_TRUE(closedByHelper(silent.get()));
    auto next = served.connect();
    EXPECT_TRUE(ask(next.get(), StatusRequest{}));
}

TEST(PrivilegedTunListenerTest, CapsConcurrentClients) {
    ListenerOptions options;
    options.maxClients = 2;
    options.idleDelay = 1h;
    Served served(options);
    auto one = served.connect();
    auto two = served.connect();
    // Both clients are answered before the third connects, so both places are certainly taken by
    // then.
    ASSERT_TRUE(ask(one.get(), StatusRequest{}));
    ASSERT_TRUE(ask(two.get(), StatusRequest{}));
    auto third = served.connect();
    EXPECT_TRUE(closedByHelper(third.get()));
    one.reset();
    // A freed place serves the next client.
    bool served3 = eventually([&] {
        // A client over the limit is closed, so each attempt needs a new connection. The first
        // ones may still be refused, because the listener frees the place on its own thread.
        auto next = served.connect();
        return ask(next.get(), StatusRequest{}).ok();
    });
    EXPECT_TRUE(served3);
}
