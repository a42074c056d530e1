/*
 * Turns a configuration into a table of proxy and group states, routes connections by it and
 * renders it as JSON. Construction lays the states out as built-ins, proxies, groups and, unless
 * one is configured, GLOBAL; the name lookup yields positions in that vector, so layout and index
 * must change together. carrySelectionsFrom then brings over the choices of the table before it.
 * select, unfix, follow and recordDelay change the states, and currentOf condenses them into a
 * group's present choice. route finds the first matching rule and lets chainOf follow those
 * choices down to the proxy that carries the connection.
 */
#include "standins/core/ProxyTable.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <ctime>
#include <set>

namespace tavrin::standins::core {

namespace {

// Stands in for a group without a test URL of its own, and for the GLOBAL group the table adds
// itself.
constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";
constexpr std::size_t kHistoryLimit = 10;

// The controller's name of a type, and the configuration's word for it, both of static storage;
// empty for a type the core does not know.
std::pair<std::string_view, std::string_view> controllerTypeName(std::string_view type) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"vless", "Vless"},       {"select", "Selector"},
        {"url-test", "URLTest"},  {"ss", "Shadowsocks"},
        {"ssr", "ShadowsocksR"},  {"socks5", "Socks5"},
        {"http", "Http"},         {"vmess", "VMess"},
        {"trojan", "Trojan"},     {"snell", "Snell"},
        {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
        {"tuic", "Tuic"},         {"wireguard", "WireGuard"},
        {"ssh", "Ssh"},           {"mieru", "Mieru"},
        {"anytls", "AnyTLS"},     {"direct", "Direct"},
        {"dns", "Dns"},           {"reject", "Reject"},
        {"fallback", "Fallback"}, {"load-balance", "LoadBalance"},
        {"relay", "Relay"}};
    // Ten thousand entries a reload: the length and the first letter rule out most words
    // without a call.
    if (type.empty()) return {};
    for (const auto& names : kNames) {
        const auto word = names.first;
        if (word.size() == type.size() && word[0] == type[0] && word == type) return names;
    }
    return {};
}

// The group types whose choice a user may set: "select" stores it in `now`, the other two as a pin
// in `fixed`. Types such as "load-balance" and "relay" are refused.
bool isSelectable(const ProxyState& proxy) {
    return proxy.isGroup && (proxy.groupType == "select" || proxy.groupType == "url-test" ||
                             proxy.groupType == "fallback");
}

bool inNetwork(const std::string& hostOrIP, const std::string& prefix) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const auto address = ip::make_address(hostOrIP, ec);
    if (ec) return false;
    if (prefix.find(':') != std::string::npos) {
        if (!address.is_v6()) return false;
        const auto network = ip::make_network_v6(prefix, ec);
        if (ec) return false;
        const auto host = ip::network_v6(address.to_v6(), network.prefix_length());
        return host.canonical() == network.canonical();
    }
    // An IPv4-mapped IPv6 address counts as IPv6 and is not compared with an IPv4 prefix.
    if (!address.is_v4()) return false;
    const auto network = ip::make_network_v4(prefix, ec);
    if (ec) return false;
    return ip::network_v4(address.to_v4(), network.prefix_length()).canonical() ==
           network.canonical();
}

