#pragma once
// Sessions on the event loop: connections that cannot have a thread of their own, and those that
// a thread of their own hands on (streams, upgrades, bodies, the front's own answers...).
#include "tavrin-service/front/ServerState.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tavrin::service::front {

// What a connection served on a thread of its own hands on to a session here: the bytes the
// client sent and not yet served (a whole request header first when `answerWaiting`), and the
// connection to the core, on which the answer to that request may be on its way.
struct Handover {
    std::string clientBytes;
    std::string clientAddress;
    std::optional<tcp::socket> core;  // on the client socket's context
    std::string coreBytes;
    bool answerWaiting = false;
};

// Serves an accepted connection on the event loop, when it can have no thread of its own.
bool serveOnLoop(ControllerServer::Impl& impl, int fd);

// Takes a connection over on `context` in the middle of a request. The session is registered
// with the server before `registered` runs, and starts after it.
void continueOnLoop(ControllerServer::Impl& impl, asio::io_context& context, tcp::socket client,
                    Handover handover, const std::function<void()>& registered);

}  // namespace tavrin::service::front
