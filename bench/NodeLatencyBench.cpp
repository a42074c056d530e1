// The fastest-node pick and the latency cache over a long node list, and a whole latency run
// (bench/node-latency-bench.sh sets up the namespaces and the delayed link it measures over).
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyBatchRunner.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"
#include "platform/net/DirectNodeLatencyProbe.hpp"
#include "platform/net/NodeLatencyICMP.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

// The list as a reply parses it: each node read from its object by the reader the node path uses.
std::vector<ProxyNode> parsedAgain(const std::vector<ProxyNode>& nodes) {
    std::vector<ProxyNode> parsed;
    parsed.reserve(nodes.size());
    for (const auto& node : nodes) parsed.push_back(ProxyNode::from(node.raw, "JP", "en"));
    return parsed;
}

std::vector<ProxyNode> serviceNodes(std::size_t count) {
    std::vector<ProxyNode> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        boost::json::object raw{{"id", "node-" + std::to_string(i)},
                                {"name", "Node " + std::to_string(i % 97)},
                                {"server", "n" + std::to_string(i) + ".example"},
                                {"port", 443},
                                {"latencyMs", static_cast<std::int64_t>(20 + (i * 7919) % 400)}};
        nodes.push_back(ProxyNode::from(std::move(raw), "JP", "en"));
    }
    return nodes;
}

void BM_FastestPick(benchmark::State& state) {
    const auto nodes = serviceNodes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(InitialNodeSelectionPolicy::fastestMeasuredNode(nodes));
    }
}
BENCHMARK(BM_FastestPick)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A freshly parsed list of 10,000 nodes given the cached latencies: the manifest (indexed once,
// as it arrives) carries every node's endpoint and the cache its 300 newest entries.
// Arg 1: the list on screen came with a manifest of its own (an equal copy), as after a
// re-fetch, so that manifest is indexed too.
void BM_ApplyLatencyCache(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool ownCurrentManifest = state.range(1) != 0;
    const auto nodes = serviceNodes(count);
    boost::json::array manifestNodes;
    for (const auto& node : nodes) manifestNodes.push_back(node.raw);
    const boost::json::object manifest{{"nodes", manifestNodes}};
    std::vector<NodeLatencyCacheEntry> entries;
    for (std::size_t i = 0; i < nodeCacheEntryLimit; ++i) {
        entries.push_back({"node-" + std::to_string(i * 3), "",
                           "n" + std::to_string(i * 3) + ".example", 443, 50, 0});
    }
    // Each manifest is indexed once, as it arrives, and the index shared by the node path.
    const NodeManifestIndex index(manifest);
    const boost::json::object current = manifest;
    const NodeManifestIndex currentIndex(current);
    const auto& currentManifest = ownCurrentManifest ? currentIndex : index;
    // The fresh lists are parsed and freed outside the timing.
    std::vector<ProxyNode> fresh;
    std::vector<ProxyNode> shown;
    for (auto _ : state) {
        state.PauseTiming();
        shown = {};
        fresh = parsedAgain(nodes);
        state.ResumeTiming();
        shown = applyNodeLatencyCache(std::move(fresh), index, entries, nodes, currentManifest);
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_ApplyLatencyCache)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond);

// What a manifest of 10,000 nodes costs to index, once, as it arrives.
void BM_IndexManifest(benchmark::State& state) {
    const auto nodes = serviceNodes(static_cast<std::size_t>(state.range(0)));
    boost::json::array manifestNodes;
    for (const auto& node : nodes) manifestNodes.push_back(node.raw);
    const boost::json::object manifest{{"nodes", manifestNodes}};
    for (auto _ : state) benchmark::DoNotOptimize(NodeManifestIndex(manifest));
}
BENCHMARK(BM_IndexManifest)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same fresh list given the load cache: 300 entries, a third of them still fresh.
void BM_ApplyLoadCache(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto nodes = serviceNodes(count);
    const auto now = std::chrono::system_clock::now();
    const double nowSeconds = referenceSeconds(now);
    std::vector<NodeLoadCacheEntry> stored;
    for (std::size_t i = 0; i < nodeCacheEntryLimit; ++i) {
        stored.push_back({"node-" + std::to_string(i * 3), "Node " + std::to_string(i % 97),
                          static_cast<std::int64_t>(i % 100),
                          nowSeconds - (i % 3 == 0 ? 10.0 : 100000.0)});
    }
    std::vector<ProxyNode> fresh;
    std::vector<ProxyNode> shown;
    std::vector<NodeLoadCacheEntry> entries;
    for (auto _ : state) {
        state.PauseTiming();
        shown = {};
        fresh = parsedAgain(nodes);
        entries = stored;
        state.ResumeTiming();
        shown = applyNodeLoadCache(std::move(fresh), entries, now);
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_ApplyLoadCache)->Arg(10000)->Unit(benchmark::kMillisecond);

// What the nodes area does around the two applies: the latency cache read from its stored form,
// the load cache read, and the new load cache written back (300 entries each).
void BM_NodeCacheRecords(benchmark::State& state) {
    std::vector<NodeLatencyCacheEntry> latencies;
    std::vector<NodeLoadCacheEntry> loads;
    for (std::size_t i = 0; i < nodeCacheEntryLimit; ++i) {
        latencies.push_back({"node-" + std::to_string(i * 3), "Node " + std::to_string(i % 97),
                             "n" + std::to_string(i * 3) + ".example", 443, 50, 1000});
        loads.push_back({"node-" + std::to_string(i), "Node " + std::to_string(i % 97),
                         static_cast<std::int64_t>(i % 100), 1000});
    }
    const boost::json::value storedLatencies = encodeLatencyEntries(latencies);
    const boost::json::value storedLoads = encodeLoadEntries(loads);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeLatencyEntries(&storedLatencies));
        auto read = decodeLoadEntries(&storedLoads);
        benchmark::DoNotOptimize(boost::json::value(encodeLoadEntries(read)));
    }
}
BENCHMARK(BM_NodeCacheRecords)->Unit(benchmark::kMicrosecond);

