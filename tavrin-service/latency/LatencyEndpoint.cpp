/*
 * Answers latency requests over HTTP and from the command line, both ending in the same JSON
 * encoding of a measurement. A request passes through admit, which refuses it or returns a
 * LatencyMeasurement holding one of a limited number of places, and then through measure, which
 * does the blocking work. The count of places is an atomic shared by the endpoint and its
 * measurements; admit raises it and the measurement's destructor lowers it.
 */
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
constexpr const char* busyError = "too many latency measurements in progress";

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

// The method is checked before the authorisation, so an unauthorised GET gets 405 rather than 401.
std::optional<LatencyHTTPAnswer> refusedBeforeReading(std::string_view method, bool authorized) {
    if (method != "POST") return plainText(405, "method not allowed");
    if (!authorized) return plainText(401, "unauthorized");
    return std::nullopt;
}

// A decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars accepts a minus but no plus, so the plus is removed by hand. "+5" gives 5,
    // while "+-5" is refused here instead of being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" stops early and is refused, and a number beyond 64
    // bits sets ec.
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

// Takes over a place that admit has already counted; it doesn't raise the count itself.
LatencyMeasurement::LatencyMeasurement(LatencyTarget target,
                                       std::shared_ptr<std::atomic<std::size_t>> inProgress)
    : target_(std::move(target)), inProgress_(std::move(inProgress)) {}

// Moving the shared pointer leaves the source's null, so only the final holder gives the place
// back. A copied pointer would lower the count twice.
LatencyMeasurement::LatencyMeasurement(LatencyMeasurement&& other) noexcept
    : target_(std::move(other.target_)), inProgress_(std::move(other.inProgress_)) {}

LatencyMeasurement::~LatencyMeasurement() {
    // Null after a move, in which case the place belongs to another object. Shared ownership keeps
    // the counter alive even if the endpoint is destroyed first.
    if (inProgress_) inProgress_->fetch_sub(1);
}

LatencyEndpoint::LatencyEndpoint(LatencyMeasureFunc measure, std::shared_ptr<const Clock> clock,
                                 std::size_t measurementLimit)
    : measure_(std::move(measure)),
      limiter_(std::move(clock)),
      measurementLimit_(measurementLimit),
      inProgress_(std::make_shared<std::atomic<std::size_t>>(0)) {}

LatencyHTTPAnswer LatencyEndpoint::handleReadFailure(std::string_view method, bool authorized,
                                                     std::string_view readError) {
    // The refusals come first, so a caller without authorisation gets 401 and not the text of the
    // read error.
    if (auto refused = refusedBeforeReading(method, authorized)) return *refused;
    return badRequest(std::string(readError));
}

LatencyHTTPAnswer LatencyEndpoint::handle(std::string_view method, bool authorized,
                                          std::string_view body) {
    auto admitted = admit(method, authorized, body);
    if (auto* answer = std::get_if<LatencyHTTPAnswer>(&admitted)) return std::move(*answer);
    // `admitted` keeps the measurement, and with it the place, until the answer is ready; the
    // place is freed on return.
    return measure(std::get<LatencyMeasurement>(admitted));
}

std::variant<LatencyHTTPAnswer, LatencyMeasurement> LatencyEndpoint::admit(std::string_view method,
                                                                           bool authorized,
                                                                           std::string_view body) {
    if (auto refused = refusedBeforeReading(method, authorized)) return *refused;
    // Anything beyond the limit is cut off before decoding; a shorter body passes whole.
    auto request = decodeLatencyRequest(body.substr(0, latencyRequestBodyLimit));
    if (!request) return badRequest(request.error().localizedDescription);
    auto target = normalizeLatencyTarget(request->host, request->port, request->timeoutMs);
    if (!target) return badRequest(target.error().localizedDescription);

    // A place first, so that a busy answer leaves the target's cooldown alone.
    std::size_t taken = inProgress_->load();
    // A failed exchange reloads `taken`, so the limit is checked again on each round. With a limit
    // of 16 and 15 taken, two threads may both try for the last place: one moves the count to 16,
    // the other then reads 16 and answers 503.
    do {
        if (taken >= measurementLimit_) {
            LatencyResponse response;
            response.error = busyError;
            return jsonAnswer(503, response);
        }
    } while (!inProgress_->compare_exchange_weak(taken, taken + 1));
    // Built straight after the count is raised, so that each later return, the 429 included, gives
    // the place back through the destructor.
    LatencyMeasurement measurement(*target, inProgress_);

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
    // Moved into the variant; the emptied local then releases nothing.
    return measurement;
}

LatencyHTTPAnswer LatencyEndpoint::measure(const LatencyMeasurement& measurement) {
    // A failed measurement is still status 200, with the failure in the JSON's error field.
    return jsonAnswer(200, measurementResponse(measure_(measurement.target())));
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
    // The command line has no port. measureDirectLatency reads only the host and the time-out, so
    // the 1 merely fills the argument.
    auto target = normalizeLatencyTarget(arguments[1], 1, *timeoutMs);
    if (!target) return 2;
    // A failed measurement is printed as JSON too and still returns 0; only a malformed command
    // line gives 2.
    out << encodeLatencyResponse(measurementResponse(measure(*target)));
    out.flush();
    return 0;
}

}  // namespace tavrin::service
