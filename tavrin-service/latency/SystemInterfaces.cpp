// The Linux listing of network interfaces behind listSystemInterfaces().
#include "tavrin-service/latency/DirectInterfaces.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// Netlink structures are read by copying them out of the receive buffer: no casts, no
// alignment assumptions.
template <class T>
std::optional<T> readAt(const char* data, std::size_t size, std::size_t offset) {
    if (offset > size || size - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// One route message's table and output devices (the plain one and multipath hops).
void readRouteAttributes(const char* data, std::size_t begin, std::size_t end, unsigned& table,
                         std::vector<unsigned>& outputDevices) {
    for (std::size_t a = begin; a < end;) {
        const auto attribute = readAt<rtattr>(data, end, a);
        if (!attribute || attribute->rta_len < sizeof(rtattr) || attribute->rta_len > end - a) {
            return;
        }
        const std::size_t payload = a + align4(sizeof(rtattr));
        const std::size_t payloadEnd = a + attribute->rta_len;
        if (attribute->rta_type == RTA_TABLE) {
            if (const auto value = readAt<std::uint32_t>(data, payloadEnd, payload)) table = *value;
        } else if (attribute->rta_type == RTA_OIF) {
            if (const auto value = readAt<std::uint32_t>(data, payloadEnd, payload)) {
                outputDevices.push_back(*value);
            }
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            for (std::size_t h = payload; h < payloadEnd;) {
                const auto hop = readAt<rtnexthop>(data, payloadEnd, h);
                if (!hop || hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > payloadEnd - h) {
                    break;
                }
                outputDevices.push_back(static_cast<unsigned>(hop->rtnh_ifindex));
                h += align4(hop->rtnh_len);
            }
        }
        a += align4(attribute->rta_len);
    }
}

// Adds the devices of the main table's default routes; false once the dump has ended.
bool collectDefaultRouteDevices(const char* data, std::size_t size, std::set<unsigned>& devices) {
    for (std::size_t offset = 0; offset < size;) {
        const auto header = readAt<nlmsghdr>(data, size, offset);
        if (!header || header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) {
            return false;
        }
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return false;
        const std::size_t end = offset + header->nlmsg_len;
        const std::size_t body = offset + align4(sizeof(nlmsghdr));
        const auto route = readAt<rtmsg>(data, end, body);
        if (header->nlmsg_type == RTM_NEWROUTE && route && route->rtm_dst_len == 0 &&
            route->rtm_type == RTN_UNICAST) {
            unsigned table = route->rtm_table;
            std::vector<unsigned> outputDevices;
            readRouteAttributes(data, body + align4(sizeof(rtmsg)), end, table, outputDevices);
            if (table == RT_TABLE_MAIN) {
                for (const unsigned device : outputDevices) {
                    if (device != 0) devices.insert(device);
                }
            }
        }
        offset += align4(header->nlmsg_len);
    }
    return true;
}

// Routes of the main table to 0/0 or ::/0; their output devices (multipath included).
std::set<unsigned> defaultRouteDevices() {
    std::set<unsigned> devices;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return devices;
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });

    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return devices;
    }

    std::array<char, 32768> buffer{};
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The kernel answers a dump at once; the bound only guards against a stuck socket.
        if (::poll(&pfd, 1, 2000) <= 0) return devices;
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received <= 0) return devices;
        if (!collectDefaultRouteDevices(buffer.data(), static_cast<std::size_t>(received),
                                        devices)) {
            return devices;
        }
    }
}

SystemInterface::Device deviceKind(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return SystemInterface::Device::unknown;
    }
    std::error_code ec;
    const auto resolved = std::filesystem::canonical("/sys/class/net/" + name, ec);
    if (ec) return SystemInterface::Device::unknown;
    return resolved.string().find("/devices/virtual/") != std::string::npos
               ? SystemInterface::Device::virtualOnly
               : SystemInterface::Device::physical;
}

}  // namespace

Result<std::vector<SystemInterface>> listSystemInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return latencyError("listing network interfaces failed: " + errnoText(errno));
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);

    std::vector<SystemInterface> interfaces;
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
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        interface.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
        interface.addresses.emplace();
        interface.device = deviceKind(interface.name);
        interfaces.push_back(std::move(interface));
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        SystemInterface* interface = byName(entry->ifa_name);
        if (interface == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            interface->addresses->push_back(ip::address_v4(bytes));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            interface->addresses->push_back(ip::address_v6(bytes));
        }
    }
    const std::set<unsigned> defaults = defaultRouteDevices();
    for (auto& interface : interfaces) {
        interface.carriesDefaultRoute = defaults.count(interface.index) > 0;
    }
    return interfaces;
}

}  // namespace tavrin::service
