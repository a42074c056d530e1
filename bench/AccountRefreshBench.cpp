// The parallel account refresh after sign-in against the stand-in service on loopback TLS,
// every feed held 50 ms: the whole refresh should take about the slowest feed, not the sum of
// the seventeen.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/StandinHTTPClient.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using standins::service::ServiceAPIStandin;

const std::string host = "api.tavrin-a.test";
constexpr auto feedDelay = 50ms;

// The model gets raw pointers to the actor, the desktop port and the HTTP client. They are
// declared before it, so they are still alive when this object's share of the model is released.
struct Loopback {
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    std::unique_ptr<ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::shared_ptr<AppModel> model;

    Loopback() {
        ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = ServiceAPIStandin::start(std::move(options));
        if (!started) throw std::runtime_error(started.error().localizedDescription);
        standin = std::move(started.value());
        http = standins::service::standinHTTPClient(*standin);
        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        AppModel::AccountServices account;
        auto* client = http.get();
        account.api.transport = [client](HTTPRequest request) {
            return client->send(std::move(request));
        };
        model = std::make_shared<AppModel>(services, AppModel::AreaFactories{}, account);
        model->set(&AppState::apiBase, "https://" + host + "/api/v1");
        model->set(&AppState::deviceId, std::string("BENCH-DEVICE"));
        const auto user = standin->accounts().addUser("bench@example.com", "Bench-pass-1");
        const auto pair = standin->accounts().issue(user);
        model->set(&AppState::email, std::string("bench@example.com"));
        model->set(&AppState::token, pair.accessToken);
        model->set(&AppState::refreshToken, pair.refreshToken);
        standin->accountData().setEveryFeedDelay(feedDelay);
    }

    // Blocks until the flow has ended, with a cap of 60 seconds. The completion handler sets the
    // flag whether the flow returned or threw, and passes no outcome on to the caller.
    void await(asio::awaitable<void> flow) {
        std::atomic<bool> done{false};
        asio::co_spawn(actor.executor(), std::move(flow), [&](std::exception_ptr) { done = true; });
        actor.runUntil([&] { return done.load(); }, 60s);
    }

    static Loopback& shared() {
        static Loopback instance;
        return instance;
    }
};

// Gives fractional seconds, the unit SetIterationTime expects.
double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void ParallelRefreshAfterSignIn(benchmark::State& state) {
    auto& loop = Loopback::shared();
    // Connections and sessions warm, as after the sign-in's own requests.
    loop.await(loop.model->subscription().refreshAll(true, true));

    // Summed beside the manual iteration times because the counters below need the mean refresh
    // time as a number.
    double refreshTotal = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        loop.await(loop.model->subscription().refreshAll(true, true));
        const auto elapsed = seconds(std::chrono::steady_clock::now() - start);
        refreshTotal += elapsed;
        state.SetIterationTime(elapsed);
    }

    // The slowest single feed: one request held the same 50 ms.
    double feedTotal = 0;
    constexpr int feedRuns = 10;
    for (int i = 0; i < feedRuns; ++i) {
        const auto client = loop.model->api();
        // The coroutine reads client from the lambda object, not from its own frame, so the lambda
        // must outlive the flow. Keeping it in a named local and blocking in await ensures that.
        auto one = [client]() -> asio::awaitable<void> {
            std::string path = "/me/profile";
            std::string method = "GET";
            (void)co_await client.request(std::move(path), std::move(method));
        };
        const auto start = std::chrono::steady_clock::now();
        loop.await(one());
        feedTotal += seconds(std::chrono::steady_clock::now() - start);
    }
    // Both means are in milliseconds per run. For example, 20 refreshes taking 1.2 s in total give
    // 60 ms; against a single feed of 52 ms the ratio is about 1.15, while the sum of seventeen
    // feeds would be 884 ms.
    const double refreshMs = refreshTotal * 1000 / static_cast<double>(state.iterations());
    const double feedMs = feedTotal * 1000 / feedRuns;
    state.counters["refresh_ms"] = refreshMs;
    state.counters["slowest_feed_ms"] = feedMs;
    state.counters["ratio"] = refreshMs / feedMs;
    state.counters["sum_of_feeds_ms"] = 17 * feedMs;
    state.counters["most_at_once"] =
        static_cast<double>(loop.standin->server(host)->mostRequestsAtOnce());
    state.counters["connections"] =
        static_cast<double>(loop.standin->server(host)->openConnections());
}
// Manual time makes the reported figure the span measured around await alone. The fixed count
// replaces the framework's own search for an iteration count: at 50 ms or more per refresh, 20
// iterations take at least about a second.
BENCHMARK(ParallelRefreshAfterSignIn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
