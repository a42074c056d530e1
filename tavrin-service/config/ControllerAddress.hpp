#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <string>
#include <string_view>

namespace tavrin::service {

// Used when the configuration names no controller.
inline constexpr std::string_view kDefaultControllerAddr = "127.0.0.1:19090";

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port" or "[v6]:port" the way the controller's clients do; the error text names
// the address ("address x: missing port in address").
Result<HostPort> splitHostPort(std::string_view address);
// Joins them again, a host with ':' in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// The controller address as the service will listen on it: a URL form is reduced to its host
// and port, an empty host or "localhost" becomes 127.0.0.1, and only loopback literals with a
// port of 1 to 65535 are accepted.
Result<std::string> normalizeControllerAddr(std::string_view value);

// The address the front's server listens on; an empty host becomes 127.0.0.1, anything that
// does not split is returned unchanged.
std::string normalizeListenAddr(std::string_view address);

// A loopback address with a port the system reported free just now ("127.0.0.1:41234").
Result<std::string> reserveLoopbackAddress();

}  // namespace tavrin::service
