/*
 * Checks how the interface of the default route is read from a Linux rtnetlink route dump. The
 * tests describe routes in a small struct, turn them into the bytes a dump would hold, and pass
 * those to two readers, one for the best device and one for the set of all devices. Bytes that are
 * cut short or make no sense must give an empty answer. One last test asks the running kernel
 * itself.
 */
#include "platform/net/DefaultRouteInterface.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavrin::platform {
namespace {

// The defaults describe a unicast default route in the main table, since a destination length of 0
// matches any address.
struct Route {
    unsigned char dstLength = 0;
    unsigned char type = RTN_UNICAST;
    unsigned char table = RT_TABLE_MAIN;
    // 0 stands for no device, and the attribute is then left out.
    std::uint32_t oif = 0;
    // An empty value leaves the metric out of the message, while 0 writes it as 0.
    std::optional<std::uint32_t> priority;
    std::vector<std::uint32_t> hops;  // multipath next hops' devices
};

// Appends one attribute with a 32-bit value in host byte order. RTA_LENGTH(4) gives 8, four bytes
// of header and four of value, so the next attribute starts aligned without padding.
void appendAttribute(std::vector<std::uint8_t>& out, unsigned short type, std::uint32_t value) {
    rtattr attribute{};
    attribute.rta_len = RTA_LENGTH(sizeof(value));
    attribute.rta_type = type;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&attribute);
    out.insert(out.end(), bytes, bytes + sizeof(attribute));
    const auto* payload = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), payload, payload + sizeof(value));
}

// Lays the messages end to end as the kernel does: header, route, attributes, then a closing
// message. All parts are multiples of four bytes long, so no padding is written between them.
std::vector<std::uint8_t> dump(const std::vector<Route>& routes) {
    std::vector<std::uint8_t> out;
    for (const Route& route : routes) {
        std::vector<std::uint8_t> body(sizeof(rtmsg));
        rtmsg message{};
        message.rtm_family = 2;
        message.rtm_dst_len = route.dstLength;
        message.rtm_type = route.type;
        message.rtm_table = route.table;
        std::memcpy(body.data(), &message, sizeof(message));
        if (route.oif != 0) appendAttribute(body, RTA_OIF, route.oif);
        if (route.priority) appendAttribute(body, RTA_PRIORITY, *route.priority);
        if (!route.hops.empty()) {
            rtattr multipath{};
            multipath.rta_type = RTA_MULTIPATH;
            // The length covers the attribute header and the hops nested in it: three hops of 8
            // bytes give 4 + 24 = 28.
            multipath.rta_len =
                static_cast<unsigned short>(RTA_LENGTH(route.hops.size() * sizeof(rtnexthop)));
            const auto* head = reinterpret_cast<const std::uint8_t*>(&multipath);
            body.insert(body.end(), head, head + sizeof(multipath));
            for (std::uint32_t device : route.hops) {
                rtnexthop hop{};
                // A reader steps from hop to hop by this length; the hops carry no attributes of
                // their own.
                hop.rtnh_len = sizeof(rtnexthop);
                hop.rtnh_ifindex = static_cast<int>(device);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&hop);
                body.insert(body.end(), bytes, bytes + sizeof(hop));
            }
        }
        // The header is made after the body because it states the full size. A route with device
        // and metric has 12 + 8 + 8 bytes of body, so with the 16-byte header the length is 44.
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
        header.nlmsg_type = RTM_NEWROUTE;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
        out.insert(out.end(), bytes, bytes + sizeof(header));
        out.insert(out.end(), body.begin(), body.end());
    }
    nlmsghdr done{};
    // The closing message counts 20 bytes: its header and the four zero bytes appended below.
    done.nlmsg_len = NLMSG_LENGTH(4);
    done.nlmsg_type = NLMSG_DONE;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&done);
    out.insert(out.end(), bytes, bytes + sizeof(done));
    out.insert(out.end(), 4, 0);
    return out;
}

TEST(DefaultRouteInterface, PicksTheBestMainTableDefaultRoute) {
    const auto bytes = dump({
        {24, RTN_UNICAST, RT_TABLE_MAIN, 7, 0, {}},     // not a default route
        {0, RTN_UNICAST, RT_TABLE_LOCAL, 8, 0, {}},     // another table
        {0, RTN_UNREACHABLE, RT_TABLE_MAIN, 9, 0, {}},  // not unicast
        {0, RTN_UNICAST, RT_TABLE_MAIN, 3, 600, {}},
        {0, RTN_UNICAST, RT_TABLE_MAIN, 2, 100, {}},  // the lowest metric wins
        {0, RTN_UNICAST, RT_TABLE_MAIN, 0, 10, {}},   // no device
    });
    // Device 2 wins with metric 100 over device 3 with 600. The routes with lower metrics drop out
    // first, each for the reason beside it.
    EXPECT_EQ(defaultRouteInterfaceIndex(bytes), 2u);
    // With no default route at all the answer is empty, not device 0.
    EXPECT_EQ(defaultRouteInterfaceIndex(dump({{24, RTN_UNICAST, RT_TABLE_MAIN, 7, 0, {}}})),
              std::nullopt);
}

TEST(DefaultRouteInterface, ListsEveryDeviceOfTheMainTableDefaultRoutes) {
    const auto bytes = dump({
        {24, RTN_UNICAST, RT_TABLE_MAIN, 7, 0, {}},     // not a default route
        {0, RTN_UNICAST, RT_TABLE_LOCAL, 8, 0, {}},     // another table
        {0, RTN_UNREACHABLE, RT_TABLE_MAIN, 9, 0, {}},  // not unicast
        {0, RTN_UNICAST, RT_TABLE_MAIN, 3, 600, {}},
        {0, RTN_UNICAST, RT_TABLE_MAIN, 2, 100, {}},
        {0, RTN_UNICAST, RT_TABLE_MAIN, 0, 50, {5, 6, 0}},  // multipath; device 0 left out
    });
    // Metrics play no part here: device 3 is listed despite its 600, and the hops 5 and 6 stand
    // beside the single devices.
    EXPECT_EQ(defaultRouteInterfaceIndices(bytes), (std::set<std::uint32_t>{2, 3, 5, 6}));
    // Read as a header, these bytes claim a length far beyond the 64 that are there.
    EXPECT_TRUE(defaultRouteInterfaceIndices(std::vector<std::uint8_t>(64, 0xFF)).empty());
}

TEST(DefaultRouteInterface, MalformedBytesEndTheReading) {
    // A route without a metric still counts as a candidate.
    auto bytes = dump({{0, RTN_UNICAST, RT_TABLE_MAIN, 4, std::nullopt, {}}});
    EXPECT_EQ(defaultRouteInterfaceIndex(bytes), 4u);
    // Ten bytes are fewer than the 16 of a message header, so not even the length may be trusted.
    bytes.resize(10);
    EXPECT_EQ(defaultRouteInterfaceIndex(bytes), std::nullopt);
    std::vector<std::uint8_t> garbage(64, 0xFF);
    EXPECT_EQ(defaultRouteInterfaceIndex(garbage), std::nullopt);
}

TEST(DefaultRouteInterface, ReadsTheRunningKernel) {
    // Any machine answers; a container without a default route gives an empty name.
    const std::string name = defaultRouteInterfaceName();
    // Linux interface names have at most 15 characters, as their 16-byte buffer includes the final
    // zero.
    EXPECT_LT(name.size(), 16u);
}

}  // namespace
}  // namespace tavrin::platform
