#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::service {

// A network interface as the system lists it.
struct SystemInterface {
    enum class Device {
        unknown,      // no sysfs entry to tell
        physical,     // backed by hardware
        virtualOnly,  // under /sys/devices/virtual (bridges, veth, tunnels, ...)
    };

    unsigned index = 0;
    std::string name;
    bool up = false;
    // Operationally up: the link has a carrier.
    bool running = false;
    bool loopback = false;
    std::vector<std::uint8_t> hardwareAddress;
    // Nothing when the addresses could not be read.
    std::optional<std::vector<boost::asio::ip::address>> addresses;
    Device device = Device::unknown;
    // The main table's default route leaves through it.
    bool carriesDefaultRoute = false;
};

// One usable address of a physical interface: the measurement resolves and pings from it.
struct DirectInterface {
    unsigned index = 0;
    std::string name;
    boost::asio::ip::address ip;

    bool isIPv4() const;
};

// The words that mark an interface (by its name or hardware address text) as a tunnel, a
// virtual machine's or container's network, or the proxy's own.
inline constexpr const char* virtualInterfaceNameParts[] = {
    "tun",    "wintun",     "tap",     "tavrin", "clash",     "mihomo",   "loopback", "hyper-v",
    "vmware", "virtualbox", "virtual", "docker", "tailscale", "zerotier", "npcap",
};

// "aa:bb:..." in lower-case hex.
std::string hardwareAddressText(const std::vector<std::uint8_t>& address);

// Up with a carrier, not loopback, with a hardware address, free of the virtual words, and
// either the default route's device or not known to be virtual.
bool isDirectInterface(const SystemInterface& interface);

// Whether an interface address may send the measurement: not loopback, multicast,
// unspecified or link-local.
bool isUsableDirectAddress(const boost::asio::ip::address& address);

// The candidates: default-route devices first, then the rest in the system's order; one per
// usable address. "no direct network interface found" when there is none.
Result<std::vector<DirectInterface>> directInterfaces(const std::vector<SystemInterface>& system);

// The system's interfaces: getifaddrs for flags, hardware and IP addresses; /sys/class/net for
// virtual devices; a netlink route dump for the default route's devices.
Result<std::vector<SystemInterface>> listSystemInterfaces();

// IPv4-mapped IPv6 addresses count as IPv4 (and are given in their IPv4 form).
boost::asio::ip::address unmappedAddress(const boost::asio::ip::address& address);

}  // namespace tavrin::service
