// The page's `plan` act to the checkout window's `present`, against the stand-in service on
// loopback TLS: the order is created, paid (a checkout link), written to the settings file and
// flushed, and the window asked for. Each round is a new account with a fresh quote (an account
// holds one pending order); the quote is not timed. The poll that follows runs on a test clock
// that never moves, so it sends nothing during the measurement.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TempDir.hpp"
#include "support/TestClock.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Kind = desktop::DesktopCall::Kind;
using standins::service::ServiceAPIStandin;

const std::string host = "api.tavrin-a.test";

struct Loopback {
    testing::TempDir folder;
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    std::shared_ptr<TestClock> clock =
        std::make_shared<TestClock>(std::chrono::system_clock::now());
    std::shared_ptr<SettingsStore> settings;
    std::unique_ptr<ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();
    int accounts = 0;

    Loopback() {
        ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = ServiceAPIStandin::start(std::move(options));
        if (!started) throw std::runtime_error(started.error().localizedDescription);
        standin = std::move(started.value());
        http = standins::service::standinHTTPClient(*standin);
        settings = std::make_shared<SettingsStore>(std::make_shared<platform::FileSettingsBackend>(
            folder.path() / "tavrin" / "settings.v1.json"));
        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        services.settings = settings;
        services.secrets = std::make_shared<InMemorySecretStore>();
        services.clock = clock;
        AppModel::AccountServices account;
        // The lambda keeps this plain pointer, so `http` must not be replaced while the model can
        // still send.
        auto* client = http.get();
        account.api.transport = [client](HTTPRequest request) {
            return client->send(std::move(request));
        };
        account.api.clock = clock;
        model = std::make_shared<AppModel>(services, AppModel::AreaFactories{}, account);
        model->set(&AppState::apiBase, "https://" + host + "/api/v1");
        model->set(&AppState::deviceId, std::string("BENCH-DEVICE"));
    }

    // Runs one coroutine to its end by turning the actor on the calling thread, for at most 60 s.
    // The handler does not look at the exception, so a flow that throws counts as finished too.
    void await(asio::awaitable<void> flow) {
        std::atomic<bool> done{false};
        asio::co_spawn(actor.executor(), std::move(flow), [&](std::exception_ptr) { done = true; });
        actor.runUntil([&] { return done.load(); }, 60s);
    }
    // Sends one page message through the dispatcher and waits for all of it, including whatever
    // follows the checkout window. That suits set-up; the timed act is spawned separately.
    void act(const std::string& json) {
        await(
            bridge::BridgeDispatcher::dispatch(model, hooks, boost::json::parse(json).as_object()));
    }
    // A new account with the plans and a quote for Pro, 12 months.
    void nextAccount() {
        // The model is reused between accounts, so the previous round's pending payment is cleared
        // first, then the session generation moves on, and only then do the new address and tokens
        // go in.
        model->subscription().clearPendingPlanPayment();
        const auto email = "bench" + std::to_string(++accounts) + "@example.com";
        const auto user = standin->accounts().addUser(email, "Bench-pass-1");
        const auto pair = standin->accounts().issue(user);
        model->advanceSessionGeneration();
        model->set(&AppState::email, email);
        model->set(&AppState::token, pair.accessToken);
        model->set(&AppState::refreshToken, pair.refreshToken);
        // Fetched only while the list is empty, so later rounds normally reuse the plans of the
        // first.
        if (model->state().plans.empty()) await(model->subscription().refreshPlans(true));
        // Plan and months must be the same as in the timed `plan` act, which buys what was quoted
        // here.
        act(R"({"act":"planQuote","planId":2,"months":12})");
    }

    static Loopback& shared() {
        static Loopback instance;
        return instance;
    }
};

void PlanActToPresent(benchmark::State& state) {
    auto& loop = Loopback::shared();
    // Connections and sessions warm.
    loop.nextAccount();
    // One complete, untimed purchase. The loop then takes a new account, so this order does not
    // stand in the way of the first round.
    loop.act(R"({"act":"plan","planId":2,"months":12,"channel":"card"})");

    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        loop.nextAccount();
        // The recorded calls pile up over the rounds, so a new window shows only as a count above
        // this one. It is read after the account change and right before the act.
        const auto before = loop.desktop.calls(Kind::presentCheckout).size();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Spawned detached instead of through act(), which would return only when the whole act
        // had ended; the clock has to stop as soon as the window is asked for. Parsing the message
        // falls inside the measured time.
        asio::co_spawn(
            loop.actor.executor(),
            bridge::BridgeDispatcher::dispatch(
                loop.model, loop.hooks,
                boost::json::parse(R"({"act":"plan","planId":2,"months":12,"channel":"card"})")
                    .as_object()),
            asio::detached);
        const bool presented = loop.actor.runUntil(
            [&] { return loop.desktop.calls(Kind::presentCheckout).size() > before; }, 30s);
        const auto elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        // Leaving the loop keeps the samples of earlier rounds, so their counters are still filled
        // in below.
        if (!presented) {
            state.SkipWithError("the checkout window was never asked for");
            break;
        }
        // The samples are in milliseconds, while SetIterationTime takes seconds.
        samples.push_back(elapsed.count() * 1000);
        state.SetIterationTime(elapsed.count());
        // The act's tail (the order list refresh) ends before the next round.
        loop.actor.runUntil([] { return false; }, 20ms);
    }
    // Empty when the very first round failed; the indexing and back() below need at least one
    // sample.
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    // With 60 sorted samples the median is index 30, the upper of the two middle values, and p95
    // is index 60 * 95 / 100 = 57, the 58th smallest.
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    state.counters["max_ms"] = samples.back();
}
// With manual time only the values given to SetIterationTime count, so neither the account change
// nor the 20 ms of tail enters the result. The fixed count also sets how many accounts and orders
// a run creates.
BENCHMARK(PlanActToPresent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
