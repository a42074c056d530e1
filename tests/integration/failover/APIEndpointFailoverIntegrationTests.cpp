// The fail-over over the real HTTP client against the stand-in service on loopback: test names
// mapped to the stand-in's ports, its test authority trusted.
#include "TAVRINMacRoutingCore/api/APIEndpointFailover.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using standins::ServerFault;
using standins::StandinRequest;
using standins::StandinResponse;
using standins::service::EndpointListContent;
using standins::service::EndpointListSigner;
using standins::service::ServiceAPIStandin;

const std::string hostA = "api.tavrin-a.test";
const std::string hostB = "api.tavrin-b.test";

// Both parameters are taken by value, so they live in the coroutine's frame until the send is
// over. References could dangle, as the coroutine runs on after the caller's expression has ended.
asio::awaitable<std::optional<Result<HTTPResponse>>> sendVia(
    std::shared_ptr<APIEndpointFailover> failover, HTTPRequest request) {
    co_return co_await failover->send(std::move(request));
}

class FailoverIntegrationTest : public ::testing::Test {
protected:
    void start(bool mirrors) {
        ServiceAPIStandin::Options options;
        options.apiHosts = {hostA, hostB};
        options.serveMirrors = mirrors;
        auto started = ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error().localizedDescription;
        standin = std::move(*started);

        client = standins::service::standinHTTPClient(*standin);

        auto signer = EndpointListSigner::development();
        ASSERT_TRUE(signer.ok());
        // The one trusted key is that of the development signer, filed under its key id. A list
        // signed by another key under the same id therefore reaches the signature check and has to
        // fail there.
        SignedEndpointListVerifier::TrustedKeys keys;
        keys.emplace(signer->keyID(), *Ed25519PublicKey::fromRaw(signer->rawPublicKey()));
        APIEndpointFailover::Configuration configuration(
            true, {hostA, hostB}, standin->mirrorURLs(), std::move(keys), hostA,
            APIEndpointFailover::Seconds(2), APIEndpointFailover::Seconds(2),
            APIEndpointFailover::Seconds(21600), APIEndpointFailover::Seconds(60));
        // The transport holds a plain pointer to the client, so the client must outlive the
        // fail-over that calls it.
        platform::HTTPClient* raw = client.get();
        HTTPTransport transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        failover = APIEndpointFailover::create(std::move(configuration), store, transport,
                                               std::make_shared<SystemClock>(), actor.executor());
    }

    // Drives the actor until the flow is done, for at most 60 s. An exception thrown in the flow
    // is thrown again here, so it fails the test that asked for the flow.
    template <class T>
    T run(asio::awaitable<T> flow) {
        auto outcome = testing::spawn(actor.executor(), std::move(flow));
        EXPECT_TRUE(actor.runUntil([&] { return outcome->done.load(); }, 60s));
        if (outcome->error) std::rethrow_exception(outcome->error);
        return std::move(*outcome->value);
    }
    // The URL names host A whatever host is active, so a request that arrives at host B was moved
    // there by the fail-over. The short idle timeout bounds the wait on a host that hangs, and an
    // empty body is left unset.
    Result<HTTPResponse> send(std::string method, std::string path, std::string body = {}) {
        HTTPRequest request;
        request.method = std::move(method);
        request.url = "https://" + hostA + path;
        request.idleTimeout = 2s;
        if (!body.empty()) request.body = std::move(body);
        return *run(sendVia(failover, std::move(request)));
    }

    MainActor actor;
    std::unique_ptr<ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> client;
    std::shared_ptr<InMemoryAPIEndpointStateStore> store =
        std::make_shared<InMemoryAPIEndpointStateStore>();
    std::shared_ptr<APIEndpointFailover> failover;
};

