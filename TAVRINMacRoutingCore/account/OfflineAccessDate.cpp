/*
 * Converts between system clock time points and internet date-time text. Parsing walks the text
 * once from left to right: the two small helpers share a position that moves forward only when a
 * piece matches, and the ranges are checked after the whole text has been read. Formatting and
 * normalizing both round down to the millisecond, so a normalized date is unchanged by a trip
 * through format and parse.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cstdint>
#include <cstdio>

namespace tavrin {
namespace {

// Reads exactly count digits; "2026" builds up as 2, 20, 202, 2026. On failure neither pos nor out
// is touched.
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

// Leaves pos in place on a mismatch, which lets a caller try another character at the same spot,
// as with 'T' and 't'.
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// floor rather than a plain cast, which cuts towards zero: half a millisecond before 1970 becomes
// -1 ms, not 0.
OfflineAccessDate::TimePoint OfflineAccessDate::normalizedForStorage(TimePoint date) {
    return std::chrono::time_point_cast<TimePoint::duration>(
        std::chrono::floor<std::chrono::milliseconds>(date));
}

std::string OfflineAccessDate::format(TimePoint date, Fraction fraction) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(date);
    // Rounding down to the day keeps the time of day from going negative before 1970: -1 ms prints
    // as 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(millis);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{millis - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string out = buffer;
    if (fraction == Fraction::milliseconds) {
        // Padded to three digits, so 7 ms is ".007". The buffer can be reused because out already
        // holds a copy.
        std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(time.subseconds().count()));
        out += buffer;
    }
    return out + "Z";
}

std::optional<OfflineAccessDate::TimePoint> OfflineAccessDate::parse(std::string_view text) {
    const auto trimmed = text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return parseInternetDateTime(trimmed);
}

std::optional<OfflineAccessDate::TimePoint> OfflineAccessDate::parseInternetDateTime(
    std::string_view text) {
    using namespace std::chrono;
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order of the tests is the order of the text, since each success moves pos on for the
    // next.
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
        // Worth of the first fractional digit in nanoseconds: ".25" adds 200000000 and then
        // 50000000. After nine digits the scale is 0, so further digits are read but add nothing.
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
    // Text left over after the zone makes the whole value invalid.
    if (pos != text.size()) return std::nullopt;
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 30 February fails. Second 60 is let through for
    // leap seconds: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00 at "+02:00" is 10:00Z.
    const auto at = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} -
                    minutes{offsetMinutes} +
                    duration_cast<system_clock::duration>(nanoseconds{nanos});
    return time_point_cast<system_clock::duration>(at);
}

}  // namespace tavrin
