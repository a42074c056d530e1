#pragma once
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Tolerant readers of the service's JSON. They never fail: a missing or unusable field gives an
// empty object or array, the caller's default, 0 or false. A value is passed by pointer so that an
// absent field (nullptr, as `object::if_contains` gives it) differs from a present JSON null.
namespace tavrin::json {

// The value when it is an object (or array), else a shared empty one.
const boost::json::object& asObject(const boost::json::value* value);
const boost::json::array& asArray(const boost::json::value* value);
inline const boost::json::object& asObject(const boost::json::value& value) {
    return asObject(&value);
}
inline const boost::json::array& asArray(const boost::json::value& value) {
    return asArray(&value);
}

// A string unchanged; the default when absent; otherwise the value's textual form: integers in
// decimal, doubles in plain notation without trailing zeros, true/false as "1"/"0", null as
// "<null>" (arrays and objects as serialised JSON).
std::string text(const boost::json::value* value, std::string_view defaultText = {});

// A finite double: numbers as they are, booleans as 1/0, a string read in the C locale where the
// whole string must be the number (no leading blank, no trailing characters, no overflow); else
// 0, for an infinite or NaN number too.
double number(const boost::json::value* value);
// What `number` reads, or nothing where the field holds a number that is not finite (infinity,
// NaN, a 1e400 the parser made infinite) or a text that strtod reads as one ("inf", "nan"), for
// the callers that must not take such a value for 0.
std::optional<double> numberIfFinite(const boost::json::value* value);

// Booleans as they are, numbers when non-zero, strings whose lower-cased form is "true", "1",
// "yes" or "on" (untrimmed); else false.
bool boolValue(const boost::json::value* value);

// The value of the first of `keys` that `object` holds, whatever that value is (a present null
// hides the later names); nullptr when none is present.
const boost::json::value* firstPresent(const boost::json::object& object,
                                       std::initializer_list<std::string_view> keys);
boost::json::value* firstPresent(boost::json::object& object,
                                 std::initializer_list<std::string_view> keys);

// The one conversion of a double to an integer: truncated toward zero; a non-finite value or one
// outside the 64-bit range gives 0.
std::int64_t toInt64Trunc(double value);

// `strtod` in the C locale over the whole of `text`: nothing when it is empty, starts with white
// space, has anything after the number, overflows or is not finite. Accepts what strtod accepts
// (hexadecimal included) except its words for infinity and NaN.
std::optional<double> parseCNumber(std::string_view text);

// A byte count for people: "1023 B", "1.5 KB", ... up to "TB", one decimal with a point.
std::string formatBytes(double bytes);

}  // namespace tavrin::json
