/*
 * Drives the latency endpoint and the command line form with a fake measuring function, so no
 * packet is sent. A request passes the method check, the authorisation check, decoding and
 * normalising of the body, the limit on concurrent measurements and the cooldown per target, and
 * only then is measured. The tests pin the status, content type and body with which each stage
 * answers, and check that refused requests never reach the measuring function. A TestClock stands
 * in for time, so cooldowns pass without waiting.
 */
#include "tavrin-service/latency/LatencyEndpoint.hpp"

#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;

// JSON is used once a request has passed the method and authorisation checks; refusals by those
// two are plain text.
constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr const char* textType = "text/plain; charset=utf-8";

// Members are initialised in the order of declaration, so `endpoint` has to stay last: its
// initialiser uses `clock`. The test and the endpoint share that clock, which is how advance()
// moves the cooldown.
class LatencyEndpointTest : public ::testing::Test {
protected:
    // Records each target and returns `nextResult` as it is at the time of the call, so a test can
    // set another result after the endpoint has been built.
    LatencyMeasureFunc recordingMeasure() {
        return [this](const LatencyTarget& target) -> Result<std::int64_t> {
            std::lock_guard lock(mu);
            measured.push_back(target);
            return nextResult;
        };
    }

    std::mutex mu;
    std::vector<LatencyTarget> measured;
    Result<std::int64_t> nextResult = std::int64_t{23};
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    LatencyEndpoint endpoint{recordingMeasure(), clock};
};

// The method is checked first: an unauthorised PUT gets 405, not 401. The comparison is
// case-sensitive, as "post" is refused. The body has no port and would earn a 400 if it were
// looked at, so these answers also show that both checks come before decoding.
TEST_F(LatencyEndpointTest, RefusesOtherMethodsThenMissingAuthorisation) {
    struct Case {
        std::string method;
        bool authorized;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", true, 405, "method not allowed\n"},
        {"post", true, 405, "method not allowed\n"},
        {"PUT", false, 405, "method not allowed\n"},
        {"POST", false, 401, "unauthorized\n"},
    };
    for (const auto& c : cases) {
        const auto answer = endpoint.handle(c.method, c.authorized, R"({"host":"example.com"})");
        EXPECT_EQ(answer.status, c.status) << c.method;
        EXPECT_EQ(answer.contentType, textType) << c.method;
        EXPECT_EQ(answer.body, c.body) << c.method;
        // A body that could not be read goes through the same two checks, so the read error is not
        // shown to a caller they refuse.
        const auto failed = endpoint.handleReadFailure(c.method, c.authorized, "read failed");
        EXPECT_EQ(failed.status, c.status) << c.method;
    }
    EXPECT_TRUE(measured.empty());
}

// A missing port decodes as 0 and so gets the same range error as 70000.
TEST_F(LatencyEndpointTest, AnswersBadInputWith400AndTheReason) {
    struct Case {
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"host":"","port":443})", "{\"latencyMs\":0,\"error\":\"host is required\"}\n"},
        {R"({"host":"https://example.com/x","port":443})",
         "{\"latencyMs\":0,\"error\":\"host must not include a path\"}\n"},
        {R"({"host":"example.com"})",
         "{\"latencyMs\":0,\"error\":\"port must be between 1 and 65535\"}\n"},
        {R"({"host":"example.com","port":70000})",
         "{\"latencyMs\":0,\"error\":\"port must be between 1 and 65535\"}\n"},
    };
    for (const auto& c : cases) {
        const auto answer = endpoint.handle("POST", true, c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_EQ(answer.contentType, jsonType);
        EXPECT_EQ(answer.body, c.answer) << c.body;
    }
    // The wording of the parser's error is left open; only the presence of an "error" member is
    // checked.
    const auto notJSON = endpoint.handle("POST", true, "{not json");
    EXPECT_EQ(notJSON.status, 400);
    EXPECT_NE(notJSON.body.find("\"error\":\""), std::string::npos) << notJSON.body;

    // The reason is passed on to the caller, with `<` and `>` escaped by the JSON encoder.
    const auto unread = endpoint.handleReadFailure("POST", true, "connection reset <peer>");
    EXPECT_EQ(unread.status, 400);
    EXPECT_EQ(unread.body, "{\"latencyMs\":0,\"error\":\"connection reset \\u003cpeer\\u003e\"}\n");
    EXPECT_TRUE(measured.empty());
}

