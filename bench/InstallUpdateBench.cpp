// "installUpdate" to the new tree in place (candidateInstalled) with a cached 200 MiB package:
// the digest, unpacking, the seal checks of both trees, the staged copy and the exchange. The
// helper launch is recorded, not run.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"
#include "support/UpdateRelease.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set-up and checks run with the timer paused, so an iteration's time is the install itself, from
// spawning it on the actor to seeing it done.
void BM_InstallUpdateFromA200MiBCachedPackage(benchmark::State& state) {
    testing::UpdateRelease release;
    // Built once for all iterations, 200 * 1024 * 1024 = 209,715,200 bytes, since only the
    // installed tree and the cache need to be made anew.
    const auto package = release.package("9.1.0", "910", 200ull * 1024 * 1024);
    const fs::path cacheFolder = release.temp.path() / "cache/com.tavrin.macos/Updates";
    for (auto _ : state) {
        state.PauseTiming();
        // An install changes the application tree and may change the cache, so both are rebuilt;
        // otherwise a later iteration would start from 9.1.0 instead of 1.0.0.
        fs::remove_all(release.apps);
        fs::remove_all(cacheFolder);
        fs::create_directories(release.apps);
        release.makeTree(release.app, "1.0.0", "100");
        // Actor and port are declared before the model because it holds plain pointers to them and
        // must be destroyed first.
        MainActor actor;
        desktop::RecordingDesktopPort port;
        auto model = std::make_shared<AppModel>(AppModel::Services{
            &actor, &port, std::make_shared<SettingsStore>(), {}, std::make_shared<TestClock>()});
        auto& updates = model->updates();
        updates.persistentLog = [](std::string_view) {};
        updates.install.runningApplicationURL = release.app;
        // The install step and its installer each hold a verifier of their own, so the release's
        // is set on both.
        updates.install.verifier = release.verifier();
        updates.install.launchHelper = [](const fs::path&, const std::vector<std::string>&,
                                          const std::string&) { return Status(); };
        auto& installer = updates.install.installer;
        installer.cacheFolder = cacheFolder;
        installer.verifier = release.verifier();
        installer.trust = release.trust();
        installer.roots.systemFolder.clear();
        installer.roots.dataHome = release.temp.path() / "data";
        // The descriptor the install builds from the release below.
        AppUpdateDescriptor d;
        d.downloadURL = "https://releases.tavrin-a.test/" + package.fileName;
        d.expectedSHA256 = package.sha256;
        d.expectedFileSize = package.size;
        d.targetVersion = "9.1.0";
        d.targetBuild = "910";
        d.bundleIdentifier = "com.tavrin.macos";
        // Filing the package under this descriptor is what makes the run a cached one. The release
        // info set below repeats its URL, digest, size, version and build, and must stay equal to
        // it.
        if (!AppUpdatePackageCache(cacheFolder).store(package.path, d)) {
            state.SkipWithError("the package could not be cached");
            break;
        }
        model->set(&AppState::releaseInfo, boost::json::object{{"hasUpdate", true},
                                                               {"version", "9.1.0"},
                                                               {"latestBuild", "910"},
                                                               {"sha256", package.sha256},
                                                               {"fileSize", package.size},
                                                               {"downloadUrl", d.downloadURL}});
        ::sync();
        // The sync before this line writes out what the set-up left dirty, so that disk traffic is
        // not charged to the install.
        state.ResumeTiming();
        auto done = testing::spawn(actor.executor(), updates.installUpdate());
        actor.runUntil([&] { return done->done.load(); }, 120s);
        state.PauseTiming();
        // The result of runUntil is not read, so an install still running after 120 s is caught
        // here too, by its phase.
        if (json::text(model->state().updateState.if_contains("phase")) != "restarting") {
            state.SkipWithError(("the install did not finish: " +
                                 json::text(model->state().updateState.if_contains("error")))
                                    .c_str());
            break;
        }
        // Destroys the model while the timer is still paused; the references updates and installer
        // dangle from here on.
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InstallUpdateFromA200MiBCachedPackage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
