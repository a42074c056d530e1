#include "standins/core/CoreConfig.hpp"
#include "standins/core/outbound/ProxyUUID.hpp"

#include "TAVRINMacRoutingCore/common/NameIndex.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace tavrin::standins::core {

using yaml::YAMLSchema;

namespace {

Error configError(std::string message) {
    return Error(std::string(kCoreConfigErrorDomain), 1, std::move(message));
}

using namespace std::string_view_literals;

constexpr std::array kBuiltinNames{"DIRECT"sv, "REJECT"sv, "REJECT-DROP"sv, "PASS"sv,
                                   "COMPATIBLE"sv};

constexpr std::array kProxyTypes{"ss"sv,     "ssr"sv,       "socks5"sv, "http"sv,     "vmess"sv,
                                 "vless"sv,  "trojan"sv,    "snell"sv,  "hysteria"sv, "hysteria2"sv,
                                 "tuic"sv,   "wireguard"sv, "ssh"sv,    "mieru"sv,    "anytls"sv,
                                 "direct"sv, "dns"sv,       "reject"sv};
constexpr std::array kGroupTypes{"select"sv, "url-test"sv, "fallback"sv, "load-balance"sv,
                                 "relay"sv};
// Rule types with a payload; MATCH is the one without.
constexpr std::array kRuleTypes{
    "DOMAIN"sv,      "DOMAIN-SUFFIX"sv, "DOMAIN-KEYWORD"sv, "DOMAIN-REGEX"sv,
    "GEOSITE"sv,     "GEOIP"sv,         "IP-CIDR"sv,        "IP-CIDR6"sv,
    "SRC-IP-CIDR"sv, "IP-SUFFIX"sv,     "IP-ASN"sv,         "SRC-PORT"sv,
    "DST-PORT"sv,    "IN-PORT"sv,       "PROCESS-NAME"sv,   "PROCESS-PATH"sv,
    "NETWORK"sv,     "UID"sv,           "IN-TYPE"sv,        "IN-NAME"sv,
    "IN-USER"sv,     "DSCP"sv,          "SRC-GEOIP"sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string describe(std::string_view key) {
    return "'" + std::string(key) + "'";
}

// The readers below take a tree node (YAMLNode) or a tape node (YAMLTapeNode) alike: the two
// show a text the same way, so both readings give the same configuration and the same errors.
struct ReadString {
    template <class Node>
    Result<std::string> operator()(const Node& node, std::string_view key) const {
        if (!node.isScalar()) return configError(describe(key) + " must be a string");
        return std::string(*node.asString());
    }
};
constexpr ReadString readString;

// The words and numbers configurations are written with are read here; every other form goes
// to the schema's own resolution.
template <class Node>
bool isPlainScalar(const Node& node) {
    return node.isScalar() && node.style() == yaml::YAMLScalarStyle::plain;
}

struct ReadBool {
    template <class Node>
    Result<bool> operator()(const Node& node, std::string_view key) const {
        if (isPlainScalar(node)) {
            if (node.text() == "true") return true;
            if (node.text() == "false") return false;
        }
        if (auto value = node.asBool(YAMLSchema::yaml11)) return *value;
        return configError(describe(key) + " must be a boolean");
    }
};
constexpr ReadBool readBool;

// A plain decimal without a leading zero (which YAML 1.1 reads as octal), short enough not to
// overflow.
std::optional<std::int64_t> plainDecimal(std::string_view text) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct ReadInt {
    template <class Node>
    Result<std::int64_t> operator()(const Node& node, std::string_view key) const {
        if (isPlainScalar(node)) {
            if (const auto value = plainDecimal(node.text())) return *value;
        }
        if (auto value = node.asInt64(YAMLSchema::yaml11)) return *value;
        return configError(describe(key) + " must be an integer");
    }
};
constexpr ReadInt readInt;

struct ReadPort {
    template <class Node>
    Result<std::int64_t> operator()(const Node& node, std::string_view key) const {
        auto value = readInt(node, key);
        if (!value) return value;
        if (*value < 0 || *value > 65535) {
            return configError(describe(key) + " is out of range: " + std::to_string(*value));
        }
        return value;
    }
};
constexpr ReadPort readPort;

struct ReadStrings {
    template <class Node>
    Result<std::vector<std::string>> operator()(const Node& node, std::string_view key) const {
        std::vector<std::string> out;
        if (node.isNull()) return out;
        if (!node.isSequence()) return configError(describe(key) + " must be a list");
        out.reserve(node.size());
        for (const auto& item : node.items()) {
            auto text = readString(item, key);
            if (!text) return text.takeError();
            out.push_back(std::move(*text));
        }
        return out;
    }
};
constexpr ReadStrings readStrings;

// Whether `key` is the word `name`: the length first, then bytes the compiler compares in line.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// A handle on a mapping's value, as `find` gives it: a pointer into a tree, a tape node.
inline const yaml::YAMLNode* handleOf(const yaml::YAMLNode& node) {
    return &node;
}
inline std::optional<yaml::YAMLTapeNode> handleOf(const yaml::YAMLTapeNode& node) {
    return node;
}
template <class Node>
using Handle = decltype(std::declval<const Node&>().find(std::string_view()));

// A view of `piece` kept in the configuration's text. What a tape shows lies in the text it
// read, which is the configuration's own source: kept as it is.
template <class Node>
std::string_view keepPiece(ConfigText& kept, std::string_view piece) {
    if constexpr (std::is_same_v<Node, yaml::YAMLTapeNode>) {
        return piece;
    } else {
        return kept.keep(piece);
    }
}

// Views kept in the configuration's text, read with readString's checks.
template <class Node>
Result<std::string_view> readView(const Node& node, std::string_view key, ConfigText& kept) {
    if (!node.isScalar()) return configError(describe(key) + " must be a string");
    return keepPiece<Node>(kept, *node.asString());
}

// What a step of the reading refused, if anything: no Error is made for the many steps that
// refuse nothing.
using Fault = std::optional<Error>;

// Reads the value behind `handle` into `out` with `reader` when there is one.
template <class H, class T, class Reader>
Fault readHandle(const H& handle, std::string_view key, T& out, Reader reader) {
    if (!handle) return {};
    auto value = reader(*handle, key);
    if (!value) return value.takeError();
    out = std::move(*value);
    return {};
}

// Reads `key` of `map` into `out` with `reader` when present.
template <class Node, class T, class Reader>
Fault readOptional(const Node& map, std::string_view key, T& out, Reader reader) {
    const auto node = map.find(key);
    if (!node) return {};
    auto value = reader(*node, key);
    if (!value) return value.takeError();
    out = std::move(*value);
    return {};
}

std::vector<std::string> splitRule(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        parts.push_back(text::trimmed(text.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

Status checkRulePayload(const RuleEntry& rule) {
    namespace ip = boost::asio::ip;
    if (rule.payload.empty()) return configError("payload is empty");
    boost::system::error_code ec;
    if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6" || rule.type == "SRC-IP-CIDR") {
        if (rule.payload.find(':') != std::string::npos) {
            (void)ip::make_network_v6(rule.payload, ec);
        } else {
            (void)ip::make_network_v4(rule.payload, ec);
        }
        if (ec) return configError("invalid IP prefix " + rule.payload);
    }
    return {};
}

Result<RuleEntry> parseRule(std::string_view line) {
    auto parts = splitRule(line);
    RuleEntry rule;
    rule.type = text::uppercased(parts[0]);
    if (rule.type == "MATCH") {
        if (parts.size() < 2 || parts[1].empty()) return configError("missing target");
        rule.target = parts[1];
        return rule;
    }
    if (!contains(kRuleTypes, rule.type)) {
        return configError("unsupported rule type: " + parts[0]);
    }
    if (parts.size() < 3 || parts[2].empty()) return configError("missing target");
    rule.payload = parts[1];
    rule.target = parts[2];
    rule.params.assign(parts.begin() + 3, parts.end());
    if (auto ok = checkRulePayload(rule); !ok) return ok.takeError();
    return rule;
}

template <class Node>
Status parseTun(const Node& node, TunSettings& tun) {
    if (node.isNull()) return {};
    if (!node.isMapping()) return configError("'tun' must be a mapping");
    auto fault = readOptional(node, "enable", tun.enable, readBool);
    if (!fault) fault = readOptional(node, "stack", tun.stack, readString);
    if (!fault) fault = readOptional(node, "device", tun.device, readString);
    if (!fault) fault = readOptional(node, "auto-route", tun.autoRoute, readBool);
    if (!fault) fault = readOptional(node, "auto-redirect", tun.autoRedirect, readBool);
    if (!fault)
        fault = readOptional(node, "auto-detect-interface", tun.autoDetectInterface, readBool);
    if (!fault) fault = readOptional(node, "strict-route", tun.strictRoute, readBool);
    if (!fault) fault = readOptional(node, "mtu", tun.mtu, readInt);
    if (!fault) fault = readOptional(node, "dns-hijack", tun.dnsHijack, readStrings);
    if (fault) return std::move(*fault);
    if (const auto addresses = node.find("inet4-address")) {
        auto list = readStrings(*addresses, "inet4-address");
        if (!list) return list.takeError();
        if (!list->empty()) tun.inet4Address = list->front();
    }
    const auto stack = text::asciiLowercased(tun.stack);
    if (stack != "system" && stack != "gvisor" && stack != "mixed") {
        return configError("tun: unknown stack " + tun.stack);
    }
    tun.stack = stack;
    if (tun.mtu < 576 || tun.mtu > 65535) {
        return configError("tun: mtu is out of range: " + std::to_string(tun.mtu));
    }
    // A Linux interface name has at most 15 bytes and no slash or blank.
    if (tun.device.size() > 15 || tun.device.find_first_of("/ \t") != std::string::npos) {
        return configError("tun: invalid device name " + tun.device);
    }
    return {};
}

// The real core decodes the REALITY public key as unpadded base64url into an X25519 key of 32
// bytes, and the short id as hex of at most 8 bytes; anything else fails its test run.
template <class Node>
Fault checkRealityOptions(const Node& options) {
    if (options.isNull()) return {};
    if (!options.isMapping()) return configError("'reality-opts' must be a mapping");
    const auto readText = [](const auto& value, std::string_view key) -> Result<std::string_view> {
        if (!value.isScalar()) return configError(describe(key) + " must be a string");
        return *value.asString();
    };
    // One pass over the keys (each is there once: duplicates are refused before), read in the
    // order the checks name them.
    Handle<Node> publicKeyNode{}, shortIdNode{};
    for (const auto& entry : options.entries()) {
        const auto key = entry.key.asString();
        if (!key) continue;
        if (!publicKeyNode && is(*key, "public-key")) {
            publicKeyNode = handleOf(entry.value);
        } else if (!shortIdNode && is(*key, "short-id")) {
            shortIdNode = handleOf(entry.value);
        }
    }
    std::string_view publicKey;
    std::string_view shortId;
    auto fault = readHandle(publicKeyNode, "public-key", publicKey, readText);
    if (!fault) fault = readHandle(shortIdNode, "short-id", shortId, readText);
    if (fault) return fault;
    if (publicKey.empty()) return {};
    static constexpr auto kBase64URL = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 256; ++c) {
            table[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                                 (c >= '0' && c <= '9') || c == '-' || c == '_';
        }
        return table;
    }();
    const auto isBase64URL = [](char c) { return kBase64URL[static_cast<unsigned char>(c)]; };
    // 43 characters carry 258 bits: 32 bytes and two spare bits, which the decoder ignores.
    if (publicKey.size() != 43 || !std::all_of(publicKey.begin(), publicKey.end(), isBase64URL)) {
        return configError("invalid REALITY public key");
    }
    auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (shortId.size() > 16 || shortId.size() % 2 != 0 ||
        !std::all_of(shortId.begin(), shortId.end(), isHex)) {
        return configError("invalid REALITY short ID");
    }
    return {};
}

// A VLESS or VMess id the real core cannot read fails its test run; the text is a secret of
// the node, so the error does not repeat it.
Fault checkProxyUUID(bool present, bool scalar, std::string_view text) {
    if (present && !scalar) return configError("'uuid' must be a string");
    if (!proxyUUIDFromText(text)) return configError("invalid UUID");
    return {};
}

// The entry of `words` (lower-case) that `text` is without regard to ASCII case, as
// asciiLowercased and a search would find it, without the lower-cased copy.
template <std::size_t N>
std::optional<std::string_view> knownWord(std::string_view text,
                                          const std::array<std::string_view, N>& words) {
    for (const auto word : words) {
        if (word.size() != text.size()) continue;
        if (word == text) return word;  // as written mostly, in lower case
        std::size_t i = 0;
        while (i < text.size()) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != word[i]) break;
            ++i;
        }
        if (i == text.size()) return word;
    }
    return std::nullopt;
}

// Lists gathered while an entry is read, then kept in the text's blocks in one copy; reused
// from entry to entry.
struct ReadingRoom {
    std::vector<std::string_view> views;
};

// One pass over the entry's keys: thousands of proxies are read on every reload.
template <class Node>
Fault parseProxy(const Node& node, std::size_t index, ConfigText& kept, ReadingRoom& room,
                 ProxyEntry& proxy) {
    const auto where = [index] { return "proxy " + std::to_string(index) + ": "; };
    if (!node.isMapping()) return configError(where() + "must be a mapping");
    Handle<Node> name{}, type{}, server{}, port{}, udp{}, reality{};
    // Read as the loop passes it: a tree's nodes are not all there once it has gone on.
    bool uuidPresent = false, uuidScalar = false;
    std::string_view uuidText;
    room.views.clear();
    // The scalar options are made in place, in room for every key, cut to those there are.
    const std::size_t keys = node.size();
    auto* options = kept.room<ProxyOptions::Pair>(keys);
    std::size_t optionCount = 0;
    for (const auto& entry : node.entries()) {
        const auto key = entry.key.asString();
        if (!key) continue;
        const auto& value = entry.value;
        if (is(*key, "name")) {
            name = handleOf(value);
        } else if (is(*key, "type")) {
            type = handleOf(value);
        } else if (is(*key, "server")) {
            server = handleOf(value);
        } else if (is(*key, "port")) {
            port = handleOf(value);
        } else if (is(*key, "udp")) {
            udp = handleOf(value);
        } else if (is(*key, "reality-opts")) {
            reality = handleOf(value);
        } else if (is(*key, "uuid")) {
            uuidPresent = true;
            uuidScalar = value.isScalar();
            if (value.isScalar() && !value.isNull()) uuidText = keepPiece<Node>(kept, value.text());
        }
        if (value.isScalar() && !value.isNull()) {
            ::new (static_cast<void*>(options + optionCount++)) ProxyOptions::Pair(
                keepPiece<Node>(kept, *key), keepPiece<Node>(kept, value.text()));
        } else if (value.isSequence()) {
            auto items = readStrings(value, *key);
            if (items) proxy.listOptions[std::string(*key)] = std::move(*items);
        } else if (value.isMapping()) {
            room.views.push_back(keepPiece<Node>(kept, *key));
        }
    }
    kept.cutRoom<ProxyOptions::Pair>(keys - optionCount);
    proxy.options = ProxyOptions::view(options, optionCount);
    proxy.mappingOptions = kept.keepList(room.views);
    if (!name || !name->isScalar() || name->asString()->empty()) {
        return configError(where() + "missing name");
    }
    proxy.name = keepPiece<Node>(kept, *name->asString());
    if (!type || !type->isScalar()) return configError(where() + "missing type");
    const auto known = knownWord(*type->asString(), kProxyTypes);
    if (!known) {
        return configError(where() + "unsupport proxy type: " + std::string(*type->asString()));
    }
    proxy.type = *known;
    const std::string_view kind = *known;
    const auto readServer = [&kept](const auto& value, std::string_view key) {
        return readView(value, key, kept);
    };
    auto fault = readHandle(server, "server", proxy.server, readServer);
    if (!fault) fault = readHandle(port, "port", proxy.port, readPort);
    if (!fault) fault = readHandle(udp, "udp", proxy.udp, readBool);
    if (!fault && reality && (kind == "vless" || kind == "vmess" || kind == "trojan")) {
        fault = checkRealityOptions(*reality);
    }
    if (!fault && (kind == "vless" || kind == "vmess"))
        fault = checkProxyUUID(uuidPresent, uuidScalar, uuidText);
    if (fault) return configError(where() + fault->localizedDescription);
    const bool needsServer =
        kind != "direct" && kind != "dns" && kind != "reject" && kind != "wireguard";
    if (needsServer && proxy.server.empty()) return configError(where() + "missing server");
    if (needsServer && proxy.port == 0) return configError(where() + "missing port");
    return {};
}

template <class Node>
Fault parseGroup(const Node& node, std::size_t index, ConfigText& kept, ReadingRoom& room,
                 ProxyGroupEntry& group) {
    if (!node.isMapping()) {
        return configError("proxy group[" + std::to_string(index) + "]: must be a mapping");
    }
    Handle<Node> name{}, type{}, proxies{}, url{}, interval{}, hidden{}, icon{}, expectedStatus{};
    bool hasUse = false;
    for (const auto& entry : node.entries()) {
        if (!entry.key.isScalar()) continue;
        const std::string_view key = entry.key.text();
        const auto& value = entry.value;
        if (is(key, "name")) {
            name = handleOf(value);
        } else if (is(key, "type")) {
            type = handleOf(value);
        } else if (is(key, "proxies")) {
            proxies = handleOf(value);
        } else if (is(key, "url")) {
            url = handleOf(value);
        } else if (is(key, "interval")) {
            interval = handleOf(value);
        } else if (is(key, "hidden")) {
            hidden = handleOf(value);
        } else if (is(key, "icon")) {
            icon = handleOf(value);
        } else if (is(key, "expected-status")) {
            expectedStatus = handleOf(value);
        } else if (is(key, "use") || is(key, "include-all")) {
            hasUse = true;
        }
    }
    if (!name || !name->isScalar() || name->asString()->empty()) {
        return configError("proxy group[" + std::to_string(index) + "]: missing name");
    }
    group.name = keepPiece<Node>(kept, *name->asString());
    const auto named = [&group] { return "proxy group " + std::string(group.name) + ": "; };
    if (!type || !type->isScalar()) return configError(named() + "missing type");
    const auto known = knownWord(*type->asString(), kGroupTypes);
    if (!known) {
        return configError(named() + "unsupported group type " + std::string(*type->asString()));
    }
    group.type = *known;
    const auto readMembers = [&kept, &room](
                                 const auto& value,
                                 std::string_view key) -> Result<KeptList<std::string_view>> {
        room.views.clear();
        if (value.isNull()) return KeptList<std::string_view>();
        if (!value.isSequence()) return configError(describe(key) + " must be a list");
        for (const auto& item : value.items()) {
            auto view = readView(item, key, kept);
            if (!view) return view.takeError();
            room.views.push_back(*view);
        }
        return kept.keepList(room.views);
    };
    const auto readText = [&kept](const auto& value, std::string_view key) {
        return readView(value, key, kept);
    };
    auto fault = readHandle(proxies, "proxies", group.members, readMembers);
    if (!fault) fault = readHandle(url, "url", group.url, readText);
    if (!fault) fault = readHandle(interval, "interval", group.interval, readInt);
    if (!fault) fault = readHandle(hidden, "hidden", group.hidden, readBool);
    if (!fault) fault = readHandle(icon, "icon", group.icon, readText);
    if (!fault)
        fault = readHandle(expectedStatus, "expected-status", group.expectedStatus, readText);
    if (fault) return configError(named() + fault->localizedDescription);
    if (group.members.empty() && !hasUse) {
        return configError(named() + "`use` or `proxies` missing");
    }
    return {};
}

// Every member and rule target must name something that exists, and groups must not contain
// themselves through any chain of members. `names` is left with every name, numbered in the
// proxy table's order.
Status checkReferences(const CoreConfig& config, NameIndex& names) {
    // One flat index of views for every name: built-ins, proxies, groups, then the GLOBAL
    // group the core adds when no group has the name. The numbers a lookup gives say which.
    const auto firstProxy = static_cast<std::uint32_t>(kBuiltinNames.size());
    const auto firstGroup = firstProxy + static_cast<std::uint32_t>(config.proxies.size());
    const auto groupCount = static_cast<std::uint32_t>(config.groups.size());
    names.reserve(firstGroup + groupCount + 1);
    std::uint32_t number = 0;
    for (const auto name : kBuiltinNames) names.insert(name, number++);
    for (const auto& proxy : config.proxies) {
        if (proxy.name == "GLOBAL" || !names.insert(proxy.name, number++)) {
            return configError("proxy " + std::string(proxy.name) + " is the duplicate name");
        }
    }
    for (std::uint32_t i = 0; i < groupCount; ++i) {
        if (!names.insert(config.groups[i].name, number++)) {
            return configError("proxy group " + std::string(config.groups[i].name) +
                               ": the duplicate name");
        }
    }
    // Fails, and changes nothing, when a group is named GLOBAL. Members and rule targets may
    // name GLOBAL either way, and only a configured GLOBAL group has members to follow.
    names.insert("GLOBAL", number);
    // The members that are groups, as a flat list of edges per group.
    std::vector<std::uint32_t> firstEdge(groupCount + 1, 0);
    std::vector<std::uint32_t> edges;
    // The name numbered `number`, as the index holds it.
    const std::uint32_t globalNumber = number;
    const auto nameAt = [&](std::uint32_t at) -> std::string_view {
        if (at < firstProxy) return kBuiltinNames[at];
        if (at < firstGroup) return config.proxies[at - firstProxy].name;
        if (at < globalNumber) return config.groups[at - firstGroup].name;
        return "GLOBAL";
    };
    // Members mostly name the entries in the order they were written, so the entry after the
    // last member found is tried before the index. The index's names all differ, so the entry
    // whose name is the member is the one the index would give.
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < groupCount; ++i) {
        const auto& group = config.groups[i];
        firstEdge[i] = static_cast<std::uint32_t>(edges.size());
        for (const auto& member : group.members) {
            const auto found =
                next < names.size() && nameAt(next) == member ? next : names.find(member);
            next = found + 1;
            if (found == NameIndex::kNone) {
                return configError("proxy group " + std::string(group.name) + ": '" +
                                   std::string(member) + "' not found");
            }
            if (found >= firstGroup && found - firstGroup < groupCount) {
                edges.push_back(found - firstGroup);
            }
        }
    }
    firstEdge[groupCount] = static_cast<std::uint32_t>(edges.size());
    // Depth-first walk from each group in turn; a group met again while still on the path
    // closes a loop.
    enum : std::uint8_t { unseen, onPath, done };
    std::vector<std::uint8_t> state(groupCount, unseen);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // group, its next edge
    for (std::uint32_t root = 0; root < groupCount; ++root) {
        if (state[root] == done) continue;
        state[root] = onPath;
        path.assign(1, {root, firstEdge[root]});
        while (!path.empty()) {
            const auto [group, edge] = path.back();
            if (edge == firstEdge[group + 1]) {
                state[group] = done;
                path.pop_back();
                continue;
            }
            path.back().second = edge + 1;
            const auto member = edges[edge];
            if (state[member] == onPath) {
                return configError(
                    "loop is detected in ProxyGroup, please check following ProxyGroups: " +
                    std::string(config.groups[root].name));
            }
            if (state[member] == unseen) {
                state[member] = onPath;
                path.emplace_back(member, firstEdge[member]);
            }
        }
    }
    for (std::size_t i = 0; i < config.rules.size(); ++i) {
        const auto& rule = config.rules[i];
        if (!names.contains(rule.target)) {
            return configError("rules[" + std::to_string(i) + "] [" + rule.type +
                               "] error: proxy [" + rule.target + "] not found");
        }
    }
    return {};
}

}  // namespace

