// The connect road through the bridge as the page sends it, with the real TAVRINService, the
// stand-in TAVRINCore on loopback, a real node server (v2ray, VLESS over TLS) and the system
// proxy on GNOME's keyfile settings:
//  - ToggleToFirstProxiedByte: from the "toggle" act to the first byte of an answer that came
//    through the node (the request sent once the act has ended); the core's own start (the
//    runtime manager's start alone, measured in RuntimeStartAlone) is part of it.
//  - DisconnectToNothingLeft: from the "toggle" act on a running connection to no runtime
//    process, no listener and the user's proxy settings back.
// Run it as an unprivileged user: as root the service takes its root road.
#include "integration/connection/ConnectRoadRig.hpp"
#include "platform/proc/ProcFS.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// The rig signed in with "road-vless" selected; false (and the state skipped) when it cannot be.
bool prepare(benchmark::State& state, testing::ModeSwitchRig& rig, testing::ConnectRoadRig& road) {
    if (auto unavailable = road.startForBench(rig)) {
        state.SkipWithError(unavailable->c_str());
        return false;
    }
    road.makeModel(rig);
    if (!rig.finishAct(rig.post(testing::ConnectRoadRig::loginAct())) || !rig.model->signedIn()) {
        state.SkipWithError("sign-in failed");
        return false;
    }
    rig.finishAct(rig.post(R"({"act":"sel","nodeId":"road-vless"})"));
    return true;
}

bool toggle(testing::ModeSwitchRig& rig) {
    return rig.finishAct(rig.post(R"({"act":"toggle"})"));
}

// Between iterations: the previous runtime's ports released before the next start asks for
// them (the start itself would refuse ports that are still held).
void settle(testing::ModeSwitchRig& rig) {
    (void)rig.run(rig.manager->verifyCompleteShutdownAsync(rig.mixedPort, std::chrono::seconds(3)));
    auto ports = rig.manager->runOnRuntimeQueue([&rig] {
        return rig.manager->waitForRuntimePortsToBecomeBindable(std::chrono::seconds(5));
    });
    (void)rig.run(std::move(ports));
}

void ToggleToFirstProxiedByte(benchmark::State& state) {
    testing::ModeSwitchRig rig;
    testing::ConnectRoadRig road;
    if (!prepare(state, rig, road)) return;
    int request = 0;
    for (auto _ : state) {
        state.PauseTiming();
        settle(rig);
        state.ResumeTiming();
        const auto begin = Clock::now();
        if (!toggle(rig) || !rig.model->state().connected) {
            const std::string why =
                "the connect did not succeed: " + rig.model->state().errorMessage + " " +
                rig.manager->tail();
            state.SkipWithError(why.c_str());
            return;
        }
        const auto relayed =
            road.requestThroughMixedPort(rig.mixedPort, "/bench-" + std::to_string(++request));
        const auto answered = relayed.firstByteAt;
        if (relayed.arrival != "127.0.0.2") {
            state.SkipWithError("the request did not go through the node");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(answered - begin).count());
        state.PauseTiming();
        toggle(rig);
        state.ResumeTiming();
    }
}
BENCHMARK(ToggleToFirstProxiedByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void DisconnectToNothingLeft(benchmark::State& state) {
    testing::ModeSwitchRig rig;
    testing::ConnectRoadRig road;
    if (!prepare(state, rig, road)) return;
    for (auto _ : state) {
        state.PauseTiming();
        settle(rig);
        state.ResumeTiming();
        if (!toggle(rig) || !rig.model->state().connected) {
            state.SkipWithError("the connect did not succeed");
            return;
        }
        const auto begin = Clock::now();
        if (!toggle(rig) || rig.model->state().connected) {
            state.SkipWithError("the disconnect did not succeed");
            return;
        }
        const bool nothingLeft = rig.run(rig.manager->verifyCompleteShutdownAsync(
                                             rig.mixedPort, std::chrono::seconds(3)))
                                     .ok() &&
                                 platform::proc::tcpListeners({rig.mixedPort}).empty() &&
                                 !rig.systemProxyOnMixedPort();
        const auto ended = Clock::now();
        if (!nothingLeft) {
            state.SkipWithError("something was left behind");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - begin).count());
    }
}
BENCHMARK(DisconnectToNothingLeft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The runtime manager's start and stop alone, without the connect road around it.
void RuntimeStartAlone(benchmark::State& state) {
    testing::ModeSwitchRig rig;
    testing::ConnectRoadRig road;
    if (!prepare(state, rig, road)) return;
    for (auto _ : state) {
        state.PauseTiming();
        settle(rig);
        state.ResumeTiming();
        runtime::RuntimeStartRequest request;
        request.mode = ProxyMode::rule;
        request.manifest = rig.model->manifestSnapshot();
        request.selectedNode = rig.model->nodes().selectedRuntimeNode();
        request.mixedPort = rig.mixedPort;
        const auto begin = Clock::now();
        Status started = rig.run(rig.manager->startAsync(std::move(request)));
        const auto ended = Clock::now();
        if (!started) {
            state.SkipWithError(started.error().localizedDescription.c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(ended - begin).count());
        state.PauseTiming();
        (void)rig.run(rig.manager->stopAsync(false));
        state.ResumeTiming();
    }
}
BENCHMARK(RuntimeStartAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
