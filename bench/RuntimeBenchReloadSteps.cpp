// The steps of a 5,000-node hot reload, each on its own in this process: the render, the
// runtime's LAN check of what it wrote, the service front's controller rewrite (with its check
// of the result), the stand-in core's reading and its apply; beside them the tape and the
// whole-tree YAML parse by each of the two scanners. RuntimeBench's HotReload5000Nodes is the
// whole road.
#include "RuntimeBenchNodes.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLBlockScanner.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "standins/core/CoreConfig.hpp"
#include "standins/core/ProxyTable.hpp"
#include "tavrin-service/config/ProxyConfig.hpp"
#include "tavrin-service/front/FrontRules.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace tavrin;

boost::json::object manifest() {
    boost::json::array list;
    for (int i = 0; i < 5000; ++i) list.push_back(bench::runtimeBenchNode(i));
    return {{"nodes", std::move(list)}};
}

// `threads`: as CoreConfigEnvironment::renderThreads.
std::string renderNodes(const std::vector<ProxyNode>& nodes, std::string buffer = {},
                        std::size_t threads = 0) {
    const auto selected = config::RuntimeNodeChoice::selectRuntimeNode(nodes, std::nullopt);
    config::RuntimeControllerFields fields;
    fields.activeControllerPort = 19090;
    fields.controllerSecret = std::string(64, 'a');
    config::CoreConfigEnvironment environment;
    environment.defaultRouteInterface = [] { return std::string(); };
    environment.knownWebsiteHosts = [] { return std::vector<std::string>{}; };
    environment.renderThreads = threads;
    const config::CoreConfigRenderer renderer(fields, environment);
    auto text = renderer.renderConfig(ProxyMode::rule, ProtocolScene::automatic, nodes, *selected,
                                      7890, false, {}, std::nullopt, std::move(buffer));
    return text ? std::move(*text) : std::string();
}

const std::string& rendered() {
    static const std::string text =
        renderNodes(config::RuntimeNodeChoice::manifestNodes(manifest(), std::nullopt));
    return text;
}

// The road of a start, and of a reload after the node list changed: the nodes copy their
// objects from the shared manifest (a reload with the same manifest reuses its nodes).
void RenderFromKeptManifest(benchmark::State& state) {
    const auto source = manifest();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            renderNodes(config::RuntimeNodeChoice::manifestNodes(source, std::nullopt)));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rendered().size()));
}
BENCHMARK(RenderFromKeptManifest)->Unit(benchmark::kMillisecond);

// The text alone, from nodes made just before (as a reload's are: not in the cache).
void RenderTextFreshNodes(benchmark::State& state) {
    const auto source = manifest();
    for (auto _ : state) {
        state.PauseTiming();
        auto nodes = config::RuntimeNodeChoice::manifestNodes(source, {});
        state.ResumeTiming();
        benchmark::DoNotOptimize(renderNodes(nodes));
        state.PauseTiming();
        nodes = {};
        state.ResumeTiming();
    }
}
BENCHMARK(RenderTextFreshNodes)->Unit(benchmark::kMillisecond);

// The text alone, from nodes at hand.
void RenderText(benchmark::State& state) {
    const auto nodes = config::RuntimeNodeChoice::manifestNodes(manifest(), std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(renderNodes(nodes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rendered().size()));
    // The text's length and FNV-1a hash: builds that write the same bytes show the same label.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : rendered())
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    state.SetLabel(std::to_string(rendered().size()) + " bytes, " + std::to_string(hash));
}
BENCHMARK(RenderText)->Unit(benchmark::kMillisecond);

// The same into the room of the previous text, as the runtime manager renders a reload.
void RenderTextIntoKeptBuffer(benchmark::State& state) {
    const auto nodes = config::RuntimeNodeChoice::manifestNodes(manifest(), std::nullopt);
    std::string buffer;
    for (auto _ : state) {
        buffer = renderNodes(nodes, std::move(buffer));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rendered().size()));
}
BENCHMARK(RenderTextIntoKeptBuffer)->Unit(benchmark::kMillisecond);

// The same on the caller's thread alone: what the helper threads save.
void RenderTextIntoKeptBufferOneThread(benchmark::State& state) {
    const auto nodes = config::RuntimeNodeChoice::manifestNodes(manifest(), std::nullopt);
    std::string buffer;
    for (auto _ : state) {
        buffer = renderNodes(nodes, std::move(buffer), 1);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rendered().size()));
}
BENCHMARK(RenderTextIntoKeptBufferOneThread)->Unit(benchmark::kMillisecond);

// What the runtime's LAN check reads: the tape now, the tree of two top-level keys before.
void RuntimeLANCheckParse(benchmark::State& state) {
    yaml::YAMLParseOptions options;
    options.topLevelKeys = {"allow-lan", "authentication"};
    for (auto _ : state) benchmark::DoNotOptimize(yaml::YAMLTape::read(rendered(), options));
}
BENCHMARK(RuntimeLANCheckParse)->Unit(benchmark::kMillisecond);

