#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINPrivilegedHelper/TunControllerIsolation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::helper {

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

    // Listens on the isolation's public port; invalidConfiguration when it cannot be bound.
    static Result<std::unique_ptr<ControllerGate>> open(const TunControllerIsolation& isolation,
                                                        UpstreamCheck upstreamCheck = {});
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
