/*
 * Builds requests to the account service, sends them and decodes the replies. Both public calls
 * build the whole request first and hand it, with a copy of the client, to one private coroutine.
 * That coroutine stops at a build failure; otherwise it calls the session's transport, at most
 * twice, and decodes the status and body. Build and transport failures travel along this path as
 * Result values.
 */
#include "TAVRINMac/api/APIClient.hpp"

#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"

#include <utility>

namespace tavrin {

namespace {

// The fallback is one static clock shared by every session without its own. When the session has a
// clock, the reference is good only while that clock is held.
Clock& clockOf(const APISession& session) {
    static SystemClock systemClock;
    return session.clock ? *session.clock : systemClock;
}

bool isHandshakeFailure(const Error& error) {
    return urlErrorKind(error) == URLErrorKind::secureConnectionFailed;
}

}  // namespace

APIClient::APIClient(std::string apiBase, std::string token, std::string deviceId,
                     std::string language, APISession session)
    : apiBase_(std::move(apiBase)),
      token_(std::move(token)),
      deviceId_(std::move(deviceId)),
      language_(std::move(language)),
      session_(std::move(session)) {}

Result<HTTPRequest> APIClient::makeRequest(std::string_view path, std::string_view method,
                                           const std::optional<boost::json::object>& body,
                                           const std::optional<std::string>& retryToken) const {
    auto url = APIEnvelope::requestURL(apiBase_, path);
    if (!url) return APIEnvelope::invalidURLError(language_);

    HTTPRequest request;
    request.url = std::move(*url);
    request.method = std::string(method);
    request.idleTimeout = requestTimeout;
    // The idle limit is the same for every request, but the total limit is the session's and may
    // be unset.
    request.totalTimeout = session_.totalTimeout;
    request.proxy = session_.proxy;
    request.maxBodySize = serviceReplyByteLimit;
    request.headers.add("Accept", "application/json");
    request.headers.add("Accept-Language", language_);
    request.headers.add("X-Device-Id", deviceId_);
    // An empty token leaves the header out altogether instead of sending "Bearer " with nothing
    // after it.
    if (!token_.empty()) request.headers.add("Authorization", "Bearer " + token_);
    if (retryToken) request.headers.add("X-Usage-Retry-Token", *retryToken);
    if (body) {
        auto encoded = APIEnvelope::encodeBody(*body);
        if (!encoded) return encoded.takeError();
        request.headers.add("Content-Type", "application/json");
        request.body = std::move(*encoded);
    }
    return request;
}

boost::asio::awaitable<Result<boost::json::object>> APIClient::request(
    std::string path, std::string method, std::optional<boost::json::object> body) const {
    // Not a coroutine itself: the request is built before this returns, so nothing later refers to
    // the local `path`, `method` or `body`.
    return send(*this, makeRequest(path, method, body));
}

boost::asio::awaitable<Result<boost::json::object>> APIClient::postUsageReport(
    boost::json::object body, std::optional<std::string> retryToken) const {
    return send(*this, makeRequest(usageReportPath, "POST", body, retryToken));
}

// Both parameters are taken by value so that they live in the coroutine's frame; a reference to
// the client could dangle once the caller drops it. The session reference passed on below points
// into that frame.
boost::asio::awaitable<Result<boost::json::object>> APIClient::send(APIClient client,
                                                                    Result<HTTPRequest> request) {
    if (!request) co_return request.takeError();
    Result<HTTPResponse> response =
        co_await dataWithHandshakeRetry(client.session_, std::move(*request));
    if (!response) co_return response.takeError();
    co_return APIEnvelope::decode(response->status, response->body);
}

boost::asio::awaitable<Result<HTTPResponse>> APIClient::dataWithHandshakeRetry(
    const APISession& session, HTTPRequest request) {
    // Sends a copy, because a retry needs the request intact; the second send may move it.
    Result<HTTPResponse> first = co_await session.transport(request);
    if (first || !isRetryableHandshakeError(first.error())) co_return first;
    co_await clockOf(session).sleep(handshakeRetryDelay);
    // There is one retry only: its outcome is returned as it is, even when the handshake fails
    // again.
    co_return co_await session.transport(std::move(request));
}

APISession APIClient::makeDirectAuthenticationSession(HTTPTransport transport,
                                                      std::shared_ptr<Clock> clock) {
    APISession session;
    session.transport = std::move(transport);
    session.clock = std::move(clock);
    session.proxy = ProxyRule::bypassProxy;
    // The idle limit alone would let a reply that trickles in run on; this caps the exchange as a
    // whole.
    session.totalTimeout = requestTimeout;
    return session;
}

// Looks one level down only, unlike SignInRules::isURLRequestTimeout, which follows the whole
// chain.
bool APIClient::isRetryableHandshakeError(const Error& error) {
    if (isHandshakeFailure(error)) return true;
    auto underlying = underlyingError(error);
    return underlying && isHandshakeFailure(*underlying);
}

Error APIClient::apiError(int status, std::string message, const boost::json::object& error) {
    return APIEnvelope::apiError(status, std::move(message), error);
}

}  // namespace tavrin
