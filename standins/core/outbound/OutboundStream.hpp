#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace tavrin::standins::core {

// The far side of a relayed connection: the target itself (DIRECT) or a node server that
// speaks the outbound's protocol. Reads and writes carry the target's bytes only.
class OutboundStream {
public:
    virtual ~OutboundStream() = default;
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
        boost::asio::mutable_buffer buffer) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> writeAll(
        boost::asio::const_buffer buffer) = 0;
    // No more bytes to the target; reading goes on.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
    // The address of the server at the other end of the socket.
    virtual std::string remoteIP() const = 0;
};

}  // namespace tavrin::standins::core
