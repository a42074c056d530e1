// Guest access: verifying a large authorize reply, and applying a refreshed one to the model.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "support/GuestCapabilityIssuer.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <benchmark/benchmark.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t nodeCount = 2000;

struct Reply {
    testing::GuestCapabilityIssuer issuer;
    GuestDeviceIdentity device =
        *GuestDeviceIdentity::make("linux:bench", "linux", "1.3.1", std::string(32, 'b'));
    std::chrono::system_clock::time_point now = TestClock::defaultWallStart();
    boost::json::object reply = issuer.reply(
        device.publicKeyRaw(), now, testing::GuestCapabilityIssuer::manifest(nodeCount - 1, true));
};

// Canonical bytes, SHA-256, Ed25519 and the node scope of a 2,000-node reply.
void VerifyReply(benchmark::State& state) {
    const Reply r;
    for (auto _ : state) {
        auto verified = GuestAuthorization::verify(r.reply, r.device, r.issuer.publicKey(),
                                                   r.issuer.keyID, r.issuer.issuer, r.now);
        if (!verified) state.SkipWithError(verified.error().localizedDescription.c_str());
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(VerifyReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the model does with a refreshed authorization on its executor: manifest, nodes,
// selection, routing, dashboard, timers, and the snapshot text that goes to the page.
void ApplyRefreshedAuthorization(benchmark::State& state) {
    const Reply r;
    const auto verified = *GuestAuthorization::verify(r.reply, r.device, r.issuer.publicKey(),
                                                      r.issuer.keyID, r.issuer.issuer, r.now);
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto clock = std::make_shared<TestClock>();
    AppModel model(AppModel::Services{&actor, &port, nullptr, nullptr, clock});
    model.set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
    for (auto _ : state) {
        model.guest().applyGuestAuthorization(verified);
        benchmark::DoNotOptimize(model.webSnapshotText());
        state.PauseTiming();
        actor.poll();
        state.ResumeTiming();
    }
}
BENCHMARK(ApplyRefreshedAuthorization)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
