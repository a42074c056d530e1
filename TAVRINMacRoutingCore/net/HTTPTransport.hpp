#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tavrin {

// Sends one request and answers the response or a transport error ("URL" domain). Callable from
// any thread; the awaiting coroutine resumes on its own executor. The HTTP client is the real
// one; the endpoint fail-over wraps it, and tests substitute their own.
using HTTPTransport = std::function<boost::asio::awaitable<Result<HTTPResponse>>(HTTPRequest)>;

}  // namespace tavrin
