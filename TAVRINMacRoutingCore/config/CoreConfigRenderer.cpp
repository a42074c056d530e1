#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"

#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/PartCrew.hpp"
#include "TAVRINMacRoutingCore/config/BlockWriter.hpp"
#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONPrefetch.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::config {

using namespace std::string_view_literals;

namespace {

// The rest of the DNS block, the sniffer and the proxies heading.
constexpr std::string_view fixedDNSAndSniffer =
    "\n  enhanced-mode: fake-ip"
    "\n  nameserver:"
    "\n    - 223.5.5.5"
    "\n    - 119.29.29.29"
    "\n    - 1.1.1.1"
    "\n"
    "\nsniffer:"
    "\n  enable: true"
    "\n  force-dns-mapping: true"
    "\n  parse-pure-ip: true"
    "\n  sniff:"
    "\n    HTTP:"
    "\n      ports: [80, 8080-8880]"
    "\n      override-destination: true"
    "\n    TLS:"
    "\n      ports: [443, 8443]"
    "\n      override-destination: true"
    "\n    QUIC:"
    "\n      ports: [443, 8443]"
    "\n      override-destination: true"
    "\n"
    "\nproxies:\n";

constexpr std::array<std::string_view, 9> fixedRules{
    "  - PROCESS-NAME,TAVRINMac,DIRECT",
    "  - PROCESS-NAME,TAVRINService,DIRECT",
    "  - DOMAIN-SUFFIX,local,DIRECT",
    "  - DOMAIN-SUFFIX,localhost,DIRECT",
    "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
    "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
    "  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
    "  - IP-CIDR,198.18.0.0/16,DIRECT,no-resolve",
};

// Tunnels, loopback, bridges and container or VPN devices: never the physical interface.
constexpr std::array<std::string_view, 19> virtualInterfacePrefixes{
    "utun", "ipsec", "tap", "tun", "lo", "bridge", "awdl", "llw", "gif", "stf",
    // Linux's virtual devices, and the core's own TUN devices (the stand-in's is "tavrin0").
    "wg", "tailscale", "docker", "veth", "virbr", "vnet", "lxc", "meta", "tavrin"};

// Four groups of one to three decimal digits separated by dots.
bool isDottedQuad(std::string_view host) {
    int groups = 0;
    int digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

bool isHexAndColons(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':';
    });
}

enum class EndpointRuleOutcome { none, rule, refused };

// rule = prefix + host + suffix, in one allocation at most.
void assignRule(std::string& rule, std::string_view prefix, std::string_view host,
                std::string_view suffix) {
    rule.clear();
    rule.reserve(prefix.size() + host.size() + suffix.size());
    rule += prefix;
    rule += host;
    rule += suffix;
}

EndpointRuleOutcome endpointRule(std::string_view server, std::string& host, std::string& rule) {
    host = normalizedRoutingHost(server);
    if (host.empty()) return EndpointRuleOutcome::none;
    if (isHexAndColons(host)) {
        if (!isIPv6Literal(host)) return EndpointRuleOutcome::refused;
        assignRule(rule, "  - IP-CIDR6,", host, "/128,DIRECT,no-resolve");
    } else if (isDottedQuad(host)) {
        if (!isIPv4Literal(host)) return EndpointRuleOutcome::refused;
        assignRule(rule, "  - IP-CIDR,", host, "/32,DIRECT,no-resolve");
    } else {
        if (!isPlainHost(host)) return EndpointRuleOutcome::refused;
        assignRule(rule, "  - DOMAIN,", host, ",DIRECT");
    }
    return EndpointRuleOutcome::rule;
}

// Large node lists are megabytes of small objects, each read once, and a node's members are
// reached through a chain of pointers (the record's members, its protocol list, each protocol's
// members, their "auth" and "reality" objects, the keys and texts of each). The memory of the
// next nodes is asked for ahead of its turn, one link of the chain per node: the farthest node
// the record's members, the next nearer one what those point to, and so on, so that each step
// reads what the previous node's step asked for and the nearest node is at hand when written.
constexpr std::size_t prefetchDepth = 5;

using json::kTableHeader;
using json::prefetchSpan;
using json::tableAddress;

// Reading a table's count is the very first touch of it, so its first lines are asked for
// without it (enough for the objects a node holds), the rest once the count is at hand.
constexpr std::size_t firstLines = 384;

void prefetchMembers(const boost::json::object& object) {
    prefetchSpan(tableAddress(object), firstLines);
}

void prefetchItems(const boost::json::array& array) {
    prefetchSpan(tableAddress(array), firstLines);
}

// Asks for the memory `link` steps down from `item`: at 0 what the item itself points to (the
// members of an object or array, the bytes of a text), further down what its members point to.
void prefetchLinks(const boost::json::value& item, std::size_t link);

void prefetchMemberLinks(const boost::json::object& object, std::size_t link) {
    if (link == 0) return prefetchMembers(object);
    const std::size_t size = object.size() * sizeof(boost::json::key_value_pair);
    if (link == 1 && size + kTableHeader > firstLines) {
        prefetchSpan(tableAddress(object) + firstLines, size + kTableHeader - firstLines);
    }
    for (const boost::json::key_value_pair& member : object) {
        const boost::json::value& item = member.value();
        if (link == 1) {
            __builtin_prefetch(member.key_c_str());
            prefetchLinks(item, 0);
        } else if (item.is_object() || item.is_array()) {
            // Texts and numbers hold nothing further down.
            prefetchLinks(item, link - 1);
        }
    }
}

void prefetchLinks(const boost::json::value& item, std::size_t link) {
    switch (item.kind()) {
        case boost::json::kind::object:
            return prefetchMemberLinks(item.get_object(), link);
        case boost::json::kind::array: {
            const boost::json::array& array = item.get_array();
            if (link == 0) return prefetchItems(array);
            for (const boost::json::value& element : array) prefetchLinks(element, link - 1);
            return;
        }
        case boost::json::kind::string:
            // Short texts are held inside the value itself.
            if (link == 0) __builtin_prefetch(item.get_string().data());
            return;
        default:
            return;
    }
}

