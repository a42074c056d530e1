#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The connected VPN services of this machine, one line each in the form the conflict policy
// reads (`* (Connected) <id> <kind> "<name>"`): NetworkManager's active VPN, WireGuard and TUN
// connections over the system bus when NetworkManager answers, else the TUN and WireGuard
// interfaces that are up under <sysRoot>/class/net. `ownDevice` (our own TUN device) is left
// out. Empty when nothing is found or nothing can be read.
std::string externalTunConnectionList(std::string_view ownDevice,
                                      const std::filesystem::path& sysRoot = "/sys",
                                      bool askNetworkManager = true);

// The /sys part alone.
std::string tunInterfaceConnectionList(std::string_view ownDevice,
                                       const std::filesystem::path& sysRoot = "/sys");

}  // namespace tavrin::platform
