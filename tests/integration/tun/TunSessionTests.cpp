// The privileged helper's full-traffic session, end to end: the real daemon as root on a socket
// in a temporary root-owned folder, the app's client, the real service and the stand-in core with
// its TUN device, all in a network namespace of the test's own.
#define TAVRIN_HELPER_STAGE_DIR TAVRIN_TEST_STAGE_DIR
#define TAVRIN_HELPER_SOURCE_DIR TAVRIN_TEST_SOURCE_DIR
#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "support/HelperSession.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/NetworkNamespaces.hpp"
#include "support/Spawned.hpp"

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

namespace {

// Never asks for an administrator: the test installs nothing.
class NoAdministrator final : public runtime::AdministratorRunner {
public:
    Status run(const std::filesystem::path&, const std::vector<std::string>&) override {
        return Error("Test", 1, "no administrator in this test");
    }
};

boost::json::object tunTestNode(const std::string& name) {
    return {{"id", "n-" + name},
            {"name", name},
            {"region", "Japan"},
            {"protocols",
             boost::json::array{boost::json::object{
                 {"type", "vless"},
                 {"server", "127.0.0.1"},
                 {"port", 443},
                 {"auth", boost::json::object{{"uuid", "5f0e8c4e-3d7a-4f43-9a38-2c1e6a1b7d10"}}},
                 {"reality", boost::json::object{
                                 {"publicKey", "6zECpstYZ2XQH60yRSPsC8Z7nv1qLZWJwTWt_t95Isw"}}}}}}};
}

template <class T>
T await(boost::asio::io_context& context, boost::asio::awaitable<T> flow) {
    auto running = tavrin::testing::spawn(context.get_executor(), std::move(flow));
    while (!running->done.load()) {
        context.run_for(std::chrono::milliseconds(20));
        if (context.stopped()) context.restart();
    }
    if (running->error) std::rethrow_exception(running->error);
    return std::move(*running->value);
}

}  // namespace

TEST_F(TunSession, TheRuntimeManagerRunsFullTrafficThroughTheRealHelper) {
    HelperSession s;
    ASSERT_TRUE(s.startDaemon());
    // This installation: the build's service and core with the session's signed manifest.
    const auto bin = s.dir / "app-bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"TAVRINService", "TAVRINCore"})
        std::filesystem::copy_file(tavrin::testing::kHelperBin / name, bin / name);
    std::filesystem::copy_file(s.manifestPath, bin / "tavrin-manifest.json");
    runtime::RuntimeManagerOptions options;
    options.supportDirectory = s.dir / "support";
    options.executableDirectory = bin;
    options.packaged = true;
    options.manifestKeys = runtime::trustedManifestKeys();
    options.language = [] { return std::string("en"); };
    options.connectivityProbeURLs = {};
    options.controllerPorts = tavrin::testing::freeLoopbackPorts(3);
    options.administrator = std::make_shared<NoAdministrator>();
    options.privilegedService = std::make_shared<runtime::HelperTunService>(s.clientOptions());
    auto manager = std::make_unique<runtime::RuntimeManager>(options);
    boost::asio::io_context context;

    runtime::RuntimeStartRequest request;
    request.mode = ProxyMode::tun;
    request.manifest = std::make_shared<const boost::json::object>(
        boost::json::object{{"nodes", boost::json::array{tunTestNode("Tokyo 1")}}});
    request.mixedPort = s.mixedPort;
    std::vector<std::string> log;
    request.onLog = [&log](std::string_view level, std::string_view message) {
        log.push_back(std::string(level) + ": " + std::string(message));
    };
    // The rendered configuration names its own device: any new interface is it.
    const auto baseline = runtime::RuntimeManager::networkInterfaceNames();
    auto started = await(context, manager->startAsync(request));
    ASSERT_TRUE(started) << started.error().localizedDescription << "\n" << manager->tail();
    const auto snapshot = await(context, manager->snapshotAsync());
    EXPECT_TRUE(snapshot.usesPrivilegedHelper);
    ASSERT_TRUE(snapshot.privilegedPID);
    EXPECT_GT(runtime::RuntimeManager::networkInterfaceNames().size(), baseline.size());
    // The app's controller address is the helper's gate, with the session's secret.
    EXPECT_EQ(get(static_cast<std::uint16_t>(snapshot.activeControllerPort), "/version",
                  snapshot.controllerSecret),
              "HTTP/1.1 200 OK");
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "info: Full Traffic (TUN) started through the approved background service"),
              log.end());

    ASSERT_TRUE(await(context, manager->stopAsync(false)));
    EXPECT_EQ(runtime::RuntimeManager::networkInterfaceNames(), baseline);
    EXPECT_TRUE(eventually([&] { return !alive(*snapshot.privilegedPID); }, 3s));
    EXPECT_TRUE(std::filesystem::is_empty(s.helperFolder()));
    EXPECT_TRUE(filesHolding(s.state, snapshot.controllerSecret).empty());
    manager.reset();
}
