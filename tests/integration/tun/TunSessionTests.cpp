// The privileged helper's full-traffic session, end to end: the real daemon as root on a socket
// in a temporary root-owned folder, the app's client as the ordinary user 65534 (as a user runs
// it: it cannot read the root helper's /proc/<pid>/exe), the real service and the stand-in core
// with its TUN device, all in a network namespace of the test's own.
#define TAVRIN_HELPER_STAGE_DIR TAVRIN_TEST_STAGE_DIR
#define TAVRIN_HELPER_SOURCE_DIR TAVRIN_TEST_SOURCE_DIR
#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "support/HelperSession.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/Spawned.hpp"
#include "support/UnprivilegedTunClient.hpp"

#include <boost/asio/io_context.hpp>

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
using tavrin::testing::UnprivilegedTunClient;

// A session whose app is the client fixture run as the ordinary user.
struct UserSession : HelperSession {
    UserSession()
        : HelperSession(UnprivilegedTunClient::uid, tavrin::testing::tunClientFixture()) {}
    // The helper client alone (the runtime manager unused).
    std::unique_ptr<UnprivilegedTunClient> client() const {
        auto c = std::make_unique<UnprivilegedTunClient>(
            socket, std::vector<std::string>{tavrin::testing::kHelperBin.string(), "0", "0"});
        EXPECT_TRUE(c->running());
        return c;
    }
};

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
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/setpriv")) << "setpriv (util-linux) runs "
                                                                    "the app as an ordinary user";
        if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun here";
        ns_ = std::make_unique<ScopedNetworkNamespace>();
        if (!ns_->ok()) GTEST_SKIP() << "no network namespace can be made here";
    }
    void TearDown() override { ns_.reset(); }
    std::unique_ptr<ScopedNetworkNamespace> ns_;
};

TEST_F(TunSession, RunsTheCoreWithItsDeviceBehindTheGateAndLeavesNothingAfterStop) {
    UserSession s;
    ASSERT_TRUE(s.startDaemon());
    auto owned = s.client();
    auto& client = *owned;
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
    // And an answer comes back through it: the core replies to a ping itself.
    const auto pinged =
        tavrin::testing::runSystemTool("ping", {"-c", "1", "-W", "5", "-n", "198.18.0.2"});
    EXPECT_TRUE(pinged) << pinged.error().localizedDescription;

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
    // The service keeps its root copy in the session's own folder, apart from sessions beside it.
    EXPECT_TRUE(std::filesystem::exists(s.serviceRoot / "tavrinservice.yaml"));

    ASSERT_TRUE(client.stop());
    EXPECT_FALSE(deviceExists());
    EXPECT_FALSE(routeThroughDevice());
    EXPECT_TRUE(eventually([&] { return !alive(*pid); }, 3s));
    EXPECT_TRUE(std::filesystem::is_empty(s.helperFolder()));
    EXPECT_TRUE(filesHolding(s.state, kSecret).empty());
    EXPECT_TRUE(filesHolding(s.serviceRoot, kSecret).empty());
    EXPECT_TRUE(filesHolding("/run/tavrin", kSecret).empty());
    EXPECT_EQ(get(s.controllerPort, "/version", kSecret), "");
    auto after = client.status();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pid, 0);
}

TEST_F(TunSession, ADaemonKilledMidSessionLeavesNothingTheNextStartCannotClean) {
    UserSession s;
    ASSERT_TRUE(s.startDaemon());
    auto owned = s.client();
    auto& client = *owned;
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
    UserSession s;
    ASSERT_TRUE(s.startDaemon());
    auto owned = s.client();
    auto& client = *owned;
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

// The threads of a process, from its status.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The gate's port is open to every local user: a thousand clients of another uid that trickle
// their requests neither starve the app nor end the helper.
TEST_F(TunSession, AThousandSlowClientsOfAnotherUserLeaveTheAppAnsweredAndTheHelperAlive) {
    UserSession s;
    ASSERT_TRUE(s.startDaemon());
    auto owned = s.client();
    auto& client = *owned;
    auto pid = client.start(s.configuration());
    ASSERT_TRUE(pid) << pid.error().localizedDescription;
    ASSERT_TRUE(eventually(
        [&] { return get(s.controllerPort, "/version", kSecret) == "HTTP/1.1 200 OK"; }));
    auto other = s.client();
    auto flood =
        other->ask("flood " + std::to_string(s.controllerPort) + " 1000", std::chrono::minutes(3));
    ASSERT_TRUE(UnprivilegedTunClient::ok(flood)) << boost::json::serialize(flood);
    EXPECT_EQ(flood.at("connected").to_number<std::int64_t>(), 1000);

    EXPECT_EQ(get(s.controllerPort, "/version", kSecret), "HTTP/1.1 200 OK");
    EXPECT_EQ(get(s.controllerPort, "/proxies", kSecret), "HTTP/1.1 200 OK");
    auto status = client.status();
    ASSERT_TRUE(status) << status.error().localizedDescription;
    EXPECT_EQ(status->pid, *pid);
    ASSERT_TRUE(s.daemon->running());
    EXPECT_FALSE(s.daemon->tryWait().value().has_value()) << "the helper ended";
    EXPECT_LT(threadsOf(s.daemon->pid()), 100) << "a thread per slow client";

    ASSERT_TRUE(UnprivilegedTunClient::ok(other->ask("flood-stop")));
    ASSERT_TRUE(client.stop());
    EXPECT_TRUE(eventually([&] { return !alive(*pid); }, 3s));
}

}  // namespace

