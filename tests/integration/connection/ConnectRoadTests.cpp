// The connect road end to end through the page's bridge: sign in at the stand-in service,
// connect, and traffic through the mixed port reaches the target through the selected node's
// real server (v2ray, trojan); the disconnect leaves nothing behind. The real TAVRINService runs
// the stand-in core; the system proxy is GNOME's keyfile settings with the real watchdog. As
// root (CI) the service would take its root road, so each test runs again as user 65534.
#include "integration/connection/ModeSwitchFixture.hpp"
#include "integration/standins/CoreProcess.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/nodes/NodeServers.hpp"

#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/process/RunAndCapture.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "standins/service/accountdata/DemoNodes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <csignal>

namespace tavrin::testing {
namespace {

using nodes::NodeProtocol;

constexpr const char* kHost = "api.tavrin-a.test";
constexpr const char* kBase = "https://api.tavrin-a.test/api/v1";
constexpr const char* kEmail = "road@tavrin.test";
constexpr const char* kPassword = "Correct-Horse-9";

class ConnectRoad : public ModeSwitchFixture {
protected:
    void SetUp() override {
        ModeSwitchFixture::SetUp();
        reran_ = ranUnprivileged();
        if (reran_ || IsSkipped() || HasFatalFailure()) return;
        for (auto protocol : {NodeProtocol::vless, NodeProtocol::trojan}) {
            if (!nodes::nodeProgramInstalled(protocol))
                GTEST_SKIP() << nodes::protocolName(protocol) << " is not installed";
        }

        auto certificates = nodes::NodeCertificates::create(dir.path() / "tls");
        ASSERT_TRUE(certificates) << certificates.error().localizedDescription;
        certificates_ = *certificates;
        auto nodeTarget = nodes::NodeTarget::start({"127.0.0.2", "127.0.0.3"});
        ASSERT_TRUE(nodeTarget) << nodeTarget.error().localizedDescription;
        nodeTarget_ = std::move(*nodeTarget);
        const std::vector<std::pair<NodeProtocol, std::string>> servers{
            {NodeProtocol::vless, "b831381d-6324-4d53-ad4f-8cda48b30811"},
            {NodeProtocol::trojan, "trojan-pass-1"}};
        boost::json::array records;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            nodes::NodeServerOptions options;
            options.protocol = servers[i].first;
            options.secret = servers[i].second;
            options.targetAddress = "127.0.0." + std::to_string(2 + i);
            auto server = nodes::NodeServer::start(
                options, certificates_, dir.path() / nodes::protocolName(options.protocol));
            ASSERT_TRUE(server) << server.error().localizedDescription;
            const std::string name = "Road " + nodes::protocolName(options.protocol);
            records.push_back(boost::json::object{
                {"id", "road-" + nodes::protocolName(options.protocol)},
                {"name", name},
                {"region", "JP"},
                {"tier", "Standard"},
                {"protocols", boost::json::array{(*server)->protocolObject()}}});
            nodeServers_.push_back(std::move(*server));
        }

        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {kHost};
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started) << started.error().localizedDescription;
        standin_ = std::move(*started);
        const std::string userID = standin_->accounts().addUser(kEmail, kPassword);
        standins::service::giveNodes(standin_->accountData(), userID, kEmail, records);
        http_ = standins::service::standinHTTPClient(*standin_);
        makeSignedOutModel();
    }

