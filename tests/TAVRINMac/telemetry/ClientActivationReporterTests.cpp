/*
 * Drives the reporter with a settings store, a clock the tests set by hand, numbered UUIDs and a
 * scripted transport, so no real service is contacted. Each test calls the fixture's `record`,
 * which runs the reporter's coroutine to its end on the actor. It then checks two traces: the
 * requests collected in `sent` and the per-milestone keys left in the settings. Because the
 * reporter keeps its progress in those settings, the calls within a test build on each other and
 * their order matters.
 */
#include "TAVRINMac/telemetry/ClientActivationReporter.hpp"

#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <deque>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Milestone = ClientActivationMilestone;
using Reporter = ClientActivationReporter;

// Used both inside the attribution URL and as the value expected back in the settings and the
// request body.
constexpr const char* session = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct ReporterFixture : ::testing::Test {
    MainActor actor;
    SettingsStore defaults;
    // Stands still unless a test moves it, so the age limits can be checked to the second.
    std::chrono::system_clock::time_point now = *OfflineAccessDate::parse("2026-03-01T12:00:00Z");
    // Goes up with every identifier asked for, so two equal identifiers in requests mean a stored
    // one was reused and not generated again.
    int uuids = 0;
    std::vector<HTTPRequest> sent;
    // The statuses the service answers, in turn; 0 stands for a transport failure.
    std::deque<int> answers;
    // Declared last because its options hold a pointer to `defaults` and lambdas that use `now`,
    // `uuids`, `sent` and `answers`. Members are built in declaration order and destroyed in
    // reverse, so all of these outlive the reporter.
    Reporter reporter{[this] {
        Reporter::Options options;
        options.defaults = &defaults;
        options.platform = "linux";
        options.version = "1.3.1";
        options.arch = "x64";
        options.now = [this] { return now; };
        options.uuid = [this] { return "uuid-" + std::to_string(++uuids); };
        options.transport = [this](HTTPRequest request) -> boost::asio::awaitable<Result<int>> {
            // The request is stored before the answer is chosen, so failed attempts are counted in
            // `sent` as well.
            sent.push_back(std::move(request));
            // With an empty queue each request succeeds; a test only lists the answers that should
            // differ or that it wants to pin down.
            int status = 201;
            if (!answers.empty()) {
                status = answers.front();
                answers.pop_front();
            }
            if (status == 0) co_return Error("URL", 0, "timed out");
            co_return status;
        };
        return options;
    }()};

    // Blocks until the coroutine is done, so the caller can inspect `sent` and the settings
    // straight away. A rejected status or a transport failure must not come out of `record` as an
    // error; it shows only in the stored state. A failed assertion here leaves this helper, not
    // the calling test.
    void record(Milestone milestone, std::string token = {},
                std::string base = "https://api.tavrin-a.test/api/v1") {
        auto done = testing::spawn(actor.executor(), reporter.record(milestone, token, base));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error);
    }
    boost::json::object body(std::size_t i) const {
        return boost::json::parse(*sent.at(i).body).as_object();
    }
    // A false result does not show whether the key is missing, so tests that need it gone ask
    // `defaults.contains` instead.
    bool flag(Milestone milestone, std::string_view field) const {
        return defaults.boolean(Reporter::key(milestone, field));
    }
};

TEST_F(ReporterFixture, TheFirstLaunchGoesWithoutAuthorizationAndOnlyA2xxMarksItSent) {
    // One answer per call: three failed calls and the later 204 give exactly four requests, which
    // also shows that a call does not retry by itself.
    answers = {400, 500, 0};
    for (int i = 0; i < 3; ++i) {
        record(Milestone::firstLaunch);
        EXPECT_TRUE(flag(Milestone::firstLaunch, "pending")) << i;
        EXPECT_FALSE(flag(Milestone::firstLaunch, "sent")) << i;
    }
    answers = {204};
    record(Milestone::firstLaunch);
    EXPECT_TRUE(flag(Milestone::firstLaunch, "sent"));
    // Success removes the pending key altogether instead of storing false.
    EXPECT_FALSE(defaults.contains(Reporter::key(Milestone::firstLaunch, "pending")));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].url, "https://api.tavrin-a.test/api/v1/downloads/activation");
    EXPECT_FALSE(sent[0].headers.value("Authorization"));
    EXPECT_EQ(sent[0].totalTimeout, std::chrono::milliseconds(3000));
    // Every attempt: one key, one event time, one installation.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        // The UUID source never repeats a value, so equality here proves that the key was kept in
        // the settings across the failed attempts.
        EXPECT_EQ(body(i).at("idempotency_key"), body(0).at("idempotency_key"));
        EXPECT_EQ(body(i).at("event_time"), body(0).at("event_time"));
        EXPECT_EQ(body(i).at("installation_id"), body(0).at("installation_id"));
    }
    EXPECT_EQ(body(0).at("event_time").as_string(), "2026-03-01T12:00:00.000Z");
    EXPECT_EQ(body(0).at("platform").as_string(), "linux");
    EXPECT_FALSE(body(0).contains("download_session_id"));
    // Sent is final: no further request.
    record(Milestone::firstLaunch);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(ReporterFixture, SignedInMilestonesNeedATokenAndGoToTheBaseOfTheirToken) {
    // A token of spaces counts as no token, and the milestone is not even stored as pending for
    // later.
    record(Milestone::loginSuccess, "   ");
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(defaults.contains(Reporter::key(Milestone::loginSuccess, "pending")));

    // Only the first login report fails; the queue is then empty, so the next two requests get
    // 201.
    answers = {500};
    record(Milestone::loginSuccess, "token-a", "https://a.test/api/v1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.value("Authorization"), "Bearer token-a");
    // After the API base changed, the pending milestone goes with the new token to the new base.
    record(Milestone::firstConnectionSuccess, "token-b", "https://b.test/api/v1/");
    // One call produced two requests: the pending login goes first, then the new milestone, so 1 +
    // 2 = 3. The slash at the end of the new base must not be doubled in the URL.
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sent[i].url, "https://b.test/api/v1/downloads/activation");
        EXPECT_EQ(sent[i].headers.value("Authorization"), "Bearer token-b");
    }
    EXPECT_EQ(body(1).at("milestone").as_string(), "client_login_success");
    EXPECT_EQ(body(2).at("milestone").as_string(), "client_first_connection_success");
}

