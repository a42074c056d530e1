#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::standins {

// An HTTP CONNECT proxy on 127.0.0.1 that tunnels only to loopback addresses and remembers
// every target it was asked for, so tests can tell whether a client used it.
class LoopbackConnectProxy {
public:
    static Result<std::unique_ptr<LoopbackConnectProxy>> start();
    ~LoopbackConnectProxy();
    LoopbackConnectProxy(const LoopbackConnectProxy&) = delete;
    LoopbackConnectProxy& operator=(const LoopbackConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:port", for the proxy variables.
    std::string url() const;
    // The "host:port" of every CONNECT, in order.
    std::vector<std::string> targets() const;

    struct Impl;

private:
    explicit LoopbackConnectProxy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::standins
