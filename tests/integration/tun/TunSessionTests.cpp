// The privileged helper's full-traffic session, end to end: the real daemon as root on a socket
// in a temporary root-owned folder, the app's client, the real service and the stand-in core with
// its TUN device, all in a network namespace of the test's own.
#define TAVRIN_HELPER_STAGE_DIR TAVRIN_TEST_STAGE_DIR
#define TAVRIN_HELPER_SOURCE_DIR TAVRIN_TEST_SOURCE_DIR
#include "support/HelperSession.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace tavrin;
using namespace std::chrono_literals;
using tavrin::testing::readFile;
using tavrin::testing::TempDir;
using tavrin::testing::writeFile;

namespace {

constexpr const char* kDevice = tavrin::testing::kHelperTunDevice;
constexpr const char* kSecret = tavrin::testing::kHelperAppSecret;
using tavrin::testing::eventually;
using tavrin::testing::HelperSession;
using tavrin::testing::ScopedNetworkNamespace;
using tavrin::testing::sendIntoTun;

// One request to 127.0.0.1:port; the status line of the answer, empty without one.
std::string httpStatus(std::uint16_t port, const std::string& request) {
    const int fd = tavrin::testing::connectLoopback(port);
    if (fd < 0) return {};
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

std::string get(std::uint16_t port, const std::string& path, const std::string& secret) {
    return httpStatus(port, "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                                "\r\n\r\n");
}

// sysfs shows the namespace that mounted it; the interface index is asked of this thread's.
bool deviceExists() {
    return ::if_nametoindex(kDevice) != 0;
}

bool routeThroughDevice() {
    std::ifstream routes("/proc/thread-self/net/route");
    std::string line;
    while (std::getline(routes, line)) {
        if (line.rfind(kDevice, 0) == 0) return true;
    }
    return false;
}

// Every file under root whose content holds needle.
std::vector<std::filesystem::path> filesHolding(const std::filesystem::path& root,
                                                const std::string& needle) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return found;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && readFile(it->path()).find(needle) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

bool alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

class TunSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper, its service and the TUN device need root";
        if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun here";
        ns_ = std::make_unique<ScopedNetworkNamespace>();
        if (!ns_->ok()) GTEST_SKIP() << "no network namespace can be made here";
    }
    void TearDown() override { ns_.reset(); }
    std::unique_ptr<ScopedNetworkNamespace> ns_;
};

TEST_F(TunSession, RunsTheCoreWithItsDeviceBehindTheGateAndLeavesNothingAfterStop) {
    HelperSession s;
    ASSERT_TRUE(s.startDaemon());
    runtime::PrivilegedTunClient client(s.clientOptions());
    auto pid = client.start(s.configuration());
    ASSERT_TRUE(pid) << pid.error().localizedDescription;
    ASSERT_GT(*pid, 0);
    std::string log;
    ASSERT_TRUE(eventually([&] {
        auto status = client.status();
        if (status) log = status->log;
        return log.find("[TUN] Tun adapter listening at: tavrin-e2e0") != std::string::npos;
    })) << log;
    EXPECT_TRUE(deviceExists());
    EXPECT_TRUE(routeThroughDevice());

    // A packet routed into the device reaches the core.
    sendIntoTun();
    EXPECT_TRUE(eventually([&] {
        auto status = client.status();
        if (status) log = status->log;
        return log.find("[TUN] first packet: 198.18.0.1 -> 198.18.0.2 proto 17") !=
               std::string::npos;
    })) << log;

    // The app's secret opens only the allow-list; the core's own secret is not the app's.
    ASSERT_TRUE(eventually([&] {
        return get(s.controllerPort, "/version", kSecret) == "HTTP/1.1 200 OK";
    })) << get(s.controllerPort, "/version", kSecret);
    EXPECT_EQ(get(s.controllerPort, "/proxies", kSecret), "HTTP/1.1 200 OK");
    EXPECT_EQ(get(s.controllerPort, "/version", "wrong"), "HTTP/1.1 401 Unauthorized");
    for (const std::string& request :
         {std::string("PUT /configs?force=true HTTP/1.1\r\nAuthorization: Bearer ") + kSecret +
              "\r\nContent-Length: 2\r\n\r\n{}",
          std::string("POST /restart HTTP/1.1\r\nAuthorization: Bearer ") + kSecret + "\r\n\r\n",
          std::string("GET /providers/proxies HTTP/1.1\r\nAuthorization: Bearer ") + kSecret +
              "\r\n\r\n",
          std::string("GET /proxies/%2e%2e/delay HTTP/1.1\r\nAuthorization: Bearer ") + kSecret +
              "\r\n\r\n",
          std::string("PATCH /configs HTTP/1.1\r\nAuthorization: Bearer ") + kSecret +
              "\r\nContent-Length: 23\r\n\r\n{\"tun\":{\"enable\":true}}"}) {
        EXPECT_EQ(httpStatus(s.controllerPort, request), "HTTP/1.1 403 Forbidden") << request;
    }
    const auto folders = std::vector<std::filesystem::directory_entry>(
        std::filesystem::directory_iterator(s.helperFolder()), {});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(folders.front().path() / "runtime.yaml"));

