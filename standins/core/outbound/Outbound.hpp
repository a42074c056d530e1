#pragma once
#include "standins/core/CoreConfig.hpp"
#include "standins/core/outbound/OutboundStream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// Connects to host:port itself.
boost::asio::awaitable<OutboundDial> dialDirect(const std::string& host, std::uint16_t port);

// Connects to the node server, opens TLS where the protocol has it and sends the request for
// host:port with `firstPayload` in the same write.
boost::asio::awaitable<OutboundDial> dialThrough(const OutboundSettings& settings,
                                                 const std::string& host, std::uint16_t port,
                                                 std::string firstPayload);

}  // namespace tavrin::standins::core
