#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"

#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tavrin::config {

namespace {

// Piece 15: the rest of the DNS block, the sniffer and the proxies heading.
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
constexpr std::array<std::string_view, 18> virtualInterfacePrefixes{
    "utun", "ipsec", "tap", "tun", "lo", "bridge", "awdl", "llw", "gif", "stf",
    // Linux's virtual devices, and the core's own TUN device.
    "wg", "tailscale", "docker", "veth", "virbr", "vnet", "lxc", "meta"};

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

void appendMemberLine(std::string& out, std::string_view name) {
    out += "      - ";
    appendQuoted(out, name);
}

// One kept node: its protocol objects and entry names.
struct RenderedNode {
    const ProxyNode* node = nullptr;
    PhysicalProxySlots slots;
    std::string vlessName;
    std::string hysteria2Name;
    bool hasVless() const { return slots.vless != nullptr; }
    bool hasHysteria2() const { return slots.hysteria2 != nullptr; }
};

std::string replacing(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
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
    const std::string pattern = localizedText(
        language(), "已跳过规则 {}：该值无法写入核心配置",
        "Skipped the rule for {}: the value cannot be written into the core configuration",
        "Se omitió la regla para {}: el valor no se puede escribir en la configuración del núcleo",
        "A regra para {} foi ignorada: o valor não pode ser gravado na configuração do núcleo",
        "Aturan untuk {} dilewati: nilainya tidak dapat ditulis ke konfigurasi inti");
    warn(replacing(pattern, describeForLog(value)));
}

void CoreConfigRenderer::warnNodeLeftOut(std::string_view name) const {
    const std::string pattern = localizedText(
        language(), "已跳过节点 {}：其代理条目包含无法写入核心配置的值",
        "Skipped the node {}: its proxy entry holds a value the core configuration cannot hold",
        "Se omitió el nodo {}: su entrada de proxy contiene un valor que la configuración del "
        "núcleo no admite",
        "O nó {} foi ignorado: a entrada de proxy contém um valor que a configuração do núcleo "
        "não aceita",
        "Node {} dilewati: entri proksinya berisi nilai yang tidak dapat ditulis ke konfigurasi "
        "inti");
    warn(replacing(pattern, describeForLog(name)));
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

Result<std::string> CoreConfigRenderer::renderConfig(
    ProxyMode mode, ProtocolScene scene, const std::vector<ProxyNode>& nodes,
    const ProxyNode& selectedNode, std::int64_t mixedPort, bool lanSharing,
    const AccountRoutingSnapshot& routing, const std::optional<std::string>& lanPassword) const {
    // 1. The LAN block.
    std::string lanBlock;
    if (lanSharing) {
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
        auto block = LANProxyAuthentication::mihomoConfiguration(password);
        if (!block) return block.takeError();
        lanBlock = std::move(*block);
    } else {
        lanBlock = "authentication: []\nskip-auth-prefixes: []";
    }

    // The document is written in one buffer, in order: the header, the proxies, the groups and
    // the rules (the largest configurations run to several megabytes).
    const std::string interfaceName = physicalInterfaceName();
    const bool tun = mode == ProxyMode::tun;
    const bool globalWord = mode == ProxyMode::global && routing.applicationRules.empty();
    std::string out;
    out.reserve(4096 + nodes.size() * 1600 + routing.rules.size() * 64 +
                routing.applicationRules.size() * 64);
    out += "mixed-port: ";
    out += std::to_string(mixedPort);
    out += "\nallow-lan: ";
    out += lanSharing ? "true" : "false";
    out += '\n';
    out += lanBlock;
    out += "\nmode: ";
    out += globalWord ? "global" : "rule";
    out += "\nlog-level: info\n";
    if (!routing.applicationRules.empty()) out += "find-process-mode: strict";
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

    // 2-3. Physical proxies and their entries; a node whose entry cannot be written is left out.
    std::vector<RenderedNode> kept;
    kept.reserve(nodes.size());
    const std::size_t proxiesStart = out.size();
    for (const ProxyNode& node : nodes) {
        RenderedNode rendered;
        rendered.node = &node;
        rendered.slots = ProxyEntryRenderer::physicalProxySlots(node);
        const std::size_t start = out.size();
        bool ok = true;
        const auto append = [&](const boost::json::object* protocol, const std::string& name) {
            if (protocol == nullptr || !ok) return;
            if (out.size() != proxiesStart) out += '\n';
            ok = ProxyEntryRenderer::appendProxy(out, *protocol, name);
        };
        if (rendered.hasVless()) {
            rendered.vlessName =
                ProxyEntryRenderer::physicalProxyName(node.name, rendered.slots.vlessLabel);
        }
        if (rendered.hasHysteria2()) {
            rendered.hysteria2Name =
                ProxyEntryRenderer::physicalProxyName(node.name, rendered.slots.hysteria2Label);
        }
        append(rendered.slots.vless, rendered.vlessName);
        append(rendered.slots.hysteria2, rendered.hysteria2Name);
        if (!ok) {
            out.resize(start);
            warnNodeLeftOut(node.name);
            continue;
        }
        if (rendered.hasVless() || rendered.hasHysteria2()) kept.push_back(std::move(rendered));
    }

    // 4. Scene plans, node by node.
    std::vector<ProtocolScenePlan> plans;
    plans.reserve(kept.size() * 3);
    for (const RenderedNode& rendered : kept) {
        const ProxyNode& node = *rendered.node;
        const boost::json::value* eligible = node.raw.if_contains("sceneEligible");
        if (eligible != nullptr && !json::boolValue(eligible)) {
            ProtocolScenePlan plan;
            plan.groupName = ProtocolScenePolicy::groupName(ProtocolScene::automatic, node.name);
            plan.groupType = ProtocolSceneGroupType::select;
            plan.members = {rendered.hasVless() ? rendered.vlessName : rendered.hysteria2Name};
            plans.push_back(std::move(plan));
            continue;
        }
        const ProtocolScenePhysicalProxies physical{rendered.vlessName, rendered.hysteria2Name};
        for (ProtocolScene planScene : allProtocolScenes) {
            ProtocolScenePlan plan = ProtocolScenePolicy::plan(planScene, node.name, physical);
            if (std::any_of(plan.members.begin(), plan.members.end(),
                            [](const std::string& member) { return member.empty(); })) {
                continue;
            }
            plans.push_back(std::move(plan));
        }
    }

    // 5-6. The selected node's group for the scene leads; the rest in the localized order.
    const std::string leadingGroup = ProtocolScenePolicy::groupName(scene, selectedNode.name);
    const std::string selectedAutomaticGroup =
        ProtocolScenePolicy::groupName(ProtocolScene::automatic, selectedNode.name);
    // Each name's collation key is made once; the names are valid UTF-8 (their entries were
    // written), so key order then byte order is the localized order. The plans stay where they
    // are; their positions are sorted (stable: equal names keep their order).
    std::vector<std::uint32_t> order;
    order.reserve(plans.size());
    std::vector<std::string_view> unsortedNames;
    unsortedNames.reserve(plans.size());
    std::vector<std::uint32_t> leading;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (plans[i].groupName == leadingGroup) {
            leading.push_back(static_cast<std::uint32_t>(i));
        } else {
            order.push_back(static_cast<std::uint32_t>(i));
            unsortedNames.push_back(plans[i].groupName);
        }
    }
    {
        const text::SortKeys keys = text::localizedStandardSortKeys(unsortedNames);
        std::vector<std::uint32_t> byKey(order.size());
        for (std::uint32_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
        std::stable_sort(byKey.begin(), byKey.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (const int c = keys[a].compare(keys[b]); c != 0) return c < 0;
            return unsortedNames[a] < unsortedNames[b];
        });
        std::vector<std::uint32_t> sorted = std::move(leading);
        sorted.reserve(plans.size());
        for (std::uint32_t i : byKey) sorted.push_back(order[i]);
        order = std::move(sorted);
    }

    // 7-8. Scene groups, then PROXY's members (the groups that were written).
    out += "\n\nproxy-groups:\n";
    const std::size_t groupsStart = out.size();
    std::vector<bool> written(plans.size(), false);
    for (std::uint32_t index : order) {
        const ProtocolScenePlan& plan = plans[index];
        const std::size_t start = out.size();
        if (out.size() != groupsStart) out += '\n';
        if (!appendProtocolSceneGroup(out, plan, plan.groupName == selectedAutomaticGroup)) {
            out.resize(start);
            continue;  // names were checked with the entries
        }
        written[index] = true;
    }

    // 9. Auto's members.
    out += "\n  - name: Auto\n    type: url-test\n    url: ";
    out += healthCheckURL;
    out += "\n    interval: 300\n    proxies:\n";
    bool firstMember = true;
    for (const RenderedNode& rendered : kept) {
        if (!firstMember) out += '\n';
        firstMember = false;
        appendMemberLine(out, rendered.hasVless() ? rendered.vlessName : rendered.hysteria2Name);
    }
    out += "\n  - name: PROXY\n    type: select\n    proxies:\n";
    firstMember = true;
    for (std::uint32_t index : order) {
        if (!written[index]) continue;
        if (!firstMember) out += '\n';
        firstMember = false;
        appendMemberLine(out, plans[index].groupName);
    }
    out += "\n  - name: GLOBAL\n    type: select\n    proxies:\n";
    out += "      - PROXY";
    out += "\n\nrules:\n";

    // 13. Rules, line by line.
    bool firstRule = true;
    const auto addRule = [&](auto... parts) {
        if (!firstRule) out += '\n';
        firstRule = false;
        (out += ... += parts);
    };
    for (std::string_view host : exitIPTestHosts) addRule("  - DOMAIN,", host, ",PROXY");
    const std::vector<std::string> websiteHosts =
        environment_.knownWebsiteHosts ? environment_.knownWebsiteHosts()
                                       : ProductionEndpointPolicy::builtInWebsiteHosts();
    for (const std::string& host : websiteHosts) {
        if (!isPlainHost(host)) {
            warnRuleLeftOut(host);
            continue;
        }
        addRule("  - DOMAIN,", host, ",PROXY");
    }
    for (std::string_view rule : fixedRules) addRule(rule);
    if (mode == ProxyMode::rule) addRule("  - DOMAIN-SUFFIX,cn,DIRECT");

    std::vector<std::string> serverRules;
    serverRules.reserve(kept.size() * 2);
    std::string host;
    std::string rule;
    const auto addServerRule = [&](const boost::json::object* protocol) {
        if (protocol == nullptr) return;
        const boost::json::value* server = protocol->if_contains("server");
        std::string serverText;
        std::string_view serverView;
        if (server != nullptr && server->is_string()) {
            serverView = std::string_view(server->get_string());
        } else {
            serverText = json::text(server);
            serverView = serverText;
        }
        switch (endpointRule(serverView, host, rule)) {
            case EndpointRuleOutcome::none:
                return;
            case EndpointRuleOutcome::refused:
                warnRuleLeftOut(host);
                return;
            case EndpointRuleOutcome::rule:
                // A node's protocols usually share their server.
                if (serverRules.empty() || serverRules.back() != rule) serverRules.push_back(rule);
                return;
        }
    };
    for (const RenderedNode& rendered : kept) {
        addServerRule(rendered.slots.vless);
        addServerRule(rendered.slots.hysteria2);
    }
    std::sort(serverRules.begin(), serverRules.end());
    serverRules.erase(std::unique(serverRules.begin(), serverRules.end()), serverRules.end());
    for (const std::string& serverRule : serverRules) addRule(serverRule);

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
    return out;
}

}  // namespace tavrin::config
