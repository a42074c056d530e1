#pragma once
// Connections served on threads of their own, which sleep in the socket calls themselves.
#include "tavrin-service/front/ServerState.hpp"

#include <string>

namespace tavrin::service::front {

// Serves an accepted connection on a thread of its own; false when no thread can be started or
// as many connections as allowed have one already.
bool startDirect(ControllerServer::Impl& impl, int fd, std::string clientAddress);

}  // namespace tavrin::service::front
