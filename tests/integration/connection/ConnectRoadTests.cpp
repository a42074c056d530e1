// The connect road end to end through the page's bridge: sign in at the stand-in service,
// connect, and traffic through the mixed port reaches the target through the selected node's
// real server (v2ray, trojan); the disconnect leaves nothing behind. The real TAVRINService runs
// the stand-in core; the system proxy is GNOME's keyfile settings with the real watchdog. As
// root (CI) the service would take its root road, so each test runs again as user 65534.
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "integration/connection/ConnectRoadRig.hpp"
#include "integration/connection/ModeSwitchFixture.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/RequiredTools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace tavrin::testing {
namespace {

using nodes::NodeProtocol;

class ConnectRoad : public ModeSwitchFixture {
protected:
    void SetUp() override {
        ModeSwitchFixture::SetUp();
        reran_ = ranUnprivileged();
        if (reran_ || IsSkipped() || HasFatalFailure()) return;
        TAVRIN_REQUIRE_TOOLS("v2ray", "trojan");
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("HostsTable") != std::string::npos) useCoreHostsTable();
        Status started = road.start(dir.path(), name.find("Broken") != std::string::npos);
        ASSERT_TRUE(started) << started.error().localizedDescription;
        road.makeModel(*this);
    }

    void makeSignedOutModel() { road.makeModel(*this); }
    void signIn() {
        act(ConnectRoadRig::loginAct());
        ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
        ASSERT_FALSE(model->state().nodes.empty());
    }
    // The toggle ignores presses while an operation holds the busy flag (the start's runner
    // lowers it just after the connection is marked up), as the page's disabled button does.
    void toggle() {
        ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
        act(R"({"act":"toggle"})");
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
        return actor.runUntil(condition, limit);
    }
    // Connects through the toggle and waits for the background verification to confirm.
    void connectAndVerify() {
        toggle();
        ASSERT_TRUE(model->state().connected) << model->state().errorMessage << "\n"
                                              << manager->tail();
        ASSERT_TRUE(waitFor([&] { return logged("ok", "mode connectivity check passed"); },
                            std::chrono::seconds(20)))
            << manager->tail();
        EXPECT_TRUE(model->connection().runtimeReconnectState.hasEstablishedConnection);
    }
    // One request through the mixed port; the address the target saw names the node.
    std::string requestThroughMixedPort(const std::string& path) {
        const auto relayed = road.requestThroughMixedPort(mixedPort, path);
        EXPECT_NE(relayed.answer.find("200"), std::string::npos) << relayed.answer;
        return relayed.arrival;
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

    // The stand-in's echoes under a name only the core's hosts table knows, and the name check
    // of the diagnostics answered from a hosts file of the test's (no query leaves the machine).
    static constexpr const char* echoHost = "echo.tavrin.test";
    static constexpr const char* probeHost = "probe.tavrin.test";
    void useCoreHostsTable() {
        road.coreOnlyHosts = {echoHost};
        hostsFile = dir.path() / "hosts";
        std::ofstream(hostsFile) << "127.0.0.2 " << probeHost << "\n";
        road.messagesArea = [this](AppModel& m) {
            return std::make_unique<HostsFileMessages>(m, hostsFile, dir.path() / "getent.log");
        };
    }
    class HostsFileMessages final : public MessagesArea {
    public:
        HostsFileMessages(AppModel& model, fs::path hosts, fs::path log)
            : MessagesArea(model), hosts_(std::move(hosts)), log_(std::move(log)) {}

    protected:
        boost::asio::awaitable<std::string> runDiagnosticTool(
            std::string executable, std::vector<std::string> arguments) override {
            if (executable != MessagesArea::nameServiceTool) {
                co_return co_await MessagesArea::runDiagnosticTool(std::move(executable),
                                                                   std::move(arguments));
            }
            std::vector<std::string> wrapped{hosts_.string(), log_.string(), executable};
            wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
            fs::remove(log_);
            co_await MessagesArea::runDiagnosticTool(
                std::string(TAVRIN_TEST_STAGE_DIR) + "/tests/TAVRINTestRunWithHosts",
                std::move(wrapped));
            std::ifstream in(log_);
            co_return std::string((std::istreambuf_iterator<char>(in)), {});
        }

    private:
        fs::path hosts_;
        fs::path log_;
    };

    ConnectRoadRig road;
    bool reran_ = false;
    fs::path hostsFile;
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

    toggle();
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().loading);
    EXPECT_TRUE(logged("info", "Proxy stopped"));
    EXPECT_FALSE(model->connection().runtimeReconnectState.connectionDesired);
    expectNothingLeftBehind();
}

