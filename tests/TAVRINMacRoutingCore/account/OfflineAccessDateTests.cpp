/*
 * Checks how time points are cut to milliseconds, written as UTC text and read back. The cut, the
 * text form and the parser must agree, so that a date cut for storage comes back from its text
 * unchanged. The expected instants are built from calendar parts in UTC, so no expectation depends
 * on the local time zone.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrin {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
}

TEST(OfflineAccessDate, Format) {
    EXPECT_EQ(OfflineAccessDate::format(at(2026, 1, 31, 12, 0, 0, 250)),
              "2026-01-31T12:00:00.250Z");
    EXPECT_EQ(OfflineAccessDate::format(at(1970, 1, 1, 0, 0, 0)), "1970-01-01T00:00:00.000Z");
    // Sub-millisecond parts are cut, also before 1970.
    EXPECT_EQ(OfflineAccessDate::format(at(2026, 12, 31, 23, 59, 59, 999) + microseconds{999}),
              "2026-12-31T23:59:59.999Z");
    // One microsecond before the epoch is a negative count, so the cut must go down to -1 ms;
    // cutting towards zero would print 1970-01-01T00:00:00.000Z.
    EXPECT_EQ(OfflineAccessDate::format(at(1970, 1, 1, 0, 0, 0) - microseconds{1}),
              "1969-12-31T23:59:59.999Z");
    // Whole seconds (the usage reports' form): the fraction is cut, never rounded up.
    constexpr auto whole = OfflineAccessDate::Fraction::none;
    EXPECT_EQ(OfflineAccessDate::format(at(2026, 12, 31, 23, 59, 59, 999), whole),
              "2026-12-31T23:59:59Z");
    EXPECT_EQ(OfflineAccessDate::format(at(1970, 1, 1, 0, 0, 0) - microseconds{1}, whole),
              "1969-12-31T23:59:59Z");
}

TEST(OfflineAccessDate, NormalizedForStorage) {
    const auto exact = at(2026, 3, 1, 8, 30, 15, 123);
    // The 999 microseconds past .123 are dropped, and a value already on a millisecond stays as it
    // is, so a second cut changes nothing.
    EXPECT_EQ(OfflineAccessDate::normalizedForStorage(exact + microseconds{999}), exact);
    EXPECT_EQ(OfflineAccessDate::normalizedForStorage(exact), exact);
    EXPECT_EQ(OfflineAccessDate::normalizedForStorage(at(1970, 1, 1, 0, 0, 0) - microseconds{1}),
              at(1970, 1, 1, 0, 0, 0) - milliseconds{1});
    // A cut date survives the text form unchanged.
    const auto cut = OfflineAccessDate::normalizedForStorage(exact + nanoseconds{777});
    EXPECT_EQ(OfflineAccessDate::parse(OfflineAccessDate::format(cut)), cut);
}

TEST(OfflineAccessDate, Parse) {
    struct Case {
        const char* text;
        std::optional<TimePoint> expected;
    };
    // The offset is subtracted to reach UTC: 14:00 at +02:00 is 12:00, and 10:30 at -01:30 is also
    // 12:00. Outer whitespace is allowed, but the T, a zone, a colon in its offset and digits
    // after a dot are required, and the day must exist: 29 February passes in 2024 and fails in
    // 2025.
    const Case cases[] = {
        {"2026-01-31T12:00:00.250Z", at(2026, 1, 31, 12, 0, 0, 250)},
        {"2026-01-31T12:00:00Z", at(2026, 1, 31, 12, 0, 0)},
        {" \n2026-01-31T12:00:00Z\t", at(2026, 1, 31, 12, 0, 0)},
        {"2026-01-31T14:00:00+02:00", at(2026, 1, 31, 12, 0, 0)},
        {"2026-01-31T10:30:00.5-01:30", at(2026, 1, 31, 12, 0, 0, 500)},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2026-01-31", std::nullopt},
        {"2026-01-31T12:00:00", std::nullopt},
        {"2026-01-31 12:00:00Z", std::nullopt},
        {"2026-01-31T12:00:00.Z", std::nullopt},
        {"2026-01-31T12:00:00Zjunk", std::nullopt},
        {"2026-02-30T12:00:00Z", std::nullopt},
        {"2025-02-29T12:00:00Z", std::nullopt},
        {"2026-13-01T12:00:00Z", std::nullopt},
        {"2026-01-31T24:00:00Z", std::nullopt},
        {"2026-01-31T12:60:00Z", std::nullopt},
        {"2026-01-31T12:00:00+0200", std::nullopt},
        {"26-01-31T12:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineAccessDate::parse(c.text), c.expected) << '"' << c.text << '"';
    }
    // Trimming is done by parse; this call refuses the leading space that parse accepts.
    EXPECT_EQ(OfflineAccessDate::parseInternetDateTime(" 2026-01-31T12:00:00Z"), std::nullopt);
}

}  // namespace
}  // namespace tavrin
