// The connection log: one core line parsed and recorded, with 2,000 nodes to tell apart from
// ordinary destinations and a few dozen account rules.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/connectionlog/MihomoConnectionLogParser.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Fills an AppModel with a large node manifest and forty account rules, then times one log line at
// a time through the parser and MessagesArea's recording. The state is set before the loop, so
// building it is not timed, while any matching against nodes and rules that recording does is.
// Four sample lines take turns, which makes the result an average over their different outcomes.
constexpr std::size_t nodeCount = 2000;

boost::json::object manifest() {
    boost::json::array nodes;
    for (std::size_t i = 0; i < nodeCount; ++i) {
        const std::string n = std::to_string(i);
        // Each node brings three distinct host names, 6,000 in all. Node 17 has
        // n17.nodes.example.net as server, front17.example.net under tls and p17.example.net in
        // its protocol.
        nodes.emplace_back(boost::json::object{
            {"id", "node-" + n},
            {"name", "Node " + n},
            {"server", "n" + n + ".nodes.example.net"},
            {"tls", boost::json::object{{"serverName", "front" + n + ".example.net"}}},
            {"protocols",
             boost::json::array{boost::json::object{{"sni", "p" + n + ".example.net"}}}},
        });
    }
    return {{"nodes", std::move(nodes)}};
}

AccountRoutingSnapshot routing() {
    boost::json::array rules;
    for (int i = 0; i < 40; ++i) {
        // Ids start at 1 and odd indexes are DIRECT, so site7.example, the domain in the first
        // sample line, is rule 8 with DIRECT.
        rules.emplace_back(boost::json::object{{"id", i + 1},
                                               {"domain", "site" + std::to_string(i) + ".example"},
                                               {"action", i % 2 ? "DIRECT" : "PROXY"}});
    }
    return AccountRoutingSnapshot::from(
        boost::json::object{{"defaultAction", "PROXY"}, {"rules", std::move(rules)}});
}

void ParseAndRecordALine(benchmark::State& state) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // The actor and the port are passed by pointer and declared first, so they outlive the model.
    AppModel model(AppModel::Services{&actor, &port, nullptr, nullptr, nullptr});
    model.set(&AppState::apiBase, std::string("https://api.service.test/api/v1"));
    model.set(&AppState::token, std::string("bench-access-token"));
    model.set(&AppState::manifest, manifest());
    model.set(&AppState::routing, routing());
    // One line for each outcome: a rule match through a node, no matching rule, a failed dial and
    // a rejection. The loop dereferences the parse result directly, so a line added here must be
    // one the parser accepts.
    const std::vector<std::string> lines{
        "[TCP] 127.0.0.1:50000 --> www.site7.example:443 match DomainSuffix(site7.example) using "
        "Proxy[Node 17]",
        "[TCP] 127.0.0.1:50001 --> cdn.other.example:443 doesn't match any rule using DIRECT",
        "[TCP] dial Proxy[Node 3] (match IPCIDR/10.0.0.0/8) 127.0.0.1:50002 --> 10.1.2.3:22 "
        "error: i/o timeout",
        "[TCP] 127.0.0.1:50003 --> ads.example:443 match DomainKeyword(ads) using REJECT",
    };
    MessagesArea& messages = model.messages();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto event = MihomoConnectionLogParser::parse(lines[i++ % lines.size()]);
        benchmark::DoNotOptimize(messages.recordConnectionLogEvent(*event));
    }
    // The histories stay at their caps (500 and 1,000) all along after the first thousand.
    state.counters["history"] = static_cast<double>(messages.debugLogHistory().size());
    // Anything queued on the actor during the loop runs here, outside the timing and while the
    // model still exists.
    actor.poll();
}
// Each of the five repetitions calls the function again with a fresh model, and only the
// statistics across them are printed.
BENCHMARK(ParseAndRecordALine)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
