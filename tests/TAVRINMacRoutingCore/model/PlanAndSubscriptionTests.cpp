#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"

#include "support/ScopedLanguage.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

namespace tavrin {
namespace {

using tavrin::testing::ScopedLanguage;

boost::json::object object(std::string_view json) {
    return boost::json::parse(json).as_object();
}

TEST(PlanItemReader, FieldByField) {
    ScopedLanguage english(std::nullopt);
    struct Case {
        const char* json;
        std::int64_t id;
        const char* name;
        std::int64_t priceCents;
        const char* currency;
        double trafficBytes;
        std::int64_t durationDays;
    };
    const Case cases[] = {
        {R"({"plan_id":"12","name":"Pro","price_cents":999,"currency":"eur",
             "traffic_bytes":"1.5e11","days":30})",
         12, "Pro", 999, "EUR", 1.5e11, 30},
        {R"({"id":3,"price":10,"priceCents":1000})", 3, "Unnamed plan", 10, "USD", 0, 0},
        {R"({"planId":4.9,"price":-3.7,"currencyCode":"jpy","totalBytes":12.5,
             "duration_days":"7"})",
         4, "Unnamed plan", -3, "JPY", 12.5, 7},
        {R"({"id":null,"planId":9,"currency":"","durationDays":null,"days":5})", 0, "Unnamed plan",
         0, "", 0, 0},
        // Values no integer can hold read as 0.
        {R"({"id":"inf","price":"1e30","currency_code":"gbp","durationDays":"nan"})", 0,
         "Unnamed plan", 0, "GBP", 0, 0},
        {R"({"id":"0x1p70","price":1e30,"days":-1e300})", 0, "Unnamed plan", 0, "USD", 0, 0},
    };
    for (const auto& c : cases) {
        const auto source = object(c.json);
        const auto plan = PlanItem::from(source);
        EXPECT_EQ(plan.id, c.id) << c.json;
        EXPECT_EQ(plan.name, c.name) << c.json;
        EXPECT_EQ(plan.priceCents, c.priceCents) << c.json;
        EXPECT_EQ(plan.currency, c.currency) << c.json;
        EXPECT_EQ(plan.trafficBytes, c.trafficBytes) << c.json;
        EXPECT_EQ(plan.durationDays, c.durationDays) << c.json;
        EXPECT_EQ(plan.raw, source) << c.json;
    }
}

TEST(PlanItemReader, UnnamedFollowsTheLanguage) {
    const std::pair<const char*, const char*> cases[] = {
        {"es", "Plan sin nombre"},  {"zh_CN", "未命名套餐"}, {"pt", "Plano sem nome"},
        {"id", "Paket tanpa nama"}, {"ko", "Unnamed plan"},
    };
    for (const auto& [stored, expected] : cases) {
        ScopedLanguage language(stored);
        EXPECT_EQ(PlanItem::from(object(R"({"id":1})")).name, expected) << stored;
    }
    EXPECT_EQ(PlanItem::from(object(R"({"id":1})"), "es").name, "Plan sin nombre");
}

struct SummaryCase {
    const char* json;
    const char* trafficMode;
    double usedBytes;
    double totalBytes;
    double remainingBytes;
};

TEST(SubscriptionSummaryReader, WithoutAKnownModeTheSummaryIsEmpty) {
    ScopedLanguage english(std::nullopt);
    for (const char* json : {R"({})", R"({"usedBytes":30})",
                             R"({"trafficMode":"weird","usedBytes":30,"status":"active"})",
                             R"({"trafficMode":"unlimited","usedBytes":30})",
                             R"({"trafficMode":"limited","usedBytes":30})"}) {
        const auto summary = SubscriptionSummary::from(object(json));
        EXPECT_EQ(summary.trafficMode, "unknown") << json;
        EXPECT_FALSE(summary.hasAuthoritativeSnapshot) << json;
        EXPECT_EQ(summary.status, "") << json;
        EXPECT_EQ(summary.planName, "") << json;
        EXPECT_EQ(summary.usedBytes, 0) << json;
        EXPECT_EQ(summary.totalBytes, 0) << json;
        EXPECT_EQ(summary.remainingBytes, 0) << json;
        EXPECT_EQ(summary.remainingDays, 0) << json;
    }
}

