#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "tavrin-service/latency/StopScope.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::service {

// One echo to `address` from the named interface: the round trip in whole milliseconds.
using PingRunner = std::function<Result<std::int64_t>(const std::string& interfaceName,
                                                      const boost::asio::ip::address& address,
                                                      const StopScope& scope)>;

// "-4" or "-6", "-n", "-c", "1", "-I", the interface, the address.
std::vector<std::string> pingArguments(const std::string& interfaceName,
                                       const boost::asio::ip::address& address);

// The folders searched for `ping`: the service's PATH, or the system folders alone when it
// runs as root (a root service must not run whatever an inherited PATH puts first).
std::string pingSearchPath();

// Runs the system's ping (found in `searchPath`) with LC_ALL=C, killed when the scope stops;
// a failure to run it or a non-zero exit is the error, else parseEchoReplyRTT of its output.
Result<std::int64_t> pingDirect(const std::string& searchPath, const std::string& interfaceName,
                                const boost::asio::ip::address& address, const StopScope& scope);

}  // namespace tavrin::service
