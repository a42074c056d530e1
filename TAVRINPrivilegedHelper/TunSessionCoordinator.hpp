#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINPrivilegedHelper/TunHelperError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::helper {

struct TunSessionStatus {
    std::int32_t pid = 0;
    std::string log;
};

// The one session of the helper and the connections that may own it. One lock serialises
// every operation, including the factory and every stop.
class TunSessionCoordinator {
public:
    using Owner = std::string;
    // Makes and starts the runtime of a new session from the configuration bytes.
    using Factory =
        std::function<Result<std::unique_ptr<TunRuntime>>(std::string_view configuration)>;

    explicit TunSessionCoordinator(Factory factory) : factory_(std::move(factory)) {}

    Result<Owner> connect();
    void disconnect(const Owner& owner);
    Result<std::int32_t> start(const Owner& owner, std::string_view configuration);
    Status stop(const Owner& owner);
    TunSessionStatus status(const Owner& owner);
    bool beginIdleShutdown();
    Status shutdown();

private:
    struct Session {
        Owner owner;
        std::unique_ptr<TunRuntime> runtime;
    };
    // Stops the session's runtime; clears the session only when the runtime is gone.
    Status stopSessionLocked();

    std::mutex lock_;
    Factory factory_;
    std::set<Owner> connections_;
    std::optional<Session> session_;
    bool shuttingDown_ = false;
};

}  // namespace tavrin::helper
