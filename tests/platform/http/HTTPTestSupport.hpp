/*
 * Shared helpers for tests that drive the HTTP client against a server on the loopback address. A
 * test starts a server, builds client options from it, then hands a request to a helper that
 * blocks until the transfer ends. Server certificate and client trust come from the same
 * process-wide authority, so the two sides match without further setup. The server must be running
 * before the options are built, because its port is read then.
 */
#pragma once
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::platform::testing {

// One certificate authority for the whole test program: P-256 keys are cheap, but there is no
// reason to make them per test.
struct TestPKI {
    standins::TestCertificateAuthority ca;
    standins::IssuedCertificate leaf;

    // The function-local static is built on first use, even with several threads calling. A
    // failure throws, which leaves it unbuilt, so the next call tries again.
    static const TestPKI& shared() {
        static const TestPKI pki = [] {
            auto ca = standins::TestCertificateAuthority::create();
            if (!ca) throw std::runtime_error(ca.error().localizedDescription);
            auto leaf = ca->issue({"tavrin-a.test", "tavrin-b.test", "tavrin-c.test", "localhost"},
                                  {"127.0.0.1"});
            if (!leaf) throw std::runtime_error(leaf.error().localizedDescription);
            return TestPKI{std::move(*ca), std::move(*leaf)};
        }();
        return pki;
    }
};

inline std::unique_ptr<standins::LoopbackHTTPServer> startServer(bool tls = true) {
    standins::LoopbackHTTPServer::Options options;
    // Without TLS the field stays unset and the authority is never created.
    if (tls) {
        const auto& pki = TestPKI::shared();
        options.tls =
            standins::LoopbackHTTPServer::TLS{pki.leaf.certificatePEM, pki.leaf.privateKeyPEM};
    }
    auto server = standins::LoopbackHTTPServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error().localizedDescription);
    return std::move(*server);
}

// Options that send tavrin-a.test:443 to the server and trust the test authority.
inline HTTPClient::Options optionsFor(const standins::LoopbackHTTPServer& server,
                                      bool trustTestRoot = true) {
    HTTPClient::Options options;
    options.hostMap.push_back({"tavrin-a.test", 443, "127.0.0.1", server.port()});
    if (trustTestRoot) options.extraRootsPEM = TestPKI::shared().ca.certificatePEM();
    return options;
}

inline HTTPRequest get(std::string url) {
    HTTPRequest request;
    request.url = std::move(url);
    return request;
}

// Runs one transfer on an io_context of the calling thread.
inline Result<HTTPResponse> perform(HTTPClient& client, HTTPRequest request) {
    // The loop is private to the call, so run() returns once this transfer has no work left.
    boost::asio::io_context io;
    std::optional<Result<HTTPResponse>> out;
    // The lambda captures locals by reference, so it has to outlive its coroutine; io.run() below
    // finishes before either goes away.
    auto body = [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await client.send(std::move(request)));
    };
    boost::asio::co_spawn(io, body, boost::asio::detached);
    io.run();
    // Detached discards an exception thrown in the coroutine, so that case also ends here with
    // nothing stored.
    if (!out) return Error("Test", 1, "the transfer never completed");
    return std::move(*out);
}

// An empty result means the transfer succeeded, so a test can compare success and failure kinds in
// one expectation.
inline std::optional<URLErrorKind> kindOf(const Result<HTTPResponse>& result) {
    if (result.ok()) return std::nullopt;
    return urlErrorKind(result.error());
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
        // The old value is copied before setenv, which may invalidate the pointer. A variable set
        // to empty text is kept apart from an unset one.
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, so copying is ruled out.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A loopback port nothing listens on (bound, read and released).
inline std::uint16_t unusedPort() {
    boost::asio::io_context io;
    // Port 0 lets the kernel pick. The port is read before the acceptor's destructor closes the
    // socket.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace tavrin::platform::testing
