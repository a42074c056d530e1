#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "tavrin-service/front/FrontRules.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::service {

struct ControllerFrontSettings {
    std::string listenAddress;       // "host:port", a loopback literal
    std::string coreControllerAddr;  // the core's internal "127.0.0.1:port"
    std::string secret;
    ReloadContext reload;  // its coreControllerAddr is filled in from the one above
    // Asks the service to stop; called after the shutdown answer was written.
    std::function<void()> shutdown;
    std::chrono::milliseconds readHeaderTimeout{5000};
    // Event-loop threads, for connections that leave their thread of their own (streams,
    // upgrades, the front's own answers...); 0: chosen from the machine (two per core, at most 32).
    std::size_t threads = 0;
    // Connections served on threads of their own at once; any more start on the event loop, so
    // a local program opening many connections cannot make the service start a thread for each.
    std::size_t ownThreads = 64;
};

// The controller front: an HTTP/1.1 server on the public controller address that answers
// /runtime/shutdown and /latency/test itself, filters configuration reloads and passes every
// other request, upgrades included, to the core's internal address. Requests whose path is not
// clean get a permanent redirect to the clean path first. Each connection (up to `ownThreads` at
// once) starts on a thread of its own, which passes plain requests and answers on with blocking
// socket calls, and moves to the event loop at anything else; the others start there.
class ControllerServer {
public:
    // Called once, from a server thread, when accepting fails for good.
    using FailureHandler = std::function<void(Error)>;

    // Listens and starts serving; the error reads "listen tcp ADDR: bind: ...".
    static Result<std::unique_ptr<ControllerServer>> start(ControllerFrontSettings settings,
                                                           FailureHandler onFailure);
    ~ControllerServer();
    ControllerServer(const ControllerServer&) = delete;
    ControllerServer& operator=(const ControllerServer&) = delete;

    std::uint16_t port() const;

    // Stops listening, closes idle connections and waits up to `grace` for requests in progress
    // (upgraded connections are not waited for); returns whether everything finished in time.
    // The threads stop afterwards; connections still open are closed.
    bool shutdown(std::chrono::milliseconds grace);

    struct Impl;

private:
    explicit ControllerServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::service