// The nodes ahead of `position`, up to `end`.
void prefetchNodes(const std::vector<ProxyNode>& nodes, std::size_t position, std::size_t end) {
    for (std::size_t ahead = 1; ahead <= prefetchDepth && position + ahead < end; ++ahead) {
        prefetchMemberLinks(nodes[position + ahead].raw, prefetchDepth - ahead);
    }
}

// Text kept in one buffer and referred to by its place, so that references survive growth.
struct TextSpan {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::string_view in(const std::string& buffer) const {
        return std::string_view(buffer).substr(begin, end - begin);
    }
};

// One kept node: what its groups, Auto's members and its direct rules need.
struct KeptNode {
    TextSpan name;  // in the buffer of kept names, copied while the node is at hand
    bool hasVless = false;
    bool hasHysteria2 = false;
    bool sceneEligible = true;
    // In the buffer of quoted names: the node's name quoted without the quotes, and its entries'
    // names in quotes.
    TextSpan quotedNodeName;
    TextSpan quotedVlessName;
    TextSpan quotedHysteria2Name;
    // The entry the node stands for where one entry is listed.
    TextSpan quotedPrimaryName() const { return hasVless ? quotedVlessName : quotedHysteria2Name; }
};

// A kept node once the slices are joined: its names in its slice's text.
struct JoinedNode {
    bool hasVless = false;
    bool hasHysteria2 = false;
    std::string_view quotedNodeName;
    std::string_view quotedVlessName;
    std::string_view quotedHysteria2Name;
    std::string_view quotedPrimaryName() const {
        return hasVless ? quotedVlessName : quotedHysteria2Name;
    }
    std::string_view quotedMemberName(PhysicalProxyProtocol member) const {
        return member == PhysicalProxyProtocol::vlessReality ? quotedVlessName
                                                             : quotedHysteria2Name;
    }
};

constexpr std::string_view groupMemberHead = "\n      - "sv;

// The Auto group of every kept node's primary entry, and the heading of PROXY's members.
void writeAutoAndProxyHead(std::string& out, const std::vector<JoinedNode>& kept) {
    constexpr std::string_view autoHead = "\n  - name: Auto\n    type: url-test\n    url: "sv;
    constexpr std::string_view autoTail = "\n    interval: 300\n    proxies:\n"sv;
    BlockWriter writer(out);
    writer.room(autoHead.size() + CoreConfigRenderer::healthCheckURL.size() + autoTail.size());
    writer.put(autoHead);
    writer.put(CoreConfigRenderer::healthCheckURL);
    writer.put(autoTail);
    bool firstMember = true;
    for (const JoinedNode& rendered : kept) {
        const std::string_view name = rendered.quotedPrimaryName();
        writer.room(groupMemberHead.size() + name.size());
        writer.put(firstMember ? groupMemberHead.substr(1) : groupMemberHead);
        firstMember = false;
        writer.put(name);
    }
    constexpr std::string_view proxyHead = "\n  - name: PROXY\n    type: select\n    proxies:\n"sv;
    writer.room(proxyHead.size());
    writer.put(proxyHead);
}

// One scene group: its node (an index into the kept nodes), its scene and its shape.
struct GroupPlan {
    std::uint32_t node = 0;
    ProtocolScene scene = ProtocolScene::automatic;
    ProtocolSceneGroupShape shape;
};

// Sorts positions by their keys, then by their texts, equal ones in their order. The keys share
// long beginnings ("TAVRIN · " and the like): positions are sorted by the eight key bytes after
// what the keys share, as one integer, and each run of equal words again from past its own shared
// bytes, so that most comparisons are of two integers instead of two keys.
// `Keys` gives key i as a string_view (text::SortKeys, or the texts themselves for byte order).
template <typename Keys>
class CollationSorter {
public:
    CollationSorter(const Keys& keys, const std::vector<std::string_view>& texts)
        : keys_(keys), texts_(texts) {}

    std::vector<std::uint32_t> order() {
        std::vector<Position> positions(keys_.size());
        for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i].index = i;
        sortRun(positions.begin(), positions.end(), 0);
        std::vector<std::uint32_t> sorted(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) sorted[i] = positions[i].index;
        return sorted;
    }

