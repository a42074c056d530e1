// The connection log under a flood of core lines, end to end: the real TAVRINService and the
// stand-in TAVRINCore (its log-rate switch, TAVRIN_CORE_LOG_RATE) behind the service's front,
// the model capturing the core's /logs stream while connected, and the page's acts through the
// bridge meanwhile. Prints the lines the core sent, the most that waited for the main actor at
// once, the lines dropped (counted), the acts' answer times (median, p99, worst) and the CPU
// this process used (the application's side; the stand-in service runs here too, idle).
//
//   ConnectionLogFloodBench [lines-per-second] [seconds]     (2000 and 30 by default)
//
// Run it as an unprivileged user: as root the service takes its root road.
#include "integration/connection/ConnectRoadRig.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using BenchClock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const long rate = argc > 1 ? std::atol(argv[1]) : 2000;
    const long seconds = argc > 2 ? std::atol(argv[2]) : 30;
    if (rate <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: ConnectionLogFloodBench [lines-per-second] [seconds]\n");
        return 2;
    }
    ::setenv("TAVRIN_CORE_LOG_RATE", std::to_string(rate).c_str(), 1);

    testing::ModeSwitchRig rig;
    testing::ConnectRoadRig road;
    if (auto unavailable = road.startForBench(rig)) {
        std::fprintf(stderr, "cannot run: %s\n", unavailable->c_str());
        return 1;
    }
    road.makeModel(rig);
    if (!rig.finishAct(rig.post(testing::ConnectRoadRig::loginAct())) || !rig.model->signedIn()) {
        std::fprintf(stderr, "sign-in failed: %s\n", rig.model->state().errorMessage.c_str());
        return 1;
    }
    rig.finishAct(rig.post(R"({"act":"sel","nodeId":"road-vless"})"));
    std::fprintf(stderr, "signed in; connecting\n");
    if (!rig.finishAct(rig.post(R"({"act":"toggle"})")) || !rig.model->state().connected) {
        std::fprintf(stderr, "connect failed: %s %s\n", rig.model->state().errorMessage.c_str(),
                     rig.manager->tail().c_str());
        return 1;
    }
    std::fprintf(stderr, "connected\n");
    auto& messages = rig.model->messages();
    // From here the model's actor runs on its own thread, as in the application (a test's
    // poll would never come back under the flood), and the acts are posted to it from this one,
    // as the page's are. The capture starts with the connection; the flood is in full swing
    // after a moment.
    rig.actor.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fprintf(stderr, "measuring\n");
    // Read on the actor's thread, where the count changes.
    std::atomic<std::uint64_t> droppedBefore{0};
    std::atomic<bool> read{false};
    rig.actor.post([&] {
        droppedBefore = messages.droppedConnectionLogLines();
        read = true;
    });
    while (!read.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpuBefore = cpuSeconds();
    const auto begin = BenchClock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::vector<double> acts;
    std::size_t unanswered = 0;
    bool logs = true;
    while (BenchClock::now() < end) {
        const std::string act =
            std::string(R"({"act":"nav","page":")") + (logs ? "logs" : "dashboard") + "\"}";
        logs = !logs;
        const auto sent = BenchClock::now();
        auto running = rig.post(act);
        while (!running->done.load() && BenchClock::now() - sent < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!running->done.load()) ++unanswered;
        acts.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - sent).count());
        // The page's pace between clicks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double wall = std::chrono::duration<double>(BenchClock::now() - begin).count();
    const double cpu = cpuSeconds() - cpuBefore;
    rig.actor.stop();
    const std::uint64_t dropped = messages.droppedConnectionLogLines() - droppedBefore;
    const std::size_t peak = messages.connectionLogBacklogPeak();
    std::printf("rate %ld lines/s for %.1f s: about %.0f lines sent\n", rate, wall,
                static_cast<double>(rate) * wall);
    std::printf("backlog peak %zu lines, dropped %llu\n", peak,
                static_cast<unsigned long long>(dropped));
    std::printf("acts unanswered after 10 s: %zu\n", unanswered);
    std::printf("acts %zu: median %.2f ms, p99 %.2f ms, worst %.2f ms\n", acts.size(),
                percentile(acts, 0.5), percentile(acts, 0.99), percentile(acts, 1.0));
    std::printf("cpu %.2f s of %.1f s: %.0f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    std::printf("history %zu, debug %zu\n", messages.connectionLogHistory().size(),
                messages.debugLogHistory().size());
    rig.actor.start();
    auto down = rig.post(R"({"act":"toggle"})");
    for (int i = 0; i < 300 && !down->done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rig.actor.stop();
    return 0;
}
