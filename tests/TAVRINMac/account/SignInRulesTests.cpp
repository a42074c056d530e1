/*
 * Pins down the rules around signing in: what counts as an email, which message comes first, how
 * waits and device limits are read from an error's detail, and which codes end a session. These
 * are plain calls on strings, errors and JSON, mostly run from tables of cases. The last part
 * drives the code countdown through an AppModel, where a test clock supplies the seconds and the
 * main actor must be polled before the published state is read.
 */
#include "TAVRINMac/account/SignInRules.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace tavrin {
namespace {

// Builds an API error whose detail is a string, so the rules have to parse any JSON in it
// themselves. The code field is left out when empty, not stored as "".
Error withDetail(std::string detail, std::string apiCode = {}) {
    boost::json::object info{{"api_detail", std::move(detail)}};
    if (!apiCode.empty()) info["api_code"] = apiCode;
    return Error("API", 403, "Device limit reached", std::move(info));
}

TEST(SignInRulesTest, TheEmailRule) {
    // An address of the longest length mail carries, and one byte more.
    const std::string longest = std::string(240, 'a') + "@tavrin.test.";
    // The fixed part is 240 + 13 = 253 bytes, so one "x" brings it to 254. The case with one more
    // "x" has 255 and is refused.
    const std::string atLimit = longest + std::string(254 - longest.size(), 'x');
    struct Case {
        std::string email;
        bool valid;
    };
    const std::vector<Case> cases{
        {"a@b.c", true},
        {"ada@tavrin.test", true},
        {"ada@tavrin", false},
        {"ada @tavrin.test", false},
        {" ada@tavrin.test", false},
        {"a@@b.c", false},
        {"@b.c", false},
        {"a@b.", false},
        {"", false},
        // Any "." after the domain's first character with text after it will do.
        {"a@b.c.", true},
        {"a@.b.c", true},
        {"a@.b", false},
        {"a@b..", true},
        // White space and line breaks of every kind, not only ASCII's.
        {"a\tb@c.d", false},
        {"a@c.d\n", false},
        {"a@b\u00a0c.d", false},
        {"a@b\u3000c.d", false},
        {"a@b\u2028c.d", false},
        {"\u00e9l\u00e8ve@\u00e9cole.fr", true},
        {atLimit, true},
        {atLimit + "x", false},
        // Far past any address: refused at once rather than taking the check down.
        {std::string(30000, 'a') + "@b.c", false},
        {"a@b." + std::string(30000, 'c'), false},
    };
    for (const auto& c : cases) {
        // Only the first 40 bytes are printed, which keeps a failure on a 30000-byte case
        // readable.
        EXPECT_EQ(SignInRules::isEmailAddress(c.email), c.valid) << c.email.substr(0, 40);
    }
}

// The checks run in the order empty email, malformed email, empty password. With "bad" and no
// password, both are wrong and the email is the one reported.
TEST(SignInRulesTest, TheFirstFailingCheckWins) {
    EXPECT_EQ(SignInRules::validateEmailPassword("", "", "en"), "Please enter your email.");
    EXPECT_EQ(SignInRules::validateEmailPassword("bad", "", "en"), "Please enter a valid email.");
    EXPECT_EQ(SignInRules::validateEmailPassword(std::string(30000, 'a') + "@b.c", "pw", "en"),
              "Please enter a valid email.");
    EXPECT_EQ(SignInRules::validateEmailPassword("a@b.c", "", "en"), "Please enter your password.");
    // A password of one space passes, so the password is not trimmed before the check.
    EXPECT_EQ(SignInRules::validateEmailPassword("a@b.c", " ", "en"), std::nullopt);
}

TEST(SignInRulesTest, RetryAfterSecondsReadsTheDetail) {
    struct Case {
        const char* detail;
        std::int64_t seconds;
    };
    // retry_after_seconds wins over cooldown_seconds, a number written as a string is read, and
    // 12.9 is cut to 12. A detail that is not a JSON object, or lacks both keys, gives 0.
    const std::vector<Case> cases{
        {R"({"retry_after_seconds":30,"cooldown_seconds":90})", 30},
        {R"({"cooldown_seconds":"45"})", 45},
        {R"({"retry_after_seconds":12.9})", 12},
        {R"({"other":1})", 0},
        {"slow down", 0},
        {R"([30])", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignInRules::retryAfterSeconds(withDetail(c.detail)), c.seconds) << c.detail;
    }
}

TEST(SignInRulesTest, ATimeOutIsFoundInsideTheErrorsItWraps) {
    const Error timeout = makeURLError(URLErrorKind::timedOut, "timed out");
    EXPECT_TRUE(SignInRules::isURLRequestTimeout(timeout));
    // The outer error is no timeout itself, so the underlying error has to be looked at.
    const Error wrapped = withUnderlyingError(Error("API", 0, "outer"), timeout);
    EXPECT_TRUE(SignInRules::isURLRequestTimeout(wrapped));
    EXPECT_FALSE(SignInRules::isURLRequestTimeout(makeURLError(URLErrorKind::cannotFindHost)));
    // The domain counts as well as the code: -1001 under "API" is not taken for a timeout.
    EXPECT_FALSE(SignInRules::isURLRequestTimeout(Error("API", -1001, "not a URL error")));
}

// Both spellings of the key are read. Zero, a negative number and a missing key all give 60, so a
// reply cannot switch the wait off.
TEST(SignInRulesTest, TheCodeCooldownOfAReply) {
    EXPECT_EQ(
        SignInRules::codeCooldown(boost::json::parse(R"({"cooldown_seconds":120})").as_object()),
        120);
    EXPECT_EQ(
        SignInRules::codeCooldown(boost::json::parse(R"({"cooldownSeconds":30})").as_object()), 30);
    EXPECT_EQ(
        SignInRules::codeCooldown(boost::json::parse(R"({"cooldown_seconds":0})").as_object()), 60);
    EXPECT_EQ(
        SignInRules::codeCooldown(boost::json::parse(R"({"cooldown_seconds":-5})").as_object()),
        60);
    EXPECT_EQ(SignInRules::codeCooldown({}), 60);
}

TEST(SignInRulesTest, TheDeviceLimitChallengeReadsSnakeCaseFirst) {
    const auto challenge = SignInRules::deviceLimitChallenge(
        withDetail(R"({"active_devices":[{"device_id":"A"},7,{"device_id":"C"}],
                       "activeDevices":[{"device_id":"X"}],"device_limit":"5",
                       "currentDeviceName":"Mine"})"),
        "Linux (6.1.0)", "DEV-1");
    // The entry 7 is not an object and becomes {}, which keeps the list at three entries in their
    // places. "5" is read as 5, and the name in the detail wins over the one passed in.
    EXPECT_EQ(boost::json::value(challenge), boost::json::parse(R"j({
        "message":"Device limit reached","deviceLimit":5,
        "activeDevices":[{"device_id":"A"},{},{"device_id":"C"}],
        "currentDeviceName":"Mine","currentDeviceId":"DEV-1"})j"));

