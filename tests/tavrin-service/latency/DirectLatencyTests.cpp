#include "tavrin-service/latency/DirectLatency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>

namespace tavrin::service {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// Blocks like a real query or ping until the scope is cancelled or its deadline passes.
void waitUntilStopped(const StopScope& scope) {
    // poll can return early, for example on a signal, so its result is ignored and the scope alone
    // decides when to leave. The descriptors are gathered anew on each pass.
    while (!scope.stopped()) {
        std::vector<pollfd> fds;
        scope.appendPollDescriptors(fds);
        ::poll(fds.data(), fds.size(), scope.pollTimeoutMs());
    }
}

// Gives an interface that passes the candidate rules as long as its name and addresses do. The
// index also sets the last byte of the hardware address.
SystemInterface interfaceWith(unsigned index, std::string name,
                              std::vector<std::string> addresses) {
    SystemInterface interface;
    interface.index = index;
    interface.name = std::move(name);
    interface.up = true;
    interface.running = true;
    interface.hardwareAddress = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
    interface.addresses.emplace();
    for (const auto& a : addresses) interface.addresses->push_back(ip::make_address(a));
    interface.device = SystemInterface::Device::physical;
    return interface;
}

// One recorded ping. The share is the time that was left in its scope when the ping began, which
// shows how the measurement divided its time.
struct PingCall {
    std::string interfaceName;
    std::string address;
    StopScope::Clock::duration share;
};

// Holds the replaceable parts of a measurement. The dependencies capture the fixture and look up
// system, dns and ping on each call, so a test can assign new ones at any point before it
// measures, even between two measurements.
class DirectLatencyTest : public ::testing::Test {
protected:
    DirectLatencyTest() {
        // The second resolver has no IPv6 address on purpose, so an IPv6 candidate has just one
        // resolver to ask.
        settings.resolvers = {{"one.resolver.test", "/resolve", "192.0.2.53", "2001:db8::53"},
                              {"two.resolver.test", "/dns-query", "198.51.100.53", ""}};
        dependencies.listInterfaces = [this]() -> Result<std::vector<SystemInterface>> {
            return system;
        };
        dependencies.queryDNS = [this](const DirectInterface& candidate, const std::string& host,
                                       const DirectDNSServer& server, const StopScope& scope) {
            {
                // The lock covers only the recording and is released before dns runs. Some tests
                // block inside dns until they are cancelled, and holding the lock that long would
                // keep the other query from ever being recorded.
                std::lock_guard lock(mu);
                dnsCalls.push_back(candidate.name + " " + server.ip + " " + server.host +
                                   server.path + " " + host);
            }
            return dns(server, scope);
        };
        dependencies.ping = [this](const std::string& interfaceName, const ip::address& address,
                                   const StopScope& scope) {
            {
                std::lock_guard lock(mu);
                pings.push_back({interfaceName, address.to_string(), scope.remaining()});
            }
            return ping(interfaceName, address, scope);
        };
    }

    Result<std::int64_t> measure(std::string host, std::chrono::milliseconds timeout = 3000ms) {
        return measureDirectLatency(LatencyTarget{std::move(host), 1, timeout}, settings,
                                    dependencies);
    }

    // Gives the pings in the order they were recorded. With several candidates that order depends
    // on the threads, so tests should compare it exactly only when there is one.
    std::vector<std::string> pingedPairs() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& p : pings) out.push_back(p.interfaceName + " " + p.address);
        return out;
    }

    DirectLatencySettings settings;
    DirectLatencyDependencies dependencies;
    std::vector<SystemInterface> system{interfaceWith(2, "eth0", {"10.0.0.2"})};
    // Fails by default, so a test that expects no DNS query notices when one is made.
    std::function<Result<std::vector<ip::address>>(const DirectDNSServer&, const StopScope&)> dns =
        [](const DirectDNSServer&, const StopScope&) -> Result<std::vector<ip::address>> {
        return Error("Latency", 1, "unexpected DNS query");
    };
    PingRunner ping = [](const std::string&, const ip::address&,
                         const StopScope&) -> Result<std::int64_t> { return std::int64_t{9}; };
    // Guards dnsCalls and pings, which the worker threads append to.
    std::mutex mu;
    std::vector<std::string> dnsCalls;
    std::vector<PingCall> pings;
};

TEST_F(DirectLatencyTest, PingsAnAddressLiteralFromTheInterfaceWithoutDNS) {
    auto latency = measure("10.9.8.7");
    ASSERT_TRUE(latency.ok()) << latency.error().localizedDescription;
    EXPECT_EQ(*latency, 9);
    EXPECT_THAT(pingedPairs(), ::testing::ElementsAre("eth0 10.9.8.7"));
    EXPECT_TRUE(dnsCalls.empty());
}

