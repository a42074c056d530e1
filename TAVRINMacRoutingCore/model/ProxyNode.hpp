#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// One proxy node of the service. Nodes are told apart by `id` only.
struct ProxyNode {
    std::string id;
    std::string name;
    std::string region;
    std::string tier;
    std::string tag;
    std::int64_t latencyMs = 0;  // 0: not measured
    std::int64_t load = 0;       // percent, 0 to 100
    boost::json::object raw;     // the object the node was read from

    // A copy with the latency set, also under "latencyMs" and "latency_ms" in `raw`; not limited.
    ProxyNode withLatency(std::int64_t latency) const;
    // A copy with the load limited to 0...100, also under "load", "loadPercent" and
    // "load_percent" in `raw`.
    ProxyNode withLoad(std::int64_t newLoad) const;

    // Reads a node however its source spells the fields; never fails. The localised defaults
    // ("Unnamed node", "Default", "Standard") follow the current language.
    static ProxyNode from(const boost::json::object& object, std::string_view group);
    // The same with the language of the defaults given (normalised here, English as fallback).
    static ProxyNode from(const boost::json::object& object, std::string_view group,
                          std::string_view language);
    // Readers that own the parsed reply hand the object over instead of copying it into `raw`.
    static ProxyNode from(boost::json::object&& object, std::string_view group);
    static ProxyNode from(boost::json::object&& object, std::string_view group,
                          std::string_view language);
};

}  // namespace tavrin
