#pragma once
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// Resolves a host with DNS-over-HTTPS (JSON form) on connections bound to one interface, so
// that neither the system resolver nor the tunnel takes part. Failures are empty lists.
class DirectLatencyDNS {
public:
    // One resolver row: the address dialled, the name its certificate carries (sent as the TLS
    // server name and the Host header) and the path of its JSON API.
    struct Server {
        std::string address;
        std::string serverName;
        std::string path;
        std::uint16_t port = 443;
    };

    struct Settings {
        std::vector<Server> servers;
        // Replaces the system's roots when not empty (tests' own authority).
        std::string trustedRootsPEM;

        // Two public operators, each by an IPv4 and an IPv6 address.
        static Settings production();
    };

    static constexpr std::size_t responseLimit = 65536;
    static constexpr std::int64_t requestDeadlineMs = 2500;

    explicit DirectLatencyDNS(Settings settings = Settings::production());

    // An address literal comes back alone; otherwise A and AAAA are asked of every row at
    // once over `interfaceName`, the first non-empty answer per type wins and cancels the
    // rest, and the two lists are joined in the order the types finished.
    std::vector<std::string> resolve(const std::string& host, const std::string& interfaceName,
                                     std::int64_t timeoutMs,
                                     const CancellationHandle& cancel) const;

    // "GET <path>?name=<host>&type=<type>": the request target of one query.
    static std::string requestTarget(const Server& server, std::string_view host,
                                     std::string_view type);
    // The addresses of one raw HTTP response: status 200, no transfer coding, a JSON object
    // with "Status" 0 and an "Answer" list; records of the type's number whose data is an
    // address of that family, as written.
    static std::vector<std::string> parseResponse(std::string_view response, std::string_view type);

private:
    Settings settings_;
};

}  // namespace tavrin::platform