// "80", "80-90" and "80/443/8000-8080".
bool portMatches(std::uint16_t port, std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto slash = list.find('/', start);
        const auto part = list.substr(
            start, slash == std::string_view::npos ? list.size() - start : slash - start);
        const auto dash = part.find('-');
        // A part that is empty or not a number makes stoi throw and is passed over, so the parts
        // after it still count. For port 85 and "80/x/80-90", the first part gives 80 to 80, the
        // second is skipped and the third matches.
        try {
            const int low = std::stoi(std::string(part.substr(0, dash)));
            const int high = dash == std::string_view::npos
                                 ? low
                                 : std::stoi(std::string(part.substr(dash + 1)));
            if (port >= low && port <= high) return true;
        } catch (const std::exception&) {
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// The connecting program's name, looked up once per connection.
struct LazyProcessName {
    const std::function<std::optional<std::string>()>& lookup;
    bool enabled;
    // The outer optional says whether the lookup was made, the inner one what it gave. A lookup
    // that found nothing is therefore remembered too, and several PROCESS-NAME rules cost one
    // search at most.
    std::optional<std::optional<std::string>> found;
    const std::optional<std::string>& get() {
        if (!found) found = enabled && lookup ? lookup() : std::nullopt;
        return *found;
    }
};

// Host and payload are lowercased first, so domain rules ignore ASCII case. The IP rules look at
// the host only when it is a literal address, and a name falls through to later rules.
bool ruleMatches(const RuleEntry& rule, const std::string& host, std::uint16_t port,
                 const std::string& sourceIP, LazyProcessName& processName) {
    const auto lowerHost = text::asciiLowercased(host);
    const auto payload = text::asciiLowercased(rule.payload);
    if (rule.type == "MATCH") return true;
    if (rule.type == "DOMAIN") return lowerHost == payload;
    if (rule.type == "DOMAIN-SUFFIX") {
        return lowerHost == payload || (lowerHost.size() > payload.size() &&
                                        lowerHost.compare(lowerHost.size() - payload.size(),
                                                          payload.size(), payload) == 0 &&
                                        lowerHost[lowerHost.size() - payload.size() - 1] == '.');
    }
    if (rule.type == "DOMAIN-KEYWORD") return lowerHost.find(payload) != std::string::npos;
    if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") return inNetwork(host, rule.payload);
    if (rule.type == "SRC-IP-CIDR") return inNetwork(sourceIP, rule.payload);
    if (rule.type == "DST-PORT") return portMatches(port, rule.payload);
    // The function is given no protocol and takes each connection as TCP, so a rule for "udp" does
    // not match.
    if (rule.type == "NETWORK") return payload == "tcp";
    if (rule.type == "PROCESS-NAME") {
        // As the core compares: the executable's base name, without regard to case.
        const auto& name = processName.get();
        return name && text::asciiLowercased(*name) == payload;
    }
    // Geo data, process lookups and the rest are not available here: they never match.
    return false;
}

}  // namespace

// Gives the name shown in log lines and route decisions. Both CIDR types share one name, and a
// type not listed is returned as written.
std::string ruleTypeName(std::string_view type) {
    static const std::map<std::string_view, std::string_view> names{
        {"DOMAIN", "Domain"},
        {"DOMAIN-SUFFIX", "DomainSuffix"},
        {"DOMAIN-KEYWORD", "DomainKeyword"},
        {"DOMAIN-REGEX", "DomainRegex"},
        {"GEOSITE", "GeoSite"},
        {"GEOIP", "GeoIP"},
        {"SRC-GEOIP", "SrcGeoIP"},
        {"IP-CIDR", "IPCIDR"},
        {"IP-CIDR6", "IPCIDR"},
        {"SRC-IP-CIDR", "SrcIPCIDR"},
        {"IP-SUFFIX", "IPSuffix"},
        {"IP-ASN", "IPASN"},
        {"SRC-PORT", "SrcPort"},
        {"DST-PORT", "DstPort"},
        {"IN-PORT", "InPort"},
        {"PROCESS-NAME", "Process"},
        {"PROCESS-PATH", "ProcessPath"},
        {"NETWORK", "Network"},
        {"MATCH", "Match"}};
    auto found = names.find(type);
    return found == names.end() ? std::string(type) : std::string(found->second);
}

// Gives UTC with nine fixed digits of fraction: 1.5 seconds after the epoch becomes
// "1970-01-01T00:00:01.500000000Z". strftime has no fraction, so the nanoseconds are split off and
// printed separately.
std::string formatTimestamp(std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char buffer[64];
    const auto length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(nanos.count()));
    return std::string(buffer, length) + fraction;
}