void* ConfigText::allocate(std::size_t bytes, std::size_t alignment) {
    // Blocks of 64 KiB hold hundreds of lists; a longer list gets a block of its own.
    constexpr std::size_t kBlockSize = 64 * 1024;
    std::size_t offset = (blockUsed_ + alignment - 1) / alignment * alignment;
    if (blocks_.empty() || offset + bytes > blockSize_) {
        blockSize_ = std::max(kBlockSize, bytes);
        blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(blockSize_));
        offset = 0;
    }
    blockUsed_ = offset + bytes;
    return blocks_.back().get() + offset;
}

const NameIndex* ConfigText::names(const CoreConfig& config) const {
    const bool same =
        namedProxies_ == config.proxies.data() && namedProxyCount_ == config.proxies.size() &&
        namedGroups_ == config.groups.data() && namedGroupCount_ == config.groups.size();
    return same && names_.size() > 0 ? &names_ : nullptr;
}

void ConfigText::keepNames(NameIndex names, const CoreConfig& config) {
    names_ = std::move(names);
    namedProxies_ = config.proxies.data();
    namedProxyCount_ = config.proxies.size();
    namedGroups_ = config.groups.data();
    namedGroupCount_ = config.groups.size();
}

std::string ControllerAddress::text() const {
    const auto portText = std::to_string(port);
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
    return host + ":" + portText;
}

