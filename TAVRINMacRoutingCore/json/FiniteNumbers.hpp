#pragma once
#include <boost/json/value.hpp>

#include <cmath>
#include <optional>

// JSON text has no form for infinity or NaN: Boost.JSON writes them as `Infinity` and `NaN`,
// which JSON.parse refuses, so one such number would make a whole snapshot unreadable. Every
// double that leaves for the page goes through one rule: a non-finite number becomes 0, or null
// where the field is optional.
namespace tavrin::json {

inline double finiteOrZero(double value) {
    return std::isfinite(value) ? value : 0;
}

// An optional number: null when absent or not finite.
boost::json::value finiteOrNull(std::optional<double> value);

// True when no double anywhere in `value` is infinite or NaN.
bool allFinite(const boost::json::value& value);
bool allFinite(const boost::json::object& value);
bool allFinite(const boost::json::array& value);

// Replaces every non-finite double anywhere in `value` by 0.
void makeFinite(boost::json::value& value);

}  // namespace tavrin::json
