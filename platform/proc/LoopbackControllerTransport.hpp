#pragma once
#include "TAVRINMacRoutingCore/runtime/TunRuntimeShutdownDrainer.hpp"

#include <optional>

namespace tavrin::platform {

// Sends one controller request over HTTP/1.1 to a loopback address ("http://127.0.0.1:<port>/..."
// or "http://[::1]:<port>/...") and returns the status, waiting at most the request's timeout
// plus 0.2 s in all. Any other address is refused without a connection: the controller is always
// local, and no proxy variable can route this traffic into the core.
std::optional<int> sendLoopbackControllerRequest(const ControllerRequest& request);

}  // namespace tavrin::platform
