#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "tavrin-service/latency/DirectInterfaces.hpp"
#include "tavrin-service/latency/StopScope.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service {

// One DNS-over-HTTPS resolver as one query uses it: the address to dial, the name its
// certificate carries, and the path of its JSON API.
struct DirectDNSServer {
    std::string ip;
    std::string host;
    std::string path;
};

// How queries reach the resolvers. Production dials port 443 and trusts the system's roots.
struct DirectDNSTransport {
    std::uint16_t port = 443;
    // Replaces the system's roots when not empty (tests' own authority).
    std::string trustedRootsPEM;
};

using DirectDNSQuery = std::function<Result<std::vector<boost::asio::ip::address>>(
    const DirectInterface& candidate, const std::string& host, const DirectDNSServer& server,
    const StopScope& scope)>;

inline constexpr std::size_t directDNSBodyLimit = 65536;
inline constexpr std::size_t directDNSMaxAddresses = 8;

// "https://" + host + path + "?name=" + the name escaped as a query component + "&type=A" (or
// AAAA).
std::string directDNSQueryURL(const DirectDNSServer& server, std::string_view name, bool ipv6);

// The addresses of a DNS JSON answer ("Status", "Answer" with "type" and "data", keys without
// regard to case): records of type 28 (ipv6) or 1 whose data is an address of that family and
// neither unspecified nor multicast, at most 8, in order.
Result<std::vector<boost::asio::ip::address>> parseDirectDNS(std::string_view body, bool ipv6);

// One query from the candidate's address to the server's address over TLS checked against the
// server's host name; no redirects, no proxies, no reused connections. Ends when the scope
// stops.
Result<std::vector<boost::asio::ip::address>> queryDirectDNS(const DirectInterface& candidate,
                                                             const std::string& host,
                                                             const DirectDNSServer& server,
                                                             const StopScope& scope,
                                                             const DirectDNSTransport& transport);

}  // namespace tavrin::service