// One result recorded into a full cache.
void BM_UpsertLatencyCache(benchmark::State& state) {
    const auto nodes = serviceNodes(nodeCacheEntryLimit);
    std::vector<NodeLatencyCacheEntry> entries;
    for (const auto& node : nodes) upsertNodeLatencyCache(node, node, entries, 0);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& node = nodes[i++ % nodes.size()];
        upsertNodeLatencyCache(node, node, entries, 1);
    }
}
BENCHMARK(BM_UpsertLatencyCache)->Unit(benchmark::kMicrosecond);

// The run's own shape: the batch runner eight at a time over a pool, each node one echo of the
// real ping over the namespace's interface to an address literal.
void BM_LatencyRun(benchmark::State& state) {
    const char* interfaceName = std::getenv("NODE_LATENCY_BENCH_INTERFACE");
    const char* target = std::getenv("NODE_LATENCY_BENCH_TARGET");
    const char* countText = std::getenv("NODE_LATENCY_BENCH_NODES");
    if (interfaceName == nullptr || target == nullptr) {
        state.SkipWithError("run through bench/node-latency-bench.sh");
        return;
    }
    const std::int64_t count = countText != nullptr ? std::atoll(countText) : 1000;
    // Touched memory standing in for the application's size: what a fork would copy.
    const char* ballastText = std::getenv("NODE_LATENCY_BENCH_BALLAST_MB");
    std::vector<char> ballast(
        static_cast<std::size_t>(ballastText != nullptr ? std::atoll(ballastText) : 0) << 20, 1);
    benchmark::DoNotOptimize(ballast.data());
    platform::DirectNodeLatencyProbe probe;
    const LatencyInterfaceSnapshot snapshot{{{interfaceName, LatencyInterface::Kind::wired}}};
    // The round trip of one echo, the yardstick of the goal.
    const platform::NodeLatencyICMP icmp;
    std::int64_t rtt = 0;
    for (int i = 0; i < 3; ++i) {
        const CancellationHandle cancel;
        if (auto value = icmp.measure(target, 2000, std::string(interfaceName), cancel)) {
            rtt = rtt == 0 ? *value : std::min(rtt, *value);
        }
    }
    std::int64_t missing = 0;
    std::atomic<std::int64_t> maxInFlight{0};
    // Each measurement's own wall time and the round trip it reported: their difference is
    // what a measurement costs beyond the echo (the ping process's start and end).
    std::atomic<std::int64_t> measuredMicros{0};
    std::atomic<std::int64_t> reportedMs{0};
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::thread_pool pool(8);
        std::atomic<std::int64_t> inFlight{0};
        using Runner = NodeLatencyBatchRunner<std::optional<std::int64_t>>;
        Runner::Measure measure = [&](std::int64_t, CancellationHandle cancel,
                                      Runner::Deliver deliver) {
            boost::asio::post(pool, [&, cancel, deliver] {
                const auto now = ++inFlight;
                std::int64_t seen = maxInFlight.load();
                while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
                }
                const auto began = std::chrono::steady_clock::now();
                auto value = probe.measure(target, 4000, true, snapshot, cancel);
                const auto took = std::chrono::steady_clock::now() - began;
                measuredMicros +=
                    std::chrono::duration_cast<std::chrono::microseconds>(took).count();
                if (value) reportedMs += *value;
                --inFlight;
                deliver(value);
            });
        };
        Runner::OnResult onResult =
            [&](std::optional<std::int64_t> value) -> boost::asio::awaitable<bool> {
            if (!value) ++missing;
            co_return true;
        };
        boost::asio::co_spawn(io, Runner::run(count, 8, measure, onResult), boost::asio::detached);
        io.run();
    }
    state.counters["nodes"] = static_cast<double>(count);
    state.counters["rtt_ms"] = static_cast<double>(rtt);
    state.counters["goal_ms"] =
        1.2 * static_cast<double>((count + 7) / 8) * static_cast<double>(rtt);
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["max_in_flight"] = static_cast<double>(maxInFlight.load());
    const double measured = static_cast<double>(count) * static_cast<double>(state.iterations());
    state.counters["measure_ms"] = static_cast<double>(measuredMicros.load()) / 1000.0 / measured;
    state.counters["echo_ms"] = static_cast<double>(reportedMs.load()) / measured;
}
BENCHMARK(BM_LatencyRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
