#include "platform/net/LatencyInterfaces.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace tavrin::platform {

namespace {

std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool fileHasLine(const std::filesystem::path& path, std::string_view wanted) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line == wanted) return true;
    }
    return false;
}

}  // namespace

bool isPhysicalInterface(const LatencyInterface& interface) {
    using Kind = LatencyInterface::Kind;
    if (interface.kind != Kind::wifi && interface.kind != Kind::wired &&
        interface.kind != Kind::cellular)
        return false;
    const auto name = text::lowercased(text::trimWhitespaceAndNewlines(interface.name));
    if (name.empty()) return false;
    // "lo" only as a prefix: as a fragment it would refuse Linux's "wlo1" Wi-Fi names.
    if (name.starts_with("lo")) return false;
    for (const auto part : latencyExcludedNameParts) {
        if (part == "lo") continue;
        if (name.find(part) != std::string::npos) return false;
    }
    return true;
}

LatencyInterface::Kind interfaceKind(const std::string& name, const std::string& sysfsRoot) {
    using Kind = LatencyInterface::Kind;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(sysfsRoot) / name;
    if (name.empty() || name.find('/') != std::string::npos || !std::filesystem::exists(dir, ec))
        return Kind::other;
    if (readFirstLine(dir / "type") == "772") return Kind::loopback;  // ARPHRD_LOOPBACK
    if (std::filesystem::exists(dir / "wireless", ec) ||
        std::filesystem::exists(dir / "phy80211", ec))
        return Kind::wifi;
    if (fileHasLine(dir / "uevent", "DEVTYPE=wwan")) return Kind::cellular;
    if (std::filesystem::exists(dir / "device", ec)) return Kind::wired;
    return Kind::other;
}

LatencyInterfaceSnapshot physicalInterfaces(const std::vector<LatencyInterface>& listed) {
    // A later interface of the same name replaces the earlier one.
    std::map<std::string, LatencyInterface> byName;
    for (const auto& interface : listed) {
        if (isPhysicalInterface(interface)) byName[interface.name] = interface;
    }
    LatencyInterfaceSnapshot snapshot;
    for (auto& [name, interface] : byName) snapshot.interfaces.push_back(interface);
    return snapshot;
}

LatencyInterfaceSnapshot physicalInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<LatencyInterface> listed;
    std::set<std::string> seen;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        std::string name(entry->ifa_name);
        if (!seen.insert(name).second) continue;
        const auto kind = (entry->ifa_flags & IFF_LOOPBACK) != 0 ? LatencyInterface::Kind::loopback
                                                                 : interfaceKind(name);
        listed.push_back({std::move(name), kind});
    }
    ::freeifaddrs(list);
    return physicalInterfaces(listed);
}

}  // namespace tavrin::platform
