// The update helper's hand-over: from the old app's exit to the new app's start, through the
// real TAVRINUpdateHelper (its own 0.1 s poll of the old process) over small sealed trees.
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstallation.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperCommandLine.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock time, because the new app's start is stamped by a separate shell process with date
// +%s%N and the two readings are subtracted from each other.
std::int64_t realtimeNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened before the multiplication, so the product is worked out in 64 bits.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// bin/TAVRINMac writes the time it started (and its pid) to `started`, then waits.
bool sealedTree(const fs::path& tree, const std::string& version, const fs::path& started) {
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share" / "tavrin" / "web");
    // $$ is the shell's own pid, and exec keeps that pid when sleep takes over, so the number
    // written stays the one to kill afterwards.
    std::ofstream(tree / "bin" / "TAVRINMac")
        << "#!/bin/sh\necho \"$(date +%s%N) $$\" > '" << started.string() << "'\nexec sleep 30\n";
    ::chmod((tree / "bin" / "TAVRINMac").c_str(), 0755);
    fs::copy_file(TAVRIN_UPDATE_HELPER, tree / "bin" / "TAVRINUpdateHelper");
    // The page holds the version. It is written, like the other files, before the seal is made,
    // which therefore covers the finished tree.
    std::ofstream(tree / "share" / "tavrin" / "web" / "tesk-app.html") << version;
    auto signer = crypto::Ed25519Signer::fromPEMFile(TAVRIN_DEV_MANIFEST_KEY);
    if (!signer) return false;
    const std::string keyId = AppUpdateTrust::deployment().expectedKeyId;
    return sealRunTimeTree(
               tree,
               {std::string(AppUpdateTransaction::bundleIdentifier), version, version, "TAVRINMac"},
               keyId.empty() ? "TAVRINDEV1" : keyId, *signer)
        .ok();
}

void BM_OldAppExitToNewAppStart(benchmark::State& state) {
    for (auto _ : state) {
        // A new folder per iteration: copy_file fails on a target that exists, and a leftover
        // `started` would pass for this run's start.
        testing::TempDir temp;
        const fs::path app = temp / "Apps" / "TAVRIN";
        const fs::path started = temp / "started";
        // The two scripts write to different files, so a relaunch of the old version lands in
        // `restored` and is not taken for the new app's start.
        if (!sealedTree(app, "1.0", temp / "restored") ||
            !sealedTree(temp / "new" / "TAVRIN", "1.1", started)) {
            state.SkipWithError("the trees could not be sealed");
            break;
        }
        auto tx = AppUpdateInstallation::installApplication(temp / "new" / "TAVRIN", app, app,
                                                            AppUpdateTransaction::bundleIdentifier,
                                                            appUpdateTreeSealVerifier());
        if (!tx) {
            state.SkipWithError(tx.error().localizedDescription.c_str());
            break;
        }
        platform::ProcessOptions oldOptions;
        oldOptions.executable = "/bin/sleep";
        oldOptions.arguments = {"60"};
        auto old = platform::Process::spawn(oldOptions);
        // The identity is captured while the process is alive. If that fails, the helper still
        // gets an empty identity, and the check after the spawns ends the run.
        auto identity = old ? platform::proc::captureProcessIdentity(old->pid()) : std::nullopt;
        platform::ProcessOptions options;
        options.executable = tx->helperExecutableURL.string();
        options.arguments = updatehelper::UpdateHelperCommandLine::arguments(
            tx->manifestURL, identity.value_or(AppUpdateProcessIdentity{}));
        options.environment.set("XDG_STATE_HOME", (temp / "state").string());
        options.standardInput = platform::StdioMode::pipe;
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        options.newSession = true;
        auto helper = platform::Process::spawn(options);
        if (!old || !identity || !helper) {
            state.SkipWithError("the processes could not start");
            break;
        }
        {
            auto input = helper->takeStandardInput();
            // The token travels over standard input as one line, so it does not show in the
            // process's argument list.
            const std::string line = tx->authenticationToken + "\n";
            (void)!::write(input.get(), line.data(), line.size());
        }
        // The helper is waiting on the old app by now.
        std::this_thread::sleep_for(300ms);
        (void)old->signal(SIGKILL);
        (void)old->wait();
        // Read after wait() has reaped the old process, so the span starts at its completed exit
        // and not at the signal.
        const std::int64_t exited = realtimeNanoseconds();
        std::string line;
        // At least two seconds of tries. The polling step does not blur the result, because the
        // time comes from the script's stamp.
        for (int i = 0; i < 2000 && line.empty(); ++i) {
            std::this_thread::sleep_for(1ms);
            std::ifstream in(started);
            std::getline(in, line);
        }
        std::istringstream fields(line);
        std::int64_t at = 0;
        pid_t pid = 0;
        fields >> at >> pid;
        // A pid of 0 would signal this benchmark's own process group.
        if (pid > 0) ::kill(pid, SIGKILL);
        (void)helper->signal(SIGKILL);
        (void)helper->wait();
        if (at == 0) {
            state.SkipWithError("the new app did not start");
            break;
        }
        // Nanoseconds to seconds: a gap of 62000000 gives 0.062, shown as 62 ms.
        state.SetIterationTime(static_cast<double>(at - exited) / 1e9);
    }
}
// Manual time keeps the sealing, the installation and the 300 ms wait out of the figure.
BENCHMARK(BM_OldAppExitToNewAppStart)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
