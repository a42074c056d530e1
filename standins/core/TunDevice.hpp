#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::standins::core {

// An open TUN interface: the interface, its address and its routes live as long as this holds
// its descriptor.
class TunDevice {
public:
    TunDevice(boost::asio::io_context& io, int fd, std::string name);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // Gives the interface its IPv4 address ("198.18.0.1/30") and MTU and brings it up.
    Status configure(const std::string& inet4Address, int mtu);
    // Reads the packets the system routes into the device, on the io_context's thread. The
    // stand-in has no network stack: it counts them, describes the first IPv4 one and answers
    // ICMP echo requests itself, so a ping shows a reply coming back through the device.
    void startReading(std::function<void(const std::string& firstPacket)> onFirstPacket);
    std::uint64_t packets() const { return packets_; }

private:
    void readNext();

    boost::asio::posix::stream_descriptor descriptor_;
    std::string name_;
    std::array<unsigned char, 65536> buffer_{};
    std::function<void(const std::string&)> onFirstPacket_;
    std::uint64_t packets_ = 0;
    bool sawIPv4_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Creates (or attaches to) the TUN interface `name` through /dev/net/tun. Needs CAP_NET_ADMIN;
// the error text is the system's ("operation not permitted", ...).
Result<std::unique_ptr<TunDevice>> createTunDevice(boost::asio::io_context& io,
                                                   const std::string& name);

// The echo reply to an IPv4 ICMP echo request (addresses swapped, checksums made anew);
// nothing for any other packet, a fragment or one whose lengths do not add up.
std::optional<std::string> echoReplyFor(const unsigned char* data, std::size_t size);

// "src -> dst proto N" of an IPv4 packet; "IPv6" or "short" otherwise.
std::string describePacket(const unsigned char* data, std::size_t size);

}  // namespace tavrin::standins::core
