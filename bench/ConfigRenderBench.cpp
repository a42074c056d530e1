// Rendering the core configuration for large node lists: 500 to 5,000 service nodes (each with a
// VLESS/REALITY and a Hysteria2 protocol) and 500 routing rules, in rule mode.
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace {

using namespace tavrin;

// Builds synthetic service nodes and routing rules and times CoreConfigRenderer::renderConfig over
// them. Both benchmarks start from the same records: one turns each record straight into a
// ProxyNode, the other sends the whole list through JSON text, the parser and flattenNodes first.
// Their results therefore differ by how the nodes came to lie in memory, not by what is asked of
// the renderer. Both end in render, which prepares the routing and the environment before the
// timed loop.
boost::json::object makeRecord(int i) {
    // Only 2,000 host names exist, so larger lists repeat them: with 5,000 nodes, records 1, 2001
    // and 4001 all use n1.nodes.example.net. The id and the name carry the full index and stay
    // unique.
    const std::string host = "n" + std::to_string(i % 2000) + ".nodes.example.net";
    boost::json::object vless{
        {"type", "vless"},
        {"server", host},
        {"port", 443},
        {"auth", boost::json::object{{"uuid", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}},
        {"network", "tcp"},
        {"flow", "xtls-rprx-vision"},
        {"serverName", "www.example.com"},
        {"reality",
         boost::json::object{{"publicKey", "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2"},
                             {"shortId", "3a9f1c7e5b2d8046"}}}};
    boost::json::object hysteria2{
        {"type", "hysteria2"},
        {"server", host},
        {"port", 8443},
        {"auth", boost::json::object{{"username", "device@tavrin.local"},
                                     {"password", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}}},
        {"serverName", host}};
    boost::json::object raw{
        {"id", "node-" + std::to_string(i)},
        {"name", "Region " + std::to_string(i % 37) + " · Node " + std::to_string(i)},
        {"region", "Region " + std::to_string(i % 37)},
        {"protocols", boost::json::array{std::move(vless), std::move(hysteria2)}}};
    return raw;
}

ProxyNode makeNode(int i) {
    return ProxyNode::from(makeRecord(i), "", "en");
}

// The same nodes as the app holds them: the service's reply text parsed, its groups flattened.
std::vector<ProxyNode> parsedNodes(int count) {
    boost::json::array list;
    for (int i = 0; i < count; ++i) list.push_back(makeRecord(i));
    // The reply is an array of groups; a single group with an empty name holds every node.
    const boost::json::array groups{
        boost::json::object{{"groupName", ""}, {"nodes", std::move(list)}}};
    // The round trip through text makes the parser build every value anew, as it would for a real
    // reply, instead of reusing the objects made above.
    auto parsed = json::parseJSON(boost::json::serialize(groups));
    return flattenNodes(std::move(parsed->as_array()), "en");
}

AccountRoutingSnapshot makeRouting(int rules) {
    AccountRoutingSnapshot routing;
    routing.defaultAction = AccountRoutingAction::proxy;
    for (int i = 0; i < rules; ++i) {
        // Every third rule gets an extra label and the actions alternate. Rule 3 is
        // site3.sub.example.com with direct, rule 4 is site4.example.com with proxy.
        routing.rules.push_back(
            {i, "site" + std::to_string(i) + (i % 3 == 0 ? ".sub" : "") + ".example.com", "",
             i % 2 == 0 ? AccountRoutingAction::proxy : AccountRoutingAction::direct, "", ""});
    }
    return routing;
}

void render(benchmark::State& state, const std::vector<ProxyNode>& nodes) {
    // A fixed collation locale keeps text ordering independent of the machine's own settings.
    text::setCollationLocale("C.UTF-8");
    const AccountRoutingSnapshot routing = makeRouting(500);
    config::CoreConfigEnvironment environment;
    // Fixed answers stand in for lookups on the host, so the rendered text does not vary with the
    // machine's network.
    environment.defaultRouteInterface = [] { return std::string("eth0"); };
    environment.knownWebsiteHosts = [] { return std::vector<std::string>{"www.tavrin-a.test"}; };
    const config::CoreConfigRenderer renderer({19090, std::string(64, 'a'), false}, environment);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The eighth node is passed as the selected one, so the list needs at least eight entries;
        // the smallest registered size is 500.
        auto text = renderer.renderConfig(ProxyMode::rule, ProtocolScene::automatic, nodes,
                                          nodes[7], 20260, false, routing, std::nullopt);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // Gives the node count to the complexity fit. Only RenderConfig asks for one, with
    // Complexity(); the parsed variant runs just the smallest and largest sizes.
    state.SetComplexityN(state.range(0));
}

void RenderConfig(benchmark::State& state) {
    std::vector<ProxyNode> nodes;
    for (int i = 0; i < state.range(0); ++i) nodes.push_back(makeNode(i));
    render(state, nodes);
}

void RenderParsedConfig(benchmark::State& state) {
    render(state, parsedNodes(static_cast<int>(state.range(0))));
}

BENCHMARK(RenderConfig)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(RenderParsedConfig)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
