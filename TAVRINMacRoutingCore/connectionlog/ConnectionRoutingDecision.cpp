#include "TAVRINMacRoutingCore/connectionlog/ConnectionRoutingDecision.hpp"

#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"

#include <boost/json/serialize.hpp>

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tavrin {
namespace {

constexpr std::array<const char*, 5> ownAddressKeys{"server", "serverAddress", "server_address",
                                                    "host", "address"};
constexpr std::array<const char*, 3> authAddressKeys{"server", "host", "address"};
constexpr std::array<const char*, 4> serverNameKeys{"serverName", "server_name", "servername",
                                                    "sni"};
constexpr std::array<const char*, 3> tlsNameKeys{"serverName", "server_name", "servername"};
constexpr std::array<const char*, 4> transportKeys{"transportHost", "transport_host", "hostHeader",
                                                   "host_header"};

const boost::json::object& objectOrEmpty(const boost::json::value* value) {
    static const boost::json::object empty;
    return value != nullptr && value->is_object() ? value->as_object() : empty;
}

// A text as it stands, anything else in its printed form.
std::string plainText(const boost::json::value* value) {
    if (value == nullptr) return {};
    if (value->is_string()) return std::string(value->as_string());
    return boost::json::serialize(*value);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The address of a dotted-quad literal, in host order.
std::optional<std::uint32_t> ipv4Address(std::string_view host) {
    if (host.empty() || host.size() > 15) return std::nullopt;
    char text[16] = {};
    std::memcpy(text, host.data(), host.size());
    in_addr address{};
    if (inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

}  // namespace

void NodeEndpointIndex::addEndpointsOf(const boost::json::object& entry) {
    const auto& auth = objectOrEmpty(entry.if_contains("auth"));
    const auto& tls = objectOrEmpty(entry.if_contains("tls"));
    auto take = [this](const boost::json::object& from, const auto& keys) {
        for (const char* key : keys) {
            auto host = normalizedRoutingHost(plainText(from.if_contains(key)));
            if (!host.empty()) hosts_.insert(std::move(host));
        }
    };
    take(entry, ownAddressKeys);
    take(auth, authAddressKeys);
    take(entry, serverNameKeys);
    take(auth, serverNameKeys);
    take(tls, tlsNameKeys);
    take(entry, transportKeys);
}

void NodeEndpointIndex::add(const boost::json::object& node) {
    addEndpointsOf(node);
    const auto* protocols = node.if_contains("protocols");
    if (protocols == nullptr || !protocols->is_array()) return;
    for (const auto& protocol : protocols->as_array()) {
        if (protocol.is_object()) addEndpointsOf(protocol.as_object());
    }
}

void NodeEndpointIndex::addManifest(const boost::json::object& manifest) {
    const auto* nodes = manifest.if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    for (const auto& node : nodes->as_array()) {
        if (node.is_object()) add(node.as_object());
    }
}

bool NodeEndpointIndex::contains(std::string_view host) const {
    const auto normalized = normalizedRoutingHost(host);
    return !normalized.empty() && hosts_.contains(normalized);
}

bool ConnectionRoutingClassifier::isIPAddress(std::string_view host) {
    const auto normalized = normalizedRoutingHost(host);
    if (normalized.find(':') != std::string::npos) return true;
    return ipv4Address(normalized).has_value();
}

bool ConnectionRoutingClassifier::isPrivateSafetyIPv4(std::string_view host) {
    const auto address = ipv4Address(normalizedRoutingHost(host));
    if (!address) return false;
    const std::uint32_t a = *address >> 24;
    const std::uint32_t b = (*address >> 16) & 0xff;
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 198 && b == 18);
}

const AccountRoutingRule* ConnectionRoutingClassifier::matchedRule(
    const AccountRoutingSnapshot& routing, std::string_view host) {
    const auto normalized = normalizedRoutingHost(host);
    if (normalized.empty()) return nullptr;
    // The snapshot keeps its rules in matching order: the most specific domain first.
    for (const auto& rule : routing.rules) {
        const auto domain = normalizedRoutingHost(rule.domain);
        if (domain.empty()) continue;
        if (normalized == domain) return &rule;
        if (normalized.size() > domain.size() && endsWith(normalized, domain) &&
            normalized[normalized.size() - domain.size() - 1] == '.') {
            return &rule;
        }
    }
    return nullptr;
}

ConnectionRoutingDecision ConnectionRoutingClassifier::decide(ProxyMode mode,
                                                              const AccountRoutingSnapshot& routing,
                                                              const NodeEndpointIndex& nodes,
                                                              std::string_view target,
                                                              std::string_view host) {
    using Action = AccountRoutingAction;
    const auto t = normalizedRoutingHost(target);
    const auto d = normalizedRoutingHost(host);
    if (t == "local" || t == "localhost" || endsWith(t, ".local") || endsWith(t, ".localhost") ||
        isPrivateSafetyIPv4(t)) {
        return {Action::direct, "systemSafety", {}, 0, false};
    }
    if (nodes.contains(t)) return {Action::direct, "nodeProtection", {}, 0, false};
    if (mode == ProxyMode::global) return {Action::proxy, "globalMode", {}, 0, !d.empty()};
    if (mode == ProxyMode::tun) return {Action::proxy, "tunMode", {}, 0, !d.empty()};
    if (t == "cn" || endsWith(t, ".cn")) return {Action::direct, "builtInDirect", {}, 0, false};
    // An IP literal has no domain, so it never matches an account rule.
    if (const auto* rule = matchedRule(routing, d)) {
        return {rule->action, "customRule", rule->displayDomain, rule->id, true};
    }
    return {routing.defaultAction, "defaultAction", {}, 0, !d.empty()};
}

}  // namespace tavrin
