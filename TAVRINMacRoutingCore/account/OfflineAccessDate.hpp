#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The date form of offline records and share links: the internet date-time in UTC with three
// fractional digits, "2026-01-31T12:00:00.250Z".
class OfflineAccessDate {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    OfflineAccessDate() = delete;

    // The date cut down to whole milliseconds (towards the past), so a stored value reads back
    // exactly.
    static TimePoint normalizedForStorage(TimePoint date);
    enum class Fraction { milliseconds, none };
    // Three fractional digits (or, with Fraction::none, whole seconds) and "Z"; the parts
    // below are cut, not rounded.
    static std::string format(TimePoint date, Fraction fraction = Fraction::milliseconds);
    // Trimmed of white space and line breaks; an internet date-time with or without fractional
    // seconds, "Z" or a "+hh:mm"/"-hh:mm" offset. Nothing for anything else (a date alone,
    // trailing text, an impossible day).
    static std::optional<TimePoint> parse(std::string_view text);
    // The same without the trim.
    static std::optional<TimePoint> parseInternetDateTime(std::string_view text);
};

}  // namespace tavrin