void RuntimeLANCheckParseTree(benchmark::State& state) {
    yaml::YAMLParseOptions options;
    options.topLevelKeys = {"allow-lan", "authentication"};
    for (auto _ : state) benchmark::DoNotOptimize(yaml::parseYAML(rendered(), options));
}
BENCHMARK(RuntimeLANCheckParseTree)->Unit(benchmark::kMillisecond);

// One reading of the front's two top-level values; the rewrite below adds the reading of its new
// value alone where nothing else can change, or a whole second reading.
void FrontReading(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(service::parseProxyConfig(rendered()));
}
BENCHMARK(FrontReading)->Unit(benchmark::kMillisecond);

void FrontControllerRewrite(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(service::rewriteExternalController(rendered(), "127.0.0.1:4444"));
}
BENCHMARK(FrontControllerRewrite)->Unit(benchmark::kMillisecond);

// The front's whole planning of a reload, as its handler makes it: the request's body read, the
// candidate read from its file (into the room the previous reload gave back), the controller
// rewritten and checked, the core's copy written (removed outside the timing).
void FrontPlanReload(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "front-plan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path directory = pattern;
    const std::filesystem::path candidate = directory / "config.yaml";
    {
        std::ofstream out(candidate, std::ios::binary);
        out << rendered();
    }
    service::ReloadContext context;
    context.coreControllerAddr = "127.0.0.1:4444";
    context.coreConfigDirectory = directory;
    context.reloadSourceDirectory = directory;
    context.filePolicy = service::reloadFilePolicyFor(::geteuid(), -1);
    const std::string body = "{\"path\":\"" + candidate.string() + "\"}";
    for (auto _ : state) {
        auto plan = service::planConfigReload(body, false, context);
        state.PauseTiming();
        if (auto* forward = std::get_if<service::ReloadForward>(&plan)) {
            std::filesystem::remove(forward->copyPath);
        } else {
            state.SkipWithError("the reload was refused");
            break;
        }
        state.ResumeTiming();
    }
    std::filesystem::remove_all(directory);
}
BENCHMARK(FrontPlanReload)->Unit(benchmark::kMillisecond);

// The core's reading of the text it was sent (here from memory: the copy of the text stands in
// for the read of the file). The configuration it replaces is freed off the answer's road
// (StandinCoreFreePrevious), so not timed here.
void StandinCoreParse(benchmark::State& state) {
    for (auto _ : state) {
        auto config = standins::core::parseCoreConfig(rendered());
        benchmark::DoNotOptimize(config);
        state.PauseTiming();
        config = Error();
        state.ResumeTiming();
    }
}
BENCHMARK(StandinCoreParse)->Unit(benchmark::kMillisecond);

// What the stand-in core does with what it read before it answers: a new proxy table (in the
// memory of the table before the last, as the core makes it) that keeps
// the old one's picks. The configuration is a fresh reading each time (a reading brings the
// index of its names, which the table takes; a copy does not). The previous configuration and
// table are freed on a thread of their own (StandinCoreFreePrevious), off the answer's road.
void StandinCoreApply(benchmark::State& state) {
    auto parsed = standins::core::parseCoreConfig(rendered());
    if (!parsed) {
        state.SkipWithError(parsed.error().localizedDescription.c_str());
        return;
    }
    auto config = std::move(*parsed);
    auto table = std::make_unique<standins::core::ProxyTable>(config);
    std::vector<standins::core::ProxyState> room;  // the entries' memory of the table before
    for (auto _ : state) {
        state.PauseTiming();
        auto next = std::move(*standins::core::parseCoreConfig(rendered()));
        state.ResumeTiming();
        auto nextTable = std::make_unique<standins::core::ProxyTable>(next, std::move(room));
        nextTable->carrySelectionsFrom(*table);
        benchmark::DoNotOptimize(nextTable);
        state.PauseTiming();
        room = table->releaseRoom();
        table = std::move(nextTable);
        config = std::move(next);
        state.ResumeTiming();
    }
}
BENCHMARK(StandinCoreApply)->Unit(benchmark::kMillisecond);

void StandinCoreFreePrevious(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto parsed = standins::core::parseCoreConfig(rendered());
        auto table = std::make_unique<standins::core::ProxyTable>(*parsed);
        state.ResumeTiming();
        parsed = Error();
        table.reset();
    }
}
BENCHMARK(StandinCoreFreePrevious)->Unit(benchmark::kMillisecond);

// The flat reading the stand-in core, the front and the LAN check start from.
void Tape(benchmark::State& state) {
    yaml::YAMLParseOptions options;
    options.refuseDuplicateKeys = true;
    for (auto _ : state) benchmark::DoNotOptimize(yaml::YAMLTape::read(rendered(), options));
}
BENCHMARK(Tape)->Unit(benchmark::kMillisecond);

void WholeTreeBlockScanner(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(yaml::detail::parseWithBlockScanner(rendered(), {}));
}
BENCHMARK(WholeTreeBlockScanner)->Unit(benchmark::kMillisecond);

void WholeTreeLibYAML(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(yaml::detail::parseWithLibYAML(rendered(), {}));
}
BENCHMARK(WholeTreeLibYAML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
