#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// A number read tolerantly and cut toward zero; 0 for anything outside the 64-bit range.
std::int64_t wholeNumber(const boost::json::value* value);

// A moment as the user reads it in messages: local date and time to the minute.
std::string shortLocalDateTime(std::chrono::system_clock::time_point when);

}  // namespace tavrin
