// Enable and restore of the system proxy through the real control on GNOME's settings (keyfile
// backend in a private folder), with the watchdog armed by the first enable and reused after.
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace tavrin;

// Holds the private folder and the proxy control that Enable and Restore share through fixture().
// Both leave the proxy disabled after each pass, so either can run alone or after the other.
struct Fixture {
    std::filesystem::path root;
    std::unique_ptr<systemproxy::MacSystemProxy> proxy;

    Fixture() {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // creates.
        char pattern[] = "/tmp/tavrin-sysproxy-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        systemproxy::MacSystemProxy::Options options;
        // Created after the two variables are set, since GSettings chooses its backend from the
        // environment when first used; created earlier, the store could reach the desktop's real
        // settings.
        options.store = std::make_shared<platform::GSettingsSystemProxyStore>();
        options.watchdogExecutable = std::string(TAVRIN_BENCH_STAGE_DIR) + "/bin/TAVRINMac";
        options.runtimeDirectory = root / "support";
        options.log = [](std::string_view, std::string_view) {};
        proxy = std::make_unique<systemproxy::MacSystemProxy>(std::move(options));
    }
    // The cleanup uses the port that the benchmarks enable. The folder goes last, as the settings
    // and the runtime directory lie in it, and the error code keeps a failed removal from throwing
    // out of the destructor.
    ~Fixture() {
        proxy->cleanupTAVRINState(7890);
        proxy.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path dir() const { return root / "support"; }
};

// Built at the first call and destroyed at program exit, so the watchdog armed by one benchmark is
// still there for the next.
Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void Enable(benchmark::State& state) {
    auto& f = fixture();
    if (!f.proxy->storeAvailable()) {
        state.SkipWithError("GNOME's proxy schema is not installed");
        return;
    }
    // The untimed disable puts each timed enable back at a disabled proxy.
    for (auto _ : state) {
        if (!f.proxy->enable(f.dir(), 7890)) state.SkipWithError("enable failed");
        state.PauseTiming();
        if (!f.proxy->disable(f.dir(), 7890)) state.SkipWithError("disable failed");
        state.ResumeTiming();
    }
}

void Restore(benchmark::State& state) {
    auto& f = fixture();
    if (!f.proxy->storeAvailable()) {
        state.SkipWithError("GNOME's proxy schema is not installed");
        return;
    }
    // The mirror of Enable: here the enable is setup and the disable is timed.
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.proxy->enable(f.dir(), 7890)) state.SkipWithError("enable failed");
        state.ResumeTiming();
        if (!f.proxy->disable(f.dir(), 7890)) state.SkipWithError("disable failed");
    }
}

BENCHMARK(Enable)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(Restore)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
