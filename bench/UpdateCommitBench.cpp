// Confirmation to committed: the commit of a confirmed update whose previous tree holds 250 MB
// (the seal checks are the verifier's own figure and left out: a test seal stands in).
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"
#include "support/FakeTreeSeal.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

// 250 files of 1 MB in 10 folders, beside the seal.
void fillTree(const fs::path& tree) {
    const std::string block(1024 * 1024, 'x');
    for (int folder = 0; folder < 10; ++folder) {
        const fs::path dir = tree / "libexec" / "tavrin" / std::to_string(folder);
        fs::create_directories(dir);
        for (int file = 0; file < 25; ++file)
            std::ofstream(dir / std::to_string(file), std::ios::binary) << block;
    }
}

void BM_CommitOfA250MBUpdate(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto temp = std::make_unique<testing::TempDir>();
        const fs::path app = *temp / "TAVRIN";
        auto t = AppUpdateTransaction::named(app, makeUUIDString());
        t.originalIdentity = testing::appIdentity("1.0", "100");
        t.candidateIdentity = testing::appIdentity("1.1", "101");
        t.helperSHA256 = std::string(64, 'a');
        testing::makeSealedTree(app, t.candidateIdentity);
        fillTree(app);
        testing::makeSealedTree(t.backupApplicationURL, t.originalIdentity);
        fillTree(t.backupApplicationURL);
        t.phase = AppUpdateTransactionPhase::candidateInstalled;
        if (!t.persist() || !t.writeConfirmation()) state.SkipWithError("setup failed");
        ::sync();
        state.ResumeTiming();
        if (!t.commit(testing::fakeTreeSealVerifier())) state.SkipWithError("commit failed");
        state.PauseTiming();
        temp.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CommitOfA250MBUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