TEST_F(FailoverIntegrationTest, RequestsMoveOnWhenAHostStopsAndNothingUnsafeIsSentTwice) {
    start(false);
    for (const auto& host : {hostA, hostB}) {
        // Both hosts get the same routes, so an answer does not depend on which of them took the
        // request.
        auto* server = standin->server(host);
        server->route("POST", "/api/v1/orders", [](const StandinRequest& r) {
            return StandinResponse::json(
                200, R"({"success":true,"data":{"order":")" + r.body + R"("}})");
        });
        server->route("GET", "/api/v1/items",
                      [](const StandinRequest&) { return StandinResponse::json(200, "{}"); });
    }
    // POSTs carry their own id, so the servers' logs show how often each arrived.
    const auto sendsOf = [&](const std::string& id) {
        // Counts over both hosts together. An order that reached A and was then repeated on B
        // gives 2, which a count for one host would miss.
        std::size_t n = 0;
        for (const auto& host : {hostA, hostB}) {
            for (const auto& r : standin->requests(host))
                if (r.path == "/api/v1/orders" && r.body == id) ++n;
        }
        return n;
    };

    // Runs on through the rounds, so each order has its own id: order-1 to order-3 in the first
    // round and order-4 to order-6 in the second.
    int next = 0;
    const auto round = [&](const char* phase) {
        for (int i = 0; i < 3; ++i) {
            const auto id = "order-" + std::to_string(++next);
            auto posted = send("POST", "/api/v1/orders", id);
            ASSERT_TRUE(posted.ok()) << phase << " " << posted.error().localizedDescription;
            EXPECT_EQ(posted->status, 200) << phase;
            EXPECT_EQ(sendsOf(id), 1u) << phase << " " << id;
            auto got = send("GET", "/api/v1/items");
            ASSERT_TRUE(got.ok()) << phase;
        }
    };

    round("both hosts up");
    EXPECT_EQ(failover->activeAPIHost(), hostA);
    EXPECT_EQ(standin->requestCount(hostB, "/api/v1/orders"), 0u);

    // Host A stops: its refused connection is a failure before sending, so the request that
    // meets it goes once more, to host B, and the ones after go straight there.
    standin->setFault(hostA, ServerFault::refuse);
    // Taken after the fault is set and before the second round. A refused connection carries no
    // request, so this count has to stay the same while the three orders of the round turn up on
    // B.
    const auto ordersOnA = standin->requestCount(hostA, "/api/v1/orders");
    round("host A stopped");
    EXPECT_EQ(failover->activeAPIHost(), hostB);
    // The move is also written to the store, not just held in memory.
    EXPECT_EQ(store->lastKnownGoodHost(), hostB);
    EXPECT_EQ(standin->requestCount(hostA, "/api/v1/orders"), ordersOnA);
    EXPECT_EQ(standin->requestCount(hostB, "/api/v1/orders"), 3u);

    // Host A is back and host B now reads requests without answering: a POST that reached B is
    // not sent again (it may have taken effect), a GET moves on to A.
    standin->setFault(hostA, ServerFault::none);
    standin->setFault(hostB, ServerFault::hang);
    auto posted = send("POST", "/api/v1/orders", "order-hung");
    // The POST fails for the caller instead of moving on. It timed out after it was sent, so the
    // client cannot know whether B acted on it, and a second copy could place the order twice.
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(urlErrorKind(posted.error()), URLErrorKind::timedOut);
    EXPECT_EQ(platform::requestWasSent(posted.error()), true);
    EXPECT_EQ(sendsOf("order-hung"), 1u);
    EXPECT_EQ(failover->activeAPIHost(), hostA);  // the re-probe moved on

    standin->setFault(hostB, ServerFault::none);
    auto got = send("GET", "/api/v1/items");
    EXPECT_TRUE(got.ok());
    // The orders of both rounds are counted again at the end, which would show a copy that arrived
    // after its own check in the round.
    for (int id = 1; id <= next; ++id) EXPECT_EQ(sendsOf("order-" + std::to_string(id)), 1u);
}

