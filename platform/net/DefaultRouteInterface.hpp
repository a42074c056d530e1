#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tavrin::platform {

// The device of the machine's IPv4 default route in the main routing table, read from the
// kernel over rtnetlink (no process runs); IPv6 is asked when there is no IPv4 default route.
// Empty when there is none or netlink cannot be read.
std::string defaultRouteInterfaceName();

// The output interface index of the best default route in one RTM_GETROUTE dump reply: the
// unicast route of the main table with a zero-length destination and the lowest priority.
// Nothing when the bytes hold none. Malformed messages end the reading.
std::optional<std::uint32_t> defaultRouteInterfaceIndex(std::span<const std::uint8_t> dump);

// Every output device of the main table's unicast default routes in one dump, multipath hops
// included (device 0 left out). Malformed messages end the reading.
std::set<std::uint32_t> defaultRouteInterfaceIndices(std::span<const std::uint8_t> dump);

// One RTM_GETROUTE dump of an address family (AF_INET, AF_INET6) from the kernel, up to its
// NLMSG_DONE; nothing on any socket failure.
std::optional<std::vector<std::uint8_t>> routeDump(unsigned char family);

}  // namespace tavrin::platform