TEST(SubscriptionSummaryReader, TrafficFigures) {
    ScopedLanguage english(std::nullopt);
    const SummaryCase cases[] = {
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":30})", "limited", 30, 100,
         70},
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":30,
             "remainingBytes":0})",
         "limited", 30, 100, 70},
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":30,
             "remainingBytes":5})",
         "limited", 30, 100, 5},
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":130})", "limited", 130,
         100, 0},
        {R"({"traffic_mode":"limited","traffic_limit_bytes":"100","used_bytes":"40",
             "remaining_bytes":-1})",
         "limited", 40, 100, 60},
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":null,
             "used_bytes":40})",
         "limited", 0, 100, 100},
        // Not a number of ours: read as nothing used, never as NaN (which JSON cannot carry).
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":"nan"})", "limited", 0,
         100, 100},
        {R"({"trafficMode":"limited","trafficLimitBytes":100,"usedBytes":1e400})", "limited", 0,
         100, 100},
        {R"({"trafficMode":"unlimited","trafficLimitBytes":null,"usedBytes":30})", "unlimited", 30,
         0, 0},
        {R"({"trafficMode":"unlimited","trafficLimitBytes":null,"remainingBytes":50})", "unlimited",
         0, 0, 50},
    };
    for (const auto& c : cases) {
        const auto summary = SubscriptionSummary::from(object(c.json));
        EXPECT_EQ(summary.trafficMode, c.trafficMode) << c.json;
        EXPECT_TRUE(summary.hasAuthoritativeSnapshot) << c.json;
        if (std::isnan(c.usedBytes)) {
            EXPECT_TRUE(std::isnan(summary.usedBytes)) << c.json;
        } else {
            EXPECT_EQ(summary.usedBytes, c.usedBytes) << c.json;
        }
        EXPECT_EQ(summary.totalBytes, c.totalBytes) << c.json;
        EXPECT_EQ(summary.remainingBytes, c.remainingBytes) << c.json;
    }
}

TEST(SubscriptionSummaryReader, TextsAndDays) {
    struct Case {
        const char* json;
        const char* status;
        const char* planName;
        const char* accessMessage;
        const char* endAt;
        std::int64_t remainingDays;
    };
    const char* limited = R"("trafficMode":"limited","trafficLimitBytes":1,)";
    const Case cases[] = {
        {R"({"expires_at":"2030-01-01T00:00:00Z"})", "active", "Unnamed plan", "",
         "2030-01-01T00:00:00Z", 0},
        {R"({"status":"expired","planName":"Pro","plan_name":"X","accessMessage":"m",
             "endAt":"a","end_at":"b","remainingDays":12.7})",
         "expired", "Pro", "m", "a", 12},
        {R"({"status":null,"plan_name":"Basic","access_message":"blocked","end_at":"b",
             "expiresAt":"c","days_left":"3"})",
         "<null>", "Basic", "blocked", "b", 3},
        {R"({"daysLeft":4,"remainingDays":"inf"})", "active", "Unnamed plan", "", "", 0},
        {R"({"daysLeft":4})", "active", "Unnamed plan", "", "", 4},
    };
    ScopedLanguage english(std::nullopt);
    for (const auto& c : cases) {
        std::string json = c.json;
        json.insert(1, limited);
        const auto summary = SubscriptionSummary::from(object(json));
        EXPECT_EQ(summary.status, c.status) << json;
        EXPECT_EQ(summary.planName, c.planName) << json;
        EXPECT_EQ(summary.accessMessage, c.accessMessage) << json;
        EXPECT_EQ(summary.endAt, c.endAt) << json;
        EXPECT_EQ(summary.remainingDays, c.remainingDays) << json;
    }
}

TEST(SubscriptionSummaryReader, UnnamedPlanFollowsTheLanguage) {
    const auto source = object(R"({"trafficMode":"unlimited","trafficLimitBytes":null})");
    ScopedLanguage spanish("es");
    EXPECT_EQ(SubscriptionSummary::from(source).planName, "Plan sin nombre");
    EXPECT_EQ(SubscriptionSummary::from(source, "id").planName, "Paket tanpa nama");
}

}  // namespace
}  // namespace tavrin
