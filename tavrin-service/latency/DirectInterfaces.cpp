/*
 * Decides which network interfaces and addresses a direct latency measurement may start from.
 * directInterfaces runs the system's list through isDirectInterface, then each address through
 * isUsableDirectAddress, and returns one candidate per surviving address. Addresses are unmapped
 * before they are judged or stored, so the family a candidate reports is the one its traffic uses.
 */
#include "tavrin-service/latency/DirectInterfaces.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

namespace tavrin::service {

namespace ip = boost::asio::ip;

bool DirectInterface::isIPv4() const {
    return unmappedAddress(ip).is_v4();
}

ip::address unmappedAddress(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Each byte gives two digits, high half first, so {0x0a, 0x1b} becomes "0a:1b"; an empty address
// gives an empty string.
std::string hardwareAddressText(const std::vector<std::uint8_t>& address) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) out += ':';
        out += hex[address[i] >> 4];
        out += hex[address[i] & 0xF];
    }
    return out;
}

bool isDirectInterface(const SystemInterface& interface) {
    if (!interface.up || !interface.running || interface.loopback) return false;
    if (interface.hardwareAddress.empty()) return false;
    // The match is on substrings of the lower-cased text, so "utun3" is refused because it
    // contains "tun". Carrying the default route doesn't rescue such an interface, since that test
    // comes later.
    const std::string label =
        text::lowercased(interface.name + " " + hardwareAddressText(interface.hardwareAddress));
    for (const char* part : virtualInterfaceNameParts) {
        if (label.find(part) != std::string::npos) return false;
    }
    // In a container or a virtual machine the way out is itself a virtual device; it still is
    // the machine's physical network.
    return interface.carriesDefaultRoute ||
           interface.device != SystemInterface::Device::virtualOnly;
}

bool isUsableDirectAddress(const ip::address& raw) {
    const ip::address address = unmappedAddress(raw);
    if (address.is_loopback() || address.is_multicast() || address.is_unspecified()) return false;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return !(bytes[0] == 169 && bytes[1] == 254);
    }
    return !address.to_v6().is_link_local();
}

Result<std::vector<DirectInterface>> directInterfaces(const std::vector<SystemInterface>& system) {
    std::vector<DirectInterface> candidates;
    // Two passes put default-route interfaces first and keep the system's order within each group.
    // The order matters because measureDirectLatency cuts the list at maxCandidates.
    for (const bool defaultRoutePass : {true, false}) {
        for (const SystemInterface& interface : system) {
            if (interface.carriesDefaultRoute != defaultRoutePass) continue;
            if (!isDirectInterface(interface) || !interface.addresses) continue;
            for (const ip::address& address : *interface.addresses) {
                if (!isUsableDirectAddress(address)) continue;
                candidates.push_back(
                    DirectInterface{interface.index, interface.name, unmappedAddress(address)});
            }
        }
    }
    if (candidates.empty()) return latencyError("no direct network interface found");
    return candidates;
}

}  // namespace tavrin::service