TEST_F(DirectLatencyTest, AnIPv4LiteralNeedsAnIPv4Candidate) {
    // The one interface has just an IPv6 address, so an IPv4 target leaves no candidate that can
    // reach it.
    system = {interfaceWith(2, "eth0", {"2001:db8::2"})};
    auto latency = measure("10.9.8.7");
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.error().localizedDescription, "incompatible address family");

    // The IPv4-mapped form must be treated as IPv4, both when it is refused here and when it is
    // pinged below.
    auto mapped = measure("::ffff:10.9.8.7");
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().localizedDescription, "incompatible address family");

    system = {interfaceWith(2, "eth0", {"10.0.0.2"})};
    ASSERT_TRUE(measure("::ffff:10.9.8.7").ok());
    // The single entry also shows that the two refused measurements did not ping, since the list
    // is not cleared in between.
    EXPECT_THAT(pingedPairs(), ::testing::ElementsAre("eth0 10.9.8.7"));
}

TEST_F(DirectLatencyTest, ResolvesThroughTheResolversOfTheCandidatesFamily) {
    system = {interfaceWith(2, "eth0", {"2001:db8::2"})};
    dns = [](const DirectDNSServer&, const StopScope&) -> Result<std::vector<ip::address>> {
        return std::vector<ip::address>{ip::make_address("2001:db8::99")};
    };
    auto latency = measure("example.com");
    ASSERT_TRUE(latency.ok()) << latency.error().localizedDescription;
    // The second resolver has no IPv6 address, so only the first is asked.
    EXPECT_THAT(dnsCalls,
                ::testing::ElementsAre("eth0 2001:db8::53 one.resolver.test/resolve example.com"));
    EXPECT_THAT(pingedPairs(), ::testing::ElementsAre("eth0 2001:db8::99"));
}

TEST_F(DirectLatencyTest, TheFirstResolverAnswerWinsAndCancelsTheOther) {
    std::atomic<bool> slowWasCancelled{false};
    // Resolution may take longer than the whole measurement of ten seconds, so this limit cannot
    // be what ends the slow query.
    settings.resolveTimeout = 60s;
    dns = [&](const DirectDNSServer& server,
              const StopScope& scope) -> Result<std::vector<ip::address>> {
        if (server.host == "one.resolver.test") {
            waitUntilStopped(scope);
            // A scope stops on a cancel or on its deadline; this records that it was the cancel.
            slowWasCancelled = scope.cancelled();
            return Error("Latency", 1, "cancelled");
        }
        return std::vector<ip::address>{ip::make_address("10.5.5.5")};
    };
    auto latency = measure("example.com", 10000ms);
    ASSERT_TRUE(latency.ok()) << latency.error().localizedDescription;
    // The flag is read as soon as measure returns, so the slow query must have ended by then.
    EXPECT_TRUE(slowWasCancelled);
    EXPECT_THAT(pingedPairs(), ::testing::ElementsAre("eth0 10.5.5.5"));
}

TEST_F(DirectLatencyTest, WhenBothResolversFailTheLaterErrorIsTheResult) {
    // One resolver fails at once and the other after a second, so it is clear which error is the
    // later. The second is also well inside the ten seconds of the measurement, so the resolution
    // limit is what ends the wait.
    settings.resolveTimeout = 1s;
    dns = [](const DirectDNSServer& server,
             const StopScope& scope) -> Result<std::vector<ip::address>> {
        if (server.host == "one.resolver.test") return Error("Latency", 1, "direct DNS HTTP 503");
        waitUntilStopped(scope);  // fails only when the resolution time is up
        return Error("Latency", 1, "direct DNS query timed out");
    };
    auto latency = measure("example.com", 10000ms);
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.error().localizedDescription, "direct DNS query timed out");
    EXPECT_TRUE(pingedPairs().empty());
}

TEST_F(DirectLatencyTest, TheFirstSuccessfulCandidateWinsAndStopsTheOthers) {
    // The target is an address literal, so both candidates go straight to pinging and no DNS query
    // affects the race.
    system = {interfaceWith(2, "eth0", {"10.0.0.2"}), interfaceWith(3, "wlan0", {"10.1.0.2"})};
    std::atomic<bool> slowStarted{false};
    std::atomic<bool> slowWasCancelled{false};
    ping = [&](const std::string& name, const ip::address&,
               const StopScope& scope) -> Result<std::int64_t> {
        if (name == "eth0") {
            slowStarted = true;
            waitUntilStopped(scope);
            slowWasCancelled = scope.cancelled();
            return Error("Latency", 1, "ping: timed out");
        }
        return std::int64_t{31};
    };
    auto latency = measure("10.9.8.7", 10000ms);
    ASSERT_TRUE(latency.ok()) << latency.error().localizedDescription;
    EXPECT_EQ(*latency, 31);
    // The winner may finish before the other candidate's thread gets to ping at all.
    EXPECT_TRUE(!slowStarted || slowWasCancelled);
}