// The core's own log, read through the service's front, fills the connection log: the page's
// request with its node, rule and reason; never the client's own traffic to the API or a node.
TEST_F(ConnectRoad, TheConnectionLogShowsWhatTheCoreCarried) {
    if (reran_) return;
    signIn();
    selectNode("road-vless");
    connectAndVerify();
    EXPECT_FALSE(requestThroughMixedPort("/logged").empty());
    auto recorded = [&]() -> const ConnectionLogRecord* {
        for (const auto& record : model->messages().connectionLogHistory()) {
            if (record.host == nodes::kTargetName) return &record;
        }
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return recorded() != nullptr; }, std::chrono::seconds(10)))
        << manager->tail();
    const auto& record = *recorded();
    EXPECT_EQ(record.outbound, "proxy");
    EXPECT_EQ(record.status, "recorded");
    // The core's entry is "Road vless · VLESS"; the log names the node.
    EXPECT_EQ(record.nodeName, "Road vless");
    EXPECT_EQ(record.mode, "rule");
    EXPECT_FALSE(record.routingReasonKind.empty());
    const auto& page = model->state().connectionLogs;
    ASSERT_FALSE(page.empty());
    EXPECT_FALSE(model->messages().debugLogHistory().front().raw.empty());
    for (const auto& entry : model->messages().connectionLogHistory()) {
        EXPECT_FALSE(model->messages().isConnectionLogServerEndpoint({entry.host})) << entry.host;
    }
    // Down: the capture ends and what it recorded stays.
    toggle();
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->connectionLogCaptureTask.has_value());
    const auto kept = model->messages().connectionLogHistory().size();
    EXPECT_GT(kept, 0u);
    expectNothingLeftBehind();
}

// Connections the core could not make, or sent to REJECT by a rule of its own, are in the log
// as warnings: a closed port ("failed"), a dial nothing answers ("timeout", after the core's
// dial time-out) and a host the core rejects ("blocked"). No configuration of the client sends
// anything to REJECT, so the core is given that rule by the environment.
TEST_F(ConnectRoad, TheConnectionLogShowsFailedTimedOutAndBlockedConnections) {
    if (reran_) return;
    const std::string blocked = "blocked.tavrin.test";
    faults["TAVRIN_CORE_EXTRA_RULES"] = "DOMAIN," + blocked + ",REJECT";
    makeSignedOutModel();
    // Loopback addresses of their own: 127.0.0.1 is the node servers' and so never recorded.
    const std::string closedPort = std::to_string(freeLoopbackPort());
    const StalledLoopbackListener stalled("127.0.0.10");
    ASSERT_TRUE(stalled.ready());
    signIn();
    selectNode("road-vless");
    connectAndVerify();

    struct Case {
        const char* name;
        std::string authority;
        std::string host;
        std::string outbound;
        std::string status;
        std::string rule;
        std::string rulePayload;
        std::string reasonKind;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a closed port", "127.0.0.9:" + closedPort, "127.0.0.9", "direct", "failed", "IPCIDR",
         "127.0.0.0/8", "systemSafety", "127.0.0.9 → DIRECT"},
        {"a dial nothing answers", "127.0.0.10:" + std::to_string(stalled.port()), "127.0.0.10",
         "direct", "timeout", "IPCIDR", "127.0.0.0/8", "systemSafety", "127.0.0.10 → DIRECT"},
        {"a REJECT rule", blocked, blocked, "block", "blocked", "Domain", blocked, "defaultAction",
         blocked + " → BLOCK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto relayed = road.sendThroughMixedPort(
            mixedPort, "GET http://" + c.authority + "/ HTTP/1.1\r\nHost: " + c.authority +
                           "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(relayed.answer.find(" 200 "), std::string::npos) << relayed.answer;
        auto recorded = [&]() -> const ConnectionLogRecord* {
            for (const auto& record : model->messages().connectionLogHistory()) {
                if (record.host == c.host) return &record;
            }
            return nullptr;
        };
        ASSERT_TRUE(waitFor([&] { return recorded() != nullptr; }, std::chrono::seconds(15)))
            << manager->tail();
        const auto& record = *recorded();
        EXPECT_EQ(record.outbound, c.outbound);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.nodeName, "");
        EXPECT_EQ(record.rule, c.rule);
        EXPECT_EQ(record.rulePayload, c.rulePayload);
        EXPECT_EQ(record.routingReasonKind, c.reasonKind);
        EXPECT_EQ(record.mode, "rule");
        ASSERT_TRUE(waitFor(
            [&] {
                for (const auto& entry : model->state().connectionLogs) {
                    if (json::text(entry.as_object().if_contains("host")) == c.host) return true;
                }
                return false;
            },
            std::chrono::seconds(5)));
        for (const auto& entry : model->state().connectionLogs) {
            const auto& page = entry.as_object();
            if (json::text(page.if_contains("host")) != c.host) continue;
            EXPECT_EQ(json::text(page.if_contains("level")), "warn");
            EXPECT_EQ(json::text(page.if_contains("status")), c.status);
            EXPECT_EQ(json::text(page.if_contains("message")), c.message);
        }
    }
    toggle();
    EXPECT_FALSE(model->state().connected);
    expectNothingLeftBehind();
}

