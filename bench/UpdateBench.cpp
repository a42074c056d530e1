// The update package's way into the cache and the seal's check of an installation.
//
//   UpdateBench --benchmark_filter=Download   256 MiB from the loopback release host over HTTPS
//                                             into the partial file, then hashed: MiB/s of the
//                                             whole, and the growth of resident memory
//   UpdateBench --benchmark_filter=Seal       a sealed 250 MB tree verified against its seal
//
// The stand-in release host runs in this process; its share of the memory is a 256 KiB buffer.
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateSeal.hpp"
#include "platform/updates/UpdatePackageDownloader.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/StandinHTTPClient.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// Gives a benchmark an empty folder of its own. The process id separates runs at the same time,
// the name separates Download from Seal, and remove_all clears what an earlier process with the
// same id may have left. The caller deletes the folder when done.
fs::path scratch(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp ? tmp : "/tmp") /
                   ("tavrin-update-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Fills a file with pseudo-random bytes from a xorshift generator. The seed depends on the size
// alone, so files of equal size have equal content in each run. The state must not be zero, or the
// generator would give nothing but zeros.
void writeNoise(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ bytes;
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        for (auto& c : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        // The last block is cut to what is left: 40,000,000 bytes are 38 full blocks of 1 MiB and
        // a rest of 154,112 bytes.
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
}

// Finds the line that starts with field and reads the number after it; strtol skips the blanks and
// stops before the unit. The field has to include its colon, as in "VmRSS:". The result is 0 if no
// line matches or the file cannot be read.
long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

void Download(benchmark::State& state) {
    const std::size_t size = std::size_t{256} << 20;
    const fs::path dir = scratch("download");
    fs::create_directories(dir / "release");
    fs::create_directories(dir / "cache");
    writeNoise(dir / "release/TAVRIN.zip", size);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the host starts.
    std::ofstream(dir / "release/release.json") << "{}";
    const auto expected = crypto::sha256HexOfFile(dir / "release/TAVRIN.zip").value();

    standins::service::ServiceAPIStandin::Options options;
    options.serveMirrors = false;
    options.releaseFolder = dir / "release";
    auto standin = standins::service::ServiceAPIStandin::start(std::move(options)).value();
    auto client = standins::service::standinHTTPClient(*standin);
    const std::string url = "https://" + standin->releaseHost() + "/TAVRIN.zip";
    const fs::path partial = dir / "cache/TAVRIN.zip.part";

    long before = 0;
    long growth = 0;
    for (auto _ : state) {
        // Each pass starts without a partial file, and the removal happens before the clock is
        // started. On the first pass there is nothing to remove, which is no error.
        fs::remove(partial);
        // Taken once, after the setup, so the memory the host and the client hold by then counts
        // as the baseline. Zero means not yet taken.
        if (before == 0) before = residentKiB("VmRSS:");
        const auto started = std::chrono::steady_clock::now();
        platform::UpdatePackageDownloader downloader(*client, partial, {});
        boost::asio::io_context io;
        // The coroutine makes progress only inside io.run(), which returns when no work is left.
        // The future is then ready, so get() does not block; it would rethrow an exception from
        // the download.
        auto done = boost::asio::co_spawn(
            io, downloader.download(url, static_cast<std::int64_t>(size)), boost::asio::use_future);
        io.run();
        if (!done.get()) state.SkipWithError("the download failed");
        auto digest = appUpdateFileSHA256(partial);
        if (!digest || *digest != expected) state.SkipWithError("the package's digest differs");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        // VmHWM is the peak of resident memory over the life of the process and VmRSS the present
        // value, so this is a peak less the baseline.
        growth = std::max(growth, residentKiB("VmHWM:") - before);
    }
    // The library divides by the measured time, here the sum of the manual times. Three passes
    // move 768 MiB; if they took 6 seconds in total, the counter would show 128.
    state.counters["MiB/s"] = benchmark::Counter(
        static_cast<double>(size >> 20) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["peak RSS growth MiB"] = static_cast<double>(growth) / 1024.0;
    // The host is stopped before the folder it serves from is deleted.
    standin.reset();
    fs::remove_all(dir);
}
// UseManualTime makes the library use the values given to SetIterationTime, so removing the old
// file and reading the memory figures do not count.
BENCHMARK(Download)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Seal(benchmark::State& state) {
    const fs::path dir = scratch("seal");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "libexec/tavrin");
    fs::create_directories(dir / "share/tavrin/web");
    // Executables, libraries and page files of a large installation: 250 MB in all.
    std::size_t total = 0;
    // Five files of 40 MB make 200 MB, and the 500 page files of 100 kB below add 50 MB.
    for (int i = 0; i < 5; ++i) {
        writeNoise(dir / "bin" / ("TAVRINTool" + std::to_string(i)), 40'000'000);
        fs::permissions(dir / "bin" / ("TAVRINTool" + std::to_string(i)), fs::perms(0755));
        total += 40'000'000;
    }
    for (int i = 0; i < 500; ++i) {
        writeNoise(dir / "share/tavrin/web" / ("asset-" + std::to_string(i) + ".js"), 100'000);
        total += 100'000;
    }
    auto signer = crypto::Ed25519Signer::generate().value();
    // Sealed once, after the last file is written, since the seal has to match the finished tree.
    // The key id given here must be the one in the trusted list below, where the public key of
    // this freshly generated signer is entered.
    if (!sealRunTimeTree(dir, {"com.tavrin.macos", "2.0.0", "200", "TAVRINMac"}, "TAVRINBNCH",
                         signer))
        state.SkipWithError("the tree could not be sealed");
    const std::vector<ManifestTrustedKey> trusted{{"TAVRINBNCH", signer.publicKey()}};
    for (auto _ : state) {
        auto verified = verifyRunTimeTree(dir, trusted);
        if (!verified) state.SkipWithError(verified.error().localizedDescription.c_str());
    }
    // Decimal megabytes, unlike the MiB of the download: 250,000,000 / 1e6 = 250.
    state.counters["MB"] = static_cast<double>(total) / 1e6;
    fs::remove_all(dir);
}
BENCHMARK(Seal)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
