/*
 * Runs the API client against a scripted transport and a virtual clock, with no network. A test
 * queues answers, starts a call on the actor, and then checks the outcome and the recorded
 * requests with their virtual send times. The fixture owns the clock, the answers and the record,
 * and the sessions it makes point back to it, so they are usable only while the fixture lives.
 * Calls that pause on the clock need start() and clock->advance(); the others can use run().
 */
#include "TAVRINMac/api/APIClient.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/HTTPResponses.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <deque>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How one call ended. The wrapper in start() sets exactly one of the two fields: the object on
// success, the error otherwise.
struct Outcome {
    std::optional<boost::json::object> object;
    std::optional<Error> error;
};

// A transport that records what it is handed and answers from a script; each answer is
// taken at the virtual time of its send.
class APIClientTest : public ::testing::Test {
protected:
    struct Sent {
        HTTPRequest request;
        std::chrono::steady_clock::time_point at;
    };

    APISession session() {
        APISession s;
        s.clock = clock;
        s.transport = [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            // The request is recorded before an answer is picked, so failed sends count too.
            sent.push_back({request, clock->steadyNow()});
            // With no script left the answer is 200 with "{}", so tests that look only at the
            // request need not queue anything.
            Result<HTTPResponse> next = answers.empty()
                                            ? Result<HTTPResponse>(testing::httpResponse(200, "{}"))
                                            : answers.front();
            if (!answers.empty()) answers.pop_front();
            co_return next;
        };
        return s;
    }

    APIClient client(std::string token = "tok",
                     std::string base = "https://api.tavrin-a.test/api/v1/") {
        return APIClient(std::move(base), std::move(token), "DEVICE-1", "en", session());
    }

    std::shared_ptr<testing::Spawned<Outcome>> start(
        asio::awaitable<Result<boost::json::object>> call) {
        // The inner call is passed as a parameter and nothing is captured: parameters are kept in
        // the coroutine's frame, while this closure is gone once start() returns and the coroutine
        // may still be running.
        auto wrap =
            [](asio::awaitable<Result<boost::json::object>> inner) -> asio::awaitable<Outcome> {
            Result<boost::json::object> result = co_await std::move(inner);
            Outcome outcome;
            if (result) {
                outcome.object = *result;
            } else {
                outcome.error = result.error();
            }
            co_return outcome;
        };
        return testing::spawn(actor.executor(), wrap(std::move(call)));
    }

    // Drives the actor until the call ends and rethrows what the coroutine threw, so an unexpected
    // exception fails the test. Nothing here moves the virtual clock, so a call that sleeps on it
    // would not finish.
    Outcome run(asio::awaitable<Result<boost::json::object>> call) {
        auto spawned = start(std::move(call));
        EXPECT_TRUE(actor.runUntil([&] { return spawned->done.load(); }));
        if (spawned->error) std::rethrow_exception(spawned->error);
        return *spawned->value;
    }

    // Keeps the order of the fields, so that comparing the result checks the header order as well
    // as the set of names.
    static std::vector<std::string> headerNames(const HTTPRequest& request) {
        std::vector<std::string> names;
        for (const auto& field : request.headers.fields()) names.push_back(field.first);
        return names;
    }

    MainActor actor;
    // Shared with the sessions, so advancing it in a test also moves the time the client waits on.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::deque<Result<HTTPResponse>> answers;
    std::vector<Sent> sent;
};

