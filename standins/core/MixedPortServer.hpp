#pragma once
#include "standins/core/ConnectionTracker.hpp"
#include "standins/core/CoreLog.hpp"
#include "standins/core/ProxyTable.hpp"

#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::standins::core {

// What the mixed port needs of the running core; the route is asked for every connection, so
// a reload takes effect for the next one.
struct MixedPortContext {
    CoreLog* log = nullptr;
    // Shared: a relay that is torn down with the io_context still removes its entry.
    std::shared_ptr<ConnectionTracker> connections;
    // `processName` finds the connecting program, asked only when a rule needs it.
    std::function<RouteDecision(const std::string& host, std::uint16_t port,
                                const std::string& sourceIP,
                                const std::function<std::optional<std::string>()>& processName)>
        route;
    // While true every connection fails (a fault tests switch on); none: never.
    std::function<bool()> broken;
    // The configured proxy of that name, when it is one (not a built-in or a group).
    std::function<std::optional<ProxyEntry>(const std::string& name)> proxyEntry;
};

// HTTP proxy (absolute-form requests and CONNECT) and SOCKS5 (no authentication, CONNECT) on one
// loopback port. A connection routed to a VLESS, Trojan or Shadowsocks proxy goes through that
// node's server; DIRECT, and proxies in a form the stand-in does not speak, dial the target
// itself. Each connection is tracked with its byte counts and logged with its [TCP] line. Runs
// on the io_context's one thread.
class MixedPortServer {
public:
    static Result<std::unique_ptr<MixedPortServer>> start(boost::asio::io_context& io,
                                                          const std::string& host,
                                                          std::uint16_t port,
                                                          MixedPortContext context);
    ~MixedPortServer();
    MixedPortServer(const MixedPortServer&) = delete;
    MixedPortServer& operator=(const MixedPortServer&) = delete;

    std::uint16_t port() const;
    // Stops accepting; open connections carry on until they end or are closed.
    void stop();

    struct Impl;

private:
    explicit MixedPortServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::standins::core
