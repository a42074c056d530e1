// A 1,000-node own-node subscription from a loopback server to the page: the real HTTP client's
// download, the parse off the main actor, the save in the secret store, the merge and the
// snapshot pushed to the desktop. Beside it a 5 ms ticker on the main actor reports how late it
// ran at worst. Under tests/support/run-with-keyring.sh the save goes to a real gnome-keyring
// through the Secret Service; otherwise to the file backend.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/ownnodes/OwnNodeImportStore.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/SecretServiceStore.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;

std::string subscriptionBody() {
    std::string out;
    for (int i = 0; i < kNodes; ++i) {
        const std::string host = "node-" + std::to_string(i) + ".example.net";
        out += "trojan://pass-" + std::to_string(i) + "@" + host + ":443?sni=" + host + "#Node%20" +
               std::to_string(i) + "\n";
    }
    return out;
}

// Reschedules itself every 5 ms on the actor and keeps the worst lateness.
struct Ticker {
    explicit Ticker(MainActor& actor) : timer(actor.executor()) {}
    void start() {
        due = Clock::now() + std::chrono::milliseconds(5);
        timer.expires_at(due);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopped) return;
            worst = std::max(worst, Clock::now() - due);
            start();
        });
    }
    boost::asio::steady_timer timer;
    Clock::time_point due;
    Clock::duration worst{};
    bool stopped = false;
};

// A folder of its own for the file backend, removed at the end.
struct Folder {
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "own-node-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

struct Fixture {
    Folder dir;
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SecretStore> secrets;
    std::unique_ptr<standins::LoopbackHTTPServer> server;
    std::unique_ptr<platform::HTTPClient> http = std::make_unique<platform::HTTPClient>();
    std::shared_ptr<AppModel> model;
    bool keyring = std::getenv("TAVRIN_KEYRING_TESTS") != nullptr;

    Fixture() {
        if (keyring) {
            secrets = std::make_shared<platform::SecretServiceStore>();
        } else {
            secrets = std::make_shared<platform::FileSecretStore>(dir.path / "secrets");
        }
        auto started = standins::LoopbackHTTPServer::start({});
        if (!started) std::abort();
        server = std::move(*started);
        const std::string body = subscriptionBody();
        server->route("GET", "/nodes", [body](const standins::StandinRequest&) {
            return standins::StandinResponse::text(200, body);
        });
        model = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, std::make_shared<SettingsStore>(), secrets,
                               std::make_shared<TestClock>()});
        auto* client = http.get();
        model->ownNodes().setDownloadTransport(
            [client](HTTPRequest request) { return client->send(std::move(request)); });
        model->set(&AppState::token, std::string("token"));
        model->set(&AppState::profile, boost::json::object{{"id", 42}});
        model->set(&AppState::dashboard,
                   boost::json::object{
                       {"subscription", {{"status", "active"}, {"allowImportOwnNodes", true}}}});
        model->set(&AppState::manifest,
                   boost::json::parse(R"({"nodes":[{"id":"n1","name":"Tokyo"}]})").as_object());
        model->set(&AppState::nodes,
                   std::vector<ProxyNode>{ProxyNode::from(
                       boost::json::parse(R"({"id":"n1","name":"Tokyo"})").as_object(), "", "en")});
        actor.poll();
    }
    ~Fixture() { (void)model->ownNodes().store().clearNow("42"); }
};

void SubscriptionToSnapshot(benchmark::State& state) {
    Fixture f;
    Ticker ticker(f.actor);
    const std::string url = f.server->baseURL() + "/nodes";
    std::size_t nodes = 0;
    for (auto _ : state) {
        const auto revision = f.model->state().ownNodeImportRevision;
        const std::size_t pushes = 0;
        f.port.clearCalls();
        // The ticker counts from here: between iterations the actor does not run.
        ticker.timer.cancel();
        f.actor.poll();
        ticker.start();
        const auto started = Clock::now();
        auto done = testing::spawn(
            f.actor.executor(),
            f.model->ownNodes().importOwnNodes(OwnNodeSourceType::subscription, url, "bench"));
        // The recorded calls are copied only once the import has ended: a copy of every
        // pushed snapshot at each turn would be the bench's own time on the actor.
        const bool ended = f.actor.runUntil(
            [&] {
                return done->done.load() &&
                       f.port.calls(desktop::DesktopCall::Kind::pushSnapshot).size() > pushes;
            },
            std::chrono::seconds(30));
        f.port.clearCalls();
        const auto elapsed = Clock::now() - started;
        if (!ended || f.model->state().ownNodeImportRevision != revision + 1) {
            state.SkipWithError("the import did not end with a new record");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        nodes = f.model->state().ownNodeImportRecord.nodes.size();
    }
    ticker.stopped = true;
    ticker.timer.cancel();
    f.actor.poll();
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["keyring"] = f.keyring ? 1 : 0;
    state.counters["ticker_worst_late_ms"] =
        std::chrono::duration<double, std::milli>(ticker.worst).count();
}

BENCHMARK(SubscriptionToSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
