#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrin::standins::core {

struct DelayResult {
    enum class Kind { measured, timedOut, failed };
    Kind kind = Kind::failed;
    std::int64_t delay = 0;  // milliseconds, at least 1 when measured
    std::string error;
};

// Sends one HEAD request to `url` (plain HTTP) straight to its host, as every connection of this
// core goes, and measures the time to the response's status line. `expected` is the real core's
// status filter: empty or "*" for any, else statuses and ranges joined by "/" ("200/204",
// "200-299").
boost::asio::awaitable<DelayResult> measureDelay(std::string url, std::chrono::milliseconds timeout,
                                                 std::string expected);

// Whether `status` passes `expected` (see above). A malformed filter passes nothing.
bool statusExpected(unsigned status, std::string_view expected);

}  // namespace tavrin::standins::core
