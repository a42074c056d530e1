// Reading the service's node list: parse plus read for 10,000 nodes in the grouped and the paged
// form, and the five readers over one mixed object.
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <string>

namespace {

// Must divide evenly by groupCount: 10000 / 50 gives 200 nodes a group. With 48 groups the integer
// division would give 208 each, 9984 in all, and the size check after the grouped read would
// abort.
constexpr int nodeCount = 10000;
constexpr int groupCount = 50;

// A node as the service lists it: camel and snake case, numbers sometimes as texts.
boost::json::object makeNode(int i) {
    boost::json::object node;
    // Node 6 gets nodeId "node-6", latencyMs 26 and load "6"; node 7 gets node_id 7 as a number,
    // latency_ms "27.5" and load_percent 7.25. Each reader thus meets both key styles and both
    // value types within one list.
    if (i % 2 == 0) {
        node["nodeId"] = "node-" + std::to_string(i);
        node["latencyMs"] = 20 + i % 300;
        node["load"] = std::to_string(i % 101);
    } else {
        node["node_id"] = i;
        node["latency_ms"] = std::to_string(20 + i % 300) + ".5";
        node["load_percent"] = (i % 101) + 0.25;
    }
    node["name"] = "Node " + std::to_string(i);
    // Every third node has no region and only every fourth has a tag, so the read also covers
    // absent keys.
    if (i % 3 != 0) node["region"] = "Region " + std::to_string(i % 17);
    node["country"] = "JP";
    node["tier"] = i % 5 == 0 ? "Pro" : "Standard";
    if (i % 4 == 0) node["tag"] = "hot";
    std::string host = "h";
    host += std::to_string(i);
    host += ".nodes.example.test";
    node["host"] = host;
    node["port"] = 443;
    node["protocol"] = "vless";
    node["uuid"] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    node["enabled"] = true;
    return node;
}

// The text is built on the first call and kept for the process. Callers fetch it before their
// timing loop, so building it is not measured, and the reference stays valid.
const std::string& groupedText() {
    static const std::string text = [] {
        boost::json::array groups;
        for (int g = 0; g < groupCount; ++g) {
            boost::json::object group;
            // Even groups use groupName and nodes, odd ones name and items, so flattening has to
            // handle both spellings.
            group[g % 2 == 0 ? "groupName" : "name"] = "Group " + std::to_string(g);
            boost::json::array nodes;
            // Group 3 holds nodes 600 to 799; the ranges neither overlap nor leave gaps, so node
            // numbers are unique over the list.
            for (int i = g * (nodeCount / groupCount); i < (g + 1) * (nodeCount / groupCount); ++i)
                nodes.push_back(makeNode(i));
            group[g % 2 == 0 ? "nodes" : "items"] = std::move(nodes);
            groups.push_back(std::move(group));
        }
        return boost::json::serialize(groups);
    }();
    return text;
}

// Built once, like the grouped text, from the same nodes but as a single page holding all of them,
// hence hasMore false.
const std::string& pagedText() {
    static const std::string text = [] {
        boost::json::array items;
        for (int i = 0; i < nodeCount; ++i) items.push_back(makeNode(i));
        boost::json::object reply;
        reply["items"] = std::move(items);
        reply["pagination"] = {
            {"page", 1}, {"pageSize", nodeCount}, {"total", nodeCount}, {"hasMore", false}};
        return boost::json::serialize(reply);
    }();
    return text;
}

// Aborts rather than returning an error, because timings over an unparsed text would mean nothing.
boost::json::value parseOrDie(const std::string& text) {
    auto parsed = tavrin::json::parseJSON(text);
    if (!parsed.ok()) std::abort();
    return std::move(parsed).value();
}

// The node list outlives the read in the client; dropping it is measured by DropNodeList.
void dropUntimed(benchmark::State& state, std::vector<tavrin::ProxyNode>& nodes) {
    state.PauseTiming();
    // Swapping with an empty temporary frees the nodes and the vector's storage by the end of this
    // statement, before timing resumes; clear() would keep the storage until the iteration ends.
    std::vector<tavrin::ProxyNode>().swap(nodes);
    state.ResumeTiming();
}

void GroupedParseAndRead(benchmark::State& state) {
    const std::string& text = groupedText();
    for (auto _ : state) {
        // Declared outside the inner block so that the parsed value dies at the block's end,
        // inside the timing, while the nodes live on to be dropped untimed.
        std::vector<tavrin::ProxyNode> nodes;
        {
            auto groups = parseOrDie(text);
            nodes = tavrin::flattenNodes(std::move(groups.as_array()));
        }
        if (nodes.size() != nodeCount) std::abort();
        benchmark::DoNotOptimize(nodes.data());
        dropUntimed(state, nodes);
    }
    // Iterations times 10,000, from which the library derives nodes per second; the bytes below
    // give the text throughput in the same way.
    state.SetItemsProcessed(state.iterations() * nodeCount);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(GroupedParseAndRead)->Unit(benchmark::kMillisecond);

// The parsed groups are const and shared by all iterations, so the reader cannot move the node
// objects out of them as GroupedParseAndRead allows. Freeing the nodes counts here, as they die at
// the end of each iteration.
void GroupedReadOnly(benchmark::State& state) {
    const auto groups = parseOrDie(groupedText());
    for (auto _ : state) {
        auto nodes = tavrin::flattenNodes(tavrin::json::asArray(groups));
        benchmark::DoNotOptimize(nodes.data());
    }
    state.SetItemsProcessed(state.iterations() * nodeCount);
}
BENCHMARK(GroupedReadOnly)->Unit(benchmark::kMillisecond);

void PagedParseAndRead(benchmark::State& state) {
    const std::string& text = pagedText();
    for (auto _ : state) {
        std::vector<tavrin::ProxyNode> nodes;
        {
            // The reader owns the parsed reply, so each node object moves into its node.
            auto reply = parseOrDie(text);
            auto& object = reply.as_object();
            const auto pagination = tavrin::clientNodesPagination(object);
            benchmark::DoNotOptimize(pagination.size());
            // Points into reply, so it may not be used beyond this block. The paged text has
            // items, the first key asked for.
            auto* items = tavrin::json::firstPresent(object, {"items", "nodes"});
            if (items == nullptr || !items->is_array()) std::abort();
            // One allocation up front, so the vector never regrows and moves its nodes during the
            // loop.
            nodes.reserve(items->get_array().size());
            for (auto& item : items->get_array()) {
                nodes.push_back(tavrin::ProxyNode::from(std::move(item.as_object()), ""));
            }
        }
        if (nodes.size() != nodeCount) std::abort();
        benchmark::DoNotOptimize(nodes.data());
        dropUntimed(state, nodes);
    }
    state.SetItemsProcessed(state.iterations() * nodeCount);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(PagedParseAndRead)->Unit(benchmark::kMillisecond);

void DropNodeList(benchmark::State& state) {
    const auto groups = parseOrDie(groupedText());
    for (auto _ : state) {
        // Flattening may consume the array it is given, so each iteration works on a copy made off
        // the clock and groups stays whole for the next.
        state.PauseTiming();
        auto copy = groups;
        auto nodes = tavrin::flattenNodes(std::move(copy.as_array()));
        state.ResumeTiming();
        // The temporary takes over the nodes and is destroyed at the end of this statement, which
        // is the cost being measured.
        std::vector<tavrin::ProxyNode>().swap(nodes);
        benchmark::DoNotOptimize(nodes.data());
    }
    state.SetItemsProcessed(state.iterations() * nodeCount);
}
BENCHMARK(DropNodeList)->Unit(benchmark::kMillisecond);

// Uses the same text as PagedParseAndRead, so the gap between the two is roughly the cost of
// reading the nodes. Freeing the parsed reply is timed in both.
void ParseOnly(benchmark::State& state) {
    const std::string& text = pagedText();
    for (auto _ : state) {
        auto reply = parseOrDie(text);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond);

void FiveReaders(benchmark::State& state) {
    const auto value = parseOrDie(R"({
        "id": 42, "price": "999", "ratio": 0.25, "enabled": "yes", "flag": true,
        "name": "Pro plan", "missing_null": null, "meta": {"a": 1}, "list": [1, 2, 3],
        "traffic_bytes": "1.5e11", "bad": " 12"
    })");
    // get_object does not check the kind as as_object does; the literal above is an object, so it
    // holds.
    const auto& object = value.get_object();
    for (auto _ : state) {
        using namespace tavrin::json;
        double sum = number(object.if_contains("id")) + number(object.if_contains("price")) +
                     number(object.if_contains("ratio")) +
                     number(object.if_contains("traffic_bytes")) +
                     number(object.if_contains("bad"));
        bool flags =
            boolValue(object.if_contains("enabled")) && boolValue(object.if_contains("flag"));
        // "x" is the fallback handed to the text reader; id is a number and missing_null a null,
        // so the calls cover more than plain strings.
        std::string name = text(object.if_contains("name"), "x");
        std::string id = text(object.if_contains("id"), "x");
        std::string nul = text(object.if_contains("missing_null"), "x");
        // The last term asks for an array where meta holds an object, to time the mismatched kind
        // as well.
        std::size_t sizes = asObject(object.if_contains("meta")).size() +
                            asArray(object.if_contains("list")).size() +
                            asArray(object.if_contains("meta")).size();
        // plan_id is not in the object, so the lookup goes on to id, and 42 comes out as a whole
        // number.
        std::int64_t whole = toInt64Trunc(number(firstPresent(object, {"plan_id", "id"})));
        // Without these sinks the compiler could drop reads whose results nobody uses.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(flags);
        benchmark::DoNotOptimize(name.data());
        benchmark::DoNotOptimize(id.data());
        benchmark::DoNotOptimize(nul.data());
        benchmark::DoNotOptimize(sizes);
        benchmark::DoNotOptimize(whole);
    }
}
BENCHMARK(FiveReaders);

}  // namespace

BENCHMARK_MAIN();
