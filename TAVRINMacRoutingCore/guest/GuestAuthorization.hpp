#pragma once
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>

namespace tavrin {

// A verified guest capability: what a visitor without an account may use, and until when.
struct GuestAuthorization {
    boost::json::object raw;  // the verified payload
    std::chrono::system_clock::time_point expiresAt;
    std::int64_t trafficUsedBytes = 0;
    std::int64_t bandwidthLimitBps = 0;
    std::int64_t nodeLimit = 0;

    friend bool operator==(const GuestAuthorization&, const GuestAuthorization&) = default;
};

}  // namespace tavrin