private:
    struct Position {
        std::uint64_t word = 0;  // key bytes from the run's shared length, big-endian
        std::uint32_t index = 0;
    };
    using Iterator = typename std::vector<Position>::iterator;

    // The eight bytes of `key` from `at` as a big-endian integer, zero-padded past its end.
    static std::uint64_t wordAt(std::string_view key, std::size_t at) {
        std::uint64_t word = 0;
        if (at + 8 <= key.size()) {
            std::memcpy(&word, key.data() + at, 8);
        } else {
            std::memcpy(&word, key.data() + at, key.size() - at);
        }
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }

    static constexpr std::ptrdiff_t smallRun = 8;

    // Key order, then text order, then position; the keys share their first `known` bytes.
    bool fullyBefore(const Position& a, const Position& b, std::size_t known = 0) const {
        if (const int c = keys_[a.index].substr(known).compare(keys_[b.index].substr(known));
            c != 0) {
            return c < 0;
        }
        if (const int c = texts_[a.index].compare(texts_[b.index]); c != 0) return c < 0;
        return a.index < b.index;
    }

    // Sorts [begin, end), whose keys all share their first `known` bytes.
    void sortRun(Iterator begin, Iterator end, std::size_t known) {
        if (end - begin < 2) return;
        // A few keys (the scenes of one node, most often) are compared whole: cheaper than
        // another round of words.
        if (end - begin <= smallRun) {
            std::sort(begin, end, [this, known](const Position& a, const Position& b) {
                return fullyBefore(a, b, known);
            });
            return;
        }
        const std::string_view first = keys_[begin->index];
        std::size_t shared = first.size();
        for (Iterator it = begin + 1; it != end && shared > known; ++it) {
            const std::string_view key = keys_[it->index];
            const std::size_t limit = std::min(shared, key.size());
            std::size_t same = known;
            while (same + 8 <= limit && wordAt(key, same) == wordAt(first, same)) same += 8;
            while (same < limit && key[same] == first[same]) ++same;
            shared = same;
        }
        // Some key ends within the shared bytes (equal keys, or one a prefix of the others).
        if (std::any_of(begin, end,
                        [&](const Position& p) { return keys_[p.index].size() <= shared; })) {
            std::sort(begin, end,
                      [this](const Position& a, const Position& b) { return fullyBefore(a, b); });
            return;
        }
        for (Iterator it = begin; it != end; ++it) it->word = wordAt(keys_[it->index], shared);
        sortByWord(begin, end);
        // Where two words differ, the keys differ there (a zero pad is where a key ended, and that
        // key is the smaller); runs of equal words are sorted on.
        for (Iterator run = begin; run != end;) {
            Iterator next = run + 1;
            while (next != end && next->word == run->word) ++next;
            sortRun(run, next, shared);
            run = next;
        }
    }

    // Sorts by word: a byte at a time from the least significant one, leaving out the bytes all
    // words share; few positions by comparison.
    void sortByWord(Iterator begin, Iterator end) {
        const auto count = static_cast<std::size_t>(end - begin);
        if (count < radixRun) {
            std::sort(begin, end,
                      [](const Position& a, const Position& b) { return a.word < b.word; });
            return;
        }
        std::array<std::array<std::uint32_t, 256>, 8> counts{};
        for (Iterator it = begin; it != end; ++it) {
            for (std::size_t byte = 0; byte < 8; ++byte)
                ++counts[byte][(it->word >> (8 * byte)) & 0xFF];
        }
        scratch_.resize(count);
        Position* from = &*begin;
        Position* to = scratch_.data();
        for (std::size_t byte = 0; byte < 8; ++byte) {
            std::array<std::uint32_t, 256>& starts = counts[byte];
            if (starts[(from[0].word >> (8 * byte)) & 0xFF] == count) continue;
            std::uint32_t sum = 0;
            for (std::uint32_t& start : starts) sum += std::exchange(start, sum);
            for (std::size_t i = 0; i < count; ++i) {
                to[starts[(from[i].word >> (8 * byte)) & 0xFF]++] = from[i];
            }
            std::swap(from, to);
        }
        if (from != &*begin) std::copy(from, from + count, begin);
    }

    static constexpr std::size_t radixRun = 1024;

    const Keys& keys_;
    const std::vector<std::string_view>& texts_;
    std::vector<Position> scratch_;
};

// A range of the node list, written on a thread of its own when the list is large: the range's
// entries, what the groups and rules keep of its nodes, its scene plans and the collation keys of
// their group names. Spans refer to the slice's own buffers until the slices are joined.
struct ProxySlice {
    std::size_t begin = 0;
    std::size_t end = 0;
    // Each entry after a line feed (the first slice writes into the document itself).
    std::string entries;
    std::vector<KeptNode> kept;
    std::string keptNames;
    std::string quotedNames;
    std::string serverRuleText;
    std::vector<TextSpan> serverRules;
    std::vector<std::string> refusedServers;
    // The positions of the nodes left out, in order: they are logged on the caller's thread.
    std::vector<std::size_t> leftOut;
    std::vector<GroupPlan> plans;
    std::string groupNameText;
    std::vector<TextSpan> groupNames;
    text::SortKeys groupKeys;
};

// Below this many nodes a thread costs more than its share saves.
constexpr std::size_t threadedNodes = 1024;
// A large list is written in slices of this many nodes, taken in turn by the threads, so that a
// thread the machine is slow to run holds up no more than the slice it took.
constexpr std::size_t nodesPerSlice = 512;
constexpr std::size_t maxThreads = 4;
// The groups, which are shorter, in parts of this many.
constexpr std::size_t groupsPerPart = 2048;

// `threads`: the most asked for, 0 for the renderer's choice.
std::size_t renderThreadCount(std::size_t threads) {
    if (threads == 0)
        threads = std::min<std::size_t>(maxThreads, std::thread::hardware_concurrency());
    return std::max<std::size_t>(threads, 1);
}

// `threads`: as renderThreadCount gives them.
std::size_t proxySliceCount(std::size_t nodeCount, std::size_t threads) {
    if (threads == 1 || nodeCount < threadedNodes) return 1;
    return nodeCount / nodesPerSlice;
}

// Steps to be taken in order for parts done on several threads: a part's step is taken once
// it and all before it are done, by the thread that finished the last of them, while the rest
// are still being done.
class InOrder {
public:
    InOrder(std::size_t count, std::function<void(std::size_t)> step)
        : step_(std::move(step)), done_(count, false) {}

    // Part i is done.
    void done(std::size_t i) {
        std::lock_guard lock(mutex_);
        done_[i] = true;
        for (; next_ < done_.size() && done_[next_]; ++next_) step_(next_);
    }

private:
    std::mutex mutex_;
    const std::function<void(std::size_t)> step_;
    std::vector<bool> done_;
    std::size_t next_ = 0;
};

