#include "platform/net/DefaultRouteInterface.hpp"

#include "platform/process/UniqueFd.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace tavrin::platform {

namespace {

template <class T>
T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

constexpr std::size_t align4(std::size_t length) {
    return (length + 3) & ~static_cast<std::size_t>(3);
}

struct Candidate {
    std::uint32_t index = 0;
    std::uint32_t priority = 0;
};

// One route message (header included); the route's candidate when it is a default route.
std::optional<Candidate> readRoute(std::span<const std::uint8_t> message) {
    const std::size_t headerLength = align4(sizeof(nlmsghdr));
    if (message.size() < headerLength + sizeof(rtmsg)) return std::nullopt;
    const auto route = readAt<rtmsg>(message, headerLength);
    if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return std::nullopt;
    std::uint32_t table = route.rtm_table;
    std::optional<std::uint32_t> index;
    std::uint32_t priority = 0;
    std::size_t offset = headerLength + align4(sizeof(rtmsg));
    while (offset + sizeof(rtattr) <= message.size()) {
        const auto attribute = readAt<rtattr>(message, offset);
        if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > message.size()) {
            break;
        }
        const std::size_t payload = offset + align4(sizeof(rtattr));
        const std::size_t payloadLength = attribute.rta_len - align4(sizeof(rtattr));
        if (payloadLength >= sizeof(std::uint32_t)) {
            const auto word = readAt<std::uint32_t>(message, payload);
            if (attribute.rta_type == RTA_OIF) index = word;
            if (attribute.rta_type == RTA_PRIORITY) priority = word;
            if (attribute.rta_type == RTA_TABLE) table = word;
        }
        offset += align4(attribute.rta_len);
    }
    if (table != RT_TABLE_MAIN || !index || *index == 0) return std::nullopt;
    return Candidate{*index, priority};
}

// Netlink structures are read by copying them out of the receive buffer: no casts, no
// alignment assumptions; nothing when the bytes run out.
template <class T>
std::optional<T> readCopied(const char* data, std::size_t size, std::size_t offset) {
    if (offset > size || size - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

constexpr std::size_t alignedLength(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// One route message's table and output devices (the plain one and multipath hops).
void readRouteAttributes(const char* data, std::size_t begin, std::size_t end, unsigned& table,
                         std::vector<unsigned>& outputDevices) {
    for (std::size_t a = begin; a < end;) {
        const auto attribute = readCopied<rtattr>(data, end, a);
        if (!attribute || attribute->rta_len < sizeof(rtattr) || attribute->rta_len > end - a) {
            return;
        }
        const std::size_t payload = a + alignedLength(sizeof(rtattr));
        const std::size_t payloadEnd = a + attribute->rta_len;
        if (attribute->rta_type == RTA_TABLE) {
            if (const auto value = readCopied<std::uint32_t>(data, payloadEnd, payload))
                table = *value;
        } else if (attribute->rta_type == RTA_OIF) {
            if (const auto value = readCopied<std::uint32_t>(data, payloadEnd, payload)) {
                outputDevices.push_back(*value);
            }
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            for (std::size_t h = payload; h < payloadEnd;) {
                const auto hop = readCopied<rtnexthop>(data, payloadEnd, h);
                if (!hop || hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > payloadEnd - h) {
                    break;
                }
                outputDevices.push_back(static_cast<unsigned>(hop->rtnh_ifindex));
                h += alignedLength(hop->rtnh_len);
            }
        }
        a += alignedLength(attribute->rta_len);
    }
}

// Adds the devices of the main table's default routes; false once the dump has ended.
bool collectDefaultRouteDevices(const char* data, std::size_t size, std::set<unsigned>& devices) {
    for (std::size_t offset = 0; offset < size;) {
        const auto header = readCopied<nlmsghdr>(data, size, offset);
        if (!header || header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) {
            return false;
        }
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return false;
        const std::size_t end = offset + header->nlmsg_len;
        const std::size_t body = offset + alignedLength(sizeof(nlmsghdr));
        const auto route = readCopied<rtmsg>(data, end, body);
        if (header->nlmsg_type == RTM_NEWROUTE && route && route->rtm_dst_len == 0 &&
            route->rtm_type == RTN_UNICAST) {
            unsigned table = route->rtm_table;
            std::vector<unsigned> outputDevices;
            readRouteAttributes(data, body + alignedLength(sizeof(rtmsg)), end, table,
                                outputDevices);
            if (table == RT_TABLE_MAIN) {
                for (const unsigned device : outputDevices) {
                    if (device != 0) devices.insert(device);
                }
            }
        }
        offset += alignedLength(header->nlmsg_len);
    }
    return true;
}

}  // namespace

// The dump of one address family; nothing on any socket failure.
std::optional<std::vector<std::uint8_t>> routeDump(unsigned char family) {
    const platform::UniqueFd owned(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!owned) return std::nullopt;
    const int fd = owned.get();
    // The kernel answers at once; the limit only guards against a wedged socket.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }

    std::vector<std::uint8_t> dump;
    std::array<std::uint8_t, 16384> buffer{};
    // A routing table dump ends with NLMSG_DONE; the bound keeps a huge table from growing
    // without limit.
    while (dump.size() < (8u << 20)) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        const auto size = static_cast<std::size_t>(got);
        dump.insert(dump.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
        std::size_t offset = 0;
        const std::span<const std::uint8_t> chunk(buffer.data(), size);
        while (offset + sizeof(nlmsghdr) <= size) {
            const auto header = readAt<nlmsghdr>(chunk, offset);
            if (header.nlmsg_len < sizeof(nlmsghdr)) return std::nullopt;
            if (header.nlmsg_type == NLMSG_DONE) return dump;
            if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            offset += align4(header.nlmsg_len);
        }
    }
    return std::nullopt;
}

std::set<std::uint32_t> defaultRouteInterfaceIndices(std::span<const std::uint8_t> dump) {
    std::set<unsigned> devices;
    collectDefaultRouteDevices(reinterpret_cast<const char*>(dump.data()), dump.size(), devices);
    return {devices.begin(), devices.end()};
}

std::optional<std::uint32_t> defaultRouteInterfaceIndex(std::span<const std::uint8_t> dump) {
    std::optional<Candidate> best;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= dump.size()) {
        const auto header = readAt<nlmsghdr>(dump, offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || offset + header.nlmsg_len > dump.size()) break;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) break;
        if (header.nlmsg_type == RTM_NEWROUTE) {
            const auto candidate = readRoute(dump.subspan(offset, header.nlmsg_len));
            if (candidate && (!best || candidate->priority < best->priority)) best = candidate;
        }
        offset += align4(header.nlmsg_len);
    }
    if (!best) return std::nullopt;
    return best->index;
}

std::string defaultRouteInterfaceName() {
    for (unsigned char family :
         {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
        const auto dump = routeDump(family);
        if (!dump) continue;
        const auto index = defaultRouteInterfaceIndex(*dump);
        if (!index) continue;
        std::array<char, IF_NAMESIZE> name{};
        if (::if_indextoname(*index, name.data()) != nullptr) return std::string(name.data());
    }
    return {};
}

}  // namespace tavrin::platform