TEST_F(APIClientTest, BuildsTheRequestWithTheCommonHeadersInOrder) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<boost::json::object> body;
        std::vector<std::string> headers;
        std::optional<std::string> sentBody;
    };
    // The cases separate no body from an empty one: nullopt sends neither a body nor Content-Type,
    // while an empty object sends "{}" with Content-Type. An empty token leaves Authorization out.
    const Case cases[] = {
        {"signed in, no body",
         "tok",
         std::nullopt,
         {"Accept", "Accept-Language", "X-Device-Id", "Authorization"},
         std::nullopt},
        {"signed out",
         "",
         std::nullopt,
         {"Accept", "Accept-Language", "X-Device-Id"},
         std::nullopt},
        {"empty body",
         "tok",
         boost::json::object(),
         {"Accept", "Accept-Language", "X-Device-Id", "Authorization", "Content-Type"},
         "{}"},
        {"body",
         "",
         boost::json::object{{"email", "a@b.test"}, {"n", 1}},
         {"Accept", "Accept-Language", "X-Device-Id", "Content-Type"},
         R"({"email":"a@b.test","n":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the record of the previous case has to go before the
        // count is checked.
        sent.clear();
        Outcome outcome = run(client(c.token).request("/client/dashboard?x=1", "PUT", c.body));
        ASSERT_TRUE(outcome.object);
        ASSERT_EQ(sent.size(), 1u);
        const HTTPRequest& request = sent[0].request;
        // The default base ends in a slash and the path begins with one; they are joined with a
        // single slash, and the query stays as given.
        EXPECT_EQ(request.url, "https://api.tavrin-a.test/api/v1/client/dashboard?x=1");
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(headerNames(request), c.headers);
        EXPECT_EQ(request.headers.value("Accept"), "application/json");
        EXPECT_EQ(request.headers.value("Accept-Language"), "en");
        EXPECT_EQ(request.headers.value("X-Device-Id"), "DEVICE-1");
        EXPECT_EQ(request.headers.value("Authorization"),
                  c.token.empty() ? std::nullopt : std::optional<std::string>("Bearer tok"));
        EXPECT_EQ(request.headers.value("Content-Type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt);
        EXPECT_EQ(request.body, c.sentBody);
        EXPECT_EQ(request.idleTimeout, 15s);
        // An ordinary session limits idle time only; compare the direct session in the last test.
        EXPECT_FALSE(request.totalTimeout);
        EXPECT_EQ(request.proxy, ProxyRule::keepSystemProxy);
    }
}

TEST_F(APIClientTest, EmptyLanguageAndDeviceIdAreStillSent) {
    APIClient bare("https://api.tavrin-a.test/api/v1", "", "", "", session());
    run(bare.request("/x", "GET", std::nullopt));
    ASSERT_EQ(sent.size(), 1u);
    // An empty string here means that the header was present without a value; a header left out
    // would give nullopt.
    EXPECT_EQ(sent[0].request.headers.value("Accept-Language"), "");
    EXPECT_EQ(sent[0].request.headers.value("X-Device-Id"), "");
}

TEST_F(APIClientTest, UsageReportCarriesTheRetryTokenAfterAuthorization) {
    run(client().postUsageReport(boost::json::object{{"bytes", 5}}, std::string("retry-1")));
    // An empty retry token still sends the header, with an empty value. Only nullopt in the next
    // call leaves it out.
    run(client().postUsageReport(boost::json::object(), std::string()));
    run(client().postUsageReport(boost::json::object(), std::nullopt));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].request.url, "https://api.tavrin-a.test/api/v1/client/usage/report");
    EXPECT_EQ(sent[0].request.method, "POST");
    EXPECT_EQ(headerNames(sent[0].request),
              (std::vector<std::string>{"Accept", "Accept-Language", "X-Device-Id", "Authorization",
                                        "X-Usage-Retry-Token", "Content-Type"}));
    EXPECT_EQ(sent[0].request.headers.value("X-Usage-Retry-Token"), "retry-1");
    EXPECT_EQ(sent[0].request.body, R"({"bytes":5})");
    EXPECT_EQ(sent[1].request.headers.value("X-Usage-Retry-Token"), "");
    EXPECT_FALSE(sent[2].request.headers.contains("X-Usage-Retry-Token"));
    EXPECT_EQ(sent[2].request.body, "{}");
}

TEST_F(APIClientTest, UnusableBaseOrBodyFailsWithoutSending) {
    Outcome badBase = run(client("tok", "").request("/client/dashboard", "GET", std::nullopt));
    ASSERT_TRUE(badBase.error);
    EXPECT_TRUE(badBase.error->is("API", 1));
    EXPECT_EQ(badBase.error->localizedDescription, "Invalid API URL");

    // The language given to the client also picks the language of its own error messages, here
    // "zh".
    APIClient chinese("not a url", "", "", "zh", session());
    Outcome localized = run(chinese.request("/x", "GET", std::nullopt));
    EXPECT_EQ(localized.error->localizedDescription, "API 地址无效");

    // JSON has no form for NaN, so the body cannot be serialized and the call ends before the
    // transport is reached.
    Outcome badBody = run(client().request("/x", "POST", boost::json::object{{"n", std::nan("")}}));
    ASSERT_TRUE(badBody.error);
    EXPECT_EQ(badBody.error->domain, "JSON");
    EXPECT_TRUE(sent.empty());
}

TEST_F(APIClientTest, DecodesTheAnswer) {
    // Answers are taken from the front, one per send, so their order must match the order of the
    // calls below.
    answers = {testing::httpResponse(200, R"({"success":true,"data":{"plan":"pro"}})"),
               testing::httpResponse(200, "<html>proxy login</html>"),
               testing::httpResponse(
                   403, R"({"error":{"message":"Denied","code":"AUTH_SESSION_REVOKED"}})"),
               testing::httpResponse(0, "")};
    Outcome data = run(client().request("/a", "GET", std::nullopt));
    EXPECT_EQ(data.object, (boost::json::object{{"plan", "pro"}}));
    Outcome html = run(client().request("/b", "POST", boost::json::object()));
    ASSERT_TRUE(html.error);
    // A body that is not JSON is an error even with status 200, and the status becomes the error's
    // code.
    EXPECT_TRUE(html.error->is("API", 200));
    Outcome denied = run(client().request("/c", "GET", std::nullopt));
    EXPECT_TRUE(denied.error->is("API", 403));
    EXPECT_EQ(denied.error->localizedDescription, "Denied");
    // The service's own code is kept in the user info, next to the HTTP status in the error's
    // code.
    EXPECT_EQ(denied.error->userInfoText("api_code"), "AUTH_SESSION_REVOKED");
    Outcome notHTTP = run(client().request("/d", "GET", std::nullopt));
    EXPECT_TRUE(notHTTP.error->is("API", 0));
    // With no message in the body, the text is built from the status.
    EXPECT_EQ(notHTTP.error->localizedDescription, "HTTP 0");
}