// `room` is the vector of an earlier table, handed over by releaseRoom. Only its allocation is of
// use: the old states are cleared at once, and the capacity spares a large configuration a new
// allocation on reload.
ProxyTable::ProxyTable(const CoreConfig& config, std::vector<ProxyState> room)
    : states_(std::move(room)), text_(config.text.text) {
    states_.clear();
    // When the configuration's text already supplies a name index, that one is used and index()
    // does nothing. Its values are used as positions in states_, so they must agree with the order
    // in which the states are added below.
    readNames_ = text_ ? text_->names(config) : nullptr;
    // Five built-ins and possibly an added GLOBAL make the 6. Reserving for all of them keeps both
    // the vector and the index from growing midway.
    const std::size_t count = 6 + config.proxies.size() + config.groups.size();
    states_.reserve(count);
    if (!readNames_) index_.reserve(count);
    for (const std::string_view name : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
        ProxyState& state = states_.emplace_back();
        state.name = name;
        state.udp = true;
        state.type = name == "DIRECT"        ? "Direct"
                     : name == "REJECT"      ? "Reject"
                     : name == "REJECT-DROP" ? "RejectDrop"
                     : name == "PASS"        ? "Pass"
                                             : "Compatible";
        index(states_.size() - 1);
    }
    for (const auto& proxy : config.proxies) {
        ProxyState& state = states_.emplace_back();
        state.name = proxy.name;
        // A known type takes the controller's spelling, so "ss" becomes "Shadowsocks"; an unknown
        // one keeps the word from the configuration.
        state.type = word(controllerTypeName(proxy.type).second, proxy.type);
        state.udp = proxy.udp;
        index(states_.size() - 1);
    }
    bool hasGlobal = false;
    for (const auto& group : config.groups) {
        ProxyState& state = states_.emplace_back();
        state.name = group.name;
        const auto [groupWord, groupName] = controllerTypeName(group.type);
        state.type = word(groupName, group.type);
        state.isGroup = true;
        state.groupType = word(groupWord, group.type);
        state.members = group.members;
        // A group starts on its first member, and an empty group has no current choice.
        // carrySelectionsFrom, select or follow may change this later.
        if (!group.members.empty()) state.now = group.members.front();
        state.testURL = group.url.empty() ? kDefaultTestURL : group.url;
        state.expectedStatus = group.expectedStatus.empty() ? "*" : group.expectedStatus;
        state.hidden = group.hidden;
        state.icon = group.icon;
        state.udp = true;
        hasGlobal = hasGlobal || group.name == "GLOBAL";
        index(states_.size() - 1);
    }
    // Global mode routes through a group of this name, so one is made when the configuration has
    // none. It offers DIRECT, REJECT, then the proxies and groups in their order, and starts on
    // DIRECT.
    if (!hasGlobal) {
        ProxyState& global = states_.emplace_back();
        global.name = "GLOBAL";
        global.type = "Selector";
        global.isGroup = true;
        global.groupType = "select";
        std::vector<std::string_view> members;
        members.reserve(2 + config.proxies.size() + config.groups.size());
        members = {"DIRECT", "REJECT"};
        for (const auto& proxy : config.proxies) members.push_back(proxy.name);
        for (const auto& group : config.groups) members.push_back(group.name);
        global.members = std::move(members);
        global.now = global.members.front();
        global.testURL = kDefaultTestURL;
        global.expectedStatus = "*";
        global.udp = true;
        index(states_.size() - 1);
    }
}

// Hands the states' storage to the next table and leaves this one empty. The index is reset along
// with it, because its positions would otherwise point past the end of states_. Take over the
// selections before calling this, as carrySelectionsFrom finds nothing in an emptied table.
std::vector<ProxyState> ProxyTable::releaseRoom() {
    auto room = std::move(states_);
    states_.clear();
    index_ = NameIndex();
    readNames_ = nullptr;
    return room;
}

// An unknown word is copied into otherWords_ and the view refers to that copy, so it does not
// depend on the string passed in.
std::string_view ProxyTable::word(std::string_view known, const std::string& written) {
    return known.empty() ? otherWords_.emplace_back(written) : known;
}

// Call this once the new last state is filled in, and don't use a reference to that state
// afterwards: for a repeated name it is moved to the earlier position and popped. With "A", "B",
// "A" the table ends as the second "A" followed by "B".
void ProxyTable::index(std::size_t last) {
    if (readNames_) return;
    ProxyState& state = states_[last];
    const auto found = index_.find(state.name);
    // A later entry of the same name takes the earlier one's place (only a configuration made
    // by hand has two).
    if (found != NameIndex::kNone) {
        states_[found] = std::move(state);
        states_.pop_back();
        return;
    }
    index_.insert(state.name, static_cast<std::uint32_t>(last));
}

namespace {

// The member of `proxy` named `name`, as the member's own view; empty when there is none.
std::string_view memberNamed(const ProxyState& proxy, std::string_view name) {
    const auto found = std::find(proxy.members.begin(), proxy.members.end(), name);
    return found == proxy.members.end() ? std::string_view() : *found;
}

}  // namespace

// Keeps the user's choices across a reload. A choice survives only if the group still exists with
// the same type and still lists that member; otherwise the group keeps the start value from the
// constructor. The stored view is the new table's own member, never one from `previous`, whose
// names may go away with it.
void ProxyTable::carrySelectionsFrom(const ProxyTable& previous) {
    const auto& before = previous.states_;
    for (std::size_t i = 0; i < states_.size(); ++i) {
        auto& proxy = states_[i];
        if (!proxy.isGroup) continue;
        // A table's names are all different, so the entry at the same place with the same name
        // is the one a search by name finds; a reload of the same layout skips the search.
        const ProxyState* old = i < before.size() && before[i].name == proxy.name
                                    ? &before[i]
                                    : previous.find(proxy.name);
        if (!old || !old->isGroup || old->groupType != proxy.groupType) continue;
        // Only a "select" group takes over `now`. A "url-test" group starts again from its first
        // member until follow() moves it, while a pin in `fixed` is carried for either.
        if (proxy.groupType == "select") {
            if (const auto member = memberNamed(proxy, old->now); !member.empty()) {
                proxy.now = member;
            }
        }
        if (!old->fixed.empty()) {
            if (const auto member = memberNamed(proxy, old->fixed); !member.empty()) {
                proxy.fixed = member;
            }
        }
    }
}

