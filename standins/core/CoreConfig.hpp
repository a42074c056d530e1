#pragma once
#include "TAVRINMacRoutingCore/common/NameIndex.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

struct CoreConfig;

// A list of small records without destructors: when read, a view into the configuration's blocks
// (ConfigText), shared by every copy; when made by hand, a list of its own.
template <class T>
class KeptList {
public:
    using value_type = T;
    using const_iterator = const T*;

    KeptList() = default;
    KeptList(std::initializer_list<T> items) : owned_(items) { own(); }
    KeptList(std::vector<T> items) : owned_(std::move(items)) { own(); }
    KeptList(const KeptList& other) : owned_(other.owned_), data_(other.data_), size_(other.size_) {
        if (other.isOwned()) own();
    }
    // A vector's buffer moves with it, so data_ stays valid.
    KeptList(KeptList&& other) noexcept
        : owned_(std::move(other.owned_)), data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    KeptList& operator=(KeptList other) noexcept {
        owned_.swap(other.owned_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    // `size` records at `data`, which outlive every copy of the list.
    static KeptList view(const T* data, std::size_t size) {
        KeptList list;
        list.data_ = data;
        list.size_ = size;
        return list;
    }

    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T& front() const { return data_[0]; }
    const T& operator[](std::size_t index) const { return data_[index]; }
    bool operator==(const KeptList& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }
    bool operator==(const std::vector<T>& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    bool isOwned() const { return !owned_.empty() && data_ == owned_.data(); }
    void own() {
        data_ = owned_.data();
        size_ = owned_.size();
    }

    std::vector<T> owned_;
    const T* data_ = nullptr;
    std::size_t size_ = 0;
};

// The text a configuration was read from. The names, members and options of its proxies and
// groups are views into it (thousands of them, copied nowhere), and their lists are kept in its
// blocks, so every copy of the configuration shares it.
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
    // A copy of `items` in the text's blocks: one allocation per block of many lists rather
    // than one per proxy or group.
    template <class T>
    KeptList<T> keepList(const std::vector<T>& items) {
        if (items.empty()) return {};
        T* room = this->room<T>(items.size());
        std::uninitialized_copy(items.begin(), items.end(), room);
        return KeptList<T>::view(room, items.size());
    }
    // Room for `count` records in the text's blocks, to be made in place; the last room taken
    // may be cut to the records made in it (cutRoom), and the blocks are freed without running
    // destructors.
    template <class T>
    T* room(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
    }
    template <class T>
    void cutRoom(std::size_t unused) {
        blockUsed_ -= unused * sizeof(T);
    }

    // The names of the proxies and groups as the reading found them, numbered in the proxy
    // table's order (built-ins, proxies, groups, then GLOBAL unless a group has the name); null
    // unless `config` holds the very lists they were read for (moved, not copied or changed in
    // size), so that the table need not index them again.
    const NameIndex* names(const CoreConfig& config) const;
    void keepNames(NameIndex names, const CoreConfig& config);

private:
    void* allocate(std::size_t bytes, std::size_t alignment);

    std::string source_;
    std::deque<std::string> copies_;  // a deque moves none of its strings as it grows
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t blockUsed_ = 0;
    std::size_t blockSize_ = 0;
    NameIndex names_;
    const void* namedProxies_ = nullptr;
    std::size_t namedProxyCount_ = 0;
    const void* namedGroups_ = nullptr;
    std::size_t namedGroupCount_ = 0;
};

// Where a configuration's views point; configurations compare by their values, not by it.
struct KeptText {
    std::shared_ptr<const ConfigText> text;
    bool operator==(const KeptText&) const { return true; }
};

// A proxy's scalar options as written: a dozen or so, searched in place, so that reading
// thousands of proxies costs no tree node per option. Views into the configuration's text.
class ProxyOptions : public KeptList<std::pair<std::string_view, std::string_view>> {
public:
    using Pair = std::pair<std::string_view, std::string_view>;
    using KeptList::KeptList;
    ProxyOptions(KeptList list) : KeptList(std::move(list)) {}

    const_iterator find(std::string_view key) const {
        return std::find_if(begin(), end(), [key](const Pair& pair) { return pair.first == key; });
    }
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
    KeptList<std::string_view> mappingOptions;
    bool operator==(const ProxyEntry&) const = default;
};

struct ProxyGroupEntry {
    std::string_view name;
    std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
    KeptList<std::string_view> members;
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
// Rules written as in a configuration, separated by ";"; each sends its traffic to a target the
// core defines itself (DIRECT, REJECT, ...).
Result<std::vector<RuleEntry>> parseRuleList(std::string_view list);

}  // namespace tavrin::standins::core
