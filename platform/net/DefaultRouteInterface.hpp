#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin::platform {

// The device of the machine's IPv4 default route in the main routing table, read from the
// kernel over rtnetlink (no process runs); IPv6 is asked when there is no IPv4 default route.
// Empty when there is none or netlink cannot be read.
std::string defaultRouteInterfaceName();

// The output interface index of the best default route in one RTM_GETROUTE dump reply: the
// unicast route of the main table with a zero-length destination and the lowest priority.
// Nothing when the bytes hold none. Malformed messages end the reading.
std::optional<std::uint32_t> defaultRouteInterfaceIndex(std::span<const std::uint8_t> dump);

}  // namespace tavrin::platform