TEST_F(DirectLatencyTest, AddressesOfOneCandidateAreTriedInTurnSharingTheTimeLeft) {
    dns = [](const DirectDNSServer&, const StopScope&) -> Result<std::vector<ip::address>> {
        return std::vector<ip::address>{ip::make_address("10.5.5.1"), ip::make_address("10.5.5.2"),
                                        ip::make_address("10.5.5.3")};
    };
    // A plain int is enough because the single candidate tries its addresses one after another.
    int attempt = 0;
    ping = [&](const std::string&, const ip::address&, const StopScope&) -> Result<std::int64_t> {
        ++attempt;
        return Error("Latency", 1, "ping: exited with code " + std::to_string(attempt));
    };
    auto latency = measure("example.com", 3000ms);
    ASSERT_FALSE(latency.ok());
    // The worker reports its last failure.
    EXPECT_EQ(latency.error().localizedDescription, "ping: exited with code 3");
    EXPECT_THAT(pingedPairs(),
                ::testing::ElementsAre("eth0 10.5.5.1", "eth0 10.5.5.2", "eth0 10.5.5.3"));
    std::lock_guard lock(mu);
    // Each address gets the time left divided by the addresses still to try. If no time had
    // passed, that would be 3000 / 3 = 1000, then 3000 / 2 = 1500, then all 3000 ms. Time already
    // spent only lowers the shares, so the checks are upper bounds.
    EXPECT_LE(pings[0].share, 1000ms);
    EXPECT_LE(pings[1].share, 1500ms);
    EXPECT_LE(pings[2].share, 3000ms);
}

TEST_F(DirectLatencyTest, AtMostEightCandidatesAreTried) {
    system.clear();
    // Makes eth1 to eth10, each with its own IPv4 address, which is two more than the limit.
    for (unsigned i = 1; i <= 10; ++i) {
        system.push_back(
            interfaceWith(i + 1, "eth" + std::to_string(i), {"10.0." + std::to_string(i) + ".2"}));
    }
    // Every ping fails, so no early success can stop the other candidates before they have pinged.
    ping = [](const std::string&, const ip::address&, const StopScope&) -> Result<std::int64_t> {
        return Error("Latency", 1, "no ICMP echo reply");
    };
    auto latency = measure("10.9.8.7");
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.error().localizedDescription, "no ICMP echo reply");
    const auto pinged = pingedPairs();
    // The threads ping in no fixed order, so the check counts different pairs and ignores their
    // sequence.
    const std::set<std::string> distinct(pinged.begin(), pinged.end());
    EXPECT_EQ(distinct.size(), 8u);
    // The first eight are eth1 to eth8, so eth9 is the first one that must be left out.
    EXPECT_EQ(distinct.count("eth9 10.9.8.7"), 0u);
}

TEST_F(DirectLatencyTest, WithoutRepliesOrErrorsTheResultIsNoDirectICMPReply) {
    // Zero comes back as a successful result, so there is no ping error to pass on and the general
    // message is used.
    ping = [](const std::string&, const ip::address&, const StopScope&) -> Result<std::int64_t> {
        return std::int64_t{0};  // a reply of no length does not count
    };
    auto latency = measure("10.9.8.7");
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.error().localizedDescription, "no direct ICMP reply");
}

TEST_F(DirectLatencyTest, InterfaceFailuresAreTheResult) {
    // The listing fails outright, and its message must come through unchanged.
    dependencies.listInterfaces = []() -> Result<std::vector<SystemInterface>> {
        return Error("Latency", 1, "listing network interfaces failed: Permission denied");
    };
    auto failed = measure("10.9.8.7");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().localizedDescription,
              "listing network interfaces failed: Permission denied");

    // Here the listing works, but the only interface is refused by its name, which gives a
    // different error.
    dependencies.listInterfaces = []() -> Result<std::vector<SystemInterface>> {
        return std::vector<SystemInterface>{interfaceWith(2, "utun3", {"10.8.0.2"})};
    };
    auto none = measure("10.9.8.7");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().localizedDescription, "no direct network interface found");
}

TEST_F(DirectLatencyTest, TheMeasurementEndsAtItsTimeout) {
    // This ping has no limit of its own, so the test ends only if the measurement's timeout
    // reaches it through the scope.
    ping = [](const std::string&, const ip::address&,
              const StopScope& scope) -> Result<std::int64_t> {
        waitUntilStopped(scope);
        return Error("Latency", 1, "ping: timed out");
    };
    auto latency = measure("10.9.8.7", 100ms);
    ASSERT_FALSE(latency.ok());
    // The ping's own error is reported even though the time is up, not a general message.
    EXPECT_EQ(latency.error().localizedDescription, "ping: timed out");
}

}  // namespace
}  // namespace tavrin::service