bool isBuiltinProxyName(std::string_view name) {
    return contains(kBuiltinNames, name);
}

Result<ControllerAddress> parseControllerAddress(std::string_view value) {
    const auto raw = text::trimmed(value);
    std::string host;
    std::string portText;
    if (!raw.empty() && raw.front() == '[') {
        const auto close = raw.find(']');
        if (close == std::string::npos || close + 1 >= raw.size() || raw[close + 1] != ':') {
            return configError("invalid external-controller address " + raw);
        }
        host = raw.substr(1, close - 1);
        portText = raw.substr(close + 2);
    } else {
        const auto colon = raw.rfind(':');
        if (colon == std::string::npos) {
            return configError("external-controller is missing port: " + raw);
        }
        host = raw.substr(0, colon);
        portText = raw.substr(colon + 1);
    }
    if (host.empty() || text::asciiLowercased(host) == "localhost") host = "127.0.0.1";
    // Any host is taken, as the real core takes it: keeping the controller on loopback is the
    // service's check, and a test of it must not pass because the core refuses too.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) host = address.to_string();
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return configError("external-controller port is invalid: " + portText);
    }
    const auto port = std::stoi(portText);
    if (port < 1 || port > 65535) {
        return configError("external-controller port is invalid: " + portText);
    }
    return ControllerAddress{host, static_cast<std::uint16_t>(port)};
}

