#include "standins/core/CoreConfig.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tavrin::standins::core {

using yaml::YAMLSchema;

namespace {

Error configError(std::string message) {
    return Error(std::string(kCoreConfigErrorDomain), 1, std::move(message));
}

constexpr std::array kBuiltinNames{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

constexpr std::array kProxyTypes{"ss",     "ssr",   "socks5",   "http",      "vmess", "vless",
                                 "trojan", "snell", "hysteria", "hysteria2", "tuic",  "wireguard",
                                 "ssh",    "mieru", "anytls",   "direct",    "dns",   "reject"};
constexpr std::array kGroupTypes{"select", "url-test", "fallback", "load-balance", "relay"};
// Rule types with a payload; MATCH is the one without.
constexpr std::array kRuleTypes{
    "DOMAIN",   "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "GEOSITE",  "GEOIP",
    "IP-CIDR",  "IP-CIDR6",      "SRC-IP-CIDR",    "IP-SUFFIX",    "IP-ASN",   "SRC-PORT",
    "DST-PORT", "IN-PORT",       "PROCESS-NAME",   "PROCESS-PATH", "NETWORK",  "UID",
    "IN-TYPE",  "IN-NAME",       "IN-USER",        "DSCP",         "SRC-GEOIP"};

template <std::size_t N>
bool contains(const std::array<const char*, N>& names, std::string_view name) {
    for (const char* candidate : names) {
        if (name == candidate) return true;
    }
    return false;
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

struct ReadBool {
    template <class Node>
    Result<bool> operator()(const Node& node, std::string_view key) const {
        if (auto value = node.asBool(YAMLSchema::yaml11)) return *value;
        return configError(describe(key) + " must be a boolean");
    }
};
constexpr ReadBool readBool;

struct ReadInt {
    template <class Node>
    Result<std::int64_t> operator()(const Node& node, std::string_view key) const {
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

// Reads `key` of `map` into `out` with `reader` when present.
template <class Node, class T, class Reader>
Status readOptional(const Node& map, std::string_view key, T& out, Reader reader) {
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
    auto ok = readOptional(node, "enable", tun.enable, readBool);
    if (ok) ok = readOptional(node, "stack", tun.stack, readString);
    if (ok) ok = readOptional(node, "device", tun.device, readString);
    if (ok) ok = readOptional(node, "auto-route", tun.autoRoute, readBool);
    if (ok) ok = readOptional(node, "auto-redirect", tun.autoRedirect, readBool);
    if (ok) ok = readOptional(node, "auto-detect-interface", tun.autoDetectInterface, readBool);
    if (ok) ok = readOptional(node, "strict-route", tun.strictRoute, readBool);
    if (ok) ok = readOptional(node, "mtu", tun.mtu, readInt);
    if (ok) ok = readOptional(node, "dns-hijack", tun.dnsHijack, readStrings);
    if (!ok) return ok;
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
Status checkRealityOptions(const Node& proxy) {
    const auto options = proxy.find("reality-opts");
    if (!options || options->isNull()) return {};
    if (!options->isMapping()) return configError("'reality-opts' must be a mapping");
    std::string publicKey;
    std::string shortId;
    auto ok = readOptional(*options, "public-key", publicKey, readString);
    if (ok) ok = readOptional(*options, "short-id", shortId, readString);
    if (!ok) return ok;
    if (publicKey.empty()) return {};
    auto isBase64URL = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    };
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

template <class Node>
Result<ProxyEntry> parseProxy(const Node& node, std::size_t index) {
    const auto where = "proxy " + std::to_string(index) + ": ";
    if (!node.isMapping()) return configError(where + "must be a mapping");
    ProxyEntry proxy;
    const auto name = node.find("name");
    if (!name || !name->isScalar() || name->asString()->empty()) {
        return configError(where + "missing name");
    }
    proxy.name = std::string(*name->asString());
    const auto type = node.find("type");
    if (!type || !type->isScalar()) return configError(where + "missing type");
    proxy.type = text::asciiLowercased(*type->asString());
    if (!contains(kProxyTypes, proxy.type)) {
        return configError(where + "unsupport proxy type: " + std::string(*type->asString()));
    }
    auto ok = readOptional(node, "server", proxy.server, readString);
    if (ok) ok = readOptional(node, "port", proxy.port, readPort);
    if (ok) ok = readOptional(node, "udp", proxy.udp, readBool);
    if (ok && (proxy.type == "vless" || proxy.type == "vmess" || proxy.type == "trojan")) {
        ok = checkRealityOptions(node);
    }
    if (!ok) return configError(where + ok.error().localizedDescription);
    const bool needsServer = proxy.type != "direct" && proxy.type != "dns" &&
                             proxy.type != "reject" && proxy.type != "wireguard";
    if (needsServer && proxy.server.empty()) return configError(where + "missing server");
    if (needsServer && proxy.port == 0) return configError(where + "missing port");
    proxy.options.reserve(node.size());
    for (const auto& entry : node.entries()) {
        const auto key = entry.key.asString();
        if (!key) continue;
        std::string option(*key);
        if (entry.value.isScalar() && !entry.value.isNull()) {
            proxy.options.set(std::move(option), std::string(entry.value.text()));
        } else if (entry.value.isSequence()) {
            auto items = readStrings(entry.value, option);
            if (items) proxy.listOptions[option] = std::move(*items);
        } else if (entry.value.isMapping()) {
            proxy.mappingOptions.insert(option);
        }
    }
    return proxy;
}

template <class Node>
Result<ProxyGroupEntry> parseGroup(const Node& node, std::size_t index) {
    const auto where = "proxy group[" + std::to_string(index) + "]: ";
    if (!node.isMapping()) return configError(where + "must be a mapping");
    ProxyGroupEntry group;
    const auto name = node.find("name");
    if (!name || !name->isScalar() || name->asString()->empty()) {
        return configError(where + "missing name");
    }
    group.name = std::string(*name->asString());
    const auto named = "proxy group " + group.name + ": ";
    const auto type = node.find("type");
    if (!type || !type->isScalar()) return configError(named + "missing type");
    group.type = text::asciiLowercased(*type->asString());
    if (!contains(kGroupTypes, group.type)) {
        return configError(named + "unsupported group type " + std::string(*type->asString()));
    }
    auto ok = readOptional(node, "proxies", group.members, readStrings);
    if (ok) ok = readOptional(node, "url", group.url, readString);
    if (ok) ok = readOptional(node, "interval", group.interval, readInt);
    if (ok) ok = readOptional(node, "hidden", group.hidden, readBool);
    if (ok) ok = readOptional(node, "icon", group.icon, readString);
    if (ok) ok = readOptional(node, "expected-status", group.expectedStatus, readString);
    if (!ok) return configError(named + ok.error().localizedDescription);
    if (group.members.empty() && !node.find("use") && !node.find("include-all")) {
        return configError(named + "`use` or `proxies` missing");
    }
    return group;
}

// Every member and rule target must name something that exists, and groups must not contain
// themselves through any chain of members.
Status checkReferences(const CoreConfig& config) {
    // Views of the names the configuration holds: thousands of proxies are not copied again.
    std::unordered_set<std::string_view> proxies(std::begin(kBuiltinNames),
                                                 std::end(kBuiltinNames));
    proxies.reserve(config.proxies.size() + kBuiltinNames.size());
    std::unordered_map<std::string_view, const ProxyGroupEntry*> groups;
    groups.reserve(config.groups.size());
    for (const auto& proxy : config.proxies) {
        if (isBuiltinProxyName(proxy.name) || proxy.name == "GLOBAL" ||
            !proxies.insert(proxy.name).second) {
            return configError("proxy " + proxy.name + " is the duplicate name");
        }
    }
    for (const auto& group : config.groups) {
        if (proxies.count(group.name) || !groups.emplace(group.name, &group).second) {
            return configError("proxy group " + group.name + ": the duplicate name");
        }
    }
    auto exists = [&](std::string_view name) {
        return proxies.count(name) || groups.count(name) || name == "GLOBAL";
    };
    for (const auto& group : config.groups) {
        for (const auto& member : group.members) {
            if (!exists(member)) {
                return configError("proxy group " + group.name + ": '" + member + "' not found");
            }
        }
    }
    // Depth-first walk; a group met again while still on the path closes a loop.
    std::unordered_map<std::string_view, int> state;  // 1 on the path, 2 done
    std::function<bool(std::string_view)> loops = [&](std::string_view name) {
        auto found = groups.find(name);
        if (found == groups.end()) return false;
        int& mark = state[name];
        if (mark == 1) return true;
        if (mark == 2) return false;
        mark = 1;
        for (const auto& member : found->second->members) {
            if (loops(member)) return true;
        }
        state[name] = 2;
        return false;
    };
    for (const auto& group : config.groups) {
        if (loops(group.name)) {
            return configError(
                "loop is detected in ProxyGroup, please check following ProxyGroups: " +
                group.name);
        }
    }
    for (std::size_t i = 0; i < config.rules.size(); ++i) {
        const auto& rule = config.rules[i];
        if (!exists(rule.target)) {
            return configError("rules[" + std::to_string(i) + "] [" + rule.type +
                               "] error: proxy [" + rule.target + "] not found");
        }
    }
    return {};
}

}  // namespace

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
Result<CoreConfig> readCoreConfig(const Node& root) {
    CoreConfig config;
    if (root.isNull()) return config;
    if (!root.isMapping()) return configError("configuration is not a mapping");

    auto ok = readOptional(root, "port", config.port, readPort);
    if (ok) ok = readOptional(root, "socks-port", config.socksPort, readPort);
    if (ok) ok = readOptional(root, "mixed-port", config.mixedPort, readPort);
    if (ok) ok = readOptional(root, "allow-lan", config.allowLan, readBool);
    if (ok) ok = readOptional(root, "bind-address", config.bindAddress, readString);
    if (ok) ok = readOptional(root, "mode", config.mode, readString);
    if (ok) ok = readOptional(root, "log-level", config.logLevel, readString);
    if (ok) ok = readOptional(root, "ipv6", config.ipv6, readBool);
    if (ok) ok = readOptional(root, "secret", config.secret, readString);
    if (ok) ok = readOptional(root, "find-process-mode", config.findProcessMode, readString);
    if (ok) ok = readOptional(root, "interface-name", config.interfaceName, readString);
    if (ok) ok = readOptional(root, "unified-delay", config.unifiedDelay, readBool);
    if (ok) ok = readOptional(root, "tcp-concurrent", config.tcpConcurrent, readBool);
    if (ok) ok = readOptional(root, "skip-auth-prefixes", config.skipAuthPrefixes, readStrings);
    if (!ok) return ok.takeError();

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
        auto corsOk = readOptional(*cors, "allow-origins", config.cors.allowOrigins, readStrings);
        if (corsOk) {
            corsOk = readOptional(*cors, "allow-private-network", config.cors.allowPrivateNetwork,
                                  readBool);
        }
        if (!corsOk) return corsOk.takeError();
    }
    if (const auto sniffer = root.find("sniffer"); sniffer && sniffer->isMapping()) {
        if (auto status = readOptional(*sniffer, "enable", config.sniffing, readBool); !status) {
            return status.takeError();
        }
    }
    if (const auto tun = root.find("tun")) {
        if (auto status = parseTun(*tun, config.tun); !status) return status.takeError();
    }
    if (const auto proxies = root.find("proxies"); proxies && !proxies->isNull()) {
        if (!proxies->isSequence()) return configError("'proxies' must be a list");
        config.proxies.reserve(proxies->size());
        std::size_t i = 0;
        for (const auto& item : proxies->items()) {
            auto proxy = parseProxy(item, i++);
            if (!proxy) return proxy.takeError();
            config.proxies.push_back(std::move(*proxy));
        }
    }
    if (const auto groups = root.find("proxy-groups"); groups && !groups->isNull()) {
        if (!groups->isSequence()) return configError("'proxy-groups' must be a list");
        config.groups.reserve(groups->size());
        std::size_t i = 0;
        for (const auto& item : groups->items()) {
            auto group = parseGroup(item, i++);
            if (!group) return group.takeError();
            config.groups.push_back(std::move(*group));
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
    if (auto status = checkReferences(config); !status) return status.takeError();
    return config;
}

}  // namespace

Result<CoreConfig> parseCoreConfig(std::string_view text) {
    yaml::YAMLParseOptions options;
    options.refuseDuplicateKeys = true;
    // The plain block form that configurations are written in is read from a flat tape, as
    // the real core reads its configuration without a document tree; anything else (and any
    // text a bound or the duplicate check refuses) is read by the tree, which gives the errors.
    if (const auto tape = yaml::YAMLTape::read(text, options)) return readCoreConfig(tape->root());
    auto document = yaml::parseYAML(text, options);
    if (!document) return configError(document.error().localizedDescription);
    if (!document->hasDocument) return CoreConfig{};
    return readCoreConfig(document->root);
}

Result<CoreConfig> loadCoreConfig(const std::filesystem::path& path) {
    auto content = files::readFile(path);
    if (!content) {
        return configError("cannot read configuration file " + path.string() + ": " +
                           content.error().localizedDescription);
    }
    if (content->empty()) return configError("configuration file " + path.string() + " is empty");
    return parseCoreConfig(*content);
}

}  // namespace tavrin::standins::core
