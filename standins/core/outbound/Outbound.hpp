#pragma once
#include "standins/core/CoreConfig.hpp"
#include "standins/core/outbound/OutboundStream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins::core {

// The protocols the stand-in speaks to a node server itself.
enum class OutboundProtocol { vless, trojan, shadowsocks };

// What an outbound needs of its proxy entry.
struct OutboundSettings {
    OutboundProtocol protocol = OutboundProtocol::vless;
    std::string name;
    std::string server;
    std::uint16_t port = 0;
    std::string uuid;      // VLESS
    std::string password;  // Trojan, Shadowsocks
    std::string cipher;    // Shadowsocks
    // TLS (VLESS with tls: true, always for Trojan): the name checked and sent as SNI,
    // `server` when unset.
    bool tls = false;
    std::string serverName;
    bool skipCertVerify = false;
    std::vector<std::string> alpn;
};

// How a proxy entry is carried. `direct` where the stand-in does not speak the entry's form
// (REALITY, other transports, other protocols): those connections go to the target itself.
struct OutboundPlan {
    std::optional<OutboundSettings> settings;
    bool direct = true;
    std::string reason;  // why the entry is carried directly
};
OutboundPlan planOutbound(const ProxyEntry& entry);

struct OutboundDial {
    std::unique_ptr<OutboundStream> stream;
    std::string error;  // in the real core's words
    std::uint8_t socksReply = 1;
};

inline constexpr auto kOutboundDialTimeout = std::chrono::seconds(5);

// The core's own hosts table, "name=address" entries separated by commas (or blanks), read
// from TAVRIN_CORE_HOSTS at the first dial: a name listed there is dialled at its address and
// never looked up, so tests reach their loopback servers under any name. Names ignore case.
std::map<std::string, std::string> parseHostTable(std::string_view text);
// The address the table gives for `host`, or the host itself.
std::string dialAddress(const std::string& host);

// Connects to host:port itself.
boost::asio::awaitable<OutboundDial> dialDirect(const std::string& host, std::uint16_t port);

// A name under the reserved "invalid." never resolves, so it is answered at once, as resolvers
// do, and no query for it leaves the machine (the tests' names that must not resolve are such).
bool isReservedInvalidName(std::string_view host);

// The core's look-up of a host for a connection: none for a name that does not resolve.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::resolver::results_type>> lookUp(
    const std::string& host, const std::string& port);

// Connects to the node server, opens TLS where the protocol has it and sends the request for
// host:port with `firstPayload` in the same write.
boost::asio::awaitable<OutboundDial> dialThrough(const OutboundSettings& settings,
                                                 const std::string& host, std::uint16_t port,
                                                 std::string firstPayload);

}  // namespace tavrin::standins::core
