#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>
#include <cstdint>

namespace tavrin {
namespace {

double sanitizedBytes(double value) {
    return std::isfinite(value) && value > 0 ? value : 0;
}

bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string_view accessKindWord(SubscriptionAccessKind kind) {
    switch (kind) {
        case SubscriptionAccessKind::unknown:
            return "unknown";
        case SubscriptionAccessKind::available:
            return "available";
        case SubscriptionAccessKind::quotaExceeded:
            return "quota_exceeded";
        case SubscriptionAccessKind::expired:
            return "expired";
        case SubscriptionAccessKind::inactive:
            return "inactive";
        case SubscriptionAccessKind::serverBlocked:
            return "server_blocked";
    }
    return "unknown";
}

bool isBlocked(SubscriptionAccessKind kind) {
    return kind == SubscriptionAccessKind::quotaExceeded ||
           kind == SubscriptionAccessKind::expired || kind == SubscriptionAccessKind::inactive ||
           kind == SubscriptionAccessKind::serverBlocked;
}

std::optional<std::chrono::system_clock::time_point> SubscriptionAccessPolicy::parseISO8601(
    std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, day) || !(expect(text, pos, 'T') || expect(text, pos, 't')) ||
        !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        std::int64_t scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offsetHours = 0, offsetMins = 0;
        if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, offsetMins) || offsetHours > 23 || offsetMins > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const auto at = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} -
                    minutes{offsetMinutes} +
                    duration_cast<system_clock::duration>(nanoseconds{nanos});
    return time_point_cast<system_clock::duration>(at);
}

SubscriptionAccessState SubscriptionAccessPolicy::resolve(
    bool hasAuthoritativeSnapshot, std::string_view status, std::string_view accessMessage,
    double totalBytes, double usedBytes, std::string_view endAt, std::string_view trafficMode,
    std::chrono::system_clock::time_point now) {
    using K = SubscriptionAccessKind;
    SubscriptionAccessState state;
    state.serverMessage = text::trimmed(accessMessage);
    state.totalBytes = sanitizedBytes(totalBytes);
    state.usedBytes = sanitizedBytes(usedBytes);
    state.endAt = text::trimmed(endAt);
    const bool hasMessage = !state.serverMessage.empty();

    state.kind = [&] {
        if (!hasAuthoritativeSnapshot) return K::unknown;
        const auto word = text::lowercased(text::trimWhitespaceAndNewlines(status));
        if (word == "quota_exceeded" || word == "exhausted") return K::quotaExceeded;
        if (word == "expired") return K::expired;
        if (word == "inactive" || word == "disabled" || word == "revoked" || word == "invalid") {
            return K::inactive;
        }
        if (word == "active") {
            const auto end = parseISO8601(state.endAt);
            if (end && *end <= now) return K::expired;
            if (trafficMode == "limited") {
                if (state.usedBytes >= state.totalBytes) return K::quotaExceeded;
                return hasMessage ? K::serverBlocked : K::available;
            }
            if (trafficMode == "unlimited") return hasMessage ? K::serverBlocked : K::available;
            return K::serverBlocked;
        }
        if (!word.empty()) return K::serverBlocked;
        return hasMessage ? K::serverBlocked : K::unknown;
    }();
    return state;
}

}  // namespace tavrin
