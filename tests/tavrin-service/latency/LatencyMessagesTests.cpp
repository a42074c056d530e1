/*
 * Pins the JSON that goes out and the JSON that is accepted. For output, encodeLatencyResponse()
 * fixes the order and presence of members, and quoteJSONString() the escaping of text. For input,
 * decodeLatencyRequest() only decodes: it lets through an empty host, port 0 or a negative
 * timeout, and refuses wrong types and malformed text.
 */
#include "tavrin-service/latency/LatencyMessages.hpp"

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

TEST(LatencyResponseEncoding, WritesMembersInOrderAndLeavesOutEmptyOnes) {
    struct Case {
        LatencyResponse response;
        std::string expected;
    };
    // The initialisers give latency, error, code, message and retry time in that order.
    // "latencyMs" is written even when 0; the others are left out when empty or 0. The test is for
    // zero, not for sign, so -5 is written.
    const Case cases[] = {
        {{}, "{\"latencyMs\":0}\n"},
        {{42, "", "", "", 0}, "{\"latencyMs\":42}\n"},
        {{0, "no ICMP echo reply", "", "", 0},
         "{\"latencyMs\":0,\"error\":\"no ICMP echo reply\"}\n"},
        {{0, "RATE_LIMITED", "RATE_LIMITED", "测速过于频繁，请稍后再试", 9876},
         "{\"latencyMs\":0,\"error\":\"RATE_LIMITED\",\"code\":\"RATE_LIMITED\","
         "\"message\":\"测速过于频繁，请稍后再试\",\"retryAfterMs\":9876}\n"},
        {{0, "", "", "only a message", 0}, "{\"latencyMs\":0,\"message\":\"only a message\"}\n"},
        {{0, "", "", "", -5}, "{\"latencyMs\":0,\"retryAfterMs\":-5}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeLatencyResponse(c.response), c.expected);
}

TEST(LatencyResponseEncoding, EscapesMarkupQuotesControlsAndInvalidBytes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"sep\u2028arator", R"("sep\u2028arator")"},
        {"ü and \xEF\xBF\xBD stay", "\"ü and \xEF\xBF\xBD stay\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteJSONString(c.text), c.quoted) << c.text;
}

TEST(LatencyRequestDecoding, MatchesKeysWithoutCaseAndIgnoresOthers) {
    struct Case {
        std::string body;
        std::string host;
        std::int64_t port;
        std::int64_t timeoutMs;
    };
    // When keys differ only in case, the last one wins, hence "second". A null, for a member or
    // the whole body, leaves the defaults of "" and 0.
    const Case cases[] = {
        {R"({"host":"example.com","port":443,"timeoutMs":1500})", "example.com", 443, 1500},
        {R"({"HOST":"a","Port":1,"TIMEOUTMS":2,"extra":[1,2]})", "a", 1, 2},
        {R"({"host":"first","Host":"second"})", "second", 0, 0},
        {R"({})", "", 0, 0},
        {R"(null)", "", 0, 0},
        {R"({"host":null,"port":null})", "", 0, 0},
        {R"({"timeoutms":-7})", "", 0, -7},
        // The Kelvin sign folds onto "k"; the long s onto "s".
        {"{\"ho\u017Ft\":\"folded\"}", "folded", 0, 0},
    };
    for (const auto& c : cases) {
        auto decoded = decodeLatencyRequest(c.body);
        ASSERT_TRUE(decoded.ok()) << c.body << ": " << decoded.error().localizedDescription;
        EXPECT_EQ(decoded->host, c.host) << c.body;
        EXPECT_EQ(decoded->port, c.port) << c.body;
        EXPECT_EQ(decoded->timeoutMs, c.timeoutMs) << c.body;
    }
}

// Values are not converted: "443" as a string and 1.5 are refused as ports. 18446744073709551615
// is 2^64 - 1 and does not fit a signed 64-bit integer.
TEST(LatencyRequestDecoding, RefusesWhatIsNotARequest) {
    const std::string bodies[] = {
        "",
        "{",
        R"([1,2])",
        R"("host")",
        R"({"host":5})",
        R"({"port":"443"})",
        R"({"port":1.5})",
        R"({"timeoutMs":18446744073709551615})",
        R"({"host":"a"} trailing)",
    };
    for (const auto& body : bodies) {
        auto decoded = decodeLatencyRequest(body);
        EXPECT_FALSE(decoded.ok()) << body;
        // EXPECT_FALSE lets the test go on, so error() has to be guarded against a result that is
        // unexpectedly good.
        if (!decoded.ok()) {
            EXPECT_FALSE(decoded.error().localizedDescription.empty()) << body;
        }
    }
}

}  // namespace
}  // namespace tavrin::service