    // The application's model with its real areas, the runtime over this test's installation
    // and the service reached through the stand-in.
    void makeSignedOutModel() {
        faults["SSL_CERT_FILE"] = certificates_.authority.string();
        makeModel();
        model.reset();
        // The checks through the core go through the node to the target.
        const std::string probe = nodeTarget_->url("/generate_204");
        runtime::RuntimeManagerOptions options = manager->options();
        options.connectivityProbeURLs = {probe};
        options.nodeProbeTargets = {probe};
        options.healthCheckTarget = probe;
        manager = std::make_shared<runtime::RuntimeManager>(std::move(options));

        AppModel::AccountServices account;
        platform::HTTPClient* raw = http_.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        account.api.clock = std::make_shared<SystemClock>();
        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        services.settings = settings_;
        services.secrets = secrets_;
        model = std::make_shared<AppModel>(services, AppModel::AreaFactories{}, std::move(account));
        model->connection().setRuntimeManager(manager);
        model->set(&AppState::apiBase, std::string(kBase));
        model->set(&AppState::deviceId, std::string("DEV-ROAD"));
        model->set(&AppState::mixedPort, static_cast<std::int64_t>(mixedPort));
        model->set(&AppState::language, std::string("en"));
    }

    void signIn() {
        act(std::string(R"({"act":"login","email":")") + kEmail + R"(","password":")" + kPassword +
            R"("})");
        ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
        ASSERT_FALSE(model->state().nodes.empty());
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return actor.runUntil(condition, limit);
    }
    // Connects through the toggle and waits for the background verification to confirm.
    void connectAndVerify() {
        act(R"({"act":"toggle"})");
        ASSERT_TRUE(model->state().connected) << model->state().errorMessage << "\n"
                                              << manager->tail();
        ASSERT_TRUE(waitFor([&] { return logged("ok", "mode connectivity check passed"); },
                            std::chrono::seconds(20)))
            << manager->tail();
        EXPECT_TRUE(model->connection().runtimeReconnectState.hasEstablishedConnection);
    }
    // One request through the mixed port; the address the target saw names the node.
    std::string requestThroughMixedPort(const std::string& path) {
        const std::string request =
            "GET " + nodeTarget_->url(path) + " HTTP/1.1\r\nHost: " + nodes::kTargetName + ":" +
            std::to_string(nodeTarget_->port()) + "\r\nConnection: close\r\n\r\n";
        core::RawConnection connection;
        EXPECT_TRUE(connection.connect(static_cast<std::uint16_t>(mixedPort)));
        EXPECT_TRUE(connection.send(request));
        std::string answer;
        EXPECT_TRUE(connection.readToEnd(answer));
        const auto arrivals = nodeTarget_->arrivals(path);
        EXPECT_NE(answer.find("200"), std::string::npos) << answer;
        return arrivals.empty() ? std::string() : arrivals.back();
    }
    void selectNode(const std::string& id) {
        act(R"({"act":"sel","nodeId":")" + id + R"("})");
        ASSERT_EQ(model->state().selectedNodeId, id);
    }
    // No process, listener or proxy setting (the fixture's checks), and no configuration copy.
    void expectNothingLeftBehind() {
        expectNothingLeft();
        for (const auto& entry : fs::directory_iterator(support)) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".tavrin-core-"), std::string::npos) << name;
        }
    }

    std::string logText() const {
        std::string out;
        for (const auto& line : model->state().logs) out += line.level + " " + line.message + "\n";
        return out;
    }

    std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets_ = std::make_shared<InMemorySecretStore>();
    nodes::NodeCertificates certificates_;
    std::unique_ptr<nodes::NodeTarget> nodeTarget_;
    std::vector<std::unique_ptr<nodes::NodeServer>> nodeServers_;
    std::unique_ptr<standins::service::ServiceAPIStandin> standin_;
    std::unique_ptr<platform::HTTPClient> http_;
    bool reran_ = false;
};

