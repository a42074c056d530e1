#pragma once
// How a request goes to the core and an answer of the front's own comes back: header rewriting,
// the request head as sent, and the front's plain answers.
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::service::front {

std::string httpDate();

std::vector<std::string> fieldValues(const boost::beast::http::fields& fields,
                                     std::string_view name);

std::vector<std::string_view> views(const std::vector<std::string>& values);

// Removes the connection's own headers: those that Connection names and the fixed set.
void removeHopByHopHeaders(boost::beast::http::fields& fields);

// How a client's request was rewritten for the core.
struct ForwardedRequest {
    bool wantsUpgrade = false;
};

// Rewrites a client's request header for the core: without the connection's own headers (an
// upgrade, "TE: trailers" and a replaced body's length kept or set), with the client's address
// appended to X-Forwarded-For, as HTTP/1.1.
ForwardedRequest rewriteForCore(
    boost::beast::http::request<boost::beast::http::buffer_body>& request, bool clientChunked,
    const std::string& clientAddress, const std::optional<std::string>& replacedBody);

// A request header as it goes to the core, as the HTTP serializer would write it.
std::string requestHead(const boost::beast::http::request_header<>& request);

// The bytes of an answer of the front itself, as the session's writeAnswer would write them.
std::string plainAnswerBytes(unsigned status, std::string_view message, bool keepAlive);

}  // namespace tavrin::service::front