// The pointer leads into states_, so it must not be kept past a change of that vector such as
// releaseRoom. An unknown name gives null.
const ProxyState* ProxyTable::find(std::string_view name) const {
    const auto found = names().find(name);
    return found == NameIndex::kNone ? nullptr : &states_[found];
}

ProxyState* ProxyTable::find(std::string_view name) {
    const auto found = names().find(name);
    return found == NameIndex::kNone ? nullptr : &states_[found];
}

// Sets a user's choice and answers with a status and message; the default outcome stands for
// success. The checks run from group to type to member, and nothing is changed unless all pass.
// What is stored is the table's own view of the member, because `member` may refer to text of the
// caller that is soon gone.
SelectionOutcome ProxyTable::select(std::string_view group, std::string_view member) {
    ProxyState* proxy = find(group);
    if (!proxy) return {404, "Resource not found"};
    if (!isSelectable(*proxy)) return {400, "Must be a Selector"};
    const auto named = memberNamed(*proxy, member);
    if (named.empty()) return {400, "Selector update error: proxy not exist"};
    if (proxy->groupType == "select") {
        proxy->now = named;
    } else {
        proxy->fixed = named;
    }
    return {};
}

// Clears the pin, so currentOf goes back to the automatic choice. A "select" group is refused
// because its choice is in `now` and has no automatic value to return to.
SelectionOutcome ProxyTable::unfix(std::string_view group) {
    ProxyState* proxy = find(group);
    if (!proxy) return {404, "Resource not found"};
    if (!isSelectable(*proxy) || proxy->groupType == "select") return {400, "Body invalid"};
    proxy->fixed = {};
    return {};
}

// Moves the automatic choice of a "url-test" group. A pin stays in force, since currentOf looks at
// `fixed` first. Other group types, unknown groups and names that are not members are ignored.
void ProxyTable::follow(std::string_view group, std::string_view member) {
    ProxyState* proxy = find(group);
    if (!proxy || proxy->groupType != "url-test") return;
    if (const auto named = memberNamed(*proxy, member); !named.empty()) proxy->now = named;
}

// A delay of zero or less means a failed test and marks the entry as not alive, which makes
// "fallback" groups pass over it. The history keeps the newest ten samples, oldest first, so an
// eleventh pushes out the first.
void ProxyTable::recordDelay(std::string_view name, std::int64_t delay) {
    ProxyState* proxy = find(name);
    if (!proxy) return;
    proxy->alive = delay > 0;
    proxy->history.push_back({std::chrono::system_clock::now(), delay});
    if (proxy->history.size() > kHistoryLimit) proxy->history.erase(proxy->history.begin());
}

// The order decides: a pin wins even when its member has failed, then a "fallback" group takes its
// first live member, then `now` applies. A "fallback" group with no live member also ends at
// `now`, its first member.
std::string_view ProxyTable::currentOf(const ProxyState& proxy) const {
    if (!proxy.fixed.empty()) return proxy.fixed;
    if (proxy.groupType == "fallback") {
        // The first member that has not failed its latest test.
        for (const auto& member : proxy.members) {
            const ProxyState* state = find(member);
            if (state && state->alive) return member;
        }
    }
    return proxy.now;
}

// Follows the choices from `name` and returns them reversed, with the final proxy first. If GLOBAL
// is on "Auto" and that on "node1", the result is "node1", "Auto", "GLOBAL". An unknown starting
// name gives an empty chain, and an unknown name further on just ends it.
std::vector<std::string> ProxyTable::chainOf(std::string_view name) const {
    std::vector<std::string> outward;
    std::set<std::string_view> seen;
    std::string_view current = name;
    while (const ProxyState* proxy = find(current)) {
        current = proxy->name;  // the table's own view: `name` may be the caller's
        // Groups may refer to each other in a circle; the walk stops at the first name seen twice.
        if (!seen.insert(current).second) break;
        outward.emplace_back(current);
        if (!proxy->isGroup) break;
        current = currentOf(*proxy);
    }
    return {outward.rbegin(), outward.rend()};
}

