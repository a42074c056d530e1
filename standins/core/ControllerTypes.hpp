#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::standins::core {

using ControllerHeaders = std::vector<std::pair<std::string, std::string>>;

struct ControllerRequest {
    std::string method;
    std::string target;
    // The path's segments, each percent-decoded: "/proxies/A%2FB" gives {"proxies", "A/B"}.
    std::vector<std::string> segments;
    // Decoded query items; the first of a repeated name counts.
    std::map<std::string, std::string> query;
    ControllerHeaders headers;
    std::string body;
    bool websocketUpgrade = false;
    std::string peerAddress;

    // The first value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
    std::string queryItem(const std::string& name) const;
};

struct ControllerResponse {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
    ControllerHeaders headers;
    // The answer announces the whole body but the connection closes after half of it.
    bool truncated = false;
};

// Hands one message of a stream to the connection.
using StreamSink = std::function<void(std::string message)>;
// Starts feeding a stream; the function it returns stops the feed.
using StreamStart = std::function<std::function<void()>(StreamSink sink)>;

struct ControllerReply {
    ControllerResponse response;
    // When set, the answer is a stream: WebSocket frames after an upgrade, or chunks of JSON
    // lines over plain HTTP, each message one frame or line. response.headers still apply.
    StreamStart stream;
    // Runs once the response has been written (for changes that would cut the answer off).
    std::function<void()> afterResponse;
};

using ControllerHandler = std::function<boost::asio::awaitable<ControllerReply>(ControllerRequest)>;

}  // namespace tavrin::standins::core