TEST_F(FailoverIntegrationTest, BadEndpointListsAreRefusedAndTheKnownListKept) {
    start(true);
    auto good = ServiceAPIStandin::defaultEndpointList({hostB, hostA});
    // Sequence 5 leaves room on both sides: 4 serves below as a rollback and 6 as a newer list.
    good.sequence = 5;
    standin->endpoints().publish(good);
    // Published in lower case and expected in the store as "DE", so the refresh brings the country
    // to upper case.
    standin->endpoints().setCountry("de");
    ASSERT_TRUE(run(failover->refresh()));
    ASSERT_TRUE(failover->signedList());
    EXPECT_EQ(failover->signedList()->sequence, 5);
    EXPECT_EQ(store->country(), "DE");
    // The cached text is kept as the reference. Comparing the whole document shows that a refused
    // list did not replace it, which the sequence alone might not.
    const auto knownDocument = store->cachedDocument();
    ASSERT_TRUE(knownDocument);
    const auto sources = failover->refreshSources();
    ASSERT_EQ(sources.size(), 2u + standin->mirrorURLs().size());

    // A fresh key under the trusted key id: the id matches, so the signature is all that gives
    // this list away.
    auto forger = EndpointListSigner::generate(std::string(EndpointListSigner::developmentKeyID));
    ASSERT_TRUE(forger.ok());
    auto newer = good;
    newer.sequence = 6;
    auto expired = newer;
    // Both times are moved before signing, so the signature is good and the dates alone are wrong.
    // The list is issued 2,592,000 s (30 days) earlier and runs for 3,600 s, so it ended 2,588,400
    // s before the original time of issue.
    expired.issuedAt -= 30 * 24 * 3600;
    expired.expiresAt = expired.issuedAt + 3600;
    const auto& signer = standin->endpoints().signer();
    // A list that would be accepted as it stands. Two of the cases below damage its text, so their
    // refusal comes from that damage.
    const auto valid = signer.document(newer);
    // Well signed and with the dates of the good list; its one defect is sequence 4, which is
    // below the accepted 5.
    auto rollback = good;
    rollback.sequence = 4;

    struct Case {
        const char* name;
        std::string document;
    };
    const Case cases[] = {
        {"forged", forger->document(newer)},
        {"expired", signer.document(expired)},
        {"wrong format",
         [&] {
             // The format name is 19 characters long and is changed after signing, so the rest of
             // the document stays as it was.
             auto text = valid;
             text.replace(text.find("tavrin-endpoints-v1"), 19, "tavrin-endpoints-v2");
             return text;
         }()},
        {"not JSON", "<html>maintenance</html>"},
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"older sequence", signer.document(rollback)},
    };
    for (const auto& c : cases) {
        standin->endpoints().serveDocument(c.document);
        std::map<std::string, std::size_t> before;
        for (const auto& [host, port] : standin->hostPorts())
            before[host] = standin->requestCount(host);
        EXPECT_FALSE(run(failover->refresh())) << c.name;
        // Every address was tried once, in turn, and none of them changed anything.
        for (const auto& [host, port] : standin->hostPorts())
            EXPECT_EQ(standin->requestCount(host), before[host] + 1) << c.name << " " << host;
        ASSERT_TRUE(failover->signedList()) << c.name;
        // The list in use, the cached text and the accepted sequence are checked apart. A refused
        // list that raised just the accepted sequence would block the real list with sequence 6
        // later.
        EXPECT_EQ(failover->signedList()->sequence, 5) << c.name;
        EXPECT_EQ(store->cachedDocument(), knownDocument) << c.name;
        EXPECT_EQ(store->acceptedSequence(), 5) << c.name;
    }

    // The fixed document is taken away first, so that the published list is served again. Its
    // acceptance shows that six refusals in a row leave the fail-over able to take a good list.
    standin->endpoints().serveDocument(std::nullopt);
    standin->endpoints().publish(newer);
    EXPECT_TRUE(run(failover->refresh()));
    EXPECT_EQ(failover->signedList()->sequence, 6);
}

}  // namespace
}  // namespace tavrin
