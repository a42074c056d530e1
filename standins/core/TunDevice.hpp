#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <memory>
#include <string>

namespace tavrin::standins::core {

// An open TUN interface: the interface lives as long as this holds its descriptor.
class TunDevice {
public:
    explicit TunDevice(int fd) : fd_(fd) {}
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

private:
    int fd_;
};

// Creates (or attaches to) the TUN interface `name` through /dev/net/tun. Needs CAP_NET_ADMIN;
// the error text is the system's ("operation not permitted", ...).
Result<std::unique_ptr<TunDevice>> createTunDevice(const std::string& name);

}  // namespace tavrin::standins::core
