#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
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

// A proxy's scalar options as written: a dozen or so, searched in place, so that reading
// thousands of proxies costs no tree node per option.
class ProxyOptions {
public:
    using Pair = std::pair<std::string, std::string>;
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
    // Replaces the value of `key`, or adds it.
    void set(std::string key, std::string value) {
        for (auto& pair : pairs_) {
            if (pair.first == key) {
                pair.second = std::move(value);
                return;
            }
        }
        pairs_.emplace_back(std::move(key), std::move(value));
    }
    void reserve(std::size_t count) { pairs_.reserve(count); }
    bool operator==(const ProxyOptions&) const = default;

private:
    std::vector<Pair> pairs_;
};

struct ProxyEntry {
    std::string name;
    std::string type;  // as written, lower-cased: "vless", "hysteria2", ...
    std::string server;
    std::int64_t port = 0;
    bool udp = false;
    // The entry's other keys for the outbounds: scalars as written, lists of scalars, and the
    // names of nested mappings ("reality-opts", ...).
    ProxyOptions options;
    std::map<std::string, std::vector<std::string>> listOptions;
    std::set<std::string> mappingOptions;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyGroupEntry {
    std::string name;
    std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
    std::vector<std::string> members;
    std::string url;
    std::int64_t interval = 0;
    bool hidden = false;
    std::string icon;
    std::string expectedStatus;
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
// Reads the file first; a missing or empty file is an error.
Result<CoreConfig> loadCoreConfig(const std::filesystem::path& path);

}  // namespace tavrin::standins::core
