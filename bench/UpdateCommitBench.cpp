// Confirmation to committed: the commit of a confirmed update whose two trees hold 250 MB each,
// sealed by the development key, so the commit's check of the new tree's seal is part of it.
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

// 250 files of 1 MB in 10 folders and a small page, sealed as `version`.
bool sealedTree(const fs::path& tree, const std::string& version) {
    // One block serves for each file of a tree. The version overwrites as many characters as it is
    // long, so the size stays at 1 MiB, while the blocks for "1.0" and "1.1" differ.
    std::string block(1024 * 1024, 'x');
    block.replace(0, version.size(), version);
    for (int folder = 0; folder < 10; ++folder) {
        const fs::path dir = tree / "libexec" / "tavrin" / std::to_string(folder);
        fs::create_directories(dir);
        for (int file = 0; file < 25; ++file)
            std::ofstream(dir / std::to_string(file), std::ios::binary) << block;
    }
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share" / "tavrin" / "web");
    std::ofstream(tree / "share" / "tavrin" / "web" / "tesk-app.html") << version;
    auto signer = crypto::Ed25519Signer::fromPEMFile(TAVRIN_DEV_MANIFEST_KEY);
    if (!signer) return false;
    // The seal carries the key id this deployment expects; the development id is used only where
    // none is set.
    const std::string keyId = AppUpdateTrust::deployment().expectedKeyId;
    return sealRunTimeTree(
               tree,
               {std::string(AppUpdateTransaction::bundleIdentifier), version, version, "TAVRINMac"},
               keyId.empty() ? "TAVRINDEV1" : keyId, *signer)
        .ok();
}

// A commit changes the installation it works on, so each pass sets up a new transaction with two
// new trees, and only the commit is timed.
void BM_CommitOfA250MBUpdate(benchmark::State& state) {
    const auto verifier = appUpdateTreeSealVerifier();
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that the folder can be deleted at a chosen point, before timing
        // resumes at the end of the pass.
        auto temp = std::make_unique<testing::TempDir>();
        const fs::path app = *temp / "TAVRIN";
        auto t = AppUpdateTransaction::named(app, makeUUIDString());
        t.originalIdentity = {std::string(AppUpdateTransaction::bundleIdentifier), "1.0", "1.0"};
        t.candidateIdentity = {std::string(AppUpdateTransaction::bundleIdentifier), "1.1", "1.1"};
        t.helperSHA256 = std::string(64, 'a');
        // The state of an update already put in place: the new version 1.1 at the application path
        // and the old 1.0 at the backup path, matching the two identities above.
        if (!sealedTree(app, "1.1") || !sealedTree(t.backupApplicationURL, "1.0"))
            state.SkipWithError("the trees could not be sealed");
        // Set before persist(), so that the stored record has this phase too.
        t.phase = AppUpdateTransactionPhase::candidateInstalled;
        if (!t.persist() || !t.writeConfirmation()) state.SkipWithError("setup failed");
        ::sync();
        // The sync before this line writes out the roughly 500 MiB of the setup; otherwise that
        // writing could fall into the measured commit.
        state.ResumeTiming();
        if (auto committed = t.commit(verifier); !committed)
            state.SkipWithError(committed.error().localizedDescription.c_str());
        state.PauseTiming();
        temp.reset();
        state.ResumeTiming();
    }
}
// UseRealTime bases the result on elapsed time, which includes waiting for the disk, where CPU
// time would leave it out.
BENCHMARK(BM_CommitOfA250MBUpdate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
