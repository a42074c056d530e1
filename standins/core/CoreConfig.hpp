#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::standins::core {

inline constexpr std::string_view kCoreConfigErrorDomain = "CoreConfig";

struct ControllerAddress {
    std::string host;  // an IP literal without brackets, or a host name as written
    std::uint16_t port = 0;
    // "127.0.0.1:9090", "[::1]:9090".
    std::string text() const;
    bool operator==(const ControllerAddress&) const = default;
};

// The text a configuration was read from. The names, members and options of its proxies and
// groups are views into it (thousands of them, copied nowhere), so every copy of the
// configuration shares it.
class ConfigText {
public:
    ConfigText() = default;
    explicit ConfigText(std::string source) : source_(std::move(source)) {}
    ConfigText(const ConfigText&) = delete;
    ConfigText& operator=(const ConfigText&) = delete;

    std::string_view source() const { return source_; }
    // A view of `piece` that lives as long as this text: the piece itself when it lies in the
    // source, else a copy (a value the tree decoded).
    std::string_view keep(std::string_view piece) {
        const char* begin = source_.data();
        if (piece.data() >= begin && piece.data() + piece.size() <= begin + source_.size()) {
            return piece;
        }
        return copies_.emplace_back(piece);
    }

private:
    std::string source_;
    std::deque<std::string> copies_;  // a deque moves none of its strings as it grows
};

// Where a configuration's views point; configurations compare by their values, not by it.
struct KeptText {
    std::shared_ptr<const ConfigText> text;
    bool operator==(const KeptText&) const { return true; }
};

// A proxy's scalar options as written: a dozen or so, searched in place, so that reading
// thousands of proxies costs no tree node per option. Views into the configuration's text.
class ProxyOptions {
public:
    using Pair = std::pair<std::string_view, std::string_view>;
    using const_iterator = std::vector<Pair>::const_iterator;

    ProxyOptions() = default;
    ProxyOptions(std::initializer_list<Pair> pairs) : pairs_(pairs) {}

    const_iterator begin() const { return pairs_.begin(); }
    const_iterator end() const { return pairs_.end(); }
    std::size_t size() const { return pairs_.size(); }
    const_iterator find(std::string_view key) const {
        return std::find_if(pairs_.begin(), pairs_.end(),
                            [key](const Pair& pair) { return pair.first == key; });
    }
    // Adds an option; the reader gives each key once (duplicate keys are refused before).
    void add(std::string_view key, std::string_view value) { pairs_.emplace_back(key, value); }
    void reserve(std::size_t count) { pairs_.reserve(count); }
    bool operator==(const ProxyOptions&) const = default;

private:
    std::vector<Pair> pairs_;
};

// Names, servers and options are views into the configuration's text (KeptText): valid while a
// copy of the configuration lives.
struct ProxyEntry {
    std::string_view name;
    std::string type;  // as written, lower-cased: "vless", "hysteria2", ...
    std::string_view server;
    std::int64_t port = 0;
    bool udp = false;
    // The entry's other keys for the outbounds: scalars as written, lists of scalars, and the
    // names of nested mappings ("reality-opts", ...).
    ProxyOptions options;
    std::map<std::string, std::vector<std::string>> listOptions;
    std::vector<std::string_view> mappingOptions;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyGroupEntry {
    std::string_view name;
    std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
    std::vector<std::string_view> members;
    std::string_view url;
    std::int64_t interval = 0;
    bool hidden = false;
    std::string_view icon;
    std::string_view expectedStatus;
    bool operator==(const ProxyGroupEntry&) const = default;
};

struct RuleEntry {
    std::string type;  // upper-cased: "DOMAIN-SUFFIX", "MATCH", ...
    std::string payload;
    std::string target;
    std::vector<std::string> params;  // "no-resolve", ...
    bool operator==(const RuleEntry&) const = default;
};

struct TunSettings {
    bool enable = false;
    std::string stack = "gvisor";
    std::string device;
    bool autoRoute = false;
    bool autoRedirect = false;
    bool autoDetectInterface = false;
    bool strictRoute = false;
    std::int64_t mtu = 9000;
    std::vector<std::string> dnsHijack;
    std::string inet4Address = "198.18.0.1/30";
    bool operator==(const TunSettings&) const = default;
};

struct CorsSettings {
    std::vector<std::string> allowOrigins{"*"};
    bool allowPrivateNetwork = true;
    bool operator==(const CorsSettings&) const = default;
};

// What the core reads of its configuration. Keys it does not know are ignored, as the real core
// ignores them; what it reads is checked as strictly as the real core checks it.
struct CoreConfig {
    std::int64_t port = 0;
    std::int64_t socksPort = 0;
    std::int64_t mixedPort = 0;
    bool allowLan = false;
    std::string bindAddress = "*";
    std::string mode = "rule";  // "rule", "global", "direct"
    std::string logLevel = "info";
    bool ipv6 = true;
    std::optional<ControllerAddress> externalController;
    std::string secret;
    CorsSettings cors;
    bool hasAuthentication = false;
    std::vector<std::string> skipAuthPrefixes;
    std::string findProcessMode = "strict";
    std::string interfaceName;
    bool unifiedDelay = false;
    bool tcpConcurrent = false;
    bool sniffing = false;
    TunSettings tun;
    std::vector<ProxyEntry> proxies;
    std::vector<ProxyGroupEntry> groups;
    std::vector<RuleEntry> rules;
    KeptText text;  // what the proxies' and groups' views point into
    bool operator==(const CoreConfig&) const = default;
};

// The names the core defines itself; no proxy or group may take them (GLOBAL excepted: a
// configuration may define its own GLOBAL group).
bool isBuiltinProxyName(std::string_view name);

// Parses a controller address ("127.0.0.1:9090", "localhost:9090", "[::1]:9090", ":9090",
// "0.0.0.0:9090"). Any host is taken, as the real core takes it; the port must be 1 to 65535.
Result<ControllerAddress> parseControllerAddress(std::string_view text);

// Parses and checks a configuration text. Errors are in kCoreConfigErrorDomain, code 1, with
// the reason as their description.
Result<CoreConfig> parseCoreConfig(std::string_view text);
// Reads the file first; a missing or empty file is an error. The configuration keeps the file's
// text.
Result<CoreConfig> loadCoreConfig(const std::filesystem::path& path);

}  // namespace tavrin::standins::core
