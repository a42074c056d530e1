#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/UniqueFd.hpp"

#include <string>

namespace tavrin::standins::core {

// Creates (or attaches to) the TUN interface `name` through /dev/net/tun. The interface lives
// as long as the descriptor stays open. Needs CAP_NET_ADMIN; the error text is the system's
// ("operation not permitted", ...).
Result<platform::UniqueFd> createTunDevice(const std::string& name);

}  // namespace tavrin::standins::core
