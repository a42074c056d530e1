/*
 * Checks how a traffic quota is read from JSON that may use either of two key spellings. `quota`
 * pairs a mode with a limit and falls back to the unknown mode when the two do not fit together,
 * and `bytes` is the strict number reader tested beside it.
 */
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavrin {
namespace {

using Quota = TrafficQuotaPolicy::Quota;

TEST(TrafficQuota, ModeAndLimit) {
    struct Case {
        const char* json;
        Quota expected;
    };
    // Unlimited needs a limit key that is present and null; a missing one leaves the mode unknown.
    // Limited needs a whole number, and 0 is a valid one. The spellings are chosen differently for
    // the two fields: a mode that is not text gives way to `traffic_mode`, but a null
    // `trafficLimitBytes` is final and hides the 10 in `traffic_limit_bytes`.
    const Case cases[] = {
        {R"({})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"unlimited"})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"unlimited","trafficLimitBytes":null})", {"unlimited", std::nullopt}},
        {R"({"trafficMode":"unlimited","trafficLimitBytes":10})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"unlimited","traffic_limit_bytes":null})", {"unlimited", std::nullopt}},
        {R"({"traffic_mode":"limited","traffic_limit_bytes":"  1073741824 \n"})",
         {"limited", 1073741824.0}},
        {R"({"trafficMode":5,"traffic_mode":"limited","trafficLimitBytes":10})", {"limited", 10.0}},
        {R"({"trafficMode":"limited","trafficLimitBytes":null,"traffic_limit_bytes":10})",
         {"unknown", std::nullopt}},
        {R"({"trafficMode":"limited"})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"limited","trafficLimitBytes":0})", {"limited", 0.0}},
        {R"({"trafficMode":"limited","trafficLimitBytes":1.5})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"Limited","trafficLimitBytes":10})", {"unknown", std::nullopt}},
        {R"({"trafficMode":" limited","trafficLimitBytes":10})", {"unknown", std::nullopt}},
        {R"({"trafficMode":"metered","trafficLimitBytes":10})", {"unknown", std::nullopt}},
        {R"({"trafficMode":null,"traffic_mode":"unlimited","trafficLimitBytes":null})",
         {"unlimited", std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto quota = TrafficQuotaPolicy::quota(boost::json::parse(c.json).as_object());
        EXPECT_EQ(quota, c.expected) << c.json;
        EXPECT_EQ(quota.isKnown(), c.expected.mode != "unknown") << c.json;
        EXPECT_EQ(quota.isUnlimited(), c.expected.mode == "unlimited") << c.json;
    }
}

TEST(TrafficQuota, Equality) {
    EXPECT_EQ((Quota{"limited", 10.0}), (Quota{"limited", 10.0}));
    EXPECT_NE((Quota{"limited", 10.0}), (Quota{"limited", 11.0}));
    EXPECT_NE((Quota{"limited", 10.0}), (Quota{"limited", std::nullopt}));
    EXPECT_NE((Quota{"unknown", std::nullopt}), (Quota{"unlimited", std::nullopt}));
    // A default quota is the unknown one, not an unlimited one.
    EXPECT_EQ(Quota{}, (Quota{"unknown", std::nullopt}));
}

TEST(TrafficQuota, Bytes) {
    struct Case {
        const char* json;
        std::optional<double> expected;
    };
    // Numbers and numeric text pass if they are whole, not negative and at most 9007199254740991,
    // which is 2^53 - 1; beyond that a double can no longer tell all neighbouring integers apart.
    // Text is trimmed and must be used up entirely. Value counts, not notation, so "4.2e1" is 42,
    // but hex, inf and nan are refused, as is "1e400", which overflows a double.
    const Case cases[] = {
        {"10", 10.0},
        {"0", 0.0},
        {"1e3", 1000.0},
        {"9007199254740991", 9007199254740991.0},
        {"9007199254740992", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"a":1})", std::nullopt},
        {R"("1e3")", 1000.0},
        {R"(" 42 ")", 42.0},
        {R"("\n42\t")", 42.0},
        {R"("+42")", 42.0},
        {R"("42.0")", 42.0},
        {R"("4.2e1")", 42.0},
        {R"("42.")", 42.0},
        {R"("1.5")", std::nullopt},
        {R"("-1")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("   ")", std::nullopt},
        {R"("12abc")", std::nullopt},
        {R"("1 2")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("inf")", std::nullopt},
        {R"("nan")", std::nullopt},
        {R"("1e")", std::nullopt},
        {R"(".")", std::nullopt},
        {R"("1e400")", std::nullopt},
        {R"("9007199254740992")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = boost::json::parse(c.json);
        EXPECT_EQ(TrafficQuotaPolicy::bytes(&value), c.expected) << c.json;
    }
    // A null pointer stands for no value and is answered like a bad one.
    EXPECT_EQ(TrafficQuotaPolicy::bytes(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavrin
