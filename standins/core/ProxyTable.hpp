#pragma once
#include "standins/core/CoreConfig.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::standins::core {

struct DelaySample {
    std::chrono::system_clock::time_point time;
    std::int64_t delay = 0;  // 0 when the test failed
};

// One entry of the proxy table: a built-in outbound, a configured proxy or a group.
struct ProxyState {
    std::string name;
    std::string type;  // as the controller names it: "Direct", "Vless", "Selector", ...
    bool udp = false;
    bool isGroup = false;
    std::string groupType;  // the configuration's word for groups: "select", "url-test", ...
    std::vector<std::string> members;
    std::string now;
    std::string fixed;  // a pick made through the controller on url-test or fallback groups
    std::string testURL;
    std::string expectedStatus;
    bool hidden = false;
    std::string icon;
    bool alive = true;
    std::vector<DelaySample> history;
};

// What a selection request came to, with the controller's status and message.
struct SelectionOutcome {
    unsigned status = 204;
    std::string message;
};

// Which rule a connection matched and the outbounds it went through.
struct RouteDecision {
    std::string ruleType;  // "DomainSuffix", "Match", ...; empty in global and direct mode
    std::string rulePayload;
    // Innermost first: the outbound that carries the traffic, then each group up to the target.
    std::vector<std::string> chains;
    bool rejected = false;
    // "DomainSuffix(example.com) using PROXY[node]" for the connection log line.
    std::string logText;
};

// The proxies and groups of the running configuration and their selections.
class ProxyTable {
public:
    ProxyTable() = default;
    explicit ProxyTable(const CoreConfig& config);

    // Keeps the picks of `previous` for groups that still have the picked member.
    void carrySelectionsFrom(const ProxyTable& previous);

    const ProxyState* find(const std::string& name) const;
    ProxyState* find(const std::string& name);
    const std::vector<std::string>& order() const { return order_; }

    // PUT /proxies/{group}: 204, or 400 with the real core's message.
    SelectionOutcome select(const std::string& group, const std::string& member);
    // DELETE /proxies/{group}: clears a fixed pick on url-test and fallback groups.
    SelectionOutcome unfix(const std::string& group);

    void recordDelay(const std::string& name, std::int64_t delay);

    // The chain from `name` down to a proxy, innermost first.
    std::vector<std::string> chainOf(const std::string& name) const;

    // Where a TCP connection to host:port from sourceIP goes under `config`'s mode and rules.
    // `processName` names the connecting program for PROCESS-NAME rules (asked at most once,
    // and not at all under "find-process-mode: off"); without it those rules never match.
    RouteDecision route(const CoreConfig& config, const std::string& host, std::uint16_t port,
                        const std::string& sourceIP,
                        const std::function<std::optional<std::string>()>& processName = {}) const;

    boost::json::object toJSON(const ProxyState& proxy) const;
    boost::json::object allToJSON() const;

private:
    std::string currentOf(const ProxyState& proxy) const;
    void add(ProxyState state);

    // Thousands of entries are looked up by name on every reload: hashed, not ordered.
    std::unordered_map<std::string, ProxyState> proxies_;
    std::vector<std::string> order_;
};

// The name the controller and the log give a rule type ("DOMAIN-SUFFIX" is "DomainSuffix").
std::string ruleTypeName(std::string_view type);

// "2024-05-01T10:20:30.123456789Z".
std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace tavrin::standins::core
