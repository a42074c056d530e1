/*
 * Tests which network interfaces may be used for direct measurements and how they become a list of
 * candidates. Most tests start from a made-up interface that passes every rule and then change
 * what they are about, so a different outcome can be traced to that change. The list tests feed
 * several interfaces through the same rules and also check the filtering and order of addresses.
 * The last test runs the rules on the interfaces of the machine itself.
 */
#include "tavrin-service/latency/DirectInterfaces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

namespace ip = boost::asio::ip;
using Device = SystemInterface::Device;

// Builds the interface that meets all the rules. The index also goes into the last byte of the
// hardware address, so interfaces with different small indexes get different addresses.
SystemInterface physical(unsigned index, std::string name, std::vector<std::string> addresses) {
    SystemInterface interface;
    interface.index = index;
    interface.name = std::move(name);
    interface.up = true;
    interface.running = true;
    interface.hardwareAddress = {0x02, 0x42, 0xac, 0x11, 0x00, static_cast<std::uint8_t>(index)};
    // Makes the address list present even when no address is given, which is not the same as the
    // missing list that a test sets up with reset().
    interface.addresses.emplace();
    for (const auto& a : addresses) interface.addresses->push_back(ip::make_address(a));
    interface.device = Device::physical;
    return interface;
}

std::vector<std::string> describe(const std::vector<DirectInterface>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.name + " " + c.ip.to_string());
    return out;
}

TEST(IsDirectInterface, KeepsOnlyUpPhysicalInterfacesWithAHardwareAddress) {
    struct Case {
        const char* name;
        std::function<void(SystemInterface&)> change;
        bool expected;
    };
    // The name cases show that case does not matter and that a word counts inside a longer name. A
    // virtual device is refused unless it carries the default route, but that route does not
    // rescue a refused name such as tun0. A device of unknown kind is accepted.
    const Case cases[] = {
        {"plain Ethernet", [](SystemInterface&) {}, true},
        {"down", [](SystemInterface& i) { i.up = false; }, false},
        {"no carrier", [](SystemInterface& i) { i.running = false; }, false},
        {"loopback", [](SystemInterface& i) { i.loopback = true; }, false},
        {"no hardware address", [](SystemInterface& i) { i.hardwareAddress.clear(); }, false},
        {"utun3", [](SystemInterface& i) { i.name = "utun3"; }, false},
        {"tun0", [](SystemInterface& i) { i.name = "tun0"; }, false},
        {"upper-case word", [](SystemInterface& i) { i.name = "Docker0"; }, false},
        {"word inside a name", [](SystemInterface& i) { i.name = "vmwarenet1"; }, false},
        {"tailscale0", [](SystemInterface& i) { i.name = "tailscale0"; }, false},
        {"the product's own", [](SystemInterface& i) { i.name = "TAVRIN-tap"; }, false},
        {"virtual device", [](SystemInterface& i) { i.device = Device::virtualOnly; }, false},
        {"virtual device carrying the default route",
         [](SystemInterface& i) {
             i.device = Device::virtualOnly;
             i.carriesDefaultRoute = true;
         },
         true},
        {"named tun even on the default route",
         [](SystemInterface& i) {
             i.name = "tun0";
             i.carriesDefaultRoute = true;
         },
         false},
        {"no sysfs entry", [](SystemInterface& i) { i.device = Device::unknown; }, true},
    };
    for (const auto& c : cases) {
        // A fresh interface for each case keeps one change from leaking into the next.
        SystemInterface interface = physical(2, "eth0", {"10.1.2.3"});
        c.change(interface);
        EXPECT_EQ(isDirectInterface(interface), c.expected) << c.name;
    }
}

TEST(HardwareAddressText, IsLowerCaseHexJoinedByColons) {
    // Each byte gives two digits, so 0x0A becomes "0a" and zero becomes "00".
    EXPECT_EQ(hardwareAddressText({0x0A, 0xBC, 0x00, 0xff}), "0a:bc:00:ff");
    EXPECT_EQ(hardwareAddressText({}), "");
}

TEST(DirectInterfaces, GivesOneCandidatePerUsableAddressDefaultRouteFirst) {
    std::vector<SystemInterface> system;
    SystemInterface lo = physical(1, "lo", {"127.0.0.1", "::1"});
    lo.loopback = true;
    system.push_back(lo);
    // Of these seven addresses three survive. The link-local ones of both families, the
    // unspecified one and the multicast one go, and the IPv4-mapped one is reduced to
    // 192.168.1.21.
    system.push_back(physical(2, "eth0",
                              {"192.168.1.20", "fe80::1", "169.254.3.4", "2001:db8::20", "0.0.0.0",
                               "224.0.0.1", "::ffff:192.168.1.21"}));
    SystemInterface wifi = physical(3, "wlan0", {"10.0.0.7"});
    wifi.carriesDefaultRoute = true;
    wifi.device = Device::virtualOnly;
    system.push_back(wifi);
    system.push_back(physical(4, "docker0", {"172.17.0.1"}));
    // An interface without an address list adds no candidate, and it must not make the whole call
    // fail.
    SystemInterface unreadable = physical(5, "eth1", {});
    unreadable.addresses.reset();
    system.push_back(unreadable);

    auto candidates = directInterfaces(system);
    ASSERT_TRUE(candidates.ok()) << candidates.error().localizedDescription;
    // The interface with the default route moves to the front although it was listed third. Within
    // eth0 the addresses keep the order in which they were given.
    EXPECT_THAT(describe(*candidates),
                ::testing::ElementsAre("wlan0 10.0.0.7", "eth0 192.168.1.20", "eth0 2001:db8::20",
                                       "eth0 192.168.1.21"));
    EXPECT_EQ((*candidates)[0].index, 3u);
    // This is the address that was given in IPv4-mapped form; it must count as IPv4 from here on.
    EXPECT_TRUE((*candidates)[3].isIPv4());
    EXPECT_FALSE((*candidates)[2].isIPv4());
}

TEST(DirectInterfaces, FailsWhenNothingIsLeft) {
    // The two interfaces drop out for different reasons: the first by its name, the second because
    // its one address is link-local.
    std::vector<SystemInterface> system{physical(2, "utun3", {"10.8.0.2"}),
                                        physical(3, "eth0", {"fe80::2"})};
    auto candidates = directInterfaces(system);
    ASSERT_FALSE(candidates.ok());
    EXPECT_EQ(candidates.error().localizedDescription, "no direct network interface found");
}

// The real listing: whatever the machine has, its candidates obey the rules.
TEST(ListSystemInterfaces, ListsTheMachinesInterfaces) {
    auto system = listSystemInterfaces();
    ASSERT_TRUE(system.ok()) << system.error().localizedDescription;
    bool sawLoopback = false;
    for (const auto& interface : *system) {
        EXPECT_FALSE(interface.name.empty());
        EXPECT_GT(interface.index, 0u);
        if (interface.loopback) {
            sawLoopback = true;
            EXPECT_FALSE(isDirectInterface(interface));
        }
    }
    // This needs a machine that has a loopback interface; without one the check in the loop would
    // pass without testing anything.
    EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace tavrin::service
