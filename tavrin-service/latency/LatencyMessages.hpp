#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::service {

// The body of a POST to /latency/test.
struct LatencyRequest {
    std::string host;
    std::int64_t port = 0;
    std::int64_t timeoutMs = 0;
};

// The answer of the endpoint and the output of --icmp-latency.
struct LatencyResponse {
    std::int64_t latencyMs = 0;
    std::string error;
    std::string code;
    std::string message;
    std::int64_t retryAfterMs = 0;
};

// Keys are matched without regard to case (a later duplicate wins); other keys are ignored
// and missing ones stay zero or empty. Fails with the reader's text for input that is not a
// JSON object or holds a member of the wrong type.
Result<LatencyRequest> decodeLatencyRequest(std::string_view body);

// {"latencyMs":N,...} in member order, empty texts and zero retryAfterMs left out, <, > and &
// written as \u escapes, followed by a line feed.
std::string encodeLatencyResponse(const LatencyResponse& response);

// A JSON string literal with the escapes above; invalid UTF-8 becomes U+FFFD.
std::string quoteJSONString(std::string_view text);

}  // namespace tavrin::service
