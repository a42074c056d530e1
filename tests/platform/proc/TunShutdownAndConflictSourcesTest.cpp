/*
 * Checks tunnel shutdown over real loopback HTTP and the detection of other tunnels from a made-up
 * sysfs tree. ControllerStub serves on its own thread, one connection per scripted status, while
 * the drainer under test sends its requests from the test thread; the recorded requests are read
 * once the drainer has returned. The detection test writes interface directories into a temporary
 * folder, lists them, and hands that list to the conflict policy.
 */
#include "TAVRINMacRoutingCore/runtime/ExternalTunConflictPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/TunRuntimeShutdownDrainer.hpp"
#include "platform/proc/ExternalTunConnections.hpp"
#include "platform/proc/LoopbackControllerTransport.hpp"
#include "support/TempDir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A controller stand-in on loopback: answers each request with the next status of its script
// (0: never answers), and records the request heads and bodies.
class ControllerStub {
public:
    // Binding with port zero lets the kernel choose a free one, so getsockname has to follow bind
    // to learn it. The thread starts last, once the descriptor and port it shares with the test
    // are set.
    explicit ControllerStub(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes an accept that is still blocked, so serve() returns and the
    // join can finish. Held clients are closed after the join because serve() adds to that list
    // without a lock.
    ~ControllerStub() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (const int held : held_) ::close(held);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (const int status : statuses_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char chunk[2048];
            // TCP may split the head over several reads, so keep reading until the blank line that
            // ends it, or until the peer closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            // 24 is the length of the body {"tun":{"enable":false}}, and 4 that of the blank-line
            // marker. The body can arrive after the head, and without this extra read the recorded
            // request might lack it.
            if (request.find("Content-Length: 24") != std::string::npos &&
                request.size() < request.find("\r\n\r\n") + 4 + 24) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n > 0) request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the answer goes out, so a client that has its response can count
                // on the request being listed.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (status == 0) {
                // Left open on purpose: closing it would show the client an end of stream at once
                // instead of making it wait for its own time limit.
                held_.push_back(client);
                continue;
            }
            const std::string answer =
                "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
            // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE, which
            // would end the whole test process.
            [[maybe_unused]] const auto n =
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::vector<int> statuses_;
    std::vector<int> held_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

TEST(TunRuntimeShutdownDrainerTest, SendsBothCallsAndNeedsTwoSuccesses) {
    struct Case {
        std::vector<int> statuses;
        bool drained;
    };
    // A refused first call (401) must not hold back the second, and a second call that is never
    // answered must fail within the time bound below. Two requests are expected in all three
    // cases.
    for (const Case& c : {Case{{204, 204}, true}, Case{{401, 204}, false}, Case{{200, 0}, false}}) {
        ControllerStub stub(c.statuses);
        const TunRuntimeShutdownDrainer drainer(stub.base(), "s3cret",
                                                sendLoopbackControllerRequest);
        const auto started = Clock::now();
        EXPECT_EQ(drainer.prepareForShutdown(), c.drained);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
        const auto requests = stub.requests();
        ASSERT_EQ(requests.size(), 2u);
        // rfind with position 0 can match just at the start, so this is a prefix test.
        EXPECT_EQ(requests[0].rfind("PATCH /configs HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(requests[0].find("Authorization: Bearer s3cret\r\n"), std::string::npos);
        EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(requests[0].find("\r\n\r\n{\"tun\":{\"enable\":false}}"), std::string::npos);
        EXPECT_EQ(requests[1].rfind("DELETE /connections HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(requests[1].find("Content-Type"), std::string::npos);
    }

    // Nobody listening: two quick failures.
    std::string closedBase;
    {
        // An empty script ends serve() at once. Leaving the block closes the listener, and its
        // port is then one where connections are refused.
        ControllerStub gone({});
        closedBase = gone.base();
    }
    int calls = 0;
    const TunRuntimeShutdownDrainer nobody(closedBase, "x", [&](const ControllerRequest& request) {
        ++calls;
        return sendLoopbackControllerRequest(request);
    });
    EXPECT_FALSE(nobody.prepareForShutdown());
    // The second call is made even though the first found nobody.
    EXPECT_EQ(calls, 2);
    // Only loopback addresses are ever contacted.
    EXPECT_EQ(sendLoopbackControllerRequest({"GET", "http://192.0.2.1:9090/version", 0.1, {}, {}}),
              std::nullopt);

    std::vector<std::string> order;
    // The comma expression records the step and then returns false, so stop has to run even after
    // a failed drain.
    EXPECT_FALSE(PrivilegedTunShutdownSequence::run([&] { return order.push_back("drain"), false; },
                                                    [&] { order.push_back("stop"); }));
    EXPECT_EQ(order, (std::vector<std::string>{"drain", "stop"}));
}

TEST(ExternalTunConnectionsTest, TunAndWireGuardInterfacesThatAreUpConflict) {
    testing::TempDir sys;
    const auto net = sys / "class/net";
    const auto make = [&](const std::string& name, const std::string& state, bool tun,
                          bool wireguard) {
        std::filesystem::create_directories(net / name);
        testing::writeFile(net / name / "operstate", state + "\n");
        testing::writeFile(net / name / "uevent", std::string("INTERFACE=") + name +
                                                      (wireguard ? "\nDEVTYPE=wireguard\n" : "\n"));
        if (tun) testing::writeFile(net / name / "tun_flags", "0x1002\n");
    };
    // Of the four interfaces just wg0 is listed: eth0 is no tunnel, tavrin0 is the name passed in
    // as our own, and tun9 is down. The state "unknown" does not rule an interface out, as wg0
    // shows.
    make("eth0", "up", false, false);
    make("tavrin0", "unknown", true, false);
    make("tun9", "down", true, false);
    make("wg0", "unknown", false, true);
    const std::string list = tunInterfaceConnectionList("tavrin0", sys.path());
    EXPECT_EQ(list, "* (Connected) wg0 wireguard \"wg0\"\n");
    EXPECT_EQ(ExternalTunConflictPolicy::conflictingServiceName(true, list), "wg0");
    EXPECT_EQ(externalTunConnectionList("tavrin0", sys.path(), false), list);
    // A missing tree gives an empty list, not an exception.
    EXPECT_EQ(tunInterfaceConnectionList("x", sys.path() / "missing"), "");
}

}  // namespace
}  // namespace tavrin::platform