// The slice's physical proxies and their entries, appended to `out`; a node whose entry cannot be
// written is left out. Each node's objects are read here only. `breakFirst`: a line feed before
// the slice's first entry too.
void writeProxySlice(const std::vector<ProxyNode>& nodes, ProxySlice& slice, std::string& out,
                     bool breakFirst) {
    const std::size_t count = slice.end - slice.begin;
    std::string& quotedNames = slice.quotedNames;
    quotedNames.reserve(count * 96);
    std::string quotedNodeName;
    const auto keep = [&quotedNames](std::string_view text) {
        const auto begin = static_cast<std::uint32_t>(quotedNames.size());
        quotedNames += text;
        return TextSpan{begin, static_cast<std::uint32_t>(quotedNames.size())};
    };
    std::string quotedEntryName;
    // The quoted insides of " · <label>" for the few labels there are, each made once.
    std::vector<std::pair<std::string_view, std::string>> labelSuffixes;
    const auto labelSuffix = [&labelSuffixes](std::string_view label) -> const std::string& {
        for (const auto& [known, suffix] : labelSuffixes) {
            if (known == label) return suffix;
        }
        std::string suffix;
        // The separator and the labels are this program's own text, valid UTF-8.
        appendQuotedInside(suffix, protocolSceneNameSeparator);
        appendQuotedInside(suffix, label);
        return labelSuffixes.emplace_back(label, std::move(suffix)).second;
    };
    const auto quoteEntryName = [&](std::string_view label) {
        const std::string& suffix = labelSuffix(label);
        quotedEntryName.clear();
        quotedEntryName.reserve(quotedNodeName.size() + suffix.size() + 2);
        quotedEntryName += '"';
        quotedEntryName += quotedNodeName;
        quotedEntryName += suffix;
        quotedEntryName += '"';
        return keep(quotedEntryName);
    };
    std::string& serverRuleText = slice.serverRuleText;
    std::vector<TextSpan>& serverRules = slice.serverRules;
    serverRules.reserve(count * 2);
    std::vector<std::string>& refusedServers = slice.refusedServers;
    std::string host;
    std::string rule;
    std::string serverText;
    // A node's protocols usually share their server: the last one's outcome is reused. A rule
    // made again where slices meet is dropped with the other repeats when the rules are sorted.
    const boost::json::value* lastServer = nullptr;
    EndpointRuleOutcome lastOutcome = EndpointRuleOutcome::none;
    // `server`: the protocol's "server" value, nullptr when it has none.
    const auto addServerRule = [&](const boost::json::value* server) {
        const bool repeated = server != nullptr && lastServer != nullptr && server->is_string() &&
                              lastServer->is_string() &&
                              server->get_string() == lastServer->get_string();
        lastServer = server;
        if (!repeated) {
            std::string_view serverView;
            if (server != nullptr && server->is_string()) {
                serverView = std::string_view(server->get_string());
            } else {
                serverText = json::text(server);
                serverView = serverText;
            }
            lastOutcome = endpointRule(serverView, host, rule);
        }
        switch (lastOutcome) {
            case EndpointRuleOutcome::none:
                return;
            case EndpointRuleOutcome::refused:
                refusedServers.push_back(host);
                return;
            case EndpointRuleOutcome::rule:
                if (repeated) return;
                serverRules.push_back({static_cast<std::uint32_t>(serverRuleText.size()), 0});
                serverRuleText += rule;
                serverRules.back().end = static_cast<std::uint32_t>(serverRuleText.size());
                return;
        }
    };

    std::vector<KeptNode>& kept = slice.kept;
    kept.reserve(count);
    std::string& keptNames = slice.keptNames;
    keptNames.reserve(count * 32);
    BlockWriter entries(out);
    const std::size_t proxiesStart = entries.size();
    for (std::size_t position = slice.begin; position < slice.end; ++position) {
        prefetchNodes(nodes, position, slice.end);
        const ProxyNode& node = nodes[position];
        const PhysicalProxySlots slots = ProxyEntryRenderer::physicalProxySlots(node);
        if (slots.vless == nullptr && slots.hysteria2 == nullptr) continue;
        KeptNode rendered;
        rendered.hasVless = slots.vless != nullptr;
        rendered.hasHysteria2 = slots.hysteria2 != nullptr;
        const std::size_t start = entries.size();
        const std::size_t namesStart = quotedNames.size();
        quotedNodeName.clear();
        bool ok = appendQuotedInside(quotedNodeName, node.name);
        if (ok) rendered.quotedNodeName = keep(quotedNodeName);
        const auto append = [&](const boost::json::object* protocol, std::string_view label,
                                TextSpan& quotedName, const boost::json::value*& server) {
            if (protocol == nullptr || !ok) return;
            quotedName = quoteEntryName(label);
            if (breakFirst || entries.size() != proxiesStart) {
                entries.room(1);
                entries.put('\n');
            }
            ok = ProxyEntryRenderer::appendEndpointProxyWithQuotedName(
                entries, *protocol, quotedName.in(quotedNames), server);
        };
        const boost::json::value* vlessServer = nullptr;
        const boost::json::value* hysteria2Server = nullptr;
        append(slots.vless, slots.vlessLabel, rendered.quotedVlessName, vlessServer);
        append(slots.hysteria2, slots.hysteria2Label, rendered.quotedHysteria2Name,
               hysteria2Server);
        if (!ok) {
            entries.cutBack(start);
            quotedNames.resize(namesStart);
            slice.leftOut.push_back(position);
            continue;
        }
        rendered.sceneEligible =
            slots.sceneEligible == nullptr || json::boolValue(slots.sceneEligible);
        if (slots.vless != nullptr) addServerRule(vlessServer);
        if (slots.hysteria2 != nullptr) addServerRule(hysteria2Server);
        rendered.name = {static_cast<std::uint32_t>(keptNames.size()), 0};
        keptNames += node.name;
        rendered.name.end = static_cast<std::uint32_t>(keptNames.size());
        kept.push_back(rendered);
    }
}

// The slice's scene plans, node by node, the group names they give and these names' collation
// keys (the names are valid UTF-8: their entries were written).
void planSliceGroups(ProxySlice& slice) {
    const std::vector<KeptNode>& kept = slice.kept;
    std::vector<GroupPlan>& plans = slice.plans;
    plans.reserve(kept.size() * allProtocolScenes.size());
    std::string& groupNameText = slice.groupNameText;
    groupNameText.reserve(kept.size() * allProtocolScenes.size() * 48);
    std::vector<TextSpan>& groupNames = slice.groupNames;
    groupNames.reserve(plans.capacity());
    const auto addPlan = [&](std::uint32_t index, ProtocolScene planScene,
                             const ProtocolSceneGroupShape& shape) {
        plans.push_back({index, planScene, shape});
        const auto begin = static_cast<std::uint32_t>(groupNameText.size());
        ProtocolScenePolicy::appendGroupName(groupNameText, planScene,
                                             kept[index].name.in(slice.keptNames));
        groupNames.push_back({begin, static_cast<std::uint32_t>(groupNameText.size())});
    };
    for (std::uint32_t index = 0; index < kept.size(); ++index) {
        const KeptNode& rendered = kept[index];
        if (!rendered.sceneEligible) {
            // One select group of the node's one listed entry.
            const PhysicalProxyProtocol primary = rendered.hasVless
                                                      ? PhysicalProxyProtocol::vlessReality
                                                      : PhysicalProxyProtocol::hysteria2;
            addPlan(index, ProtocolScene::automatic,
                    {ProtocolSceneGroupType::select, {primary}, 1});
            continue;
        }
        for (ProtocolScene planScene : allProtocolScenes) {
            const ProtocolSceneGroupShape shape = ProtocolScenePolicy::groupShape(planScene);
            const bool complete = std::all_of(
                shape.members().begin(), shape.members().end(), [&](PhysicalProxyProtocol member) {
                    return member == PhysicalProxyProtocol::vlessReality ? rendered.hasVless
                                                                         : rendered.hasHysteria2;
                });
            if (complete) addPlan(index, planScene, shape);
        }
    }
    std::vector<std::string_view> names;
    names.reserve(groupNames.size());
    for (const TextSpan& name : groupNames) names.push_back(name.in(groupNameText));
    slice.groupKeys = text::localizedStandardSortKeys(names);
}

}  // namespace

