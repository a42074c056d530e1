#pragma once
#include "TAVRINMacRoutingCore/common/NameIndex.hpp"
#include "standins/core/CoreConfig.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::standins::core {

struct DelaySample {
    std::chrono::system_clock::time_point time;
    std::int64_t delay = 0;  // 0 when the test failed
};

// One entry of the proxy table: a built-in outbound, a configured proxy or a group. The names
// are views into the configuration's text, which the table keeps; `now` and `fixed` are views
// of members.
struct ProxyState {
    std::string_view name;
    std::string_view type;  // as the controller names it: "Direct", "Vless", "Selector", ...
    bool udp = false;
    bool isGroup = false;
    std::string_view groupType;  // the configuration's word for groups: "select", "url-test", ...
    KeptList<std::string_view> members;
    std::string_view now;
    std::string_view fixed;  // a pick made through the controller on url-test or fallback groups
    std::string_view testURL;
    std::string_view expectedStatus;
    bool hidden = false;
    std::string_view icon;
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
    explicit ProxyTable(const CoreConfig& config) : ProxyTable(config, {}) {}
    // The entries are made in `room`, the memory of a table no longer needed (releaseRoom), so
    // that a reload writes into pages the core already has.
    ProxyTable(const CoreConfig& config, std::vector<ProxyState> room);
    // Entries may point into the table's own words: moved, never copied.
    ProxyTable(const ProxyTable&) = delete;
    ProxyTable& operator=(const ProxyTable&) = delete;
    ProxyTable(ProxyTable&&) noexcept = default;
    ProxyTable& operator=(ProxyTable&&) noexcept = default;

    // Gives up the entries' memory for the next table; this table is left empty. The entries it
    // hands over are only to be cleared: their views may point into a text that is gone.
    std::vector<ProxyState> releaseRoom();

    // Keeps the picks of `previous` for groups that still have the picked member.
    void carrySelectionsFrom(const ProxyTable& previous);

    const ProxyState* find(std::string_view name) const;
    ProxyState* find(std::string_view name);
    // Every entry in the controller's order: built-ins, proxies, groups.
    const std::vector<ProxyState>& entries() const { return states_; }

    // PUT /proxies/{group}: 204, or 400 with the real core's message.
    SelectionOutcome select(std::string_view group, std::string_view member);
    // DELETE /proxies/{group}: clears a fixed pick on url-test and fallback groups.
    SelectionOutcome unfix(std::string_view group);
    // A url-test group's pick after a delay test, when `member` is still one of its members.
    void follow(std::string_view group, std::string_view member);

    void recordDelay(std::string_view name, std::int64_t delay);

    // The chain from `name` down to a proxy, innermost first.
    std::vector<std::string> chainOf(std::string_view name) const;

    // Where a TCP connection to host:port from sourceIP goes under `config`'s mode and rules.
    // `processName` names the connecting program for PROCESS-NAME rules (asked at most once,
    // and not at all under "find-process-mode: off"); without it those rules never match.
    RouteDecision route(const CoreConfig& config, const std::string& host, std::uint16_t port,
                        const std::string& sourceIP,
                        const std::function<std::optional<std::string>()>& processName = {}) const;

    boost::json::object toJSON(const ProxyState& proxy) const;
    boost::json::object allToJSON() const;

private:
    std::string_view currentOf(const ProxyState& proxy) const;
    // Indexes the entry just put last, unless the configuration brought its index.
    void index(std::size_t last);

    const NameIndex& names() const { return readNames_ ? *readNames_ : index_; }

    // Thousands of entries are made and looked up by name on every reload: in one array, with a
    // flat index of their names. A configuration as read brings its own index of the same names
    // in the same order (kept in its text, which the table holds); others get one made here.
    std::vector<ProxyState> states_;
    NameIndex index_;
    const NameIndex* readNames_ = nullptr;
    // The words of types a configuration made by hand may have beyond those the core knows
    // (a reading refuses them); a deque moves none of them as it grows.
    std::deque<std::string> otherWords_;
    std::string_view word(std::string_view known, const std::string& written);
    std::shared_ptr<const ConfigText> text_;  // what the names point into
};

// The name the controller and the log give a rule type ("DOMAIN-SUFFIX" is "DomainSuffix").
std::string ruleTypeName(std::string_view type);

// "2024-05-01T10:20:30.123456789Z".
std::string formatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace tavrin::standins::core
