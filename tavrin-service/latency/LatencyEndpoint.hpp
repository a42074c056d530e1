#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "tavrin-service/latency/LatencyRateLimiter.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::service {

// What the controller front sends back. Plain-text answers ("text/plain; charset=utf-8")
// also need the header "X-Content-Type-Options: nosniff", which the front adds.
struct LatencyHTTPAnswer {
    int status;
    std::string contentType;
    std::string body;
};

inline constexpr std::size_t latencyRequestBodyLimit = 65536;
// Measurements in progress at once (each runs up to eight workers and ping processes); the
// client measures at most eight nodes at a time.
inline constexpr std::size_t latencyMeasurementLimit = 16;

// An admitted request: its target and one of the endpoint's measurement places, given back when
// the measurement is destroyed.
class LatencyMeasurement {
public:
    LatencyMeasurement(LatencyMeasurement&& other) noexcept;
    LatencyMeasurement& operator=(LatencyMeasurement&&) = delete;
    LatencyMeasurement(const LatencyMeasurement&) = delete;
    ~LatencyMeasurement();

    const LatencyTarget& target() const { return target_; }

private:
    friend class LatencyEndpoint;
    LatencyMeasurement(LatencyTarget target, std::shared_ptr<std::atomic<std::size_t>> inProgress);
    LatencyTarget target_;
    std::shared_ptr<std::atomic<std::size_t>> inProgress_;
};

// POST /latency/test: checks the method, the authorisation, the body and the rate limit, then
// measures. Blocks the calling thread for up to the target's time-out (at most 10 s); call it
// from a request's own thread, never from an event loop. Safe to call from many threads.
class LatencyEndpoint {
public:
    // The system clock and measureDirectLatency with the production settings.
    LatencyEndpoint();
    LatencyEndpoint(LatencyMeasureFunc measure, std::shared_ptr<const Clock> clock,
                    std::size_t measurementLimit = latencyMeasurementLimit);

    // `body`: at most latencyRequestBodyLimit bytes of the request body, as read.
    LatencyHTTPAnswer handle(std::string_view method, bool authorized, std::string_view body);
    // handle() in two steps: admit() checks the request without blocking and answers it, or
    // takes a measurement place (503 when all are taken) and a turn of the rate limiter;
    // measure() then blocks for the measurement.
    std::variant<LatencyHTTPAnswer, LatencyMeasurement> admit(std::string_view method,
                                                              bool authorized,
                                                              std::string_view body);
    LatencyHTTPAnswer measure(const LatencyMeasurement& measurement);
    // For a body that could not be read: 405/401 as handle() gives them, else 400 with the
    // read error's text.
    LatencyHTTPAnswer handleReadFailure(std::string_view method, bool authorized,
                                        std::string_view readError);

private:
    LatencyMeasureFunc measure_;
    LatencyRateLimiter limiter_;
    std::size_t measurementLimit_;
    std::shared_ptr<std::atomic<std::size_t>> inProgress_;
};

// `--icmp-latency HOST TIMEOUT_MS` (the arguments include "--icmp-latency"): prints the
// measurement's JSON to `out` and returns 0; 2 without output for a malformed command line.
int runLatencyCLI(const std::vector<std::string>& arguments, std::ostream& out);
int runLatencyCLI(const std::vector<std::string>& arguments, std::ostream& out,
                  const LatencyMeasureFunc& measure);

}  // namespace tavrin::service
