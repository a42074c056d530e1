// Whole-process figures of the runtime manager with the real TAVRINService and the stand-in
// TAVRINCore on loopback: start to the core answering /version through the front, stop to
// nothing left, the core's own start for comparison, and a hot reload with 5,000 nodes (the
// product's share: the stand-in core's part, timed by the front's marks, left out).
// Run it as an unprivileged user (the service and core it starts run as that user).
#include "RuntimeBenchNodes.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/process/Process.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/StagedRuntime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime;
using namespace std::chrono_literals;

// RUNTIME_BENCH_STAGE names another staged installation (a folder with bin/ and its signed
// manifest), for example one with stripped executables as a package ships them.
const fs::path kStage = std::getenv("RUNTIME_BENCH_STAGE") != nullptr
                            ? fs::path(std::getenv("RUNTIME_BENCH_STAGE"))
                            : fs::path(TAVRIN_BENCH_STAGE_DIR);

struct Installation {
    Installation() {
        char pattern[] = "/tmp/tavrin-runtime-bench.XXXXXX";
        root = ::mkdtemp(pattern);
        (void)testing::stageRuntime(root, kStage);
    }
    ~Installation() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    RuntimeManagerOptions options() const {
        RuntimeManagerOptions o;
        o.supportDirectory = root / "home/.local/share/TAVRINTesk";
        o.executableDirectory = root / "bin";
        o.manifestKeys = trustedManifestKeys();
        o.language = [] { return std::string("en"); };
        o.serviceEnvironment["HOME"] = (root / "home").string();
        // Its own controller ports, never the defaults another run or test may hold; one for
        // each start of a run, as a stopped service leaves its port in TIME_WAIT, which the
        // choice counts as taken.
        o.controllerPorts = tavrin::testing::freeLoopbackPorts(16);
        return o;
    }
    fs::path root;
};

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The front's marks of its reloads (see ReloadTimeline): one line per reload.
std::vector<std::string> markLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stand-in core's span of one reload in milliseconds: from the request on the core's
// connection ("sent") to its first answer bytes ("answered"): the core's reading of the request
// and the copy, its parse, its apply and its answer.
std::optional<double> coreSpanMs(const std::string& line) {
    std::optional<long long> sent;
    std::optional<long long> answered;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
        const auto equals = field.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = field.substr(0, equals);
        const long long value = std::stoll(field.substr(equals + 1));
        if (name == "sent") sent = value;
        if (name == "answered") answered = value;
    }
    if (!sent || !answered || *answered < *sent) return std::nullopt;
    return static_cast<double>(*answered - *sent) / 1000.0;
}

// Waits (outside any timing) until the front has written the marks of `count` reloads: it
// writes them after it relayed the answer.
std::optional<std::string> markLineOf(const fs::path& file, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto lines = markLines(file); lines.size() >= count) return lines[count - 1];
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> flow, std::optional<T>* out) {
    out->emplace(co_await std::move(flow));
}