TEST_F(ConnectRoad, SignInConnectSwitchNodeAndDisconnectLeavingNothingBehind) {
    if (reran_) return;
    signIn();
    selectNode("road-vless");
    connectAndVerify();
    EXPECT_TRUE(logged("ok", "Connected to Road vless"));
    EXPECT_TRUE(systemProxyOnMixedPort());
    EXPECT_EQ(requestThroughMixedPort("/first"), "127.0.0.2");
    const auto shown = snapshot();
    EXPECT_TRUE(shown.at("connected").as_bool());

    // The next request goes through the other server.
    selectNode("road-trojan");
    ASSERT_TRUE(model->state().connected) << model->state().errorMessage << manager->tail();
    EXPECT_EQ(requestThroughMixedPort("/second"), "127.0.0.3");

    act(R"({"act":"toggle"})");
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().loading);
    EXPECT_TRUE(logged("info", "Proxy stopped"));
    EXPECT_FALSE(model->connection().runtimeReconnectState.connectionDesired);
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, AKilledCoreIsNoticedAndTheReconnectBringsItBack) {
    if (reran_) return;
    signIn();
    selectNode("road-vless");
    connectAndVerify();
    // The launch runs the watchdog every second; here the test does.
    const auto monitors =
        model->sharedClock()->every(actor.executor(), std::chrono::seconds(1), [this] {
            auto watch = model->connection().monitorRuntimeConnection();
            boost::asio::co_spawn(actor.executor(), std::move(watch), boost::asio::detached);
        });
    const auto manifests = standin_->requestCount(kHost, "/api/v1/client/manifest");
    const auto servicePID = run(manager->snapshotAsync()).servicePID;
    ASSERT_TRUE(servicePID);
    ::kill(*servicePID, SIGKILL);
    // Noticed within the watchdog's second (and the system-proxy restore after it).
    ASSERT_TRUE(waitFor(
        [&] {
            return !model->state().connected &&
                   logged("warn", "Connection lost. Reconnecting automatically.");
        },
        std::chrono::seconds(5)))
        << logText();
    // The back-off's first step is one second; the road then connects again.
    ASSERT_TRUE(waitFor([&] { return model->state().connected; }, std::chrono::seconds(30)))
        << model->state().errorMessage << manager->tail();
    EXPECT_TRUE(logged("info", "Attempting automatic reconnect."));
    // The reconnect fetched the node list again before it started.
    EXPECT_GT(standin_->requestCount(kHost, "/api/v1/client/manifest"), manifests);
    EXPECT_EQ(requestThroughMixedPort("/after"), "127.0.0.2");
    act(R"({"act":"toggle"})");
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, QuittingDuringAConnectionCleansUpWithinItsBound) {
    if (reran_) return;
    signIn();
    connectAndVerify();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(model->connection().prepareForTermination(false)));
    // The application's own bound on the clean-up at quit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(model->state().connected);
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, ADeadNodeEndsInAMessageAndACleanDisconnect) {
    if (reran_) return;
    signIn();
    // The node's server is gone: the core still starts, the verification's node test fails,
    // the connection is taken down and nothing points at the mixed port any more.
    selectNode("road-vless");
    nodeServers_.front().reset();
    act(R"({"act":"toggle"})");
    ASSERT_TRUE(waitFor(
        [&] {
            return !model->state().connected && !model->state().loading &&
                   logged("err", "Proxy health check failed");
        },
        std::chrono::seconds(30)))
        << manager->tail();
    EXPECT_FALSE(systemProxyOnMixedPort());
    // The reconnect would try again; the user gives up.
    model->connection().cancelRuntimeConnectionIntent();
    ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
    (void)run(model->connection().stopProxy());
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, AnAutoConnectAtLaunchRestoresTheConnection) {
    if (reran_) return;
    signIn();
    // A restart: a fresh model over the same settings and stored credentials, auto-connect on.
    makeSignedOutModel();
    model->set(&AppState::autoConnect, true);
    model->account().restoreCredentialsInBackground();
    ASSERT_TRUE(waitFor([&] { return model->state().connected; }, std::chrono::seconds(30)))
        << logText() << manager->tail();
    EXPECT_TRUE(model->signedIn());
    EXPECT_FALSE(requestThroughMixedPort("/launch").empty());
    act(R"({"act":"toggle"})");
    EXPECT_FALSE(model->state().connected);
    expectNothingLeftBehind();
}

}  // namespace
}  // namespace tavrin::testing
