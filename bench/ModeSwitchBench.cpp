// A mode switch on a running connection, through the bridge as the page sends it: from the act
// to the core answering GET /configs in the new mode, with the real TAVRINService, the stand-in
// TAVRINCore on loopback and the system proxy on GNOME's keyfile settings. Each iteration
// switches rule -> global or back; the act's own end (the traffic proof and the record
// included) is reported beside it. Run it as an unprivileged user.
#include "integration/connection/ModeSwitchRig.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

void SwitchRuleGlobal(benchmark::State& state) {
    if (::geteuid() == 0) {
        state.SkipWithError("run as an unprivileged user: as root the service takes its root road");
        return;
    }
    testing::ModeSwitchRig rig;
    if (!testing::useKeyfileProxySettings(rig.dir.path() / "config")) {
        state.SkipWithError("GNOME's proxy schema is not installed");
        return;
    }
    if (Status prepared = rig.prepare(); !prepared) {
        state.SkipWithError(prepared.error().localizedDescription.c_str());
        return;
    }
    rig.makeModel();
    if (Status connected = rig.connect(ProxyMode::rule); !connected) {
        state.SkipWithError(connected.error().localizedDescription.c_str());
        return;
    }
    bool toGlobal = true;
    double actTotalMs = 0;
    for (auto _ : state) {
        const std::string mode = toGlobal ? "global" : "rule";
        const auto begin = Clock::now();
        auto running = rig.post(R"({"act":"mode","mode":")" + mode + R"("})");
        // The core answers in the new mode before the act ends (its traffic proof follows).
        while (rig.coreMode() != mode) {
            if (running->done.load() && rig.coreMode() != mode) {
                state.SkipWithError("the core did not switch");
                return;
            }
        }
        const auto answered = Clock::now();
        if (!rig.finishAct(running) ||
            rig.model->state().selectedMode != *proxyModeFromRawValue(mode)) {
            state.SkipWithError("the switch did not succeed");
            return;
        }
        actTotalMs += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        state.SetIterationTime(std::chrono::duration<double>(answered - begin).count());
        toGlobal = !toGlobal;
    }
    state.counters["act_ms"] = actTotalMs / static_cast<double>(state.iterations());
}
BENCHMARK(SwitchRuleGlobal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
