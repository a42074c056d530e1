#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include "TAVRINMacRoutingCore/json/FiniteNumbers.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavrin::json {

namespace {

const boost::json::object& emptyObject() {
    static const boost::json::object empty;
    return empty;
}

const boost::json::array& emptyArray() {
    static const boost::json::array empty;
    return empty;
}

// The number readers must not follow the process's LC_NUMERIC, which a GUI toolkit may set.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string plainDecimal(double value) {
    // Shortest text that reads back as the same double, never in exponent form.
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
}

}  // namespace

const boost::json::object& asObject(const boost::json::value* value) {
    if (value != nullptr && value->is_object()) return value->get_object();
    return emptyObject();
}

const boost::json::array& asArray(const boost::json::value* value) {
    if (value != nullptr && value->is_array()) return value->get_array();
    return emptyArray();
}

std::string text(const boost::json::value* value, std::string_view defaultText) {
    if (value == nullptr) return std::string(defaultText);
    switch (value->kind()) {
        case boost::json::kind::string:
            return std::string(value->get_string());
        case boost::json::kind::int64:
            return std::to_string(value->get_int64());
        case boost::json::kind::uint64:
            return std::to_string(value->get_uint64());
        case boost::json::kind::double_:
            return plainDecimal(value->get_double());
        case boost::json::kind::bool_:
            return value->get_bool() ? "1" : "0";
        case boost::json::kind::null:
            return "<null>";
        case boost::json::kind::array:
        case boost::json::kind::object:
            return boost::json::serialize(*value);
    }
    return std::string(defaultText);
}

namespace {

// strtod's reading of the whole text in the C locale, infinities and NaN included; nothing for
// anything else (overflow too).
std::optional<double> strtodWhole(std::string_view text);

// The value as a double, infinities and NaN as they are; 0 where it holds no number.
double anyNumber(const boost::json::value* value) {
    if (value == nullptr) return 0;
    switch (value->kind()) {
        case boost::json::kind::double_:
            return value->get_double();
        case boost::json::kind::int64:
            return static_cast<double>(value->get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(value->get_uint64());
        case boost::json::kind::bool_:
            return value->get_bool() ? 1 : 0;
        case boost::json::kind::string: {
            const auto& s = value->get_string();
            return strtodWhole(std::string_view(s.data(), s.size())).value_or(0);
        }
        case boost::json::kind::null:
        case boost::json::kind::array:
        case boost::json::kind::object:
            return 0;
    }
    return 0;
}

}  // namespace

double number(const boost::json::value* value) {
    // The parser reads 1e400 as infinity; strtod reads "inf" and "nan".
    return finiteOrZero(anyNumber(value));
}

std::optional<double> numberIfFinite(const boost::json::value* value) {
    const double read = anyNumber(value);
    if (!std::isfinite(read)) return std::nullopt;
    return read;
}

bool boolValue(const boost::json::value* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case boost::json::kind::bool_:
            return value->get_bool();
        case boost::json::kind::int64:
            return value->get_int64() != 0;
        case boost::json::kind::uint64:
            return value->get_uint64() != 0;
        case boost::json::kind::double_:
            return value->get_double() != 0;
        case boost::json::kind::string: {
            const auto& s = value->get_string();
            const std::string lower =
                tavrin::text::lowercased(std::string_view(s.data(), s.size()));
            return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
        }
        case boost::json::kind::null:
        case boost::json::kind::array:
        case boost::json::kind::object:
            return false;
    }
    return false;
}

const boost::json::value* firstPresent(const boost::json::object& object,
                                       std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (const auto* found = object.if_contains(key)) return found;
    }
    return nullptr;
}

boost::json::value* firstPresent(boost::json::object& object,
                                 std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (auto* found = object.if_contains(key)) return found;
    }
    return nullptr;
}

std::int64_t toInt64Trunc(double value) {
    if (!std::isfinite(value)) return 0;
    const double truncated = std::trunc(value);
    // -2^63 is representable; 2^63 is the first double past the range.
    constexpr double lowest = -9223372036854775808.0;
    constexpr double pastHighest = 9223372036854775808.0;
    if (truncated < lowest || truncated >= pastHighest) return 0;
    return static_cast<std::int64_t>(truncated);
}

namespace {

std::optional<double> strtodWhole(std::string_view text) {
    if (text.empty() || isCSpace(text.front())) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == nullptr) return std::nullopt;
    // strtod needs a terminated string; short numbers stay on the stack.
    char small[64];
    std::string large;
    const char* begin = nullptr;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        begin = small;
    } else {
        large.assign(text);
        begin = large.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const double result = strtod_l(begin, &end, locale);
    const bool overflow = errno == ERANGE && std::isinf(result);
    if (end != begin + text.size() || overflow) return std::nullopt;
    return result;
}

}  // namespace

std::optional<double> parseCNumber(std::string_view text) {
    // "inf" and "nan" are strtod's words, never a number of ours.
    auto read = strtodWhole(text);
    if (read && !std::isfinite(*read)) return std::nullopt;
    return read;
}

std::string formatBytes(double bytes) {
    if (!(bytes >= 0)) bytes = 0;  // negative or NaN
    if (bytes < 1024) return std::to_string(toInt64Trunc(bytes)) + " B";
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double scaled = bytes / 1024;
    std::size_t unit = 1;
    while (scaled >= 1024 && unit < 4) {
        scaled /= 1024;
        ++unit;
    }
    char buffer[512];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, scaled, std::chars_format::fixed, 1);
    if (ec != std::errc()) return std::string("0.0 ") + units[unit];
    return std::string(buffer, end) + " " + units[unit];
}

}  // namespace tavrin::json
