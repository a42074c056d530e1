#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINPrivilegedHelper/TunControllerIsolation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::helper {

// What any local user can make the gate hold: the port is open to every uid.
struct ControllerGateLimits {
    // From a client's accept to the end of its request's body: one byte now and then does
    // not keep a client, and one that sends nothing leaves at it.
    std::chrono::milliseconds requestDeadline{10'000};
    // Clients whose requests are still arriving; past it the longest-waiting one is
    // dropped for the newcomer.
    std::size_t maxArriving = 256;
    // Threads serving checked requests (only the app's secret passes); with all busy a
    // request is answered 503.
    std::size_t maxWorkers = 64;
};

// The app's controller address in a session: one request per connection, the app's secret
// checked, the allow-list applied, and what passes forwarded to the private controller with
// the private secret (WebSocket streams relayed both ways).
class ControllerGate {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> values(std::string_view name) const;
    };
    // Whether the listener on 127.0.0.1 at the port is the session's own: the private secret
    // is never sent to a process that took the port first.
    using UpstreamCheck = std::function<bool(std::uint16_t port)>;

    static constexpr std::size_t maxHeadBytes = 32'768;
    static constexpr std::size_t maxBodyBytes = 65'536;

    using Limits = ControllerGateLimits;

    // Listens on the isolation's public port; invalidConfiguration when it cannot be bound.
    static Result<std::unique_ptr<ControllerGate>> open(const TunControllerIsolation& isolation,
                                                        UpstreamCheck upstreamCheck = {},
                                                        Limits limits = {});
    ~ControllerGate();
    ControllerGate(const ControllerGate&) = delete;
    ControllerGate& operator=(const ControllerGate&) = delete;

    // Stops accepting and ends every request in progress; any number of times.
    void close();

    static Result<std::uint16_t> reserveLoopbackPort();
    static Result<int> listen(std::uint16_t port);
    // The request head (without its blank line); nothing when any rule fails.
    static std::optional<Request> parse(std::string_view head);

    struct State;

private:
    explicit ControllerGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::helper
