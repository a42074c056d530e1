#pragma once
#include "standins/core/outbound/Outbound.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::standins::core {

struct DelayResult {
    enum class Kind { measured, timedOut, failed };
    Kind kind = Kind::failed;
    std::int64_t delay = 0;  // milliseconds, at least 1 when measured
    std::string error;
};

// Sends one HEAD request to `url` (plain HTTP) through the proxy's node server (`through`), or
// straight to its host for DIRECT and the proxies the stand-in does not speak, and measures the
// time to the response's status line. `expected` is the real core's
// status filter: empty or "*" for any, else statuses and ranges joined by "/" ("200/204",
// "200-299").
boost::asio::awaitable<DelayResult> measureDelay(
    std::string url, std::chrono::milliseconds timeout, std::string expected,
    std::optional<OutboundSettings> through = std::nullopt);

// Whether `status` passes `expected` (see above). A malformed filter passes nothing.
bool statusExpected(unsigned status, std::string_view expected);

}  // namespace tavrin::standins::core
