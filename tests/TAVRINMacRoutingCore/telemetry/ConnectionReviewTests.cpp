/*
 * Covers when a feedback prompt is due and what the feedback body contains. The controller counts
 * qualifying sessions in the settings store and compares the stored time of the last prompt with
 * an injected clock; the tests seed and read that same store. The payload half is separate and
 * checks how free text, build numbers and durations are brought into a fixed JSON shape.
 */
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewFeedbackPayload.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewPromptController.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Controller = ConnectionReviewPromptController;

// The store and the clock value come before the controller because members are built in order and
// the controller is given both. GoogleTest makes a new fixture for each test, so counts do not
// carry over.
struct PromptRule : ::testing::Test {
    SettingsStore defaults;
    std::chrono::system_clock::time_point now = *OfflineAccessDate::parse("2026-03-01T12:00:00Z");
    // A session must last 600 seconds, three are needed, and 30 days must pass between prompts.
    // The lambda reads now at each call, so adding to now moves the controller's time.
    Controller controller{defaults, 600, 3, 30 * 24 * 3600.0, [this] { return now; }};

    std::int64_t count() const { return defaults.integer(Controller::meaningfulSessionCountKey); }
};

TEST_F(PromptRule, ShortAndSignedOutSessionsCountNothing) {
    EXPECT_FALSE(controller.recordCompletedSession(599, true));
    // Comparisons with NaN are false, so a plain "shorter than 600" test would let it through; the
    // count must still stay 0.
    EXPECT_FALSE(controller.recordCompletedSession(std::nan(""), true));
    EXPECT_FALSE(controller.recordCompletedSession(5000, false));
    EXPECT_EQ(count(), 0);
    EXPECT_FALSE(controller.recordCompletedSession(600, true));
    EXPECT_EQ(count(), 1) << "exactly ten minutes counts";
}

TEST_F(PromptRule, TheThirdSessionPromptsThenThirtyDaysPass) {
    EXPECT_FALSE(controller.recordCompletedSession(600, true));
    EXPECT_FALSE(controller.recordCompletedSession(600, true));
    EXPECT_TRUE(controller.recordCompletedSession(600, true));
    EXPECT_EQ(defaults.string(Controller::lastPromptAtKey), "2026-03-01T12:00:00Z");
    now += 24h;
    EXPECT_FALSE(controller.recordCompletedSession(600, true)) << "a day later";
    // One day plus 29 days less a second is a second short of 30 days. The two refused sessions
    // still count, which is why the total ends at 6.
    now += 29 * 24h - 1s;
    EXPECT_FALSE(controller.recordCompletedSession(600, true)) << "a second short of 30 days";
    now += 1s;
    EXPECT_TRUE(controller.recordCompletedSession(600, true));
    EXPECT_EQ(count(), 6);
}

TEST_F(PromptRule, ALastPromptInTheFutureBlocksUntilThirtyDaysAfterIt) {
    // Ten sessions put the count past the threshold, which leaves the prompt time, ten days ahead
    // of now, as the reason to refuse. After 39 days it is 29 days old; one more day makes exactly
    // 30.
    defaults.set(Controller::meaningfulSessionCountKey, boost::json::value(10));
    defaults.set(Controller::lastPromptAtKey, boost::json::value("2026-03-11T12:00:00Z"));
    EXPECT_FALSE(controller.recordCompletedSession(700, true));
    now += 39 * 24h;
    EXPECT_FALSE(controller.recordCompletedSession(700, true));
    now += 24h;
    EXPECT_TRUE(controller.recordCompletedSession(700, true));
    EXPECT_EQ(count(), 13) << "the counter grew all along";

    // An unreadable time does not block the prompt.
    defaults.set(Controller::lastPromptAtKey, boost::json::value("yesterday"));
    EXPECT_TRUE(controller.recordCompletedSession(700, true));
}

boost::json::object payload(std::vector<std::string> reasons, std::string comment,
                            std::string build = "42", std::int64_t rating = 4,
                            double seconds = 725.9) {
    return ConnectionReviewFeedbackPayload::make("linux", "1.3.1", build, rating, reasons, comment,
                                                 "Tokyo 1", seconds, "rule", "automatic");
}

TEST(ConnectionReviewFeedbackPayloadTest, TheBodyAsTheServiceTakesIt) {
    // An unknown reason is dropped, while a repeated one stays and the order is kept. Comparing
    // serialized text also fixes the key order, since a Boost.JSON object keeps insertion order.
    const auto body = payload({"stability", "speedy", "stability", "node_quality"}, "  fine \n");
    EXPECT_EQ(boost::json::serialize(body),
              R"({"platform":"linux","app_version":"1.3.1","app_build":42,"rating":4,)"
              R"("reasons":["stability","stability","node_quality"],"comment":"fine",)"
              R"("node_name":"Tokyo 1","session_duration_seconds":725,"proxy_mode":"rule",)"
              R"("protocol_scene":"automatic"})");
}

TEST(ConnectionReviewFeedbackPayloadTest, BuildNumbers) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // The whole text must be a number with an optional sign. Other text gives 0, and so does a
    // value one past the 64-bit range, which is not clamped.
    const Case cases[] = {{"42", 42},
                          {"+42", 42},
                          {"-7", -7},
                          {"42a", 0},
                          {"", 0},
                          {"+", 0},
                          {" 42", 0},
                          {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", 0},
                          {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionReviewFeedbackPayload::buildNumber(c.text), c.value) << c.text;
    }
}

TEST(ConnectionReviewFeedbackPayloadTest, OutsideValuesNeverBreakTheBody) {
    // 1200 characters with spaces around: trimmed, cut to 1000 whole characters.
    std::string accented;
    // Each round adds a letter and a two-byte accent, one character in three bytes, so the 1000
    // kept take 3000 bytes.
    for (int i = 0; i < 1200; ++i) accented += "e\xCC\x81";
    auto body = payload({}, "   " + accented + "  ");
    EXPECT_EQ(text::graphemeCount(body.at("comment").as_string()), 1000u);
    EXPECT_EQ(body.at("comment").as_string().size(), 3000u) << "no accent split from its letter";

    // A megabyte of comment, bad UTF-8 and odd durations still make a valid body.
    body = payload({}, std::string(1 << 20, 'x') + "\xFF\xFE");
    EXPECT_EQ(body.at("comment").as_string().size(), 1000u);
    // A lead byte with nothing after it becomes U+FFFD, three bytes in UTF-8. An infinite duration
    // gives 0, as do the negative and the oversized one below; converting an out-of-range double
    // to an integer is undefined in C++.
    body = payload({}, "ok\xC3", "1", 5, std::numeric_limits<double>::infinity());
    EXPECT_EQ(body.at("comment").as_string(), "ok\xEF\xBF\xBD");
    EXPECT_EQ(body.at("session_duration_seconds").as_int64(), 0);
    EXPECT_EQ(payload({}, "", "1", 5, 1e300).at("session_duration_seconds").as_int64(), 0);
    EXPECT_EQ(payload({}, "", "1", 5, -3).at("session_duration_seconds").as_int64(), 0);
}

}  // namespace
}  // namespace tavrin
