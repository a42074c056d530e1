/*
 * Checks the refresh of single account cards, the push of the device name, the homepage
 * announcement and the ticker loop. Tests about late answers share one pattern: a FeedSwitch holds
 * an answer back, waitForRequests confirms that the request has arrived, the session or API base
 * changes, and finish lets the answer come in. What the model holds afterwards shows whether it
 * was applied. The ticker test does without the fixture and moves a TestClock by hand.
 */
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using FeedSwitch = standins::service::AccountDataStore::FeedSwitch;
using namespace std::chrono_literals;

struct GuardCase {
    const char* name;
    // What happens while the first card refresh is out.
    std::function<void(AccountDataFixture&)> meanwhile;
};

class CardGuardTest : public AccountDataFixture, public ::testing::WithParamInterface<GuardCase> {};

// The guard is released by the refresh that took it, whatever happened to the session
// meanwhile, so the next card refresh runs.
TEST_P(CardGuardTest, TheCardGuardIsReleasedSoLaterRefreshesRun) {
    signIn("lu@example.com");
    FeedSwitch slow;
    slow.delay = 300ms;
    data().setFeedSwitch("/me/invite", slow);
    auto running = post(R"({"act":"refreshAccountCard","refreshScope":"invite"})");
    // Posting only starts the act. Running the actor until the request arrives makes sure that the
    // guard is taken and the answer is still held back for the checks below.
    ASSERT_TRUE(waitForRequests("/me/invite", 1));
    EXPECT_EQ(model->state().accountCardRefreshScope, "invite");
    // A second card while the first is out is dropped.
    act(R"({"act":"refreshAccountCard","refreshScope":"sharing"})");
    EXPECT_EQ(requestsTo("/me/subscription/links"), 0u);
    GetParam().meanwhile(*this);
    finish(running);
    EXPECT_EQ(model->state().accountCardRefreshScope, "");
    EXPECT_TRUE(model->state().invite.empty()) << "the old session's answer is dropped";
    EXPECT_EQ(model->state().errorMessage, "");

    data().clearFeedSwitches();
    act(R"({"act":"refreshAccountCard","refreshScope":"invite"})");
    EXPECT_EQ(requestsTo("/me/invite"), 2u);
    EXPECT_FALSE(model->state().invite.empty());
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")),
              "Referral rewards refreshed");
}

INSTANTIATE_TEST_SUITE_P(
    Guard, CardGuardTest,
    ::testing::Values(GuardCase{"APIBaseChange",
                                [](AccountDataFixture& f) {
                                    // The new base differs from the old one only by its trailing
                                    // slash. Requests still reach the same host and paths, so the
                                    // count for /me/invite can go from 1 to 2.
                                    f.model->advanceSessionGeneration();
                                    f.model->set(&AppState::apiBase, std::string("https://") +
                                                                         AccountDataFixture::host +
                                                                         "/api/v1/");
                                }},
                      GuardCase{"NewSignIn",
                                [](AccountDataFixture& f) { f.signIn("mo@example.com"); }}),
    [](const auto& named) { return std::string(named.param.name); });

// After a sign-out the old card refresh leaves the guard alone: it may belong to a card of the
// next session by then.
TEST_F(Fixture, AnOldCardRefreshNeverReleasesTheNextSessionsGuard) {
    signIn("pat@example.com");
    FeedSwitch slow;
    slow.delay = 300ms;
    data().setFeedSwitch("/me/invite", slow);
    // Both cards are slow so that they overlap: the old one is asked for first and ends first,
    // while the sharing card is still out and holds the guard.
    data().setFeedSwitch("/me/subscription/links", slow);
    auto old = post(R"({"act":"refreshAccountCard","refreshScope":"invite"})");
    ASSERT_TRUE(waitForRequests("/me/invite", 1));
    // A card asked for while the guard is taken is dropped, so the guard has to be free before the
    // sharing card is posted. The fixture's signOut makes no such call.
    model->subscription().forgetSession();
    signOut();
    signIn("quinn@example.com");
    auto next = post(R"({"act":"refreshAccountCard","refreshScope":"sharing"})");
    ASSERT_TRUE(waitForRequests("/me/subscription/links", 1));
    finish(old);
    EXPECT_EQ(model->state().accountCardRefreshScope, "sharing");
    EXPECT_TRUE(model->state().invite.empty());
    finish(next);
    EXPECT_EQ(model->state().accountCardRefreshScope, "");
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Traffic sharing refreshed");
}

TEST_F(Fixture, OnlyTheThreeCardsRefresh) {
    signIn("ned@example.com");
    act(R"({"act":"refreshAccountCard","refreshScope":"orders"})");
    EXPECT_EQ(standin->requestCount(host), 0u);
    act(R"({"act":"refreshAccountCard","refreshScope":"devices"})");
    EXPECT_EQ(requestsTo("/me/sessions"), 1u);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Login devices refreshed");
}

