#pragma once
#include "standins/core/ControllerTypes.hpp"
#include "standins/core/CoreConfig.hpp"

#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

namespace tavrin::standins::core {

// The controller's HTTP server on one loopback address: requests go to the handler; streams
// go out as WebSocket frames or chunked JSON lines. Runs on the io_context's one thread.
class ControllerServer {
public:
    // `hang`: accept and read every request but never answer.
    static Result<std::unique_ptr<ControllerServer>> start(boost::asio::io_context& io,
                                                           const ControllerAddress& address,
                                                           ControllerHandler handler, bool hang);
    ~ControllerServer();
    ControllerServer(const ControllerServer&) = delete;
    ControllerServer& operator=(const ControllerServer&) = delete;

    const ControllerAddress& address() const;
    // Stops listening and closes every connection.
    void stop();

    struct Impl;

private:
    explicit ControllerServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::standins::core
