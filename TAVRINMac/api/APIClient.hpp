#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"
#include "TAVRINMacRoutingCore/net/HTTPTransport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

// How a client's requests reach the service. `transport` sends one exchange and is, in the
// application, the endpoint fail-over over the shared HTTP client; the proxy rule and the total
// limit are stamped on every request, so the fail-over carries them to whichever host it uses.
struct APISession {
    HTTPTransport transport;
    // Sleeps (the pause before a handshake retry) go through it; the system clock when unset.
    std::shared_ptr<Clock> clock;
    ProxyRule proxy = ProxyRule::keepSystemProxy;
    std::optional<std::chrono::milliseconds> totalTimeout;
};

// The one JSON client of the account service's API. Built fresh for each call from the current
// API base, token, device id and language; holds nothing else and shares no mutable state, so
// calls may run from any executor at once. A call keeps its own copy of the client, which may
// be dropped while the call runs.
//
// Results: the reply's "data" object, or the whole envelope (APIEnvelope::decode). Failures:
// "API" errors (code = HTTP status, 0 without an HTTP answer, 1 for an unusable API base), the
// "JSON" error of a body that cannot be written, or the transport's own "URL" error unchanged.
// A cancelled call throws CancellationError from the pause before a retry; a transfer cancelled
// under way ends with the transport's "URL" cancelled error.
class APIClient {
public:
    static constexpr std::chrono::milliseconds requestTimeout{15000};
    static constexpr std::chrono::milliseconds handshakeRetryDelay{250};
    static constexpr std::string_view usageReportPath = "/client/usage/report";

    APIClient(std::string apiBase, std::string token, std::string deviceId, std::string language,
              APISession session);

    const std::string& apiBase() const { return apiBase_; }
    const std::string& token() const { return token_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& language() const { return language_; }
    const APISession& session() const { return session_; }

    // `path` starts with "/" and may carry a query. A body, even an empty one, is sent as
    // compact JSON with "Content-Type: application/json".
    boost::asio::awaitable<Result<boost::json::object>> request(
        std::string path, std::string method = "GET",
        std::optional<boost::json::object> body = std::nullopt) const;

    // POST of a usage report; the retry token, when given (even empty), goes in
    // "X-Usage-Retry-Token".
    boost::asio::awaitable<Result<boost::json::object>> postUsageReport(
        boost::json::object body, std::optional<std::string> retryToken) const;

    // The request `request` would send, without sending it.
    Result<HTTPRequest> makeRequest(std::string_view path, std::string_view method,
                                    const std::optional<boost::json::object>& body,
                                    const std::optional<std::string>& retryToken = {}) const;

    // A session for the sign-in requests that retry outside the proxy: never a proxy, whatever
    // the environment names (not even the one this application sets while connected), and a
    // 15 s limit on the whole exchange besides the idle limit.
    static APISession makeDirectAuthenticationSession(HTTPTransport transport,
                                                      std::shared_ptr<Clock> clock = nullptr);

    // A "URL" secureConnectionFailed, as the error itself or the one error it wraps.
    static bool isRetryableHandshakeError(const Error& error);

    static Error apiError(int status, std::string message, const boost::json::object& error);

private:
    static boost::asio::awaitable<Result<boost::json::object>> send(APIClient client,
                                                                    Result<HTTPRequest> request);
    static boost::asio::awaitable<Result<HTTPResponse>> dataWithHandshakeRetry(
        const APISession& session, HTTPRequest request);

    std::string apiBase_;
    std::string token_;
    std::string deviceId_;
    std::string language_;
    APISession session_;
};

}  // namespace tavrin
