#include "tavrin-service/latency/LatencyEndpoint.hpp"

#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "tavrin-service/latency/DirectLatency.hpp"
#include "tavrin-service/latency/LatencyMessages.hpp"

#include <charconv>

namespace tavrin::service {

namespace {

constexpr const char* jsonContentType = "application/json; charset=utf-8";
constexpr const char* rateLimitedCode = "RATE_LIMITED";
constexpr const char* rateLimitedMessage = "测速过于频繁，请稍后再试";

LatencyHTTPAnswer plainText(int status, std::string_view message) {
    return LatencyHTTPAnswer{status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

LatencyHTTPAnswer jsonAnswer(int status, const LatencyResponse& response) {
    return LatencyHTTPAnswer{status, jsonContentType, encodeLatencyResponse(response)};
}

LatencyHTTPAnswer badRequest(std::string error) {
    LatencyResponse response;
    response.error = std::move(error);
    return jsonAnswer(400, response);
}

std::optional<LatencyHTTPAnswer> refusedBeforeReading(std::string_view method, bool authorized) {
    if (method != "POST") return plainText(405, "method not allowed");
    if (!authorized) return plainText(401, "unauthorized");
    return std::nullopt;
}

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

LatencyResponse measurementResponse(const Result<std::int64_t>& measured) {
    LatencyResponse response;
    if (measured) {
        response.latencyMs = *measured;
    } else {
        response.error = measured.error().localizedDescription;
    }
    return response;
}

}  // namespace

LatencyEndpoint::LatencyEndpoint()
    : LatencyEndpoint([](const LatencyTarget& target) { return measureDirectLatency(target); },
                      std::make_shared<SystemClock>()) {}

LatencyEndpoint::LatencyEndpoint(LatencyMeasureFunc measure, std::shared_ptr<const Clock> clock)
    : measure_(std::move(measure)), limiter_(std::move(clock)) {}

LatencyHTTPAnswer LatencyEndpoint::handleReadFailure(std::string_view method, bool authorized,
                                                     std::string_view readError) {
    if (auto refused = refusedBeforeReading(method, authorized)) return *refused;
    return badRequest(std::string(readError));
}

LatencyHTTPAnswer LatencyEndpoint::handle(std::string_view method, bool authorized,
                                          std::string_view body) {
    if (auto refused = refusedBeforeReading(method, authorized)) return *refused;
    auto request = decodeLatencyRequest(body.substr(0, latencyRequestBodyLimit));
    if (!request) return badRequest(request.error().localizedDescription);
    auto target = normalizeLatencyTarget(request->host, request->port, request->timeoutMs);
    if (!target) return badRequest(target.error().localizedDescription);

    const auto decision = limiter_.allow(*target);
    if (!decision.allowed) {
        LatencyResponse response;
        response.error = rateLimitedCode;
        response.code = rateLimitedCode;
        response.message = rateLimitedMessage;
        response.retryAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(decision.retryAfter).count();
        return jsonAnswer(429, response);
    }
    return jsonAnswer(200, measurementResponse(measure_(*target)));
}

int runLatencyCLI(const std::vector<std::string>& arguments, std::ostream& out) {
    return runLatencyCLI(arguments, out,
                         [](const LatencyTarget& target) { return measureDirectLatency(target); });
}

int runLatencyCLI(const std::vector<std::string>& arguments, std::ostream& out,
                  const LatencyMeasureFunc& measure) {
    if (arguments.size() != 3) return 2;
    const auto timeoutMs = parseDecimal(arguments[2]);
    if (!timeoutMs) return 2;
    auto target = normalizeLatencyTarget(arguments[1], 1, *timeoutMs);
    if (!target) return 2;
    out << encodeLatencyResponse(measurementResponse(measure(*target)));
    out.flush();
    return 0;
}

}  // namespace tavrin::service
