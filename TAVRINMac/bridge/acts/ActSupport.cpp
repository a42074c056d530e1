/*
 * Reads loosely typed message fields and applies an act's id rule before its handler runs.
 * Handlers that need an id are called only once one has been read; otherwise runAct ends early
 * with the outcome its rule prescribes. The readers report a bad id as an empty optional, not as
 * an exception.
 */
#include "TAVRINMac/bridge/acts/Acts.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavrin::bridge::acts {

ActResult runAct(const Act& entry, AppModel& model, const object& body, const Hooks& hooks) {
    switch (entry.idRule) {
        case IdRule::none:
            co_return co_await entry.run(model, body, hooks);
        case IdRule::number: {
            const auto id = idOf(body, entry.idKey);
            if (!id) co_return Outcome::push;
            co_return co_await entry.runWithId(model, body, *id);
        }
        case IdRule::positiveDecimal: {
            const auto id = decimalIdOf(body, entry.idKey);
            // Ids such as 0, -5 or "abc" end here without even a snapshot push, unlike the number
            // rule above.
            if (!id || *id <= 0) co_return Outcome::noPush;
            co_return co_await entry.runWithId(model, body, *id);
        }
    }
    co_return Outcome::push;
}

std::string stringOr(const object& body, std::string_view key, std::string_view fallback) {
    const auto* value = body.if_contains(key);
    // An empty text is still a text: it is returned as it is and does not bring in the fallback.
    if (value != nullptr && value->is_string()) return std::string(value->as_string());
    return std::string(fallback);
}

std::string textOf(const object& body, std::string_view key) {
    return json::text(body.if_contains(key));
}

double numberOf(const object& body, std::string_view key) {
    return json::number(body.if_contains(key));
}

std::int64_t integerOf(const object& body, std::string_view key) {
    return json::toInt64Trunc(numberOf(body, key));
}

bool flagOf(const object& body, std::string_view key) {
    return json::boolValue(body.if_contains(key));
}

std::optional<std::int64_t> idOf(const object& body, std::string_view key) {
    const auto number = json::numberIfFinite(body.if_contains(key));
    if (!number) return std::nullopt;
    const double truncated = std::trunc(*number);
    // The bounds are -2^63 and 2^63, both exact as doubles. The upper test uses >= because 2^63 is
    // already one past the largest 64-bit integer, which a double cannot hold exactly.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return json::toInt64Trunc(truncated);
}

std::optional<std::int64_t> decimalIdOf(const object& body, std::string_view key) {
    const std::string text = textOf(body, key);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Rejects an empty text, a lone sign, a second sign as in "+-5", and "1.5".
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars accepts a minus but no plus, so "+42" is parsed as "42" and "-7" as "-7". Parsing
    // with the minus in place also lets the lowest 64-bit value through.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto* end = signedDigits.data() + signedDigits.size();
    const auto [ptr, error] = std::from_chars(signedDigits.data(), end, value);
    // With digits already checked, this catches overflow, such as "9223372036854775808".
    if (error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace tavrin::bridge::acts