// This device's entry is the current one or the one with its id; its name is pushed once, and
// again after a failed push.
TEST_F(Fixture, TheDeviceNameIsPushedOncePerSession) {
    const auto user = signIn("oz@example.com");
    // The only entry has a foreign device_id but is marked current, so it is found by the flag and
    // not by DEVICE-1. Its name differs from "Work laptop", so there is something to push.
    data().setDocument(
        user, "/me/sessions",
        boost::json::object{
            {"items",
             boost::json::array{boost::json::object{
                 {"id", 1}, {"device_id", "OTHER"}, {"is_current", true}, {"device_name", "x"}}}},
            {"sessions", boost::json::array{}}});
    auto puts = [&] {
        std::size_t n = 0;
        for (const auto& r : standin->requests(host)) n += r.method == "PUT" ? 1u : 0u;
        return n;
    };
    FeedSwitch refused;
    refused.failStatus = 500;
    data().setFeedSwitch("/me/sessions", refused);
    // The lambda is a temporary that captures by reference, so it lives only until this statement
    // ends; runFlow waits for the coroutine, which keeps the captures valid. ASSERT can't be used
    // inside, since its plain return is not allowed in a coroutine.
    runFlow([&]() -> Task {
        auto sessions = data().document(user, "oz@example.com", "/me/sessions");
        auto back =
            co_await model->subscription().synchronizeCurrentDeviceName(sessions, std::nullopt);
        // A refused push hands the list back unchanged, and the flag checked below must be false
        // for the next refresh to try again.
        EXPECT_EQ(back, sessions);
    }());
    EXPECT_EQ(puts(), 1u);
    EXPECT_FALSE(model->subscription().deviceNameSyncAttempted);
    data().clearFeedSwitches();
    act(R"({"act":"refreshAccountCard","refreshScope":"devices"})");
    EXPECT_EQ(puts(), 2u);
    const auto& items = json::asArray(model->state().sessions.if_contains("items"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json::text(items[0].as_object().if_contains("device_name")), "Work laptop");
    act(R"({"act":"refreshAccountCard","refreshScope":"devices"})");
    EXPECT_EQ(puts(), 2u);
}

TEST_F(Fixture, TheAnnouncementHidesOnlyTheDismissedText) {
    // Nobody is signed in, so the announcement must arrive without a session. It is trimmed before
    // it is shown and compared: the later text with two spaces at its end still counts as the
    // dismissed one.
    data().setAnnouncement("  Maintenance tonight\n");
    act(R"({"act":"refresh"})");
    EXPECT_EQ(json::text(snapshot().if_contains("homepageAnnouncement")), "Maintenance tonight");
    const auto portal = standin->requests(host);
    for (const auto& r : portal) {
        if (r.path.ends_with("/portal-content")) {
            EXPECT_FALSE(r.header("Authorization"));
        }
    }

    act(R"({"act":"dismissAnnouncement"})");
    EXPECT_EQ(model->state().homepageAnnouncement, "");
    data().setAnnouncement("Maintenance tonight  ");
    runFlow(model->subscription().refreshHomepageAnnouncement());
    EXPECT_EQ(model->state().homepageAnnouncement, "");

    data().setAnnouncement("New plans are here");
    runFlow(model->subscription().refreshHomepageAnnouncement());
    EXPECT_EQ(model->state().homepageAnnouncement, "New plans are here");

    // A failure keeps what is shown and says so in the log only.
    model->set(&AppState::toast, boost::json::object{});
    FeedSwitch down;
    down.failStatus = 503;
    data().setFeedSwitch("/portal-content", down);
    runFlow(model->subscription().refreshHomepageAnnouncement());
    EXPECT_EQ(model->state().homepageAnnouncement, "New plans are here");
    EXPECT_TRUE(logged("warn", "Homepage announcement: "));
    EXPECT_TRUE(model->state().toast.empty());
}

TEST_F(Fixture, AnAnnouncementForAnOldAPIBaseIsDropped) {
    data().setAnnouncement("Old host news");
    FeedSwitch slow;
    slow.delay = 300ms;
    data().setFeedSwitch("/portal-content", slow);
    auto running = spawn(actor.executor(), model->subscription().refreshHomepageAnnouncement());
    ASSERT_TRUE(waitForRequests("/portal-content", 1));
    // A second refresh meanwhile returns at once.
    runFlow(model->subscription().refreshHomepageAnnouncement());
    EXPECT_EQ(requestsTo("/portal-content"), 1u);
    // The test does not advance the session generation here, so the changed base alone must be
    // enough to make the running answer stale.
    model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1/");
    finish(running);
    EXPECT_EQ(model->state().homepageAnnouncement, "");
}

// The loop refreshes at once, then every ten minutes; a new start replaces the old loop.
TEST(TickerLoop, RefreshesAtOnceThenEveryTenMinutes) {
    struct CountingMessages final : MessagesArea {
        using MessagesArea::MessagesArea;
        Task refreshTickerMessages() override {
            ++refreshes;
            co_return;
        }
        int refreshes = 0;
    };
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    auto clock = std::make_shared<TestClock>();
    AppModel::Services services;
    services.actor = &actor;
    services.desktop = &desktop;
    services.clock = clock;
    // Points into the area that the model owns, so it may be used only while the model lives. The
    // factory below fills it in.
    CountingMessages* messages = nullptr;
    AppModel::AreaFactories factories;
    factories.messages = [&](AppModel& owner) {
        auto made = std::make_unique<CountingMessages>(owner);
        messages = made.get();
        return made;
    };
    AppModel model(services, factories);
    model.subscription().startTickerRefresh();
    actor.poll();
    EXPECT_EQ(messages->refreshes, 1);
    // 599 seconds is one short of ten minutes and must not trigger a refresh; one more second
    // does.
    clock->advance(std::chrono::seconds(599));
    actor.poll();
    EXPECT_EQ(messages->refreshes, 1);
    clock->advance(std::chrono::seconds(1));
    actor.poll();
    EXPECT_EQ(messages->refreshes, 2);

    // The restart refreshes at once, which makes 3. After 600 more seconds a surviving old loop
    // would be due as well, and the count would be 5 instead of 4.
    model.subscription().startTickerRefresh();
    actor.poll();
    EXPECT_EQ(messages->refreshes, 3);
    clock->advance(std::chrono::seconds(600));
    actor.poll();
    EXPECT_EQ(messages->refreshes, 4) << "only the new loop is left";
}

}  // namespace
}  // namespace tavrin::testing