// The app's runtime manager, as the ordinary user, through the real helper: a start in Full
// Traffic, a routing edit and a switch to Smart Rules that each replace the helper's session
// without a disconnect, then a stop that leaves nothing.
TEST_F(TunSession, TheRuntimeManagerRunsFullTrafficThroughTheRealHelper) {
    UserSession s;
    ASSERT_TRUE(s.startDaemon());
    // This installation: the build's service and core with the session's signed manifest.
    const auto bin = s.dir / "app-bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"TAVRINService", "TAVRINCore"})
        std::filesystem::copy_file(tavrin::testing::kHelperBin / name, bin / name);
    std::filesystem::copy_file(s.manifestPath, bin / "tavrin-manifest.json");
    UnprivilegedTunClient app(s.socket, {bin.string(), std::to_string(s.mixedPort),
                                         std::to_string(tavrin::testing::freeLoopbackPort())});
    ASSERT_TRUE(app.running());
    const auto snapshot = [&] {
        auto answer = app.ask("manager-snapshot");
        EXPECT_TRUE(UnprivilegedTunClient::ok(answer)) << boost::json::serialize(answer);
        return answer;
    };
    const auto pidOf = [](const boost::json::object& answer) {
        return static_cast<pid_t>(answer.at("privilegedPID").to_number<std::int64_t>());
    };
    const auto controllerAnswers = [&](const boost::json::object& answer) {
        const auto port =
            static_cast<std::uint16_t>(answer.at("controllerPort").to_number<std::int64_t>());
        return get(port, "/version", std::string(answer.at("controllerSecret").as_string())) ==
               "HTTP/1.1 200 OK";
    };

    // The rendered configuration names its own device: any new interface is it.
    const auto baseline = runtime::RuntimeManager::networkInterfaceNames();
    auto started = app.ask("manager-start tun");
    ASSERT_TRUE(UnprivilegedTunClient::ok(started)) << boost::json::serialize(started);
    const auto first = snapshot();
    EXPECT_TRUE(first.at("usesPrivilegedHelper").as_bool());
    const pid_t firstPID = pidOf(first);
    ASSERT_GT(firstPID, 0);
    EXPECT_GT(runtime::RuntimeManager::networkInterfaceNames().size(), baseline.size());
    // The app's controller address is the helper's gate, with the session's secret.
    EXPECT_TRUE(controllerAnswers(first));

    // A routing edit in Full Traffic: the helper runs the new configuration, still connected.
    auto edited = app.ask("manager-reload tun");
    ASSERT_TRUE(UnprivilegedTunClient::ok(edited)) << boost::json::serialize(edited);
    const auto afterEdit = snapshot();
    EXPECT_TRUE(afterEdit.at("usesPrivilegedHelper").as_bool());
    const pid_t editedPID = pidOf(afterEdit);
    EXPECT_GT(editedPID, 0);
    EXPECT_NE(editedPID, firstPID);
    EXPECT_TRUE(eventually([&] { return !alive(firstPID); }, 5s));
    EXPECT_TRUE(controllerAnswers(afterEdit));
    EXPECT_GT(runtime::RuntimeManager::networkInterfaceNames().size(), baseline.size());

    // Full Traffic to Smart Rules: the helper's session goes on without its device.
    auto switched = app.ask("manager-switch rule tun");
    ASSERT_TRUE(UnprivilegedTunClient::ok(switched)) << boost::json::serialize(switched);
    const auto afterSwitch = snapshot();
    EXPECT_TRUE(afterSwitch.at("usesPrivilegedHelper").as_bool());
    EXPECT_GT(pidOf(afterSwitch), 0);
    EXPECT_TRUE(controllerAnswers(afterSwitch));
    EXPECT_TRUE(eventually(
        [&] { return runtime::RuntimeManager::networkInterfaceNames() == baseline; }, 5s));
    // And on to Global Proxy the same way.
    auto global = app.ask("manager-switch global rule");
    ASSERT_TRUE(UnprivilegedTunClient::ok(global)) << boost::json::serialize(global);
    EXPECT_TRUE(controllerAnswers(snapshot()));

    const pid_t last = pidOf(snapshot());
    ASSERT_TRUE(UnprivilegedTunClient::ok(app.ask("manager-stop")));
    EXPECT_EQ(runtime::RuntimeManager::networkInterfaceNames(), baseline);
    EXPECT_TRUE(eventually([&] { return !alive(last); }, 3s));
    EXPECT_TRUE(std::filesystem::is_empty(s.helperFolder()));
    EXPECT_TRUE(
        filesHolding(s.state, std::string(first.at("controllerSecret").as_string())).empty());
    EXPECT_FALSE(snapshot().at("usesPrivilegedHelper").as_bool());
}
