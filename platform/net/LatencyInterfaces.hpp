#pragma once
#include "TAVRINMacRoutingCore/nodes/NodeLatencyProbe.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// The name fragments that keep an interface out of latency measurements wherever they occur
// in its lower-cased name: tunnels, virtual machines' and containers' networks, the proxy's
// own, and Linux's virtual kinds (veth pairs, bridges, WireGuard, dummies).
inline constexpr std::string_view latencyExcludedNameParts[] = {
    "lo",    "utun",   "tun",   "tap",    "bridge", "awdl",       "llw",    "anpi",      "tavrin",
    "clash", "mihomo", "vmnet", "vmware", "vbox",   "virtualbox", "docker", "tailscale", "zerotier",
    "veth",  "virbr",  "br-",   "vnet",   "lxc",    "wg",         "dummy",
};

// Wi-Fi, wired or cellular, with a non-empty name free of the excluded fragments.
bool isPhysicalInterface(const LatencyInterface& interface);

// The kind of an interface from /sys/class/net/<name> under `sysfsRoot`: loopback by its type,
// Wi-Fi with a "wireless" or "phy80211" entry, cellular by DEVTYPE=wwan, wired when backed by
// a device, else other (virtual devices have no "device" link).
LatencyInterface::Kind interfaceKind(const std::string& name,
                                     const std::string& sysfsRoot = "/sys/class/net");

// The interfaces that are up and hold an address (getifaddrs), with their kind; those that
// pass isPhysicalInterface, one per name, sorted by name in code-point order.
LatencyInterfaceSnapshot physicalInterfaces();
// The filter and order over a given list.
LatencyInterfaceSnapshot physicalInterfaces(const std::vector<LatencyInterface>& listed);

}  // namespace tavrin::platform