template <class T>
T await(boost::asio::io_context& io, boost::asio::awaitable<T> flow) {
    std::optional<T> out;
    boost::asio::co_spawn(io, fulfil(std::move(flow), &out), boost::asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

RuntimeStartRequest request(int nodes, int mixedPort) {
    RuntimeStartRequest r;
    boost::json::array list;
    for (int i = 0; i < nodes; ++i) list.push_back(tavrin::bench::runtimeBenchNode(i));
    r.manifest = std::make_shared<const boost::json::object>(
        boost::json::object{{"nodes", std::move(list)}});
    r.mixedPort = mixedPort;
    return r;
}

// Start to the core answering /version through the service's front, then stop to nothing
// left (no process, no listener, no pid file), each timed on its own.
void StartAndStop(benchmark::State& state) {
    Installation installation;
    RuntimeManager manager(installation.options());
    boost::asio::io_context io;
    const auto startRequest = request(1, tavrin::testing::freeLoopbackPort());
    std::vector<double> starts;
    std::vector<double> stops;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        auto started = await(io, manager.startAsync(startRequest));
        const auto up = std::chrono::steady_clock::now();
        if (!started) {
            state.SkipWithError(started.error().localizedDescription.c_str());
            break;
        }
        auto stopped = await(io, manager.stopAsync(false));
        const auto down = std::chrono::steady_clock::now();
        if (!stopped) {
            state.SkipWithError(stopped.error().localizedDescription.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(down - began).count());
        starts.push_back(std::chrono::duration<double, std::milli>(up - began).count());
        stops.push_back(std::chrono::duration<double, std::milli>(down - up).count());
    }
    if (starts.empty()) return;
    // Means and medians: on a shared machine one slow iteration moves the mean a long way.
    const auto mean = [](const std::vector<double>& values) {
        return std::accumulate(values.begin(), values.end(), 0.0) /
               static_cast<double>(values.size());
    };
    state.counters["start_ms"] = mean(starts);
    state.counters["stop_ms"] = mean(stops);
    state.counters["start_p50_ms"] = medianOf(starts);
    state.counters["stop_p50_ms"] = medianOf(stops);
}
BENCHMARK(StartAndStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The core alone: spawned with a minimal configuration, polled every millisecond until its
// /version answers on the controller. The figure the start above is compared with.
void CoreOwnStart(benchmark::State& state) {
    Installation installation;
    const fs::path config = installation.root / "core.yaml";
    for (auto _ : state) {
        const int port = tavrin::testing::freeLoopbackPort();
        (void)files::AtomicFileWriter::write(
            config, "mixed-port: " + std::to_string(tavrin::testing::freeLoopbackPort()) +
                        "\nexternal-controller: 127.0.0.1:" + std::to_string(port) +
                        "\nsecret: s\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
        platform::ProcessOptions options;
        options.executable = (installation.root / "bin/TAVRINCore").string();
        options.arguments = {"-f", config.string(), "-d", installation.root.string()};
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        const auto began = std::chrono::steady_clock::now();
        auto core = platform::Process::spawn(options);
        if (!core) {
            state.SkipWithError("the core did not start");
            break;
        }
        // Connect and read one answer of /version.
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() - began < 10s) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string ask =
                    "GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s\r\nConnection: "
                    "close\r\n\r\n";
                (void)!::write(fd, ask.data(), ask.size());
                char buffer[64];
                answered = ::read(fd, buffer, sizeof buffer) > 12 &&
                           std::string_view(buffer, 12) == "HTTP/1.1 200";
            }
            ::close(fd);
            if (!answered) std::this_thread::sleep_for(1ms);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        (void)core->terminate(2s);
    }
}
BENCHMARK(CoreOwnStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A hot reload of a configuration with 5,000 nodes: from the act to the core answering with
// the new configuration (the reload's 204 and the closing of connections). Each act hands over
// the manifest as the application does: its shared copy, the same while the manifest does not
// change, or (`newList`) a new one of equal content made before the act, as right after the
// node list changed, so that the act makes the nodes again.
//
// The time reported is the product's share: the whole act less the stand-in core's span, which
// the front marks (a test double's reading and apply are not the product's). Counters: the whole
// act (`whole_ms`), the core's span (`core_ms`) and the share (`product_ms`), medians.
void hotReload5000(benchmark::State& state, bool newList) {
    Installation installation;
    auto options = installation.options();
    const fs::path marks = installation.root / "front-marks.txt";
    options.serviceEnvironment["TAVRIN_FRONT_TIMELINE"] = marks.string();
    RuntimeManager manager(options);
    boost::asio::io_context io;
    const auto startRequest = request(5000, tavrin::testing::freeLoopbackPort());
    // The start of the same configuration, against the start's wait of about 5 s.
    const auto began = std::chrono::steady_clock::now();
    if (auto started = await(io, manager.startAsync(startRequest)); !started) {
        state.SkipWithError(started.error().localizedDescription.c_str());
        return;
    }
    state.counters["start_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ProxyMode mode = ProxyMode::global;
    std::size_t reloads = markLines(marks).size();
    std::vector<double> wholes;
    std::vector<double> cores;
    std::vector<double> shares;
    for (auto _ : state) {
        const auto manifest =
            newList ? std::make_shared<const boost::json::object>(*startRequest.manifest)
                    : startRequest.manifest;
        // What the last reload lets go after its answer is not this one's time: acts come
        // seconds apart, not back to back.
        manager.queue().drain();
        const auto actBegan = std::chrono::steady_clock::now();
        auto reloaded = await(io, manager.hotReloadRoutingAsync(mode, manifest, std::nullopt,
                                                                startRequest.mixedPort, false, {}));
        const double whole =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - actBegan)
                .count();
        if (!reloaded) {
            state.SkipWithError(reloaded.error().localizedDescription.c_str());
            break;
        }
        const auto line = markLineOf(marks, ++reloads);
        const auto core = line ? coreSpanMs(*line) : std::nullopt;
        if (!core) {
            state.SkipWithError("the front wrote no marks of the reload");
            break;
        }
        state.SetIterationTime((whole - *core) / 1000.0);
        wholes.push_back(whole);
        cores.push_back(*core);
        shares.push_back(whole - *core);
        mode = mode == ProxyMode::global ? ProxyMode::rule : ProxyMode::global;
    }
    if (!shares.empty()) {
        state.counters["whole_ms"] = medianOf(wholes);
        state.counters["core_ms"] = medianOf(cores);
        state.counters["product_ms"] = medianOf(shares);
    }
    (void)await(io, manager.stopAsync(false));
}

void HotReload5000Nodes(benchmark::State& state) {
    hotReload5000(state, false);
}
BENCHMARK(HotReload5000Nodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void HotReload5000NodesNewList(benchmark::State& state) {
    hotReload5000(state, true);
}
BENCHMARK(HotReload5000NodesNewList)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
