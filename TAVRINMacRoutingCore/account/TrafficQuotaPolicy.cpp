/*
 * Reads a traffic mode and byte limit from JSON that may use camel-case or snake-case keys. quota
 * picks the two fields and hands a limit to bytes, which reduces numbers and texts to one checked
 * double. An incomplete or contradictory pair ends as the default Quota, so "limited" does not
 * come back without a limit.
 */
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>

namespace tavrin {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Sign, digits with an optional point, an optional exponent; no hexadecimal, inf or nan.
bool isStrictDecimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
    // "+" do not.
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return i == s.size();
}

const boost::json::string* stringAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
}

}  // namespace

TrafficQuotaPolicy::Quota TrafficQuotaPolicy::quota(const boost::json::object& object) {
    // A camel-case mode that is not text counts as absent, so the snake-case key is still tried,
    // unlike the limit below.
    const boost::json::string* mode = stringAt(object, "trafficMode");
    if (mode == nullptr) mode = stringAt(object, "traffic_mode");
    // The camel-case limit key, once present, hides the snake-case one.
    const boost::json::value* limit =
        json::firstPresent(object, {"trafficLimitBytes", "traffic_limit_bytes"});

    if (mode == nullptr) return {};
    if (*mode == "unlimited" && limit != nullptr && limit->is_null()) {
        return {"unlimited", std::nullopt};
    }
    if (*mode == "limited") {
        if (auto limitBytes = bytes(limit)) return {"limited", limitBytes};
    }
    return {};
}

std::optional<double> TrafficQuotaPolicy::bytes(const boost::json::value* value) {
    if (value == nullptr) return std::nullopt;
    double result = 0;
    if (value->is_int64()) {
        result = static_cast<double>(value->get_int64());
    } else if (value->is_uint64()) {
        result = static_cast<double>(value->get_uint64());
    } else if (value->is_double()) {
        result = value->get_double();
    } else if (const auto* s = value->if_string()) {
        const std::string_view trimmed =
            tavrin::text::trimWhitespaceAndNewlines(std::string_view(s->data(), s->size()));
        if (!isStrictDecimal(trimmed)) return std::nullopt;
        const auto parsed = json::parseCNumber(trimmed);
        if (!parsed) return std::nullopt;
        result = *parsed;
    } else {
        return std::nullopt;
    }
    constexpr double maxExactInteger = 9007199254740991.0;  // 2^53 - 1
    // The value is tested, not its spelling: "1.5e3" gives 1500 and passes, while "1.5" fails the
    // trunc test. Converting a larger integer may round it, but 2^53+1 becomes 2^53, which is
    // still over the bound.
    if (!std::isfinite(result) || result < 0 || result > maxExactInteger ||
        std::trunc(result) != result) {
        return std::nullopt;
    }
    return result;
}

}  // namespace tavrin