CoreConfigRenderer::CoreConfigRenderer(RuntimeControllerFields fields,
                                       CoreConfigEnvironment environment)
    : fields_(std::move(fields)), environment_(std::move(environment)) {}

std::string CoreConfigRenderer::language() const {
    return environment_.language.empty() ? currentLanguage() : environment_.language;
}

void CoreConfigRenderer::warn(std::string_view message) const {
    if (environment_.log) environment_.log("warn", message);
}

void CoreConfigRenderer::warnRuleLeftOut(std::string_view value) const {
    warn(localizedText(language(), UserText::configSkippedRule, {{"rule", describeForLog(value)}}));
}

void CoreConfigRenderer::warnNodeLeftOut(std::string_view name) const {
    warn(localizedText(language(), UserText::configSkippedNode, {{"node", describeForLog(name)}}));
}

std::optional<std::string> CoreConfigRenderer::renderProtocolSceneGroup(
    const ProtocolScenePlan& plan, bool isSelected) {
    std::string out;
    if (!appendProtocolSceneGroup(out, plan, isSelected)) return std::nullopt;
    return out;
}

bool CoreConfigRenderer::appendProtocolSceneGroup(std::string& out, const ProtocolScenePlan& plan,
                                                  bool isSelected) {
    const std::size_t start = out.size();
    out += "  - name: ";
    if (!appendQuoted(out, plan.groupName)) {
        out.resize(start);
        return false;
    }
    if (plan.groupType == ProtocolSceneGroupType::select) {
        out += "\n    type: select\n    proxies:\n";
    } else {
        out += "\n    type: fallback\n    url: ";
        out += healthCheckURL;
        out += isSelected ? "\n    interval: 15\n    lazy: false"
                          : "\n    interval: 300\n    lazy: true";
        out += "\n    proxies:\n";
    }
    bool first = true;
    for (const std::string& member : plan.members) {
        if (!first) out += '\n';
        first = false;
        out += "      - ";
        if (!appendQuoted(out, member)) {
            out.resize(start);
            return false;
        }
    }
    return true;
}

std::optional<std::string> CoreConfigRenderer::nodeEndpointRule(std::string_view server) const {
    std::string host;
    std::string rule;
    switch (endpointRule(server, host, rule)) {
        case EndpointRuleOutcome::none:
            return std::nullopt;
        case EndpointRuleOutcome::refused:
            warnRuleLeftOut(host);
            return std::nullopt;
        case EndpointRuleOutcome::rule:
            break;
    }
    return rule;
}