// Connected, the exit-IP test and the diagnostics go through the mixed port into the real core,
// which sends the stand-in's names straight out (a direct rule of the account) and reaches them
// by its hosts table: the echoes over TLS, the connectivity check at the node target.
TEST_F(ConnectRoad, TheExitIPTestAndDiagnosticsReachTheStandinsByTheCoresHostsTable) {
    if (reran_) return;
    for (const char* domain : {echoHost, probeHost}) {
        (void)road.standin().routingRules().upsertRule(road.userID(), domain, "direct",
                                                       std::nullopt);
    }
    const std::uint16_t echoPort = road.standin().port(echoHost);
    ASSERT_NE(echoPort, 0);
    const std::string table = std::string(echoHost) + "=127.0.0.1," + probeHost + "=127.0.0.2";
    ::setenv("TAVRIN_CORE_HOSTS", table.c_str(), 1);
    const std::string echo = "https://" + std::string(echoHost) + ":" + std::to_string(echoPort);
    const std::string urls = echo + "/json " + echo + "/geoip " + echo + "/cdn-cgi/trace";
    const char* before = std::getenv("TAVRIN_DEV_IP_ECHO_URLS");
    const std::optional<std::string> kept =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TAVRIN_DEV_IP_ECHO_URLS", urls.c_str(), 1);
    signIn();
    // The account's direct rules are in the configuration the connect writes.
    ASSERT_TRUE(waitFor(
        [&] {
            return model->state().routingSyncState == "synced" &&
                   model->state().routing.rules.size() == 2;
        },
        std::chrono::seconds(20)))
        << model->state().routingSyncState;
    selectNode("road-vless");
    connectAndVerify();

    act(R"({"act":"ipTest"})");
    ASSERT_TRUE(
        waitFor([&] { return !json::boolValue(model->state().ipTest.if_contains("running")); },
                std::chrono::seconds(30)));
    const auto& items = model->state().ipTest.at("items").as_array();
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
        EXPECT_EQ(json::text(item.as_object().if_contains("status")), "ok")
            << boost::json::serialize(item);
        EXPECT_EQ(json::text(item.as_object().if_contains("ip")), "127.0.0.1");
    }
    for (const char* path : {"/json", "/geoip", "/cdn-cgi/trace"}) {
        EXPECT_EQ(road.standin().requestCount(echoHost, path), 1u) << path;
    }

    const std::string probeURL = "http://" + std::string(probeHost) + ":" +
                                 std::to_string(road.targetPort()) + "/generate_204";
    act(R"({"act":"networkDiagnostics","diagnosticHost":")" + probeURL + R"("})");
    ASSERT_TRUE(waitFor(
        [&] { return !json::boolValue(model->state().networkDiagnostics.if_contains("running")); },
        std::chrono::seconds(30)));
    const auto& checks = model->state().networkDiagnostics.at("items").as_array();
    ASSERT_EQ(checks.size(), 3u) << boost::json::serialize(model->state().networkDiagnostics);
    // The name from the test's hosts file, the check through the mixed port to the target.
    EXPECT_EQ(json::text(checks[0].as_object().if_contains("status")), "ok")
        << boost::json::serialize(checks[0]);
    EXPECT_NE(json::text(checks[0].as_object().if_contains("message")).find("127.0.0.2"),
              std::string::npos)
        << boost::json::serialize(checks[0]);
    EXPECT_EQ(json::text(checks[1].as_object().if_contains("status")), "ok")
        << boost::json::serialize(checks[1]);
    // Shortened to the status once the run ends.
    EXPECT_EQ(json::text(checks[1].as_object().if_contains("message")), "HTTP 200");
    // The saved target is the health check's too: every request came from the table's address.
    const auto arrivals = road.targetArrivals("/generate_204");
    ASSERT_FALSE(arrivals.empty());
    for (const auto& arrival : arrivals) EXPECT_EQ(arrival, "127.0.0.2");

    // The connection log saw both names leave directly by the account's rule.
    for (const char* host : {echoHost, probeHost}) {
        SCOPED_TRACE(host);
        const ConnectionLogRecord* found = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                for (const auto& record : model->messages().connectionLogHistory()) {
                    if (record.host == host) found = &record;
                }
                return found != nullptr;
            },
            std::chrono::seconds(10)));
        EXPECT_EQ(found->outbound, "direct");
        EXPECT_EQ(found->routingReasonKind, "customRule");
    }
    if (kept) {
        ::setenv("TAVRIN_DEV_IP_ECHO_URLS", kept->c_str(), 1);
    } else {
        ::unsetenv("TAVRIN_DEV_IP_ECHO_URLS");
    }
    ::unsetenv("TAVRIN_CORE_HOSTS");
    toggle();
    EXPECT_FALSE(model->state().connected);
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
    const auto manifests =
        road.standin().requestCount(ConnectRoadRig::host, "/api/v1/client/manifest");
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
    EXPECT_GT(road.standin().requestCount(ConnectRoadRig::host, "/api/v1/client/manifest"),
              manifests);
    EXPECT_EQ(requestThroughMixedPort("/after"), "127.0.0.2");
    toggle();
    EXPECT_FALSE(model->state().connected) << logText() << manager->tail();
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
    road.stopServer(0);
    toggle();
    ASSERT_TRUE(waitFor(
        [&] {
            return !model->state().connected && !model->state().loading &&
                   logged("err", "Proxy health check failed");
        },
        std::chrono::seconds(30)))
        << manager->tail();
    EXPECT_FALSE(systemProxyOnMixedPort());
    // The reconnect would try again; the user gives up. What the failure and the given-up
    // reconnect leave is checked as they leave it: no stop of the test's own tidies up first.
    model->connection().cancelRuntimeConnectionIntent();
    ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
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
    toggle();
    EXPECT_FALSE(model->state().connected) << logText() << manager->tail();
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, ACoreThatNeverBecomesReadyEndsInAMessageAndNothingLeft) {
    if (reran_) return;
    faults["TAVRIN_CORE_FAULT_HANG_CONTROLLER"] = "1";
    makeSignedOutModel();
    signIn();
    const auto pressed = std::chrono::steady_clock::now();
    toggle();
    // The readiness wait is about 5 s whatever each ping costs; a wait counted in pauses alone
    // took some 46 s against a controller that accepts and never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(20));
    EXPECT_FALSE(model->state().connected);
    EXPECT_FALSE(model->state().loading);
    EXPECT_EQ(model->state().errorMessage.rfind("Proxy start failed", 0), 0u)
        << model->state().errorMessage;
    EXPECT_EQ(model->connection().connectionPhase(), "idle");
    EXPECT_FALSE(systemProxyOnMixedPort());
    expectNothingLeftBehind();
}

