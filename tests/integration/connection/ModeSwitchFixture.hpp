#pragma once
// A running connection for the switches: the model driven through the bridge, the real
// TAVRINService with the stand-in core on loopback, and the system proxy on GNOME's keyfile
// settings with the real watchdog. As root (CI) the service would take its root road, so each
// test runs its body again as the unprivileged user 65534 (run-unprivileged.sh).
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxyRuntimeAdapter.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/GSettingsKeyfile.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace tavrin::testing {

namespace fs = std::filesystem;

inline int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One node with a VLESS REALITY and a Hysteria2 proxy, as the service lists it.
inline boost::json::object switchTestNode(const std::string& name) {
    return {
        {"id", "n-" + name},
        {"name", name},
        {"region", "Japan"},
        {"protocols",
         boost::json::array{
             boost::json::object{
                 {"type", "vless"},
                 {"server", "127.0.0.1"},
                 {"port", 443},
                 {"auth", boost::json::object{{"uuid", "5f0e8c4e-3d7a-4f43-9a38-2c1e6a1b7d10"}}},
                 {"reality", boost::json::object{{"publicKey",
                                                  "6zECpstYZ2XQH60yRSPsC8Z7nv1qLZWJwTWt_t95Isw"}}}},
             boost::json::object{{"type", "hysteria2"},
                                 {"server", "127.0.0.1"},
                                 {"port", 8443},
                                 {"auth", boost::json::object{{"password", "p"}}}}}}};
}

class ModeSwitchFixture : public ::testing::Test {
public:
    static inline const fs::path stage = TAVRIN_TEST_STAGE_DIR;

    // True in the root parent, which has run this test again as 65534 and reported its result.
    bool ranUnprivileged() const { return reran_; }

    void SetUp() override {
        if (::geteuid() == 0) {
            rerunUnprivileged();
            return;
        }
        if (!useKeyfileProxySettings(dir.path() / "config"))
            GTEST_SKIP() << "GNOME's proxy schema (gsettings-desktop-schemas) is not installed";
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        seedCorporateProxy();
        userProxy = proxySettingsSnapshot();

        bin = dir.path() / "bin";
        home = dir.path() / "home";
        support = home / ".local/share/TAVRINTesk";
        fs::create_directories(bin);
        fs::create_directories(support);
        for (const char* name : {"TAVRINService", "TAVRINCore"})
            fs::copy_file(stage / "bin" / name, bin / name);
        fs::copy_file(stage / "bin" / std::string(platform::ResourceLocator::kManifestName),
                      bin / std::string(platform::ResourceLocator::kManifestName));
        mixedPort = freeLoopbackPort();

        auto server = standins::LoopbackHTTPServer::start({});
        ASSERT_TRUE(server);
        target = std::move(*server);
        target->route("GET", "/generate_204", [](const standins::StandinRequest&) {
            return standins::StandinResponse::text(204, "");
        });
    }

    void TearDown() override {
        if (reran_) return;
        if (model) {
            model.reset();
            actor.poll();
        }
        if (manager) {
            auto stop = manager->stopAsync(false);
            (void)run(std::move(stop));
            manager.reset();
        }
        proxy.reset();
    }

    // The runtime manager over this test's installation, the fault switches of the stand-in
    // core set, and the model that drives it.
    void makeModel() {
        runtime::RuntimeManagerOptions options;
        options.supportDirectory = support;
        options.executableDirectory = bin;
        options.packaged = true;
        options.manifestKeys = runtime::trustedManifestKeys();
        options.language = [] { return std::string("en"); };
        options.serviceEnvironment["HOME"] = home.string();
        for (const auto& [name, value] : faults) options.serviceEnvironment[name] = value;
        options.connectivityProbeURLs = {target->baseURL() + "/generate_204"};
        systemproxy::MacSystemProxy::Options proxyOptions;
        proxyOptions.store = std::make_shared<platform::GSettingsSystemProxyStore>();
        proxyOptions.watchdogExecutable = (stage / "bin" / "TAVRINMac").string();
        proxyOptions.runtimeDirectory = support;
        proxy = std::make_shared<systemproxy::MacSystemProxy>(std::move(proxyOptions));
        options.systemProxy = std::make_shared<systemproxy::MacSystemProxyRuntimeAdapter>(proxy);
        manager = std::make_shared<runtime::RuntimeManager>(std::move(options));

        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        model = std::make_shared<AppModel>(services);
        model->connection().setRuntimeManager(manager);
        model->set(&AppState::mixedPort, static_cast<std::int64_t>(mixedPort));
        model->set(&AppState::language, std::string("en"));
        const boost::json::array nodes{switchTestNode("Tokyo 1"), switchTestNode("Osaka 2")};
        model->set(&AppState::manifest, boost::json::object{{"nodes", nodes}});
        std::vector<ProxyNode> list;
        for (const auto& node : nodes) list.push_back(ProxyNode::from(node.as_object(), "Japan"));
        model->set(&AppState::nodes, list);
        model->set(&AppState::selectedNodeId, std::string("n-Tokyo 1"));
    }

    // Connects in `mode` with the system proxy on, as the connect road leaves a connection.
    void connect(ProxyMode mode) {
        model->set(&AppState::selectedMode, mode);
        auto& connection = model->connection();
        ConnectionArea::ScopedStartRequest request;
        request.mode = mode;
        request.manifest = model->state().manifest;
        request.selectedNode = model->nodes().selectedRuntimeNode();
        request.mixedPort = mixedPort;
        request.applySystemProxy = mode != ProxyMode::tun;
        auto started = std::make_shared<Status>();
        auto flow = [](ConnectionArea& area, ConnectionArea::ScopedStartRequest r,
                       std::shared_ptr<Status> out) -> boost::asio::awaitable<void> {
            *out = co_await area.runScopedRuntimeStart(area.runtimeSessionScope(), std::move(r));
        };
        run(flow(connection, std::move(request), started));
        ASSERT_TRUE(*started) << started->error().localizedDescription << "\n" << manager->tail();
        model->set(&AppState::connected, true);
        model->set(
            &AppState::connectionStartedAt,
            std::optional<std::chrono::system_clock::time_point>(std::chrono::system_clock::now()));
    }

    // Starts an act as the page posts it; `finish` runs it to the end.
    std::shared_ptr<Spawned<Nothing>> post(const std::string& json) {
        auto body = boost::json::parse(json).as_object();
        return spawn(actor.executor(),
                     bridge::BridgeDispatcher::dispatch(model, hooks, std::move(body)));
    }
    void finish(const std::shared_ptr<Spawned<Nothing>>& running) {
        ASSERT_TRUE(actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(running->error);
        actor.poll();
    }
    void act(const std::string& json) { finish(post(json)); }
    void switchMode(ProxyMode mode) {
        act(R"({"act":"mode","mode":")" + std::string(rawValue(mode)) + R"("})");
    }

    template <class T>
    T run(boost::asio::awaitable<T> flow) {
        auto running = spawn(actor.executor(), std::move(flow));
        EXPECT_TRUE(actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)));
        if constexpr (!std::is_void_v<T>) return std::move(*running->value);
    }

    // The last snapshot pushed to the page.
    boost::json::object snapshot() {
        actor.poll();
        const auto text = desktop.lastSnapshot();
        if (!text) return {};
        return boost::json::parse(*text).as_object();
    }
    bool logged(std::string_view level, std::string_view text) const {
        for (const auto& line : model->state().logs)
            if (line.level == level && line.message.find(text) != std::string::npos) return true;
        return false;
    }
    // The mode-switch records of the persistent log, oldest first.
    std::vector<boost::json::object> switchRecords() const {
        std::vector<boost::json::object> records;
        std::ifstream in(dir.path() / "state" / "TAVRIN" / "TAVRINMac.log");
        std::string line;
        while (std::getline(in, line)) {
            const auto brace = line.find('{');
            if (brace == std::string::npos) continue;
            auto value = boost::json::parse(line.substr(brace));
            if (value.is_object() && value.as_object().contains("event"))
                records.push_back(value.as_object());
        }
        return records;
    }
    std::string coreMode() {
        auto read = [](runtime::RuntimeManager& runtime) -> boost::asio::awaitable<std::string> {
            auto answer = co_await runtime.coreModeAsync();
            co_return answer ? answer->mode : std::string("unreadable");
        };
        return run(read(*manager));
    }
    bool systemProxyOnMixedPort() { return run(manager->hasTAVRINSystemProxyAsync(mixedPort)); }

    // Nothing of the runtime is left and the user's own proxy settings are back.
    void expectNothingLeft() {
        EXPECT_FALSE(run(manager->isTunRunningAsync()));
        EXPECT_TRUE(run(manager->verifyCompleteShutdownAsync(mixedPort, std::chrono::seconds(3))));
        EXPECT_TRUE(platform::proc::tcpListeners({mixedPort}).empty());
        const runtime::RuntimeOwnedFolders folders{support, bin};
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto pid = platform::proc::parsePID(entry.path().filename().string());
            EXPECT_FALSE(pid && runtime::isOwnedServiceProcess(*pid, folders)) << *pid;
        }
        EXPECT_EQ(proxySettingsSnapshot(), userProxy);
    }

    TempDir dir;
    fs::path bin, home, support;
    int mixedPort = 0;
    std::map<std::string, std::string> faults;
    std::unique_ptr<standins::LoopbackHTTPServer> target;
    std::string userProxy;
    std::shared_ptr<systemproxy::MacSystemProxy> proxy;
    std::shared_ptr<runtime::RuntimeManager> manager;
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();

private:
    void rerunUnprivileged() {
        reran_ = true;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        platform::ProcessOptions options;
        options.executable =
            std::string(TAVRIN_TEST_SOURCE_DIR) + "/tests/support/run-unprivileged.sh";
        options.arguments = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name};
        options.standardOutput = platform::StdioMode::pipe;
        options.standardError = platform::StdioMode::pipe;
        auto ran = platform::runAndCapture(std::move(options), std::chrono::minutes(5));
        ASSERT_TRUE(ran) << ran.error().localizedDescription;
        EXPECT_TRUE(ran->status.exited() && ran->status.exitCode() == 0)
            << ran->standardOutput << ran->standardError;
        EXPECT_NE(ran->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos)
            << ran->standardOutput;
    }

    bool reran_ = false;
};

}  // namespace tavrin::testing