    // A snake_case key of the wrong type still hides the camelCase one: the result is an empty
    // list, not the device "X".
    const auto notAList = SignInRules::deviceLimitChallenge(
        withDetail(R"({"active_devices":{"a":1},"activeDevices":[{"device_id":"X"}]})"), "N", "D");
    EXPECT_TRUE(notAList.at("activeDevices").as_array().empty());
    EXPECT_EQ(notAList.at("deviceLimit").as_int64(), 0);

    // When the detail cannot be parsed, the name and ID passed by the caller are used.
    const auto unreadable = SignInRules::deviceLimitChallenge(withDetail("not json"), "N", "D");
    EXPECT_EQ(unreadable.at("currentDeviceName").as_string(), "N");
    EXPECT_EQ(unreadable.at("currentDeviceId").as_string(), "D");
}

TEST(SignInRulesTest, OnlyTheFourCodesEndASession) {
    struct Case {
        int status;
        const char* code;
        bool terminal;
    };
    // The code decides and the status does not, as the row with 200 shows. Case and surrounding
    // white space are ignored, but the whole code must match: a longer or a cut-off one does not
    // count.
    const std::vector<Case> cases{
        {401, "AUTH_SESSION_REVOKED", true},
        {403, " auth_account_disabled\n", true},
        {200, "AUTH_REFRESH_EXPIRED", true},
        {401, "AUTH_REFRESH_INVALID", true},
        {401, "AUTH_SESSION_REVOKED_LATER", false},
        {401, "AUTH_SESSION", false},
        {401, "", false},
        {403, "FORBIDDEN", false},
    };
    for (const auto& c : cases) {
        boost::json::object info;
        // Tests the first character, so an empty code leaves the field out altogether.
        if (*c.code) info["api_code"] = c.code;
        EXPECT_EQ(AccountSession::isTerminalAuthError(Error("API", c.status, "x", info)),
                  c.terminal)
            << c.code;
    }
}

// The countdown: at least one second, one a second, and a replaced countdown touches nothing.
struct CooldownFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // The model holds plain pointers to the actor and the port. It is declared after them so that
    // it is destroyed first.
    std::unique_ptr<AppModel> model =
        std::make_unique<AppModel>(AppModel::Services{&actor, &port, {}, {}, clock});

    std::int64_t left() const { return model->state().codeCooldown; }
    // Advances one second at a time and polls after each, so the countdown can handle that second
    // and wait for the next before the clock moves again.
    void tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            clock->advance(std::chrono::seconds(1));
            actor.poll();
        }
    }
};

TEST_F(CooldownFixture, AnyStartBelowTwoCountsOneSecond) {
    // Zero, one and a negative start all show 1 at first and reach 0 after one second.
    for (std::int64_t start : {0, 1, -5}) {
        model->account().startCodeCooldown(start);
        actor.poll();
        EXPECT_EQ(left(), 1) << start;
        tick();
        EXPECT_EQ(left(), 0) << start;
        // Three more seconds show that the value stops at 0 and does not go negative.
        tick(3);
        EXPECT_EQ(left(), 0) << start;
    }
}

TEST_F(CooldownFixture, ARestartCountsFromItsOwnValueAlone) {
    model->account().startCodeCooldown(60);
    actor.poll();
    // Five seconds off 60 leave 55. The restart at 30 must then replace that value, not add to it.
    tick(5);
    EXPECT_EQ(left(), 55);
    model->account().startCodeCooldown(30);
    actor.poll();
    EXPECT_EQ(left(), 30) << "the replaced countdown does not take a second off";
    tick();
    EXPECT_EQ(left(), 29);
    tick(29);
    EXPECT_EQ(left(), 0);

    // A new countdown of one second is not ended, nor its task dropped, by the one it replaced.
    model->account().startCodeCooldown(60);
    actor.poll();
    model->account().startCodeCooldown(1);
    actor.poll();
    EXPECT_EQ(left(), 1);
    // Started while the one-second countdown is still running. One tick must give 3 - 1 = 2: a
    // lower value would mean that a replaced countdown was still taking seconds off.
    model->account().startCodeCooldown(3);
    actor.poll();
    tick();
    EXPECT_EQ(left(), 2);
    tick(2);
    EXPECT_EQ(left(), 0);
}

}  // namespace
}  // namespace tavrin