namespace {

template <class Node>
Result<CoreConfig> readCoreConfig(const Node& root, ConfigText& kept) {
    CoreConfig config;
    if (root.isNull()) return config;
    if (!root.isMapping()) return configError("configuration is not a mapping");

    auto fault = readOptional(root, "port", config.port, readPort);
    if (!fault) fault = readOptional(root, "socks-port", config.socksPort, readPort);
    if (!fault) fault = readOptional(root, "mixed-port", config.mixedPort, readPort);
    if (!fault) fault = readOptional(root, "allow-lan", config.allowLan, readBool);
    if (!fault) fault = readOptional(root, "bind-address", config.bindAddress, readString);
    if (!fault) fault = readOptional(root, "mode", config.mode, readString);
    if (!fault) fault = readOptional(root, "log-level", config.logLevel, readString);
    if (!fault) fault = readOptional(root, "ipv6", config.ipv6, readBool);
    if (!fault) fault = readOptional(root, "secret", config.secret, readString);
    if (!fault) fault = readOptional(root, "find-process-mode", config.findProcessMode, readString);
    if (!fault) fault = readOptional(root, "interface-name", config.interfaceName, readString);
    if (!fault) fault = readOptional(root, "unified-delay", config.unifiedDelay, readBool);
    if (!fault) fault = readOptional(root, "tcp-concurrent", config.tcpConcurrent, readBool);
    if (!fault) {
        fault = readOptional(root, "skip-auth-prefixes", config.skipAuthPrefixes, readStrings);
    }
    if (fault) return std::move(*fault);

    config.mode = text::asciiLowercased(config.mode);
    if (config.mode != "rule" && config.mode != "global" && config.mode != "direct") {
        return configError("invalid mode: " + config.mode);
    }
    config.logLevel = text::asciiLowercased(config.logLevel);
    static const std::set<std::string> levels{"debug", "info", "warning", "error", "silent"};
    if (!levels.count(config.logLevel)) return configError("invalid log-level: " + config.logLevel);
    const auto processMode = text::asciiLowercased(config.findProcessMode);
    if (processMode != "always" && processMode != "strict" && processMode != "off") {
        return configError("invalid find-process-mode: " + config.findProcessMode);
    }
    if (const auto authentication = root.find("authentication")) {
        auto users = readStrings(*authentication, "authentication");
        if (!users) return users.takeError();
        config.hasAuthentication = !users->empty();
    }
    if (const auto controller = root.find("external-controller")) {
        auto textValue = readString(*controller, "external-controller");
        if (!textValue) return textValue.takeError();
        if (!textValue->empty()) {
            auto address = parseControllerAddress(*textValue);
            if (!address) return address.takeError();
            config.externalController = *address;
        }
    }
    if (const auto cors = root.find("external-controller-cors")) {
        if (!cors->isMapping()) return configError("'external-controller-cors' must be a mapping");
        auto corsFault =
            readOptional(*cors, "allow-origins", config.cors.allowOrigins, readStrings);
        if (!corsFault) {
            corsFault = readOptional(*cors, "allow-private-network",
                                     config.cors.allowPrivateNetwork, readBool);
        }
        if (corsFault) return std::move(*corsFault);
    }
    if (const auto sniffer = root.find("sniffer"); sniffer && sniffer->isMapping()) {
        if (auto snifferFault = readOptional(*sniffer, "enable", config.sniffing, readBool)) {
            return std::move(*snifferFault);
        }
    }
    if (const auto tun = root.find("tun")) {
        if (auto status = parseTun(*tun, config.tun); !status) return status.takeError();
    }
    ReadingRoom room;
    if (const auto proxies = root.find("proxies"); proxies && !proxies->isNull()) {
        if (!proxies->isSequence()) return configError("'proxies' must be a list");
        config.proxies.reserve(proxies->size());
        std::size_t i = 0;
        for (const auto& item : proxies->items()) {
            if (auto proxyFault =
                    parseProxy(item, i++, kept, room, config.proxies.emplace_back())) {
                return std::move(*proxyFault);
            }
        }
    }
    if (const auto groups = root.find("proxy-groups"); groups && !groups->isNull()) {
        if (!groups->isSequence()) return configError("'proxy-groups' must be a list");
        config.groups.reserve(groups->size());
        std::size_t i = 0;
        for (const auto& item : groups->items()) {
            if (auto groupFault = parseGroup(item, i++, kept, room, config.groups.emplace_back())) {
                return std::move(*groupFault);
            }
        }
    }
    if (const auto rules = root.find("rules"); rules && !rules->isNull()) {
        auto lines = readStrings(*rules, "rules");
        if (!lines) return lines.takeError();
        for (std::size_t i = 0; i < lines->size(); ++i) {
            auto rule = parseRule((*lines)[i]);
            if (!rule) {
                return configError("rules[" + std::to_string(i) + "] [" + (*lines)[i] +
                                   "] error: " + rule.error().localizedDescription);
            }
            config.rules.push_back(std::move(*rule));
        }
    }
    NameIndex names;
    if (auto status = checkReferences(config, names); !status) return status.takeError();
    kept.keepNames(std::move(names), config);
    return config;
}

}  // namespace

