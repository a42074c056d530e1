/*
 * Sends one API call through the real HTTP client to an HTTPS server on the loopback address, then
 * checks the decoded answer and the request as the server saw it. A certificate authority made for
 * the test issues the server's certificate, and the client gets its root as an extra one. The host
 * map leads the service's name to the local port, so the URL and Host header keep the service's
 * name. The server must be started before the client is set up, because its port goes into that
 * map.
 */
#include "TAVRINMac/api/APIClient.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using standins::StandinRequest;
using standins::StandinResponse;

// One request end to end: the client's headers and body over real HTTPS to a loopback server
// that answers as the service, and the envelope read back.
TEST(APIClientLoopbackTest, OneRequestOverHTTPSEndToEnd) {
    auto ca = standins::TestCertificateAuthority::create();
    ASSERT_TRUE(ca) << ca.error().localizedDescription;
    auto leaf = ca->issue({"api.tavrin-a.test"});
    ASSERT_TRUE(leaf) << leaf.error().localizedDescription;
    standins::LoopbackHTTPServer::Options serverOptions;
    serverOptions.tls =
        standins::LoopbackHTTPServer::TLS{leaf->certificatePEM, leaf->privateKeyPEM};
    auto server = standins::LoopbackHTTPServer::start(std::move(serverOptions));
    ASSERT_TRUE(server) << server.error().localizedDescription;
    (*server)->route("POST", "/api/v1/me/settings", [](const StandinRequest& request) {
        // Echoing the body and the Authorization header puts both into the answer, so the returned
        // object shows what was sent.
        boost::json::object data{{"echo", boost::json::parse(request.body)},
                                 {"auth", request.header("Authorization").value_or("")}};
        return StandinResponse::json(
            200, boost::json::serialize(boost::json::object{{"success", true}, {"data", data}}));
    });

    platform::HTTPClient::Options clientOptions;
    clientOptions.hostMap.push_back({"api.tavrin-a.test", 443, "127.0.0.1", (*server)->port()});
    clientOptions.extraRootsPEM = ca->certificatePEM();
    platform::HTTPClient http(clientOptions);
    APISession session;
    // The transport holds http by reference, so http has to outlive each call made through the
    // session.
    session.transport = [&http](HTTPRequest request) { return http.send(std::move(request)); };

    APIClient client("https://api.tavrin-a.test/api/v1/", "token-1", "DEVICE-9", "pt", session);
    MainActor actor;
    // The arguments are locals of the coroutine, so they live across the co_await. The closure is
    // a named variable because the running coroutine still reads its captures.
    auto call = [&]() -> asio::awaitable<std::optional<Result<boost::json::object>>> {
        std::string path = "/me/settings";
        std::string method = "POST";
        boost::json::object body{{"language", "pt"}};
        Result<boost::json::object> result = co_await client.request(path, method, body);
        co_return result;
    };
    auto spawned = testing::spawn(actor.executor(), call());
    ASSERT_TRUE(actor.runUntil([&] { return spawned->done.load(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(spawned->error);
    // The first star reaches the coroutine's own optional, the second the Result inside it.
    const auto& result = **spawned->value;
    ASSERT_TRUE(result) << result.error().localizedDescription;
    // The caller gets the contents of "data"; the "success" member of the envelope is not passed
    // on.
    EXPECT_EQ(boost::json::value(result.value()),
              boost::json::parse(R"({"echo":{"language":"pt"},"auth":"Bearer token-1"})"));

    const auto requests = (*server)->requests();
    ASSERT_EQ(requests.size(), 1u);
    const StandinRequest& seen = requests[0];
    EXPECT_EQ(seen.header("Host"), "api.tavrin-a.test");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Accept-Language"), "pt");
    EXPECT_EQ(seen.header("X-Device-Id"), "DEVICE-9");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, R"({"language":"pt"})");
}

}  // namespace
}  // namespace tavrin
