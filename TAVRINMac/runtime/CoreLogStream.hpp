#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::runtime {

// The core's log lines from the controller's WebSocket "/logs?level=info", followed across
// restarts of the core: whenever a socket ends, the next one opens 0.25 s later with the port
// and secret current then. Lines go to the consumer on the stream's own thread. Destroying the
// stream closes an open socket with 1001 (going away) and joins the thread.
class CoreLogStream {
public:
    struct Endpoint {
        int port = 0;
        std::string secret;
    };
    // Gives the endpoint of the next socket; nothing ends the stream.
    using EndpointSource = std::function<std::optional<Endpoint>()>;

    CoreLogStream(EndpointSource endpoint, std::function<void(std::string)> onLine);
    ~CoreLogStream();
    CoreLogStream(const CoreLogStream&) = delete;
    CoreLogStream& operator=(const CoreLogStream&) = delete;

    // Ended by the endpoint source (never by a failure of a socket).
    bool finished() const;
    // Sockets opened so far; for tests of the reconnection.
    int connections() const;

public:
    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tavrin::runtime