TEST_F(ReporterFixture, ALateAttributionResendsTheFirstLaunchUnderItsKey) {
    record(Milestone::firstLaunch);
    ASSERT_TRUE(flag(Milestone::firstLaunch, "sent"));
    // Moving the clock to 13:00 makes the event time check below meaningful: a freshly taken time
    // would differ from the stored 12:00.
    now += 1h;
    EXPECT_TRUE(reporter.rememberDownloadSessionFromURL(
        "tavrin://download-attribution?session_id=" + std::string(session)));
    // The first launch was already sent without a session, and sent is otherwise final. This flag
    // lets one more request through, and the success of that request removes it.
    EXPECT_TRUE(flag(Milestone::firstLaunch, "attribution_compensation"));
    record(Milestone::firstLaunch);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(body(1).at("idempotency_key"), body(0).at("idempotency_key"));
    EXPECT_EQ(body(1).at("event_time"), body(0).at("event_time")) << "within 7 days it stays";
    EXPECT_EQ(body(1).at("download_session_id").as_string(), session);
    EXPECT_FALSE(
        defaults.contains(Reporter::key(Milestone::firstLaunch, "attribution_compensation")));

    // A second, different identifier is refused; the first stays in every report.
    EXPECT_FALSE(reporter.rememberDownloadSession("3b241101-e2bb-4255-8caf-4136c566a962"));
    EXPECT_EQ(defaults.string(Reporter::downloadSessionPreferenceKey), session);
    // A channel of another platform is refused.
    EXPECT_FALSE(
        reporter.rememberChannelIdentifier("dpc1_3_windows_0123456789abcdef0123456789abcdef"));
}

TEST_F(ReporterFixture, AnOldOrFutureEventTimeIsReplaced) {
    struct Case {
        const char* stored;
        bool kept;
    };
    // The clock reads 2026-03-01 12:00:00, so the accepted range runs from seven days back (02-22
    // 12:00:00) to ten minutes ahead (12:10:00). Both ends are included; one second beyond either
    // is replaced, as is text that does not parse.
    const Case cases[] = {{"2026-02-22T12:00:00.000Z", true},
                          {"2026-02-22T11:59:59.000Z", false},
                          {"2026-03-01T12:10:00.000Z", true},
                          {"2026-03-01T12:10:01.000Z", false},
                          {"not a time", false}};
    // Every attempt must fail, since a success would make the milestone final and the following
    // cases would send nothing.
    answers = {500, 500, 500, 500, 500};
    for (const auto& c : cases) {
        defaults.set(Reporter::key(Milestone::firstLaunch, "event_time"),
                     boost::json::value(c.stored));
        record(Milestone::firstLaunch);
        // Compares two booleans: the sent time equals the stored one exactly when the case expects
        // it to be kept.
        EXPECT_EQ(body(sent.size() - 1).at("event_time").as_string() == c.stored, c.kept)
            << c.stored;
    }
}

TEST_F(ReporterFixture, TelemetryOffClearsUnsentStateAndKeepsWhatWasSent) {
    record(Milestone::firstLaunch);
    // Set only after the first launch has succeeded, so one milestone is sent and the other still
    // pending when telemetry is switched off.
    answers = {500};
    record(Milestone::loginSuccess, "token");
    reporter.setEnabled(false);
    EXPECT_FALSE(reporter.isEnabled());
    EXPECT_TRUE(flag(Milestone::firstLaunch, "sent"));
    for (std::string_view field : {"pending", "event_time", "idempotency_key"}) {
        EXPECT_FALSE(defaults.contains(Reporter::key(Milestone::loginSuccess, field))) << field;
    }
    const auto before = sent.size();
    record(Milestone::loginSuccess, "token");
    EXPECT_EQ(sent.size(), before) << "off: nothing stored, nothing sent";
    EXPECT_FALSE(defaults.contains(Reporter::key(Milestone::loginSuccess, "pending")));
    // On again sends nothing by itself; removing the switch turns it on too.
    reporter.setEnabled(true);
    EXPECT_EQ(sent.size(), before);
    defaults.remove(Reporter::enabledPreferenceKey);
    EXPECT_TRUE(reporter.isEnabled());
}

}  // namespace
}  // namespace tavrin
