#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

namespace tavrin::platform {

// Ignores SIGPIPE for the whole process, so that writing to a closed pipe or socket fails with
// EPIPE instead of killing the process. Call once at start-up, before any thread starts.
// Children started through Process get SIGPIPE back at its default action.
Status ignoreSIGPIPE();

}  // namespace tavrin::platform