namespace {

Result<CoreConfig> readOwnedText(std::string source) {
    auto text = std::make_shared<ConfigText>(std::move(source));
    yaml::YAMLParseOptions options;
    options.refuseDuplicateKeys = true;
    // The plain block form that configurations are written in is read from a flat tape, as
    // the real core reads its configuration without a document tree; anything else (and any
    // text a bound or the duplicate check refuses) is read by the tree, which gives the errors.
    Result<CoreConfig> config = Error();
    // The last reading's tape, kept for its memory: the core reads one configuration of
    // megabytes after another on its one thread, and a new tape's room would be faulted in
    // page by page on every reload. Its text may be gone; the next reading only overwrites it.
    thread_local yaml::YAMLTape keptTape;
    auto tape = yaml::YAMLTape::read(text->source(), options, std::move(keptTape));
    if (tape) {
        config = readCoreConfig(tape->root(), *text);
        keptTape = std::move(*tape);
    } else {
        auto document = yaml::parseYAML(text->source(), options);
        if (!document) return configError(document.error().localizedDescription);
        if (!document->hasDocument) return CoreConfig{};
        config = readCoreConfig(document->root, *text);
    }
    if (config) config->text.text = std::move(text);
    return config;
}

}  // namespace

Result<CoreConfig> parseCoreConfig(std::string_view text) {
    return readOwnedText(std::string(text));
}

Result<CoreConfig> loadCoreConfig(const std::filesystem::path& path) {
    auto content = files::readFile(path);
    if (!content) {
        return configError("cannot read configuration file " + path.string() + ": " +
                           content.error().localizedDescription);
    }
    if (content->empty()) return configError("configuration file " + path.string() + " is empty");
    return readOwnedText(std::move(*content));
}

Result<std::vector<RuleEntry>> parseRuleList(std::string_view list) {
    std::vector<RuleEntry> rules;
    std::size_t at = 0;
    while (at <= list.size()) {
        const auto end = std::min(list.find(';', at), list.size());
        const auto line = text::trimmed(list.substr(at, end - at));
        at = end + 1;
        if (line.empty()) continue;
        auto rule = parseRule(line);
        if (!rule) {
            return configError("rule [" + std::string(line) +
                               "] error: " + rule.error().localizedDescription);
        }
        if (!isBuiltinProxyName(rule->target)) {
            return configError("rule [" + std::string(line) + "] error: proxy [" + rule->target +
                               "] is not built in");
        }
        rules.push_back(std::move(*rule));
    }
    return rules;
}

}  // namespace tavrin::standins::core
