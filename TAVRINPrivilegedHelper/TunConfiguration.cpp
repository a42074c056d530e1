/*
 * Vets a configuration text in stages, each relying on the ones before it. Size and encoding are
 * checked on the raw bytes, then a bounded parse builds the tree. The top-level keys and a few
 * required values are checked next, and validateTree then walks the whole tree with a path and a
 * node budget shared across the recursion. The LAN authentication check comes last and reads the
 * raw text again.
 */
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"

#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLParser.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace tavrin::helper {

namespace {

// Matching is exact and case-sensitive, and a top-level key not listed is refused. The array size
// must equal the number of keys: spare elements would be empty strings and match an empty key.
constexpr std::array<std::string_view, 17> kAllowedTopLevel = {"mixed-port",
                                                               "allow-lan",
                                                               "authentication",
                                                               "skip-auth-prefixes",
                                                               "mode",
                                                               "log-level",
                                                               "find-process-mode",
                                                               "interface-name",
                                                               "external-controller",
                                                               "secret",
                                                               "ipv6",
                                                               "tun",
                                                               "dns",
                                                               "sniffer",
                                                               "proxies",
                                                               "proxy-groups",
                                                               "rules"};

// Keys that make the core read or run a file of the sender's choosing.
constexpr std::array<std::string_view, 6> kRefusedKeys = {
    "certificate", "private-key-file", "ca", "ca-file", "script", "external-ui"};

const std::string kStringTag = std::string(yaml::kYAMLCoreTagPrefix) + "str";

Error invalid() {
    return makeError(TunHelperError::invalidConfiguration);
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// YAML 1.1's Boolean words, in any letter case.
std::optional<bool> booleanWord(const yaml::YAMLNode& node) {
    if (!node.isScalar()) return std::nullopt;
    const std::string lower = text::lowercased(node.text());
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

// The result is a view, so it must not outlive the document that holds the node.
std::optional<std::string_view> stringOf(const yaml::YAMLNode* node) {
    if (!node || !node->isScalar()) return std::nullopt;
    return node->text();
}

}  // namespace

std::optional<std::uint16_t> TunConfiguration::loopbackControllerPort(std::string_view address) {
    constexpr std::string_view prefix = "127.0.0.1:";
    // Only this literal prefix is accepted; "localhost:9090" is refused.
    if (!address.starts_with(prefix)) return std::nullopt;
    std::string_view rest = address.substr(prefix.size());
    // A single leading plus is dropped, so "+9090" gives 9090, while "++9090" fails the digit
    // check below.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty() ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The wide type lets a value such as 70000 reach the range check instead of wrapping; a number
    // too large even for it makes from_chars report an error.
    std::int64_t port = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    // After this check the cast below cannot lose bits.
    if (port < 1024 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The path holds the keys of the enclosing mappings. Sequences add nothing to it, so a proxy
// inside the "proxies" list is walked with "proxies" as the last element.
Status TunConfiguration::validateTree(const yaml::YAMLNode& node, std::vector<std::string>& path,
                                      int depth, std::int64_t& budget) {
    // The budget counts values, not keys, over the whole walk. Starting from 100000 it reaches 0
    // at the last node allowed, and the next one makes it negative. The root has depth 0, so depth
    // 40 passes and 41 fails.
    --budget;
    if (depth > maxDepth || budget < 0) return invalid();
    if (node.isScalar()) return {};
    if (node.isSequence()) {
        for (const auto& item : node.items()) {
            if (auto ok = validateTree(item, path, depth + 1, budget); !ok) return ok;
        }
        return {};
    }
    // One set per mapping: the same key may appear in different mappings but not twice in one,
    // where it would be unclear which value counts.
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : node.entries()) {
        if (!entry.key.isScalar()) return invalid();
        // A key is read as the text it shows: "!!binary Y2VydGlmaWNhdGU=" is "certificate" to
        // the core, so any tag but the string one is refused.
        if (!entry.key.tag().empty() && entry.key.tag() != kStringTag) return invalid();
        const std::string& key = entry.key.text();
        // "<<" is YAML's merge key, which would bring in entries from another mapping.
        if (key == "<<" || !seen.insert(key).second) return invalid();
        // Only the direct parent counts: "path" under "ws-opts" passes, but directly in a proxy,
        // or in a mapping nested inside "ws-opts", it is refused.
        if (key == "path" &&
            (path.empty() || (path.back() != "ws-opts" && path.back() != "plugin-opts"))) {
            return invalid();
        }
        if (contains(kRefusedKeys, key)) return invalid();
        path.push_back(key);
        auto ok = validateTree(entry.value, path, depth + 1, budget);
        // Popped before the result is looked at, so the path is restored on failure too.
        path.pop_back();
        if (!ok) return ok;
    }
    return {};
}

Status TunConfiguration::validate(std::string_view configuration) {
    // Done before the parse, so oversized input costs no more than a length comparison; exactly
    // 4194304 bytes still pass.
    if (configuration.empty() || configuration.size() > maxBytes) return invalid();
    if (!text::isValidUTF8(configuration)) return invalid();
    if (configuration.find('\0') != std::string_view::npos) return invalid();
    // Anchors and aliases are refused in the event scan, before any tree is built.
    yaml::YAMLParseOptions options;
    // These limits apply during the parse itself, whereas validateTree can only count nodes once
    // the tree exists.
    options.maxEvents = maxEvents;
    options.maxDepth = maxDepth + 2;
    options.aliases = yaml::YAMLAliasPolicy::refuse;
    options.documents = yaml::YAMLDocumentPolicy::single;
    auto document = yaml::parseYAML(configuration, options);
    if (!document || !document->hasDocument) return invalid();
    const yaml::YAMLNode& root = document->root;
    if (!root.isMapping() || root.empty()) return invalid();
    // This loop looks only at the key's text; tags and duplicates at the root are left to
    // validateTree, which starts at the root as well.
    for (const auto& entry : root.entries()) {
        if (!entry.key.isScalar() || !contains(kAllowedTopLevel, entry.key.text()))
            return invalid();
    }
    const yaml::YAMLNode* tun = root.find("tun");
    if (!tun || !tun->isMapping()) return invalid();
    const yaml::YAMLNode* enable = tun->find("enable");
    // The key must be there and hold a Boolean word, but either value passes: "enable: off" is
    // accepted.
    if (!enable || !booleanWord(*enable)) return invalid();
    const auto controller = stringOf(root.find("external-controller"));
    // Both this address and the secret below are required, because TunControllerIsolation::isolate
    // replaces them and fails without them.
    if (!controller || !loopbackControllerPort(*controller)) return invalid();
    const auto secret = stringOf(root.find("secret"));
    if (!secret || secret->empty()) return invalid();
    std::vector<std::string> path;
    std::int64_t budget = maxNodes;
    if (auto ok = validateTree(root, path, 0, budget); !ok) return ok;
    // Root runs the same port to the network only behind the same authentication as the user.
    if (!LANProxyAuthentication::isSafeMihomoConfiguration(configuration)) return invalid();
    return {};
}

}  // namespace tavrin::helper
