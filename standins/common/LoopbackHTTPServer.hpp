#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::standins {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct StandinRequest {
    std::string method;
    // As sent: path and query.
    std::string target;
    std::string path;
    std::string query;
    HeaderFields headers;
    std::string body;

    // The first value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // The raw value of the first "name=value" item of the query; empty when there is none.
    std::string queryValue(std::string_view name) const;
};

struct StandinResponse {
    unsigned status = 200;
    HeaderFields headers;
    std::string body;
    // Held this long before it is sent, without holding up other connections.
    std::chrono::milliseconds delay{0};
    // After the delay the connection is closed instead of answered.
    bool closeWithoutAnswer = false;

    // A body streamed from a file instead of `body`: the headers go as given (a handler that
    // sets no Content-Length gets the true one, an empty one sends none), then `length` bytes from
    // `offset` (to the end when negative), at most `bytesPerSecond` a second when that is above 0;
    // after `cutAfter` body bytes (when not negative) the connection is closed. The connection ends
    // with it.
    struct FileBody {
        std::string path;
        std::int64_t offset = 0;
        std::int64_t length = -1;
        std::uint64_t bytesPerSecond = 0;
        std::int64_t cutAfter = -1;
    };
    std::optional<FileBody> file{};

    static StandinResponse text(unsigned status, std::string body,
                                std::string contentType = "text/plain; charset=utf-8");
    static StandinResponse json(unsigned status, std::string body);
    static StandinResponse redirect(unsigned status, std::string location);
};

using RouteHandler = std::function<StandinResponse(const StandinRequest&)>;

// Faults a test switches on to see how a client copes; each applies to every later request.
enum class ServerFault {
    none,
    // Stops listening and drops open connections: connections are refused.
    refuse,
    // Reads the request and never answers.
    hang,
    // Accepts the connection and never starts TLS (nor reads a request in plain HTTP).
    hangBeforeHandshake,
    // Answers 503 to everything.
    serverError,
    // Answers bytes that are not HTTP, then closes.
    garbage,
    // Sends the headers and half the body the Content-Length promises, then closes.
    closeMidBody,
    // Answers 200 with a gzip body of about 1 MiB that decodes to 1 GiB of zeros.
    gzipBomb,
};

// A loopback HTTP or HTTPS server on its own thread, with a table of routes, for tests and
// stand-ins of remote services. It binds 127.0.0.1 on a port the system picks unless told one.
class LoopbackHTTPServer {
public:
    struct TLS {
        std::string certificateChainPEM;
        std::string privateKeyPEM;
    };
    struct Options {
        std::optional<TLS> tls;
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
    };

    static Result<std::unique_ptr<LoopbackHTTPServer>> start(Options options);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    std::uint16_t port() const;
    bool isTLS() const;
    // "https://host:port" (or http), for a host the client maps to this server.
    std::string baseURL(std::string_view host = "127.0.0.1") const;

    // Exact path, or a prefix when `path` ends in "*"; method "*" matches any. Later routes
    // of the same method and path replace earlier ones. Unmatched requests get 404.
    void route(std::string method, std::string path, RouteHandler handler);

    // Takes effect for connections made and requests read after it returns.
    void setFault(ServerFault fault);
    // Holds every answer until `count` requests wait at once (then answers them all and lets
    // later requests through), or until `timeout` passes. 0 turns it off.
    void holdAnswersUntilWaiting(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

    std::vector<StandinRequest> requests() const;
    std::size_t openConnections() const;
    std::size_t mostRequestsAtOnce() const;

    // Polls `condition` until it holds or `timeout` passes; the result of the last poll.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

    struct Impl;

private:
    explicit LoopbackHTTPServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::standins
