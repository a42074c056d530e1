// An account rule edit on a running connection, through the bridge as the page sends it: the
// real TAVRINService with the stand-in TAVRINCore in rule mode, a real node server (v2ray), the
// account holding 500 domain rules at the stand-in service and 100 application rules saved.
//  - RoutingUpsertToSynced: from the "routingUpsert" act to the pushed snapshot that shows the
//    new rule and "synced" (the service's edit, the core's reload and its traffic check).
// 50 edits; the counters give the median and the 95th percentile in milliseconds, then the
// medians of ten reloads and ten traffic checks made on their own.
// Run it as an unprivileged user: as root the service takes its root road.
#include "integration/connection/ConnectRoadRig.hpp"

#include "TAVRINMac/model/areas/RoutingArea.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int domainRules = 500;
constexpr int applicationRules = 100;

bool prepare(benchmark::State& state, testing::ModeSwitchRig& rig, testing::ConnectRoadRig& road) {
    if (auto unavailable = road.startForBench(rig)) {
        state.SkipWithError(unavailable->c_str());
        return false;
    }
    auto& service = road.standin();
    const auto user = service.accounts().userByEmail(testing::ConnectRoadRig::email);
    for (int i = 0; i < domainRules; ++i) {
        (void)service.routingRules().upsertRule(user->id, "site" + std::to_string(i) + ".example",
                                                i % 2 ? "direct" : "proxy", std::nullopt);
    }
    road.makeModel(rig);
    std::vector<ApplicationRoutingRule> programs;
    for (int i = 0; i < applicationRules; ++i) {
        programs.push_back(ApplicationRoutingRule::make(
            MacApplicationInfo::make("Program " + std::to_string(i), "",
                                     "benchprogram" + std::to_string(i), false),
            ApplicationRoutingAction::direct));
    }
    (void)rig.model->routing().applicationRoutingStore.save(programs);
    rig.model->set(&AppState::applicationRoutingRules, programs);
    if (!rig.finishAct(rig.post(testing::ConnectRoadRig::loginAct())) || !rig.model->signedIn()) {
        state.SkipWithError("sign-in failed");
        return false;
    }
    rig.finishAct(rig.post(R"({"act":"sel","nodeId":"road-vless"})"));
    rig.model->set(&AppState::selectedMode, ProxyMode::rule);
    if (!rig.finishAct(rig.post(R"({"act":"toggle"})")) || !rig.model->state().connected) {
        const std::string why = "the connect did not succeed: " + rig.model->state().errorMessage +
                                " " + rig.manager->tail();
        state.SkipWithError(why.c_str());
        return false;
    }
    if (rig.model->state().routing.rules.size() != static_cast<std::size_t>(domainRules)) {
        state.SkipWithError("the account's rules did not arrive");
        return false;
    }
    // Edits are refused while a synchronisation runs (the one the connect started may still).
    if (!rig.actor.runUntil([&] { return rig.model->state().routingSyncState == "synced"; },
                            std::chrono::seconds(30))) {
        const std::string why =
            "the rules did not end synced: " + rig.model->state().routingSyncState;
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

bool shows(const AppState& state, const std::string& domain) {
    return state.routingSyncState == "synced" &&
           std::any_of(state.routing.rules.begin(), state.routing.rules.end(),
                       [&domain](const AccountRoutingRule& rule) { return rule.domain == domain; });
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

void RoutingUpsertToSynced(benchmark::State& state) {
    testing::ModeSwitchRig rig;
    testing::ConnectRoadRig road;
    if (!prepare(state, rig, road)) return;
    std::vector<double> milliseconds;
    int edit = 0;
    for (auto _ : state) {
        const std::string domain = "edit" + std::to_string(++edit) + ".example";
        const std::string act = R"({"act":"routingUpsert","domain":")" + domain +
                                R"(","action":")" + (edit % 2 ? "direct" : "proxy") + R"("})";
        const auto begin = Clock::now();
        const bool ended = rig.finishAct(rig.post(act));
        // The push of this turn carries the state the act left.
        rig.actor.poll();
        const auto pushed = Clock::now();
        if (!ended || !shows(rig.model->state(), domain) || !rig.model->state().connected) {
            const std::string why =
                "the edit did not end synced: " + rig.model->state().routingSyncState + " " +
                json::text(rig.model->state().toast.if_contains("message"));
            state.SkipWithError(why.c_str());
            return;
        }
        const auto text = rig.desktop.lastSnapshot();
        if (!text || text->find(domain) == std::string::npos) {
            state.SkipWithError("the pushed snapshot does not show the edit");
            return;
        }
        const double seconds = std::chrono::duration<double>(pushed - begin).count();
        milliseconds.push_back(seconds * 1000.0);
        state.SetIterationTime(seconds);
    }
    if (milliseconds.empty()) return;
    state.counters["median_ms"] = percentile(milliseconds, 0.5);
    state.counters["p95_ms"] = percentile(milliseconds, 0.95);

    // Where an edit's time goes: the core's reload and the traffic check, each on its own.
    std::vector<double> reloads;
    std::vector<double> checks;
    for (int i = 0; i < 10; ++i) {
        auto begin = Clock::now();
        auto reload = [](runtime::RuntimeManager& manager, const AppModel& model,
                         std::optional<ProxyNode> node,
                         AccountRoutingSnapshot routing) -> boost::asio::awaitable<bool> {
            const AppState& s = model.state();
            auto done = co_await manager.hotReloadRoutingAsync(
                ProxyMode::rule, model.manifestSnapshot(), std::move(node), s.mixedPort,
                s.lanSharing, std::move(routing));
            co_return done.ok();
        };
        const bool reloaded =
            rig.run(reload(*rig.manager, *rig.model, rig.model->nodes().selectedRuntimeNode(),
                           rig.model->routing().routingForRuntime()));
        reloads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        begin = Clock::now();
        Status traffic = rig.run(rig.manager->verifyMixedPortTraffic(5000));
        checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!reloaded || !traffic) {
            state.SkipWithError("a reload or traffic check on its own failed");
            return;
        }
    }
    state.counters["reload_ms"] = percentile(reloads, 0.5);
    state.counters["traffic_check_ms"] = percentile(checks, 0.5);
}
BENCHMARK(RoutingUpsertToSynced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
