#pragma once
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/net/HTTPMessage.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// Sends a host name and port to another address, as a resolver override would; TLS still
// checks the certificate against the name.
struct HostMapping {
    std::string host;
    std::uint16_t port = 443;
    std::string targetHost = "127.0.0.1";
    std::uint16_t targetPort = 0;
};

struct HTTPClientOptions {
    std::vector<HostMapping> hostMap;
    // Roots trusted in addition to the system's, as PEM text and/or a PEM file.
    std::string extraRootsPEM;
    std::optional<std::filesystem::path> extraRootsFile;
    // The system's bundle; libcurl's default when unset. Only read when extra roots are given.
    std::optional<std::filesystem::path> systemRootsFile;
    std::string userAgent;
};

// What a streamed transfer learns of the answer before its first byte of body.
struct HTTPStreamHead {
    int status = 0;
    HTTPHeaders headers;
    // The URL that answered, after redirects.
    std::string url;
    // The announced Content-Length; none when the answer names none.
    std::optional<std::int64_t> contentLength;
};

// The receiver of a streamed transfer. Both run on the network thread, one at a time, and must
// not block for long; returning false stops the transfer at once. `head` runs exactly once
// before any body (also for an answer without one), `body` for every piece as it arrives,
// never decoded.
struct HTTPStreamReceiver {
    std::function<bool(const HTTPStreamHead&)> head;
    std::function<bool(std::string_view)> body;
};

// User-info keys of the client's "URL" errors. requestSentKey: whether any byte of the request
// went out before the failure (so the server can have seen it); requestWasSent reads it and gives
// nothing for errors that did not come from the client.
using ::tavrin::requestSentKey;
using ::tavrin::requestWasSent;
inline constexpr std::string_view failingURLKey = "failingURL";

// The one HTTP(S) client: every transfer runs on its single network thread. A transfer is an
// asynchronous operation whose completion runs on the awaiter's executor; cancelling it
// (terminal or partial) removes it from the network at once and completes it with a
// "URL" cancelled error. Failures arrive as "URL" errors (URLErrorKind), never as exceptions.
// A plain callback (no executor of its own) of a transfer that ran runs on the network thread
// itself: it must hand its result on without blocking.
class HTTPClient {
public:
    using Options = HTTPClientOptions;
    using Handler = boost::asio::any_completion_handler<void(Result<HTTPResponse>)>;

    // In development builds TAVRIN_DEV_HOST_MAP and TAVRIN_DEV_EXTRA_ROOTS add to the options.
    explicit HTTPClient(Options options = {});
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    template <class Token = boost::asio::use_awaitable_t<>>
    auto asyncSend(HTTPRequest request, Token&& token = {}) {
        auto initiation = [this](auto handler, HTTPRequest r) {
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            start(std::move(r), Handler(std::move(handler)), std::move(executor));
        };
        return boost::asio::async_initiate<Token, void(Result<HTTPResponse>)>(initiation, token,
                                                                              std::move(request));
    }

    boost::asio::awaitable<Result<HTTPResponse>> send(HTTPRequest request);

    // The body goes to `receiver` instead of the response (which completes with an empty body);
    // no content coding is asked for or undone. A transfer the receiver stopped completes with
    // a "URL" cancelled error.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto asyncStream(HTTPRequest request, std::shared_ptr<HTTPStreamReceiver> receiver,
                     Token&& token = {}) {
        auto initiation = [this](auto handler, HTTPRequest r,
                                 std::shared_ptr<HTTPStreamReceiver> into) {
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            start(std::move(r), Handler(std::move(handler)), std::move(executor), std::move(into));
        };
        return boost::asio::async_initiate<Token, void(Result<HTTPResponse>)>(
            initiation, token, std::move(request), std::move(receiver));
    }

    // Transfers started and not yet completed.
    std::size_t activeTransferCount() const;
    // Set when the options could not be used (an unreadable roots file); every transfer then
    // fails with it.
    const std::optional<Error>& configurationError() const;

    // The options after the development environment has been applied.
    static Options withDevelopmentEnvironment(Options options);

    class Engine;

private:
    // Completes the handler on `executor`, the handler's own.
    void start(HTTPRequest request, Handler handler, boost::asio::any_io_executor executor,
               std::shared_ptr<HTTPStreamReceiver> receiver = nullptr);

    std::shared_ptr<Engine> engine_;
};

}  // namespace tavrin::platform
