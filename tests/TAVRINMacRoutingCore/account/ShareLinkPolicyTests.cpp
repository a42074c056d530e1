/*
 * Checks how raw minutes and bytes become the whole numbers and units of a share link's limits,
 * and which existing links count against a quota. `ShareLinkLimitInput` keeps the wanted unit when
 * the amount fits it and otherwise moves to a smaller one. `ShareLinkUpdateInput` starts from two
 * points in time, yields plain minutes, and rounds up where the choice meets the plan's end or the
 * traffic maximum. The quota tests work on parsed JSON, where the active count agrees with what
 * `consumesQuota` says of single links.
 */
#include "TAVRINMacRoutingCore/account/ShareLinkLimitInput.hpp"
#include "TAVRINMacRoutingCore/account/ShareLinkQuotaPolicy.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <chrono>
#include <limits>

namespace tavrin {
namespace {

constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;
// The first double too big for a signed 64-bit integer. Converting it would be undefined
// behaviour, so `make` has to refuse it before the cast.
constexpr double twoTo63 = 9223372036854775808.0;
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ShareLinkLimitInput, Duration) {
    struct Case {
        double minutes;
        const char* unit;
        std::optional<std::pair<std::int64_t, const char*>> expected;
    };
    // Minutes are cut to a whole number first, then tried in the wanted unit and each smaller one
    // until they divide evenly. 1500 as days is no multiple of 1440 but is 25 hours; 1450 fits
    // neither and stays minutes; 60.7 as hours becomes 60, so 1 hour. The unit is never enlarged:
    // 120 minutes stay 120 minutes. 0.5 is cut to 0 and refused. 9223372036854774784 is the
    // largest double below the 64-bit limit and still passes.
    const Case cases[] = {
        {2880, " Day\n", {{2, "day"}}},
        {1440, "day", {{1, "day"}}},
        {1500, "day", {{25, "hour"}}},
        {1450, "day", {{1450, "minute"}}},
        {90, "hour", {{90, "minute"}}},
        {120, "hour", {{2, "hour"}}},
        {120, "minute", {{120, "minute"}}},
        {2880, "MINUTE", {{2880, "minute"}}},
        {59.9, "hour", {{59, "minute"}}},
        {60.7, "hour", {{1, "hour"}}},
        {1, "minute", {{1, "minute"}}},
        {0.5, "minute", std::nullopt},
        {0, "minute", std::nullopt},
        {-60, "hour", std::nullopt},
        {inf, "minute", std::nullopt},
        {nan, "minute", std::nullopt},
        {twoTo63, "minute", std::nullopt},
        {9223372036854774784.0, "minute", {{9223372036854774784, "minute"}}},
        {60, "days", std::nullopt},
        {60, "week", std::nullopt},
        {60, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The traffic half is a fixed valid amount, so a refusal can come only from the minutes or
        // their unit.
        const auto input = ShareLinkLimitInput::make(c.minutes, c.unit, MB, "MB");
        if (!c.expected) {
            EXPECT_EQ(input, std::nullopt) << c.minutes << " '" << c.unit << "'";
            continue;
        }
        // A fatal check, because the lines below dereference the optional.
        ASSERT_TRUE(input) << c.minutes << " '" << c.unit << "'";
        EXPECT_EQ(input->durationValue, c.expected->first) << c.minutes << " " << c.unit;
        EXPECT_EQ(input->durationUnit, c.expected->second) << c.minutes << " " << c.unit;
    }
}

TEST(ShareLinkLimitInput, Traffic) {
    struct Case {
        double bytes;
        const char* unit;
        std::optional<std::pair<std::int64_t, const char*>> expected;
    };
    // Bytes step down from GB to MB in the same way, but a remainder below one MB is dropped
    // instead of refused: 2 GB plus one byte is not a whole number of GB and becomes 2048 MB. Less
    // than one whole MB gives no limit at all.
    const Case cases[] = {
        {MB - 1, "MB", std::nullopt},
        {MB, "MB", {{1, "MB"}}},
        {MB, "GB", {{1, "MB"}}},
        {1.5 * MB, "GB", {{1, "MB"}}},
        {1.5 * MB + 0.75, "MB", {{1, "MB"}}},
        {2 * GB, "GB", {{2, "GB"}}},
        {2 * GB, " mb", {{2048, "MB"}}},
        {2 * GB, "gb\n", {{2, "GB"}}},
        {2 * GB + 1, "GB", {{2048, "MB"}}},
        {GB, "TB", std::nullopt},
        {GB, "", std::nullopt},
        {inf, "GB", std::nullopt},
        {nan, "MB", std::nullopt},
        {twoTo63, "MB", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto input = ShareLinkLimitInput::make(60, "hour", c.bytes, c.unit);
        if (!c.expected) {
            EXPECT_EQ(input, std::nullopt) << c.bytes << " '" << c.unit << "'";
            continue;
        }
        ASSERT_TRUE(input) << c.bytes << " '" << c.unit << "'";
        EXPECT_EQ(input->trafficValue, c.expected->first) << c.bytes << " " << c.unit;
        EXPECT_EQ(input->trafficUnit, c.expected->second) << c.bytes << " " << c.unit;
    }
    EXPECT_EQ(ShareLinkLimitInput::make(2880, "day", 3 * GB, "GB"),
              (ShareLinkLimitInput{2, "day", 3, "GB"}));
}

TEST(ShareLinkUpdateInput, DurationAndTraffic) {
    using namespace std::chrono;
    using TP = system_clock::time_point;
    const TP start = sys_days{year{2026} / 3 / 1};
    // Fractional seconds are cut to the clock's own tick, so the sub-millisecond offsets in the
    // table need a clock finer than a millisecond.
    const auto after = [&](double seconds) {
        return start + duration_cast<system_clock::duration>(duration<double>(seconds));
    };
    struct Case {
        const char* name;
        TP end;
        std::optional<TP> subscriptionEnd;
        double bytes;
        const char* unit;
        std::optional<double> maximum;
        std::optional<ShareLinkUpdateInput> expected;
    };
    // Minutes are rounded down with a floor of 1, so 30 seconds give 1 and 90.2 minutes give 90.
    // An end within about a millisecond of the plan's end rounds up to 91, while 2 ms away it is
    // 90 again. Traffic does the same at a finite maximum: 1.5 MB gives 2 when that is the maximum
    // and 1 otherwise. The one MB minimum is tested on the raw bytes, so rounding up cannot rescue
    // MB - 1.
    const Case cases[] = {
        {"thirty seconds", after(30), std::nullopt, MB, "MB", std::nullopt, {{1, 1, "MB"}}},
        {"end at start", start, std::nullopt, MB, "MB", std::nullopt, std::nullopt},
        {"end before start", after(-60), std::nullopt, MB, "MB", std::nullopt, std::nullopt},
        {"90.2 minutes", after(90.2 * 60), std::nullopt, MB, "MB", std::nullopt, {{90, 1, "MB"}}},
        {"90.2 minutes elsewhere",
         after(90.2 * 60),
         after(100 * 60),
         MB,
         "MB",
         std::nullopt,
         {{90, 1, "MB"}}},
        {"to the plan's end",
         after(90.2 * 60),
         after(90.2 * 60 + 0.0005),
         MB,
         "MB",
         std::nullopt,
         {{91, 1, "MB"}}},
        {"just past the plan's end",
         after(90.2 * 60),
         after(90.2 * 60 - 0.0009),
         MB,
         "MB",
         std::nullopt,
         {{91, 1, "MB"}}},
        {"a millisecond off",
         after(90.2 * 60),
         after(90.2 * 60 + 0.002),
         MB,
         "MB",
         std::nullopt,
         {{90, 1, "MB"}}},
        {"maximum traffic", after(3600), std::nullopt, 1.5 * MB, "MB", 1.5 * MB, {{60, 2, "MB"}}},
        {"below the maximum", after(3600), std::nullopt, 1.5 * MB, "MB", 2 * MB, {{60, 1, "MB"}}},
        {"whole maximum", after(3600), std::nullopt, 2 * GB, "GB", 2 * GB, {{60, 2, "GB"}}},
        {"infinite maximum", after(3600), std::nullopt, 1.5 * MB, "MB", inf, {{60, 1, "MB"}}},
        {"too little traffic", after(3600), after(3600), MB - 1, "MB", MB - 1, std::nullopt},
        {"bad unit", after(3600), std::nullopt, MB, "KB", std::nullopt, std::nullopt},
        {"gigabytes", after(86400), std::nullopt, 3 * GB, "gb", std::nullopt, {{1440, 3, "GB"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            ShareLinkUpdateInput::make(start, c.end, c.subscriptionEnd, c.bytes, c.unit, c.maximum),
            c.expected)
            << c.name;
    }
}

TEST(ShareLinkQuotaPolicy, Counts) {
    struct Case {
        const char* payload;
        std::optional<std::int64_t> total;
        std::optional<std::int64_t> active;
    };
    // An `items` array wins even when empty; `links` is read only if `items` is missing or no
    // array, and with neither the count is unknown, not 0. The total includes entries that are no
    // objects, the active count skips them. In the last row the 0 overrules the status word,
    // leaving 2 of 3.
    const Case cases[] = {
        {R"({})", std::nullopt, std::nullopt},
        {R"({"items":[1,"x",{}]})", 3, 0},
        {R"({"items":"x","links":[{"status":"active"},{"status":"revoked"}]})", 2, 1},
        {R"({"items":[],"links":[{"status":"active"}]})", 0, 0},
        {R"({"items":null,"links":{}})", std::nullopt, std::nullopt},
        {R"({"links":[{"active":true},{"active":0,"status":"active"},{"status":"expired"}]})", 3,
         2},
    };
    for (const auto& c : cases) {
        // Taken by value, since a reference into the parsed temporary would dangle after this
        // statement.
        const auto payload = boost::json::parse(c.payload).as_object();
        EXPECT_EQ(ShareLinkQuotaPolicy::totalCount(payload), c.total) << c.payload;
        EXPECT_EQ(ShareLinkQuotaPolicy::activeCount(payload), c.active) << c.payload;
    }
    const auto list = boost::json::parse(R"([{"status":"active"},2,{"status":""}])").as_array();
    EXPECT_EQ(ShareLinkQuotaPolicy::totalCount(list), 3);
    EXPECT_EQ(ShareLinkQuotaPolicy::activeCount(list), 1);
}

TEST(ShareLinkQuotaPolicy, ConsumesQuota) {
    struct Case {
        const char* link;
        bool expected;
    };
    // A boolean or number in `active` decides alone, nonzero meaning true; text or null there is
    // ignored and the status decides. The status is trimmed and compared without case: blank,
    // revoked, disabled, inactive and invalid use no quota, while expired still does. A missing
    // status uses none, yet one that is present but not text, even null, does.
    const Case cases[] = {
        {R"({"active":false,"status":"active"})", false},
        {R"({"active":true,"status":"revoked"})", true},
        {R"({"active":"yes","status":"  Revoked \n"})", false},
        {R"({"active":null,"status":"active"})", true},
        {R"({"status":"expired"})", true},
        {R"({})", false},
        {R"({"status":"  "})", false},
        {R"({"active":2})", true},
        {R"({"active":0.5})", true},
        {R"({"active":0})", false},
        {R"({"status":"DISABLED"})", false},
        {R"({"status":"inactive"})", false},
        {R"({"status":"invalid"})", false},
        {R"({"status":1})", true},
        {R"({"status":null})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShareLinkQuotaPolicy::consumesQuota(boost::json::parse(c.link).as_object()),
                  c.expected)
            << c.link;
    }
}

}  // namespace
}  // namespace tavrin