TEST_F(APIClientTest, HandshakeFailureIsSentOnceMoreAfterAQuarterSecond) {
    struct Case {
        const char* name;
        std::vector<Result<HTTPResponse>> script;
        // The number of requests expected in total, the first one included.
        std::size_t sends;
        bool succeeds;
    };
    const Error handshake = makeURLError(URLErrorKind::secureConnectionFailed);
    // The handshake failure sits one level below another error here, and the client must still
    // recognise it.
    const Error wrapped = withUnderlyingError(Error("Proxy", 5, "tunnel"), handshake);
    // In "fails twice" the third answer would succeed, so a client that sent a third time would
    // show it in both the count and the outcome.
    const std::vector<Case> cases = {
        {"fails once", {handshake, testing::httpResponse(200, R"({"data":{"a":1}})")}, 2, true},
        {"wrapped one level", {wrapped, testing::httpResponse(200, "{}")}, 2, true},
        {"fails twice", {handshake, handshake, testing::httpResponse(200, "{}")}, 2, false},
        {"timeout is not retried", {makeURLError(URLErrorKind::timedOut)}, 1, false},
        {"refused is not retried", {makeURLError(URLErrorKind::cannotConnect)}, 1, false},
        {"untrusted is not retried",
         {makeURLError(URLErrorKind::serverCertificateUntrusted)},
         1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        // Replaces the whole script, which drops answers the previous case left unused.
        answers.assign(c.script.begin(), c.script.end());
        auto call = start(client().request("/x", "GET", std::nullopt));
        // Runs the call up to its first send. In the retry cases it is then asleep on the virtual
        // clock, in the others it has ended.
        actor.poll();
        ASSERT_EQ(sent.size(), 1u);
        clock->advance(249ms);
        EXPECT_EQ(sent.size(), 1u);
        // The two steps add up to 250 ms, the gap expected between the sends below.
        clock->advance(1ms);
        ASSERT_TRUE(actor.runUntil([&] { return call->done.load(); }));
        ASSERT_EQ(sent.size(), c.sends);
        if (c.sends == 2) {
            EXPECT_EQ(sent[1].at - sent[0].at, 250ms);
        }
        EXPECT_EQ(call->value->object.has_value(), c.succeeds);
        if (!c.succeeds) {
            // The last transport error arrives unchanged.
            const Error& last = c.script[c.sends - 1].error();
            EXPECT_TRUE(call->value->error->is(last.domain, last.code));
        }
    }
}

TEST_F(APIClientTest, CancelledDuringThePauseThrowsCancellation) {
    // One failure is enough: a second send would be answered with the default 200, and the count
    // at the end would show it.
    answers = {makeURLError(URLErrorKind::secureConnectionFailed)};
    CancellationHandle handle;
    std::exception_ptr ended;
    bool done = false;
    auto flow = [this]() -> asio::awaitable<void> {
        (void)co_await client().request("/x", "GET", std::nullopt);
    };
    spawnCancellable(actor.executor(), flow(), handle, [&](std::exception_ptr e) {
        ended = e;
        done = true;
    });
    actor.poll();
    // One sleeper means that the first send has failed and the call is in its pause, so the cancel
    // below lands there and not during a send.
    ASSERT_EQ(clock->pendingSleepers(), 1u);
    handle.cancel();
    ASSERT_TRUE(actor.runUntil([&] { return done; }));
    // Cancellation comes out as an exception from the coroutine, not as an error in the Result.
    EXPECT_TRUE(isCancellation(ended));
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(APIClientTest, DirectSessionNeverUsesAProxyAndLimitsTheWholeExchange) {
    // Only the transport of the fixture's session is reused; the proxy rule and the time limits
    // come from the factory.
    APISession direct = APIClient::makeDirectAuthenticationSession(session().transport, clock);
    APIClient signIn("https://api.tavrin-a.test/api/v1", "", "D", "en", direct);
    run(signIn.request("/auth/login", "POST", boost::json::object{{"email", "a@b.test"}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.proxy, ProxyRule::bypassProxy);
    // The idle limit alone would let an exchange run on while data keeps trickling in; the total
    // limit ends it after 15 seconds.
    EXPECT_EQ(sent[0].request.totalTimeout, 15s);
    EXPECT_EQ(sent[0].request.idleTimeout, 15s);
}

}  // namespace
}  // namespace tavrin
