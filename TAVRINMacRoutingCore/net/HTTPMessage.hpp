#pragma once
#include "TAVRINMacRoutingCore/net/HTTPHeaders.hpp"
#include "TAVRINMacRoutingCore/net/HTTPRange.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavrin {

// Whether a request may go through the proxy the environment names.
enum class ProxyRule {
    // The environment's proxy variables; loopback destinations never use the proxy.
    keepSystemProxy,
    // Never a proxy, whatever the environment says.
    bypassProxy,
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    HTTPHeaders headers;
    // Sent as is; present (even empty) means the request carries a body.
    std::optional<std::string> body;
    // The longest the transfer may go without progress, connecting included.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // A limit on the whole exchange, for callers that name one.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Follows https redirects (at most 10). Off: a 3xx comes back as the response.
    bool followRedirects = true;
    ProxyRule proxy = ProxyRule::keepSystemProxy;
    std::optional<ByteRange> range;
    // Fails with dataLengthExceedsMaximum once the body grows past this.
    std::optional<std::size_t> maxBodySize;
    // Every destination through this proxy ("http://127.0.0.1:PORT"), the environment's
    // proxy settings and exceptions left aside.
    std::optional<std::string> explicitProxy;
    // A connection of its own, closed after the answer: nothing is shared with other requests.
    bool freshConnection = false;
};

struct HTTPResponse {
    int status = 0;
    HTTPHeaders headers;
    // Decoded when the server compressed it.
    std::string body;
    // The URL that answered, after redirects.
    std::string url;
};

}  // namespace tavrin
