// The Linux listing of network interfaces behind listSystemInterfaces().
#include "platform/net/DefaultRouteInterface.hpp"
#include "tavrin-service/latency/DirectInterfaces.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

namespace tavrin::service {

namespace {

namespace ip = boost::asio::ip;

std::string errnoText(int error) {
    return std::system_category().message(error);
}

SystemInterface::Device deviceKind(const std::string& name) {
    // The name becomes part of a path below, so names that would lead out of the folder or to the
    // folder itself are turned away.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return SystemInterface::Device::unknown;
    }
    std::error_code ec;
    // Entries in /sys/class/net are links into the device tree. For lo the link resolves to
    // /sys/devices/virtual/net/lo, which makes it virtualOnly.
    const auto resolved = std::filesystem::canonical("/sys/class/net/" + name, ec);
    if (ec) return SystemInterface::Device::unknown;
    return resolved.string().find("/devices/virtual/") != std::string::npos
               ? SystemInterface::Device::virtualOnly
               : SystemInterface::Device::physical;
}

}  // namespace

// Goes through the getifaddrs list twice, first to create one record per interface from its link
// entry, then to attach the IP addresses by name. Default routes are marked last, by interface
// index.
Result<std::vector<SystemInterface>> listSystemInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return latencyError("listing network interfaces failed: " + errnoText(errno));
    }
    // Frees the list on every way out. The records copy what they need, as the entries die with
    // it.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);

    std::vector<SystemInterface> interfaces;
    // The pointer returned is good only until interfaces grows; the second pass relies on adding
    // no records.
    const auto byName = [&interfaces](const char* name) -> SystemInterface* {
        for (auto& interface : interfaces) {
            if (interface.name == name) return &interface;
        }
        return nullptr;
    };
    // The link entries come first, in the kernel's order of interfaces.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (byName(entry->ifa_name) != nullptr) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        SystemInterface interface;
        interface.index = static_cast<unsigned>(link->sll_ifindex);
        interface.name = entry->ifa_name;
        interface.up = (entry->ifa_flags & IFF_UP) != 0;
        interface.running = (entry->ifa_flags & IFF_RUNNING) != 0;
        interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // sll_addr has room for 8 bytes but sll_halen can be larger, as with InfiniBand's 20, so
        // the length is bounded before copying.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
        // Creates an empty list, so an interface without addresses differs from one whose
        // addresses are unset, and the second pass can append directly.
        interface.addresses.emplace();
        interface.device = deviceKind(interface.name);
        interfaces.push_back(std::move(interface));
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        SystemInterface* interface = byName(entry->ifa_name);
        // An address listed under a name that had no link entry is skipped.
        if (interface == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ip::address_v4::bytes_type bytes{};
            // The bytes are already in network order, which is what address_v4 expects, so they
            // are copied without swapping.
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            interface->addresses->push_back(ip::address_v4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // Only the 16 address bytes are taken; the scope id of a link-local address is not
            // carried over.
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            interface->addresses->push_back(ip::address_v6(bytes));
        }
    }
    std::set<std::uint32_t> defaults;
    for (unsigned char family :
         {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
        // A family whose route dump fails adds nothing: its default routes go unmarked, and the
        // listing still succeeds.
        if (const auto dump = platform::routeDump(family)) {
            defaults.merge(platform::defaultRouteInterfaceIndices(*dump));
        }
    }
    for (auto& interface : interfaces) {
        interface.carriesDefaultRoute = defaults.count(interface.index) > 0;
    }
    return interfaces;
}

}  // namespace tavrin::service
