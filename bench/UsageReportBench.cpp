// The usage report: how long the outbox's durable replace and removal take, and how long a
// whole cycle against the stand-in service holds the main actor (the outbox runs on its own
// queue, so the main actor only waits for it).
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// The CPU time a thread has used, in milliseconds.
double cpuMillis(clockid_t clock) {
    // Two seconds and 500000 ns of CPU time give 2000.5.
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. The index rounds down: with 200
// values and p 0.99, 0.99 * 199 is 197.01, which picks index 197. p must lie between 0 and 1; no
// samples give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// Each iteration removes the key it has set, so the next one starts without it. The samples are
// kept by hand, since the percentiles need every single time and not the library's mean.
void BM_OutboxSetThenRemove(benchmark::State& state) {
    testing::TempDir dir;
    FileUsageReportRetryStorage storage(dir.path(), "data/usage-outbox");
    const auto report =
        UsageReportRetryState::make(123456, 654321, 0, 0, "Tokyo 1", "client-linux", "DEVICE-1",
                                    "2026-03-01T12:00:00Z", "EPOCH", "NONCE-1")
            ->storedData();
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The removal is tried only after a successful set, and a failure of either ends the run
        // before its time is recorded.
        if (!storage.set(report, "key") || !storage.removeObject("key")) {
            state.SkipWithError("outbox call failed");
            break;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile(millis, 0.5);
    state.counters["p99_ms"] = percentile(millis, 0.99);
}
BENCHMARK(BM_OutboxSetThenRemove)->Iterations(200)->Unit(benchmark::kMillisecond);

// Stands in for the connection area, so the usage cycle finds fresh traffic to report without a
// real connection.
class GrowingTraffic final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    boost::asio::awaitable<Result<std::pair<double, double>>> runtimeTrafficTotals() override {
        // The totals rise with every call: the first gives 4096 and 2048, the second 8192 and
        // 4096.
        total_ += 4096;
        co_return std::pair<double, double>(total_, total_ / 2);
    }

private:
    double total_ = 0;
};

// The main actor's holds while cycles run: a probe posted every 200 us from another thread
// notes how late it ran; a hold of the actor shows as lateness. The same lateness counted in
// the actor thread's own CPU time leaves out its waits for a CPU on a loaded machine.
void BM_UsageCycleMainActorHold(benchmark::State& state) {
    standins::service::ServiceAPIStandin::Options options;
    // The same host as in `apiBase` below; the two must be changed together.
    options.apiHosts = {"api.tavrin-a.test"};
    options.serveMirrors = false;
    auto standin = standins::service::ServiceAPIStandin::start(std::move(options));
    if (!standin) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    auto http = standins::service::standinHTTPClient(**standin);
    testing::TempDir dir;
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    AppModel::Services services;
    services.actor = &actor;
    services.desktop = &desktop;
    services.settings = std::make_shared<SettingsStore>();
    AppModel::AccountServices account;
    // A plain pointer is enough here: `http` is declared before the model, and the model is
    // released before this function returns normally.
    auto* client = http.get();
    account.api.transport = [client](HTTPRequest request) {
        return client->send(std::move(request));
    };
    AppModel::AreaFactories factories;
    factories.connection = [](AppModel& m) { return std::make_unique<GrowingTraffic>(m); };
    auto model = std::make_shared<AppModel>(services, factories, account);
    // The real file storage, so a cycle includes the outbox's durable writes.
    model->telemetry().setUsageReportStorage(
        std::make_shared<FileUsageReportRetryStorage>(dir.path(), "data/usage-outbox"));
    const auto userID = (*standin)->accounts().addUser("bench@example.com", "Secret-pass-1");
    // The token is issued for DEVICE-1, the same device id the model is given below.
    const auto pair = (*standin)->accounts().issue(userID, {"DEVICE-1", "Bench"});
    // The signed-in, connected state is set before actor.start(), while no actor thread is running
    // that could touch the model.
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
    model->set(&AppState::deviceId, std::string("DEVICE-1"));
    model->set(&AppState::email, std::string("bench@example.com"));
    model->set(&AppState::token, pair.accessToken);
    model->set(&AppState::profile, boost::json::object{{"id", 9}});
    model->set(&AppState::connected, true);
    actor.start();
    // `actorThread` is a plain variable: it is written before the atomic store and read only after
    // the load has seen true, which makes the hand-over between the threads ordered.
    std::atomic<bool> known{false};
    pthread_t actorThread{};
    actor.post([&] {
        actorThread = ::pthread_self();
        known = true;
    });
    while (!known.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // This clock counts only the CPU time of the actor's thread and needs that thread alive, so
    // the prober has to be joined before actor.end().
    clockid_t actorClock{};
    if (::pthread_getcpuclockid(actorThread, &actorClock) != 0) {
        state.SkipWithError("no CPU clock for the actor's thread");
        return;
    }

    // Both lists are filled on the actor's thread and read on this one, with `lateMutex` between
    // them.
    std::vector<double> lateness;
    std::vector<double> cpuLateness;
    std::mutex lateMutex;
    std::atomic<bool> probing{true};
    // The prober does not wait for its last probe to run, so a long hold is sampled several times:
    // 1 ms of hold catches about five probes, late by roughly 1.0, 0.8, 0.6, 0.4 and 0.2 ms.
    std::thread prober([&] {
        while (probing.load()) {
            const auto posted = Clock::now();
            // Read from the prober's thread, but on the actor's clock: the difference taken in the
            // probe is the CPU time the actor spent between the post and the run.
            const double postedCPU = cpuMillis(actorClock);
            actor.post([&, posted, postedCPU] {
                const double late =
                    std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                const double cpuLate = cpuMillis(actorClock) - postedCPU;
                std::lock_guard lock(lateMutex);
                lateness.push_back(late);
                cpuLateness.push_back(cpuLate);
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<double> cycles;
    for (auto _ : state) {
        // The completion handler holds this by reference, so the iteration must not end before it
        // is set. The handler sets it whether the cycle ended normally or with an exception.
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        actor.post([&] {
            boost::asio::co_spawn(actor.executor(), model->telemetry().reportUsage(true),
                                  [&done](std::exception_ptr) { done = true; });
        });
        while (!done.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Includes the queueing on the actor and the 50 us polling step of the wait.
        cycles.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // The prober is stopped first, so that no probe is posted to an actor that is ending.
    probing = false;
    prober.join();
    std::atomic<bool> gone{false};
    // The model is released on the actor's own thread, behind the probes already queued there, and
    // the wait keeps `model` and `gone` alive until that has happened.
    actor.post([&] {
        model.reset();
        gone = true;
    });
    while (!gone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    actor.end();
    std::lock_guard lock(lateMutex);
    state.counters["hold_p50_ms"] = percentile(lateness, 0.5);
    state.counters["hold_p99_ms"] = percentile(lateness, 0.99);
    state.counters["hold_cpu_p50_ms"] = percentile(cpuLateness, 0.5);
    state.counters["hold_cpu_p99_ms"] = percentile(cpuLateness, 0.99);
    // p 1.0 picks the last index, which is the largest sample.
    state.counters["hold_cpu_max_ms"] = percentile(cpuLateness, 1.0);
    state.counters["cycle_p50_ms"] = percentile(cycles, 0.5);
    // The service's own count for this user, which shows how many of the cycles' reports really
    // arrived.
    state.counters["reports"] = static_cast<double>((*standin)->usage().totals(userID).reports);
}
BENCHMARK(BM_UsageCycleMainActorHold)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
