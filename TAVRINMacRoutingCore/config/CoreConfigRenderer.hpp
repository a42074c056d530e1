#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::config {

// What rendering needs of the machine and of the rest of the system. Every member may be left
// empty: no interface line, only the built-in website hosts, no stored LAN password, no log.
struct CoreConfigEnvironment {
    // The device of the default route (on Linux read through netlink), empty when there is none.
    std::function<std::string()> defaultRouteInterface;
    // The service's website hosts, in order.
    std::function<std::vector<std::string>()> knownWebsiteHosts;
    // The hosts of the connection checks through the core. Their rules come before the user's,
    // so that a user rule never sends a check where it cannot reach.
    std::vector<std::string> checkHosts;
    // The stored LAN sharing password, made on first use.
    std::function<Result<std::string>()> storedLANPassword;
    // Receives the renderer's log lines: the level ("warn") and the message.
    std::function<void(std::string_view level, std::string_view message)> log;
    // The language of the log lines; empty: the current language.
    std::string language;
    // The most threads a large node list's entries are written on, the caller's included; 0:
    // the renderer's choice, 1: the caller's thread alone.
    std::size_t renderThreads = 0;
};

// The runtime manager's values that the document carries.
struct RuntimeControllerFields {
    std::int64_t activeControllerPort = 19090;
    std::string controllerSecret;
    bool usesPrivilegedHelper = false;
};

// The proxy core's configuration document, built as text piece by piece. Values that could
// break the document are quoted or checked against a strict grammar; a rule that fails its
// check is left out, and so is a node whose entry holds a value that cannot be written, each
// with a "warn" log line. Keeps no state; runs on the caller's thread, which alone logs (the
// entries of a large node list are written on a few threads of the render's own meanwhile).
class CoreConfigRenderer {
public:
    // A plain-HTTP connectivity check that answers every request with an empty 204.
    static constexpr std::string_view healthCheckURL = "http://www.gstatic.com/generate_204";
    // The hosts the exit-IP test queries, in its order: IP information in JSON, IP
    // geolocation, the content-delivery network's trace page.
    static constexpr std::array<std::string_view, 3> exitIPTestHosts{"ipinfo.io", "api.ip.sb",
                                                                     "www.cloudflare.com"};

    CoreConfigRenderer(RuntimeControllerFields fields, CoreConfigEnvironment environment);

    // The whole document; fails only in the LAN credential steps.
    Result<std::string> renderConfig(ProxyMode mode, ProtocolScene scene,
                                     const std::vector<ProxyNode>& nodes,
                                     const ProxyNode& selectedNode, std::int64_t mixedPort,
                                     bool lanSharing, const AccountRoutingSnapshot& routing,
                                     const std::optional<std::string>& lanPassword) const;
    // The same written into `buffer`, whose content is dropped and whose room is kept: a caller
    // that renders large documents again and again keeps the memory between renders.
    Result<std::string> renderConfig(ProxyMode mode, ProtocolScene scene,
                                     const std::vector<ProxyNode>& nodes,
                                     const ProxyNode& selectedNode, std::int64_t mixedPort,
                                     bool lanSharing, const AccountRoutingSnapshot& routing,
                                     const std::optional<std::string>& lanPassword,
                                     std::string buffer) const;

    // One scene group (no leading or trailing line feed); nothing for a name that is not UTF-8.
    static std::optional<std::string> renderProtocolSceneGroup(const ProtocolScenePlan& plan,
                                                               bool isSelected);
    // The same appended to `out`; false, and `out` as it was, for a name that is not UTF-8.
    static bool appendProtocolSceneGroup(std::string& out, const ProtocolScenePlan& plan,
                                         bool isSelected);
    // The direct rule for a proxy server's address; nothing for an empty host and, with a
    // "warn" line, for one that is neither a host name nor an IP literal.
    std::optional<std::string> nodeEndpointRule(std::string_view server) const;
    // The default route's device when it is a physical interface, else empty.
    std::string physicalInterfaceName() const;
    // Letters and digits only, and not a tunnel, loopback, bridge or container device.
    static bool isPhysicalInterfaceName(std::string_view name);

    const RuntimeControllerFields& fields() const { return fields_; }
    RuntimeControllerFields& fields() { return fields_; }

private:
    // The document's sections, written in order into one buffer by renderConfig.
    struct RenderContext;
    Result<std::string> lanBlock(bool lanSharing,
                                 const std::optional<std::string>& lanPassword) const;
    void writeHeader(RenderContext& context, std::string_view lan) const;
    void writeProxies(RenderContext& context) const;
    static void planSceneGroups(RenderContext& context);
    static void writeGroups(RenderContext& context);
    void writeRules(RenderContext& context) const;

    void warn(std::string_view message) const;
    void warnRuleLeftOut(std::string_view value) const;
    void warnNodeLeftOut(std::string_view name) const;
    std::string language() const;

    RuntimeControllerFields fields_;
    CoreConfigEnvironment environment_;
};

}  // namespace tavrin::config