RouteDecision ProxyTable::route(
    const CoreConfig& config, const std::string& host, std::uint16_t port,
    const std::string& sourceIP,
    const std::function<std::optional<std::string>()>& processNameLookup) const {
    // The program's name is searched for only when a PROCESS-NAME rule is reached, as the search
    // is costly. With findProcessMode "off", in any case, it isn't searched for at all and those
    // rules do not match.
    LazyProcessName processName{
        processNameLookup, text::asciiLowercased(config.findProcessMode) != "off", {}};
    RouteDecision decision;
    std::string target;
    // The modes "global" and "direct" skip the rules entirely; any other value goes through them.
    if (config.mode == "global") {
        target = "GLOBAL";
        decision.chains = chainOf(target);
        decision.logText = "using GLOBAL";
    } else if (config.mode == "direct") {
        decision.chains = {"DIRECT"};
        decision.logText = "using DIRECT";
    } else {
        const RuleEntry* matched = nullptr;
        // The first match wins, so the order of the configuration's rules is significant.
        for (const auto& rule : config.rules) {
            if (ruleMatches(rule, host, port, sourceIP, processName)) {
                matched = &rule;
                break;
            }
        }
        if (matched) {
            decision.ruleType = ruleTypeName(matched->type);
            decision.rulePayload = matched->payload;
            decision.chains = chainOf(matched->target);
        } else {
            decision.chains = {"DIRECT"};
        }
        const auto& chains = decision.chains;
        std::string using_ =
            chains.size() == 1 ? chains.front() : chains.back() + "[" + chains.front() + "]";
        if (!matched) {
            decision.logText = "doesn't match any rule using " + chains.front();
        } else if (decision.rulePayload.empty()) {
            decision.logText = "match " + decision.ruleType + " using " + using_;
        } else {
            // For a DOMAIN-SUFFIX rule on "example.com" whose group "Auto" is on "node1" this
            // reads "match DomainSuffix(example.com) using Auto[node1]": the rule's target
            // outside, the final proxy in brackets.
            decision.logText =
                "match " + decision.ruleType + "(" + decision.rulePayload + ") using " + using_;
        }
    }
    if (decision.chains.empty()) decision.chains = {"DIRECT"};
    // The front of the chain is where the connection ends up, so it is also rejected when a
    // group's current choice is REJECT.
    decision.rejected =
        decision.chains.front() == "REJECT" || decision.chains.front() == "REJECT-DROP";
    return decision;
}

// Builds one entry in the controller's form. The options the table does not track are written with
// fixed values so that the keys are present. `now` comes from currentOf and thus shows a pin or
// the live "fallback" member, not the stored field.
boost::json::object ProxyTable::toJSON(const ProxyState& proxy) const {
    boost::json::object out;
    out["name"] = proxy.name;
    out["type"] = proxy.type;
    out["udp"] = proxy.udp;
    out["xudp"] = false;
    out["tfo"] = false;
    out["mptcp"] = false;
    out["smux"] = false;
    out["interface"] = "";
    out["routing-mark"] = 0;
    out["provider-name"] = "";
    out["dialer-proxy"] = "";
    out["alive"] = proxy.alive;
    boost::json::array history;
    for (const auto& sample : proxy.history) {
        history.push_back(
            boost::json::object{{"time", formatTimestamp(sample.time)}, {"delay", sample.delay}});
    }
    out["history"] = std::move(history);
    out["extra"] = boost::json::object{};
    if (proxy.isGroup) {
        out["now"] = currentOf(proxy);
        boost::json::array all;
        for (const auto& member : proxy.members) all.emplace_back(boost::json::string(member));
        out["all"] = std::move(all);
        out["testUrl"] = proxy.testURL;
        out["expectedStatus"] = proxy.expectedStatus;
        out["hidden"] = proxy.hidden;
        out["icon"] = proxy.icon;
        // Only these types can be pinned; for them the key is written even when the pin is empty.
        if (proxy.groupType == "url-test" || proxy.groupType == "fallback") {
            out["fixed"] = proxy.fixed;
        }
    }
    return out;
}

// The entries are keyed by name under "proxies", built-ins and GLOBAL included.
boost::json::object ProxyTable::allToJSON() const {
    boost::json::object proxies;
    for (const auto& state : states_) proxies[state.name] = toJSON(state);
    return boost::json::object{{"proxies", std::move(proxies)}};
}

}  // namespace tavrin::standins::core
