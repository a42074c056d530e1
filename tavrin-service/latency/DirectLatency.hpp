#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "tavrin-service/latency/DirectDNS.hpp"
#include "tavrin-service/latency/DirectInterfaces.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"
#include "tavrin-service/latency/PingDirect.hpp"
#include "tavrin-service/latency/StopScope.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::service {

// A DNS-over-HTTPS operator: its certificate's name, the path of its JSON API and the address
// dialled from IPv4 and from IPv6 interfaces (an empty one is not used).
struct DirectDNSResolver {
    std::string host;
    std::string path;
    std::string ipv4;
    std::string ipv6;
};

struct DirectLatencySettings {
    // Queried in parallel; the first good answer wins.
    std::vector<DirectDNSResolver> resolvers;
    DirectDNSTransport transport;
    // Bounds resolution inside the measurement's own time-out.
    std::chrono::milliseconds resolveTimeout{2500};
    std::size_t maxCandidates = 8;

    // Two public operators answering the DNS JSON format on port 443.
    static DirectLatencySettings production();
};

// What the measurement asks of the system; tests put fakes in any of them.
struct DirectLatencyDependencies {
    std::function<Result<std::vector<SystemInterface>>()> listInterfaces;
    DirectDNSQuery queryDNS;
    PingRunner ping;

    // The system's interfaces, queryDirectDNS with the settings' transport, and the ping tool
    // found in pingSearchPath().
    static DirectLatencyDependencies system(const DirectLatencySettings& settings);
};

// The addresses to ping from `candidate`: an address literal of the candidate's family as it
// stands, else the first good answer of the resolvers (queried at once, within
// resolveTimeout); when all fail, the error of the last to fail.
Result<std::vector<boost::asio::ip::address>> resolveDirectLatency(
    const DirectInterface& candidate, const std::string& host,
    const DirectLatencySettings& settings, const DirectDNSQuery& query, const StopScope& scope);

// Races the first candidates (each resolving from its own address and pinging its addresses
// in turn, sharing the time left) within target.timeout; the first positive round trip wins and
// stops the rest. Without one: the last error, or "no direct ICMP reply".
Result<std::int64_t> measureDirectLatency(const LatencyTarget& target,
                                          const DirectLatencySettings& settings,
                                          const DirectLatencyDependencies& dependencies);
// With the production settings and the system.
Result<std::int64_t> measureDirectLatency(const LatencyTarget& target);

}  // namespace tavrin::service