TEST_F(LatencyEndpointTest, MeasuresTheNormalisedTargetAndAnswers200) {
    const auto answer = endpoint.handle(
        "POST", true, R"({"Host":" https://Example.com ","PORT":443,"timeoutms":50})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, jsonType);
    EXPECT_EQ(answer.body, "{\"latencyMs\":23}\n");
    // Must be an ASSERT: with an empty vector, measured[0] below would be undefined behaviour.
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].host, "Example.com");
    EXPECT_EQ(measured[0].port, 443);
    EXPECT_EQ(measured[0].timeout, 100ms);
}

// The HTTP status tells whether the request was handled, not whether the host replied; callers
// have to look at "error".
TEST_F(LatencyEndpointTest, AFailedMeasurementIsStill200WithTheError) {
    nextResult = Error("Latency", 1, "no direct ICMP reply");
    const auto answer = endpoint.handle("POST", true, R"({"host":"example.com","port":443})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"latencyMs\":0,\"error\":\"no direct ICMP reply\"}\n");
}

TEST_F(LatencyEndpointTest, RateLimitsPerTargetWith429AndTheTimeLeft) {
    const std::string body = R"({"host":"example.com","port":443})";
    EXPECT_EQ(endpoint.handle("POST", true, body).status, 200);
    // Of the 10 s cooldown, 10000 - 3250.4 = 6749.6 ms are left, reported as 6749: the fraction is
    // cut off, not rounded. The host in other case below still counts as the same target.
    clock->advance(3250ms + 400us);
    const auto limited = endpoint.handle("POST", true, R"({"host":"EXAMPLE.com","port":443})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.contentType, jsonType);
    EXPECT_EQ(limited.body,
              "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\","
              "\"message\":\"测速过于频繁，请稍后再试\",\"retryAfterMs\":6749}\n");
    // The port is part of the target, so port 80 has a cooldown of its own.
    EXPECT_EQ(endpoint.handle("POST", true, R"({"host":"example.com","port":80})").status, 200);
    // Refused input is not counted against the target.
    EXPECT_EQ(endpoint.handle("POST", true, R"({"host":"other.example/x","port":443})").status,
              400);
    EXPECT_EQ(endpoint.handle("POST", true, R"({"host":"other.example","port":443})").status, 200);
    // Brings the time since the first request to 3250.4 + 6750 = 10000.4 ms, just past the
    // cooldown.
    clock->advance(6750ms);
    EXPECT_EQ(endpoint.handle("POST", true, body).status, 200);
    // The four are the first request, port 80, other.example and the repeat after the cooldown;
    // the 429 and the 400 measured nothing.
    EXPECT_EQ(measured.size(), 4u);
}

// Splits handle() into its two steps: admit() takes a place and returns a LatencyMeasurement, or
// an answer if it refuses, and measure() runs what was admitted. That lets the test hold both
// places at once on a single thread.
TEST(LatencyEndpointLimit, AnswersMeasurementsBeyondTheLimitWith503) {
    auto clock = std::make_shared<TestClock>();
    std::atomic<int> measured{0};
    auto measure = [&measured](const LatencyTarget&) -> Result<std::int64_t> {
        ++measured;
        return std::int64_t{5};
    };
    LatencyEndpoint endpoint(measure, clock, 2);
    // Each number gives a host of its own, such as h1.example, so the cooldown interferes only
    // where a number is repeated.
    auto body = [](int n) {
        return R"({"host":"h)" + std::to_string(n) + R"(.example","port":443})";
    };
    auto first = endpoint.admit("POST", true, body(1));
    auto second = endpoint.admit("POST", true, body(2));
    // The streamed std::get runs only when the check fails, when the variant holds the answer;
    // otherwise it would throw.
    ASSERT_TRUE(std::holds_alternative<LatencyMeasurement>(first))
        << std::get<LatencyHTTPAnswer>(first).body;
    ASSERT_TRUE(std::holds_alternative<LatencyMeasurement>(second));

    // Both places are taken: the next is refused at once, and its target's cooldown stays
    // untouched; input errors are still answered as such.
    const auto busy = endpoint.handle("POST", true, body(3));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.contentType, jsonType);
    EXPECT_NE(busy.body.find("too many latency measurements in progress"), std::string::npos)
        << busy.body;
    EXPECT_EQ(endpoint.handle("POST", true, R"({"host":""})").status, 400);
    EXPECT_EQ(endpoint.handle("GET", true, body(3)).status, 405);
    // admit() alone measures nothing.
    EXPECT_EQ(measured.load(), 0);

    // A finished measurement gives its place back.
    EXPECT_EQ(endpoint.measure(std::get<LatencyMeasurement>(first)).status, 200);
    // Overwriting the variant destroys the admitted measurement, so nothing of `first` is left to
    // hold a place. `second` still holds the other one, which leaves exactly one free.
    first = LatencyHTTPAnswer{0, {}, {}};
    // That h3.example is measured now shows that its earlier 503 started no cooldown.
    EXPECT_EQ(endpoint.handle("POST", true, body(3)).status, 200);
    EXPECT_EQ(measured.load(), 2);
    // A refusal by the rate limiter gives its place back too.
    EXPECT_EQ(endpoint.handle("POST", true, body(3)).status, 429);
    // With `second` still holding a place, this would be a 503 if the 429 before it had kept the
    // other.
    EXPECT_EQ(endpoint.handle("POST", true, body(4)).status, 200);
}