    ASSERT_TRUE(client.stop());
    EXPECT_FALSE(deviceExists());
    EXPECT_FALSE(routeThroughDevice());
    EXPECT_TRUE(eventually([&] { return !alive(*pid); }, 3s));
    EXPECT_TRUE(std::filesystem::is_empty(s.helperFolder()));
    EXPECT_TRUE(filesHolding(s.state, kSecret).empty());
    EXPECT_TRUE(filesHolding("/run/tavrin", kSecret).empty());
    EXPECT_EQ(get(s.controllerPort, "/version", kSecret), "");
    auto after = client.status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, 0);
}

TEST_F(TunSession, ADaemonKilledMidSessionLeavesNothingTheNextStartCannotClean) {
    HelperSession s;
    ASSERT_TRUE(s.startDaemon());
    runtime::PrivilegedTunClient client(s.clientOptions());
    auto pid = client.start(s.configuration());
    ASSERT_TRUE(pid) << pid.error().localizedDescription;
    ASSERT_TRUE(eventually([&] { return deviceExists(); }));

    s.killDaemon();
    // The app notices: its status request finds no helper, and it lets the connection go.
    auto status = client.status();
    EXPECT_TRUE(!status || !status->known || status->pid == 0);
    client.disconnect();
    // The service watches its parent and ends with its core; the device goes with them.
    EXPECT_TRUE(eventually([&] { return !alive(*pid); }, 10s));
    EXPECT_TRUE(eventually([&] { return !deviceExists(); }, 10s));
    EXPECT_FALSE(std::filesystem::is_empty(s.helperFolder()));  // the stale folder

    ASSERT_TRUE(s.startDaemon());
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(s.helperFolder()); }, 5s));
    auto again = client.start(s.configuration());
    ASSERT_TRUE(again) << again.error().localizedDescription;
    ASSERT_TRUE(eventually([&] { return deviceExists(); }));
    ASSERT_TRUE(client.stop());
    EXPECT_FALSE(deviceExists());
    EXPECT_TRUE(std::filesystem::is_empty(s.helperFolder()));
}

TEST_F(TunSession, RefusesConfigurationsThatNameFilesAndKeepsServing) {
    HelperSession s;
    ASSERT_TRUE(s.startDaemon());
    runtime::PrivilegedTunClient client(s.clientOptions());
    const std::string base = s.configuration();
    for (const std::string& bad :
         {base + "external-ui: /tmp/ui\n",
          base.substr(0, base.find("proxies")) + "proxies:\n  - {name: a, type: ss, script: x}\n",
          // The port opened to the network without this system's authentication.
          base.substr(0, base.find("allow-lan")) + "allow-lan: true\n" +
              base.substr(base.find("mode: rule"))}) {
        auto refused = client.start(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().localizedDescription,
                  "The privileged runtime configuration is invalid or contains unsupported file "
                  "options.");
    }
    EXPECT_FALSE(std::filesystem::exists(s.helperFolder()) &&
                 !std::filesystem::is_empty(s.helperFolder()));
    auto started = client.start(base);
    ASSERT_TRUE(started) << started.error().localizedDescription;
    ASSERT_TRUE(client.stop());
}

}  // namespace