bool CoreConfigRenderer::isPhysicalInterfaceName(std::string_view name) {
    if (!isPlainInterfaceName(name)) return false;
    const std::string lower = text::asciiLowercased(name);
    return std::none_of(virtualInterfacePrefixes.begin(), virtualInterfacePrefixes.end(),
                        [&lower](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::string CoreConfigRenderer::physicalInterfaceName() const {
    if (!environment_.defaultRouteInterface) return {};
    std::string name(text::trimWhitespaceAndNewlines(environment_.defaultRouteInterface()));
    return isPhysicalInterfaceName(name) ? name : std::string();
}

// What the section writers share: the inputs, the one buffer the document is written in, and
// what each section keeps aside for the ones after it.
struct CoreConfigRenderer::RenderContext {
    RenderContext(ProxyMode renderedMode, ProtocolScene renderedScene,
                  const std::vector<ProxyNode>& renderedNodes, const ProxyNode& selected,
                  std::int64_t port, bool sharing, const AccountRoutingSnapshot& rules)
        : mode(renderedMode),
          scene(renderedScene),
          nodes(renderedNodes),
          selectedNode(selected),
          mixedPort(port),
          lanSharing(sharing),
          routing(rules) {}

    ProxyMode mode;
    ProtocolScene scene;
    const std::vector<ProxyNode>& nodes;
    const ProxyNode& selectedNode;
    std::int64_t mixedPort;
    bool lanSharing;
    const AccountRoutingSnapshot& routing;
    // The most threads to write on (CoreConfigEnvironment::renderThreads).
    std::size_t threads = 0;

    std::string out;

    // The slices the proxies were written in; what follows refers to their texts.
    std::vector<ProxySlice> slices;
    // Of the proxies, for the groups and the rules.
    std::vector<JoinedNode> kept;
    // The direct rules of the proxies' servers; the warnings of refused ones keep their place
    // among the rules' warnings.
    std::vector<std::string_view> serverRules;
    std::vector<std::string_view> refusedServers;

    // Of the scene plans, for the groups: each plan's group name and its collation key, and the
    // plans in their order.
    std::vector<GroupPlan> plans;
    std::vector<std::string_view> groupNames;
    std::vector<std::string_view> groupKeys;
    std::vector<std::uint32_t> order;
};

Result<std::string> CoreConfigRenderer::lanBlock(
    bool lanSharing, const std::optional<std::string>& lanPassword) const {
    if (!lanSharing) return std::string("authentication: []\nskip-auth-prefixes: []");
    std::string password;
    if (lanPassword) {
        password = *lanPassword;
    } else {
        if (!environment_.storedLANPassword)
            return LANProxyAuthentication::credentialsUnavailable();
        auto stored = environment_.storedLANPassword();
        if (!stored) return stored.takeError();
        password = std::move(*stored);
    }
    return LANProxyAuthentication::mihomoConfiguration(password);
}

// The listeners, the LAN block, the controller, TUN and DNS, up to the proxies heading.
void CoreConfigRenderer::writeHeader(RenderContext& context, std::string_view lan) const {
    const std::string interfaceName = physicalInterfaceName();
    const bool tun = context.mode == ProxyMode::tun;
    const bool globalWord =
        context.mode == ProxyMode::global && context.routing.applicationRules.empty();
    std::string& out = context.out;
    out += "mixed-port: ";
    out += std::to_string(context.mixedPort);
    out += "\nallow-lan: ";
    out += context.lanSharing ? "true" : "false";
    out += '\n';
    out += lan;
    out += "\nmode: ";
    out += globalWord ? "global" : "rule";
    out += "\nlog-level: info\n";
    if (!context.routing.applicationRules.empty()) out += "find-process-mode: strict";
    out += '\n';
    if (!interfaceName.empty()) {
        out += "\ninterface-name: ";
        out += interfaceName;
    }
    out += "\nexternal-controller: 127.0.0.1:";
    out += std::to_string(fields_.activeControllerPort);
    out += "\nsecret: ";
    if (tun || fields_.usesPrivilegedHelper) {
        out += PrivilegedControllerCredentials::persistedPlaceholder;
    } else {
        out += fields_.controllerSecret;
    }
    out += "\nipv6: ";
    out += tun ? "true" : "false";
    out += '\n';
    out += "\ntun:\n  enable: ";
    out += tun ? "true" : "false";
    out +=
        "\n  stack: gvisor\n  auto-route: true\n  auto-detect-interface: true\n  dns-hijack:\n"
        "    - any:53\n    - tcp://any:53";
    out += "\ndns:\n  enable: true\n  ipv6: ";
    out += tun ? "true" : "false";
    out += fixedDNSAndSniffer;
}

// Physical proxies and their entries, and the scene plans of the nodes written: a large list in
// slices taken in turn by this thread and the helper threads, joined in the list's order. What
// the groups and rules need is kept aside; the nodes left out are logged here, in their order.
void CoreConfigRenderer::writeProxies(RenderContext& context) const {
    const std::vector<ProxyNode>& nodes = context.nodes;
    std::vector<ProxySlice>& slices = context.slices;
    const std::size_t threads = renderThreadCount(context.threads);
    slices.resize(proxySliceCount(nodes.size(), threads));
    for (std::size_t i = 0; i < slices.size(); ++i) {
        slices[i].begin = nodes.size() * i / slices.size();
        slices[i].end = nodes.size() * (i + 1) / slices.size();
    }
    const std::size_t proxiesStart = context.out.size();
    // The entries are joined into the document and the kept lists into one, each slice as soon
    // as it and all before it are written.
    InOrder joinEntries(slices.size(), [&context, &slices, proxiesStart](std::size_t i) {
        if (i == 0) return;
        std::string_view entries = slices[i].entries;
        // Where no entry came before, the slice's first line feed is dropped.
        if (!entries.empty() && context.out.size() == proxiesStart) entries.remove_prefix(1);
        context.out += entries;
    });
    context.kept.reserve(nodes.size());
    context.serverRules.reserve(nodes.size() * 2);
    context.plans.reserve(nodes.size() * allProtocolScenes.size());
    context.groupNames.reserve(nodes.size() * allProtocolScenes.size());
    context.groupKeys.reserve(nodes.size() * allProtocolScenes.size());
    InOrder joinLists(slices.size(), [&context, &slices](std::size_t i) {
        const ProxySlice& slice = slices[i];
        const auto keptBase = static_cast<std::uint32_t>(context.kept.size());
        for (const KeptNode& rendered : slice.kept) {
            context.kept.push_back({rendered.hasVless, rendered.hasHysteria2,
                                    rendered.quotedNodeName.in(slice.quotedNames),
                                    rendered.quotedVlessName.in(slice.quotedNames),
                                    rendered.quotedHysteria2Name.in(slice.quotedNames)});
        }
        for (const TextSpan& rule : slice.serverRules)
            context.serverRules.push_back(rule.in(slice.serverRuleText));
        context.refusedServers.insert(context.refusedServers.end(), slice.refusedServers.begin(),
                                      slice.refusedServers.end());
        for (GroupPlan plan : slice.plans) {
            plan.node += keptBase;
            context.plans.push_back(plan);
        }
        for (const TextSpan& name : slice.groupNames)
            context.groupNames.push_back(name.in(slice.groupNameText));
        for (std::size_t key = 0; key < slice.groupKeys.size(); ++key)
            context.groupKeys.push_back(slice.groupKeys[key]);
    });
    concurrency::PartCrew::run(slices.size(), threads - 1, [&](std::size_t i) {
        ProxySlice& slice = slices[i];
        if (i > 0) slice.entries.reserve((slice.end - slice.begin) * 512);
        writeProxySlice(context.nodes, slice, i == 0 ? context.out : slice.entries, i > 0);
        joinEntries.done(i);
        planSliceGroups(slice);
        joinLists.done(i);
    });
    for (const ProxySlice& slice : slices) {
        for (std::size_t position : slice.leftOut) warnNodeLeftOut(nodes[position].name);
    }
}

// The scene groups' order: the selected node's group for the scene leads, the rest in the
// localized order.
void CoreConfigRenderer::planSceneGroups(RenderContext& context) {
    const std::vector<GroupPlan>& plans = context.plans;
    const std::string leadingGroup =
        ProtocolScenePolicy::groupName(context.scene, context.selectedNode.name);
    // Key order then byte order is the localized order. The plans stay where they are; their
    // positions are sorted (stable: equal names keep their order).
    std::vector<std::uint32_t> order;
    order.reserve(plans.size());
    std::vector<std::string_view> unsortedNames;
    unsortedNames.reserve(plans.size());
    std::vector<std::string_view> keys;
    keys.reserve(plans.size());
    std::vector<std::uint32_t> leading;
    for (std::uint32_t i = 0; i < plans.size(); ++i) {
        const std::string_view name = context.groupNames[i];
        if (name == leadingGroup) {
            leading.push_back(i);
        } else {
            order.push_back(i);
            unsortedNames.push_back(name);
            keys.push_back(context.groupKeys[i]);
        }
    }
    const std::vector<std::uint32_t> byKey = CollationSorter(keys, unsortedNames).order();
    std::vector<std::uint32_t> sorted = std::move(leading);
    sorted.reserve(plans.size());
    for (std::uint32_t i : byKey) sorted.push_back(order[i]);
    context.order = std::move(sorted);
}

// The scene groups in their order, then Auto, PROXY's members and GLOBAL.
void CoreConfigRenderer::writeGroups(RenderContext& context) {
    const std::vector<JoinedNode>& kept = context.kept;
    const std::vector<GroupPlan>& plans = context.plans;
    const std::string selectedAutomaticGroup =
        ProtocolScenePolicy::groupName(ProtocolScene::automatic, context.selectedNode.name);

    // The quoted insides of the fixed parts of group names: "TAVRIN · " and " · <label>".
    std::string groupNameParts;
    appendQuotedInside(groupNameParts, "TAVRIN");
    appendQuotedInside(groupNameParts, protocolSceneNameSeparator);
    const std::size_t groupPrefixSize = groupNameParts.size();
    std::array<TextSpan, allProtocolScenes.size()> sceneSuffixes;
    for (ProtocolScene planScene : allProtocolScenes) {
        TextSpan& suffix = sceneSuffixes[static_cast<std::size_t>(planScene)];
        suffix.begin = static_cast<std::uint32_t>(groupNameParts.size());
        appendQuotedInside(groupNameParts, protocolSceneNameSeparator);
        appendQuotedInside(groupNameParts, localizedGroupLabel(planScene));
        suffix.end = static_cast<std::uint32_t>(groupNameParts.size());
    }
    const auto groupNameSize = [&](const GroupPlan& plan) {
        const TextSpan suffix = sceneSuffixes[static_cast<std::size_t>(plan.scene)];
        return 2 + groupPrefixSize + kept[plan.node].quotedNodeName.size() +
               (suffix.end - suffix.begin);
    };
    const auto putQuotedGroupName = [&](BlockWriter& writer, const GroupPlan& plan) {
        writer.put('"');
        writer.put(std::string_view(groupNameParts).substr(0, groupPrefixSize));
        writer.put(kept[plan.node].quotedNodeName);
        writer.put(sceneSuffixes[static_cast<std::size_t>(plan.scene)].in(groupNameParts));
        writer.put('"');
    };

    constexpr std::string_view groupHead = "\n  - name: "sv;
    constexpr std::string_view selectBody = "\n    type: select\n    proxies:\n"sv;
    constexpr std::string_view fallbackHead = "\n    type: fallback\n    url: "sv;
    constexpr std::string_view selectedInterval = "\n    interval: 15\n    lazy: false"sv;
    constexpr std::string_view otherInterval = "\n    interval: 300\n    lazy: true"sv;
    constexpr std::string_view proxiesHead = "\n    proxies:\n"sv;
    constexpr std::string_view memberHead = groupMemberHead;
    // The most a group writes besides its name and its members' names.
    constexpr std::size_t groupFixedSize =
        groupHead.size() +
        std::max(selectBody.size(), fallbackHead.size() + healthCheckURL.size() +
                                        std::max(selectedInterval.size(), otherInterval.size()) +
                                        proxiesHead.size()) +
        std::tuple_size_v<decltype(ProtocolSceneGroupShape::memberSlots)> * memberHead.size();
    // The groups of order[from, to) into `groups` and their lines in PROXY into `members`, each
    // after a line break but the very first.
    const auto writeSceneGroups = [&](std::string& groups, std::string& members, std::size_t from,
                                      std::size_t to) {
        BlockWriter writer(groups);
        for (std::size_t at = from; at < to; ++at) {
            const std::uint32_t index = context.order[at];
            const GroupPlan& plan = plans[index];
            const JoinedNode& rendered = kept[plan.node];
            std::size_t size = groupFixedSize + groupNameSize(plan);
            for (PhysicalProxyProtocol member : plan.shape.members())
                size += rendered.quotedMemberName(member).size();
            writer.room(size);
            writer.put(at == 0 ? groupHead.substr(1) : groupHead);
            putQuotedGroupName(writer, plan);
            if (plan.shape.type == ProtocolSceneGroupType::select) {
                writer.put(selectBody);
            } else {
                writer.put(fallbackHead);
                writer.put(healthCheckURL);
                writer.put(context.groupNames[index] == selectedAutomaticGroup ? selectedInterval
                                                                               : otherInterval);
                writer.put(proxiesHead);
            }
            bool first = true;
            for (PhysicalProxyProtocol member : plan.shape.members()) {
                // The first member's line break ends the heading above.
                writer.put(first ? memberHead.substr(1) : memberHead);
                first = false;
                writer.put(rendered.quotedMemberName(member));
            }
        }
        BlockWriter memberWriter(members);
        for (std::size_t at = from; at < to; ++at) {
            const GroupPlan& plan = plans[context.order[at]];
            memberWriter.room(memberHead.size() + groupNameSize(plan));
            memberWriter.put(at == 0 ? memberHead.substr(1) : memberHead);
            putQuotedGroupName(memberWriter, plan);
        }
    };
    context.out += "\n\nproxy-groups:\n"sv;
    // In parts on the helper threads as the proxies, joined in order.
    const std::size_t groupCount = context.order.size();
    const std::size_t threads = renderThreadCount(context.threads);
    const std::size_t parts =
        threads == 1 ? 1 : std::max<std::size_t>(groupCount / groupsPerPart, 1);
    std::vector<std::string> groupTexts(parts);
    std::vector<std::string> memberTexts(parts);
    // Joined in order: the groups' parts, Auto with PROXY's heading, PROXY's members' parts.
    InOrder join(2 * parts + 1, [&](std::size_t i) {
        if (i > 0 && i < parts) {
            context.out += groupTexts[i];
        } else if (i == parts) {
            writeAutoAndProxyHead(context.out, kept);
        } else if (i > parts) {
            context.out += memberTexts[i - parts - 1];
        }
    });
    join.done(parts);
    concurrency::PartCrew::run(parts, threads - 1, [&](std::size_t i) {
        const std::size_t from = groupCount * i / parts;
        const std::size_t to = groupCount * (i + 1) / parts;
        memberTexts[i].reserve((to - from) * 64);
        if (i > 0) groupTexts[i].reserve((to - from) * 256);
        writeSceneGroups(i == 0 ? context.out : groupTexts[i], memberTexts[i], from, to);
        join.done(i);
        join.done(parts + 1 + i);
    });
    BlockWriter writer(context.out);
    constexpr std::string_view globalGroup =
        "\n  - name: GLOBAL\n    type: select\n    proxies:\n      - PROXY"sv;
    writer.room(globalGroup.size());
    writer.put(globalGroup);
}

// The rules, line by line: the exit-IP test, connection check and website hosts, the fixed
// rules, the proxies' servers, the applications, then the domains and the final match.
void CoreConfigRenderer::writeRules(RenderContext& context) const {
    std::string& out = context.out;
    const ProxyMode mode = context.mode;
    const AccountRoutingSnapshot& routing = context.routing;
    out += "\n\nrules:\n";
    bool firstRule = true;
    const auto addRule = [&](auto... parts) {
        if (!firstRule) out += '\n';
        firstRule = false;
        (out += ... += parts);
    };
    for (std::string_view exitHost : exitIPTestHosts) addRule("  - DOMAIN,", exitHost, ",PROXY");
    for (const std::string& checkHost : environment_.checkHosts) {
        if (!isPlainHost(checkHost)) {
            warnRuleLeftOut(checkHost);
            continue;
        }
        addRule("  - DOMAIN,", checkHost, ",PROXY");
    }
    const std::vector<std::string> websiteHosts =
        environment_.knownWebsiteHosts ? environment_.knownWebsiteHosts()
                                       : ProductionEndpointPolicy::builtInWebsiteHosts();
    for (const std::string& websiteHost : websiteHosts) {
        if (!isPlainHost(websiteHost)) {
            warnRuleLeftOut(websiteHost);
            continue;
        }
        addRule("  - DOMAIN,", websiteHost, ",PROXY");
    }
    for (std::string_view fixedRule : fixedRules) addRule(fixedRule);
    if (mode == ProxyMode::rule) addRule("  - DOMAIN-SUFFIX,cn,DIRECT");

    for (std::string_view refused : context.refusedServers) warnRuleLeftOut(refused);
    {
        const std::vector<std::string_view>& sortedServerRules = context.serverRules;
        // In byte order, each once.
        std::string_view previous;
        for (std::uint32_t index : CollationSorter(sortedServerRules, sortedServerRules).order()) {
            const std::string_view serverRule = sortedServerRules[index];
            if (serverRule == previous) continue;
            previous = serverRule;
            addRule(serverRule);
        }
    }

    for (const ApplicationRoutingRule& application : routing.applicationRules) {
        if (!ApplicationRoutingPolicy::isValidProcessName(application.processName)) continue;
        if (!isPlainProcessName(application.processName)) {
            warnRuleLeftOut(application.processName);
            continue;
        }
        addRule("  - PROCESS-NAME,", application.processName,
                application.action == ApplicationRoutingAction::proxy ? ",PROXY" : ",DIRECT");
    }

    if (mode == ProxyMode::rule) {
        for (const AccountRoutingRule& domainRuleEntry : sortedByMatchingOrder(routing.rules)) {
            if (!isPlainHost(domainRuleEntry.domain)) {
                warnRuleLeftOut(domainRuleEntry.domain);
                continue;
            }
            addRule("  - DOMAIN-SUFFIX,", domainRuleEntry.domain,
                    domainRuleEntry.action == AccountRoutingAction::proxy ? ",PROXY" : ",DIRECT");
        }
        addRule(routing.defaultAction == AccountRoutingAction::proxy ? "  - MATCH,PROXY"
                                                                     : "  - MATCH,DIRECT");
    } else {
        addRule("  - MATCH,GLOBAL");
    }
}

Result<std::string> CoreConfigRenderer::renderConfig(
    ProxyMode mode, ProtocolScene scene, const std::vector<ProxyNode>& nodes,
    const ProxyNode& selectedNode, std::int64_t mixedPort, bool lanSharing,
    const AccountRoutingSnapshot& routing, const std::optional<std::string>& lanPassword) const {
    return renderConfig(mode, scene, nodes, selectedNode, mixedPort, lanSharing, routing,
                        lanPassword, std::string());
}

Result<std::string> CoreConfigRenderer::renderConfig(ProxyMode mode, ProtocolScene scene,
                                                     const std::vector<ProxyNode>& nodes,
                                                     const ProxyNode& selectedNode,
                                                     std::int64_t mixedPort, bool lanSharing,
                                                     const AccountRoutingSnapshot& routing,
                                                     const std::optional<std::string>& lanPassword,
                                                     std::string buffer) const {
    auto lan = lanBlock(lanSharing, lanPassword);
    if (!lan) return lan.takeError();

    // The document is written in one buffer, in order: the header, the proxies, the groups and
    // the rules (the largest configurations run to several megabytes).
    RenderContext context(mode, scene, nodes, selectedNode, mixedPort, lanSharing, routing);
    context.threads = environment_.renderThreads;
    context.out = std::move(buffer);
    context.out.clear();
    context.out.reserve(4096 + nodes.size() * 1600 + routing.rules.size() * 64 +
                        routing.applicationRules.size() * 64);
    writeHeader(context, *lan);
    writeProxies(context);
    planSceneGroups(context);
    writeGroups(context);
    writeRules(context);
    return std::move(context.out);
}

}  // namespace tavrin::config