TEST_F(ConnectRoad, ABrokenNodeRecordEndsInAMessageAndNothingLeft) {
    if (reran_) return;
    signIn();
    act(R"({"act":"sel","nodeId":"road-broken"})");
    ASSERT_EQ(model->state().selectedNodeId, "road-broken");
    toggle();
    ASSERT_TRUE(waitFor([&] { return !model->state().loading; }, std::chrono::seconds(20)));
    EXPECT_FALSE(model->state().connected) << logText();
    // The record is left out of the configuration, so the core cannot select it.
    EXPECT_TRUE(logged("warn", "Skipped the node \"Road broken\"")) << logText();
    EXPECT_EQ(model->state().errorMessage,
              "Proxy start failed: The proxy core did not apply the selected node, so the "
              "connection was cancelled")
        << logText();
    EXPECT_EQ(model->connection().connectionPhase(), "idle");
    EXPECT_FALSE(systemProxyOnMixedPort());
    expectNothingLeftBehind();
}

// The broken record is only left out of the core's configuration: the good node beside it
// still connects.
TEST_F(ConnectRoad, ABrokenNodeRecordBesideAGoodOneIsLeftOutAndTheGoodOneConnects) {
    if (reran_) return;
    signIn();
    selectNode("road-vless");
    connectAndVerify();
    EXPECT_TRUE(logged("warn", "Skipped the node \"Road broken\"")) << logText();
    EXPECT_EQ(requestThroughMixedPort("/beside"), "127.0.0.2");
    toggle();
    EXPECT_FALSE(model->state().connected) << logText();
    expectNothingLeftBehind();
}

}  // namespace
}  // namespace tavrin::testing