// The second argument is the host and the third the timeout in milliseconds, under the same rules
// as for requests: 0 and -4 give the default of 3000, +60000 is cut to 10000. A failed measurement
// is printed as JSON and still exits with 0.
TEST(RunLatencyCLI, PrintsTheMeasurementAndExitsZero) {
    std::vector<LatencyTarget> measured;
    const LatencyMeasureFunc measure = [&](const LatencyTarget& t) -> Result<std::int64_t> {
        measured.push_back(t);
        if (t.host == "down.example") return Error("Latency", 1, "no ICMP echo reply");
        return std::int64_t{17};
    };
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        std::string host;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {{"--icmp-latency", "example.com", "1500"}, "{\"latencyMs\":17}\n", "example.com", 1500ms},
        {{"--icmp-latency", "https://example.com", "0"},
         "{\"latencyMs\":17}\n",
         "example.com",
         3000ms},
        {{"--icmp-latency", "example.com", "-4"}, "{\"latencyMs\":17}\n", "example.com", 3000ms},
        {{"--icmp-latency", "example.com", "+60000"},
         "{\"latencyMs\":17}\n",
         "example.com",
         10000ms},
        {{"--icmp-latency", "down.example", "200"},
         "{\"latencyMs\":0,\"error\":\"no ICMP echo reply\"}\n",
         "down.example",
         200ms},
    };
    for (const auto& c : cases) {
        measured.clear();
        std::ostringstream out;
        EXPECT_EQ(runLatencyCLI(c.arguments, out, measure), 0) << c.arguments[1];
        EXPECT_EQ(out.str(), c.output);
        ASSERT_EQ(measured.size(), 1u);
        EXPECT_EQ(measured[0].host, c.host);
        // The command line takes no port; the target carries 1, the lowest valid one.
        EXPECT_EQ(measured[0].port, 1);
        EXPECT_EQ(measured[0].timeout, c.timeout);
    }
}

// Covers a wrong number of arguments, a timeout that is not a whole number, and a host that
// normalising refuses. A timeout of 99999999999999999999 does not fit into 64 bits and is refused,
// whereas 60000 is merely cut to the maximum.
TEST(RunLatencyCLI, ExitsTwoWithoutOutputForAMalformedCommandLine) {
    int calls = 0;
    const LatencyMeasureFunc measure = [&](const LatencyTarget&) -> Result<std::int64_t> {
        ++calls;
        return std::int64_t{1};
    };
    const std::vector<std::vector<std::string>> commandLines = {
        {"--icmp-latency"},
        {"--icmp-latency", "example.com"},
        {"--icmp-latency", "example.com", "1000", "extra"},
        {"--icmp-latency", "a", "b", "c"},
        {"--icmp-latency", "example.com", "1.5"},
        {"--icmp-latency", "example.com", ""},
        {"--icmp-latency", "example.com", "12ms"},
        {"--icmp-latency", "example.com", "+-5"},
        {"--icmp-latency", "example.com", "99999999999999999999"},
        {"--icmp-latency", "", "1000"},
        {"--icmp-latency", "example.com/path", "1000"},
    };
    for (const auto& arguments : commandLines) {
        std::ostringstream out;
        EXPECT_EQ(runLatencyCLI(arguments, out, measure), 2) << arguments.size();
        EXPECT_EQ(out.str(), "");
    }
    // A malformed command line must be refused before anything is measured.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrin::service
