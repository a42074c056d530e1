/*
 * Checks the full account refresh, the separate synchronisation of the subscription and the size
 * limit on replies. A typical test signs in an account, sets up feed documents or FeedSwitch
 * failures, runs refreshAll or synchronizeSubscription to its end, and then reads the state,
 * snapshot, log or request counts. Where a refresh must be overtaken, it is spawned and left
 * running while the session or API base changes. Forced ends of the session are read from
 * terminations, which the fixture's account area fills.
 */
#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using FeedSwitch = standins::service::AccountDataStore::FeedSwitch;
using namespace std::chrono_literals;

TEST_F(Fixture, RefreshAfterSignInPublishesEveryFeedAndNamesThisDevice) {
    const auto user = signIn("ana@example.com");
    // This entry is matched by its device_id and has no is_current flag. The old name is what
    // makes the refresh push a new one.
    data().setDocument(
        user, "/me/sessions",
        boost::json::object{
            {"items", boost::json::array{boost::json::object{
                          {"id", 4}, {"device_id", "DEVICE-1"}, {"device_name", "old name"}}}}});
    runFlow(model->subscription().refreshAll(true, true));

    const auto page = snapshot();
    EXPECT_EQ(json::number(json::asObject(page.if_contains("profile")).if_contains("id")), 1);
    EXPECT_EQ(json::asArray(page.if_contains("plans")).size(), 2u);
    EXPECT_EQ(json::asArray(page.if_contains("nodes")).size(), 3u);
    const auto& sessions =
        json::asArray(json::asObject(page.if_contains("sessions")).if_contains("items"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(json::text(sessions[0].as_object().if_contains("device_name")), "Work laptop");
    EXPECT_TRUE(logged("ok", "Account, plan, nodes, orders, and devices refreshed"));
    EXPECT_TRUE(model->state().offlineManifestCache.has_value());
    EXPECT_EQ(model->subscription().accountRefreshDepth, 0);

    // The name is pushed once per session.
    auto putCount = [&] {
        std::size_t n = 0;
        for (const auto& r : standin->requests(host)) n += r.method == "PUT" ? 1u : 0u;
        return n;
    };
    EXPECT_EQ(putCount(), 1u);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(putCount(), 1u);
}

TEST_F(Fixture, SignedOutRefreshSendsNothing) {
    // Nobody is signed in, as SetUp sets only the base and the device. This early way out must
    // leave the depth at zero, just as a complete refresh does.
    runFlow(model->subscription().refreshAll(false, true));
    EXPECT_EQ(standin->requestCount(host), 0u);
    EXPECT_EQ(model->subscription().accountRefreshDepth, 0);
}

struct FeedFailureCase {
    const char* name;
    // May differ from the listed paths: those follow the feed order and leave out a feed that
    // fails without being listed, such as /me/routing-rules.
    std::vector<std::string> failing;
    unsigned status;
    // Failures listed as unavailable, in feed order.
    std::vector<std::string> listed;
    bool refreshSucceeds;
};

class FeedFailureTest : public AccountDataFixture,
                        public ::testing::WithParamInterface<FeedFailureCase> {};

// Optional feeds keep their previous value and are each logged; a required one fails the whole
// refresh before anything is applied.
TEST_P(FeedFailureTest, RequiredAndOptionalFeedsFailingInTheParallelFetch) {
    const auto& param = GetParam();
    signIn("bo@example.com");
    // A value from before the refresh, so that keeping the wallet can be told from emptying it.
    model->set(&AppState::wallet, boost::json::object{{"balanceCents", 7}});
    for (const auto& path : param.failing) {
        FeedSwitch failure;
        failure.failStatus = param.status;
        data().setFeedSwitch(path, failure);
    }
    runFlow(model->subscription().refreshAll(true, true));

    const auto& state = model->state();
    if (param.refreshSucceeds) {
        EXPECT_EQ(state.errorMessage, "");
        EXPECT_TRUE(logged("ok", "Account, plan, nodes, orders, and devices refreshed"));
        EXPECT_FALSE(state.profile.empty());
        // Newest first in the log: the failures appear in feed order read backwards.
        std::vector<std::string> warned;
        for (auto it = state.logs.rbegin(); it != state.logs.rend(); ++it) {
            if (it->message.starts_with("Optional API unavailable: "))
                warned.push_back(it->message);
        }
        // Has to stop on a mismatch, because the loop below uses one index for both lists. When
        // listed is empty, as for the routing feed, this checks that no feed was logged as
        // unavailable.
        ASSERT_EQ(warned.size(), param.listed.size());
        for (std::size_t i = 0; i < warned.size(); ++i) {
            EXPECT_TRUE(
                warned[i].starts_with("Optional API unavailable: " + param.listed[i] + " \u00b7 "))
                << warned[i];
        }
    } else {
        EXPECT_TRUE(state.errorMessage.starts_with("Refresh failed: ")) << state.errorMessage;
        EXPECT_EQ(json::text(state.toast.if_contains("level")), "err");
        // Nothing is applied even if other feeds answered: in PlansAlone the nodes feed has no
        // failure set, yet nodes stays empty.
        EXPECT_TRUE(state.profile.empty());
        EXPECT_TRUE(state.nodes.empty());
        EXPECT_FALSE(logged("ok", "Account, plan, nodes, orders, and devices refreshed"));
    }
    // Only the TwoOptional case has this list, so the kept balance of 7 is checked there alone.
    if (param.listed == std::vector<std::string>{"/me/wallet", "/me/invite"}) {
        EXPECT_EQ(json::number(state.wallet.if_contains("balanceCents")), 7);
    }
}

// TwoOptional sets the invite failure first but expects the wallet first, so the order of the log
// can't come from the setup. The nodes case relies on a new fixture for each test: an earlier
// successful refresh would have left an offline copy. The case names become part of the test
// names, so gtest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedFailureTest,
    ::testing::Values(
        FeedFailureCase{
            "TwoOptional", {"/me/invite", "/me/wallet"}, 500, {"/me/wallet", "/me/invite"}, true},
        FeedFailureCase{"PendingOrderAndSettings",
                        {"/me/settings", "/shop/orders/pending"},
                        404,
                        {"/shop/orders/pending", "/me/settings"},
                        true},
        FeedFailureCase{"RoutingIsNotListed", {"/me/routing-rules"}, 500, {}, true},
        FeedFailureCase{"DashboardAndPlans", {"/client/dashboard", "/shop/plans"}, 404, {}, false},
        FeedFailureCase{"PlansAlone", {"/shop/plans"}, 404, {}, false},
        FeedFailureCase{
            "NodesWithTransientErrorAndNoOfflineCopy", {"/client/nodes"}, 503, {}, false}),
    [](const auto& named) { return std::string(named.param.name); });

// The routing feed refusing the session ends it with the words for an ended session, not the
// service's raw refusal.
TEST_F(Fixture, AnUnauthorizedRoutingFeedEndsTheSessionInTheUsersWords) {
    signIn("ro@example.com");
    FeedSwitch refused;
    refused.failStatus = 401;
    refused.failCode = "AUTH_TOKEN_INVALID";
    refused.failMessage = "Invalid access token";
    data().setFeedSwitch("/me/routing-rules", refused);
    runFlow(model->subscription().refreshAll(true, true));
    // The session must be ended exactly once, and the message must still equal the recorded reason
    // afterwards, so the failed refresh may not put its own "Refresh failed" text over it.
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_EQ(terminations[0], "Your account session is no longer valid. Please sign in again.");
    EXPECT_EQ(model->state().errorMessage, terminations[0]);
}

// A refresh whose session or API base changed while its requests were out applies nothing and
// says nothing.
TEST_F(Fixture, AStaleResultAfterSignOutOrAnAPIBaseChangeIsDropped) {
    // Both rounds use one model, sign-out first. The fields checked below are cleared at the start
    // and the base is put back at the end, so that the second round does not depend on the first.
    for (const bool changeBase : {false, true}) {
        SCOPED_TRACE(changeBase ? "API base change" : "sign-out");
        signIn(changeBase ? "cy@example.com" : "di@example.com");
        model->set(&AppState::profile, boost::json::object{});
        model->set(&AppState::errorMessage, std::string());
        model->set(&AppState::toast, boost::json::object{});
        data().setEveryFeedDelay(300ms);
        // Request counts add up across the rounds, so each round waits for one more than it found.
        const auto before = requestsTo("/client/dashboard");
        auto running = spawn(actor.executor(), model->subscription().refreshAll(false, true));
        ASSERT_TRUE(waitForRequests("/client/dashboard", before + 1));
        if (changeBase) {
            model->advanceSessionGeneration();
            model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1/");
        } else {
            signOut();
        }
        finish(running);
        data().setEveryFeedDelay(0ms);
        const auto& state = model->state();
        EXPECT_TRUE(state.profile.empty());
        EXPECT_TRUE(state.nodes.empty());
        EXPECT_EQ(state.errorMessage, "");
        EXPECT_TRUE(state.toast.empty());
        // Dropping the result still has to end the loading state, though nothing else is
        // published.
        EXPECT_FALSE(state.loading);
        EXPECT_FALSE(logged("ok", "Account, plan, nodes, orders, and devices refreshed"));
        model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1");
    }
}

// The previous account's refresh, still in flight when another account signs in, never lands.
TEST_F(Fixture, SwitchingAccountsNeverShowsThePreviousAccountsData) {
    const auto first = signIn("ed@example.com");
    data().setDocument(first, "/me/wallet", boost::json::object{{"owner", "ed"}});
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(json::text(model->state().wallet.if_contains("owner")), "ed");

    data().setEveryFeedDelay(300ms);
    const auto before = requestsTo("/client/dashboard");
    auto running = spawn(actor.executor(), model->subscription().refreshAll(true, true));
    ASSERT_TRUE(waitForRequests("/client/dashboard", before + 1));
    signOut();
    // signOut empties the profile but not the wallet. Once it is emptied here, only a refresh can
    // fill it again, and the late one must not do so even though another account is signed in by
    // then.
    model->set(&AppState::wallet, boost::json::object{});
    const auto second = signIn("flo@example.com");
    data().setDocument(second, "/me/wallet", boost::json::object{{"owner", "flo"}});
    finish(running);
    EXPECT_TRUE(model->state().wallet.empty());
    EXPECT_TRUE(model->state().profile.empty());

    data().setEveryFeedDelay(0ms);
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_EQ(json::text(model->state().wallet.if_contains("owner")), "flo");
    EXPECT_EQ(json::number(model->state().profile.if_contains("id")), 2);
}

struct BlockedCase {
    const char* name;
    boost::json::object subscription;
    std::string title;
    std::string button;
    std::string contains;
};

class BlockedAccessTest : public AccountDataFixture,
                          public ::testing::WithParamInterface<BlockedCase> {};

// A used-up or expired plan stops use and points at the plans page, naming a queued plan when
// there is one; the offline copy goes with it.
TEST_P(BlockedAccessTest, BlockedAccessAsksForAPurchase) {
    const auto user = signIn("gil@example.com");
    data().setSubscription(user, GetParam().subscription);
    runFlow(model->subscription().refreshAll(true, true));
    const auto toast = json::asObject(snapshot().if_contains("toast"));
    EXPECT_EQ(json::text(toast.if_contains("level")), "warn");
    EXPECT_EQ(json::text(toast.if_contains("actionPage")), "plans");
    EXPECT_EQ(json::text(toast.if_contains("actionLabel")), GetParam().button);
    const auto message = json::text(toast.if_contains("message"));
    EXPECT_TRUE(message.starts_with(GetParam().title)) << message;
    EXPECT_NE(message.find(GetParam().contains), std::string::npos) << message;
    EXPECT_TRUE(logged("warn", GetParam().title));
    EXPECT_FALSE(model->state().offlineManifestCache.has_value());

    // The same state again is not announced twice.
    model->set(&AppState::toast, boost::json::object{});
    // The toast was emptied just before, so anything in it after this second refresh would be a
    // repeated warning.
    runFlow(model->subscription().refreshAll(true, true));
    EXPECT_TRUE(model->state().toast.empty());
}

// QuotaUsedUp has used 1000 of 1000 bytes and ends in 2099, so reaching the limit exactly is
// enough and expiry plays no part. The expired case has used 1 of 1000 bytes, so its quota is not
// the cause. Its first queued plan has a blank name and is passed over for Pro. Pro's startAt
// can't be read as a date, so the message speaks of "the scheduled start time" instead of giving
// one.
INSTANTIATE_TEST_SUITE_P(
    Access, BlockedAccessTest,
    ::testing::Values(
        BlockedCase{"QuotaUsedUp",
                    {{"status", "active"},
                     {"trafficMode", "limited"},
                     {"trafficLimitBytes", 1000},
                     {"usedBytes", 1000},
                     {"endAt", "2099-01-01T00:00:00Z"}},
                    "This period's traffic has been used. Proxy service is paused.",
                    "Purchase a plan now",
                    ""},
        BlockedCase{
            "ExpiredWithAQueuedPlan",
            {{"status", "expired"},
             {"trafficMode", "limited"},
             {"trafficLimitBytes", 1000},
             {"usedBytes", 1},
             {"endAt", "2020-01-01T00:00:00Z"},
             {"queuedPlans",
              boost::json::array{
                  boost::json::object{{"planName", "   "}},
                  boost::json::object{{"id", 9}, {"planName", "Pro"}, {"startAt", "not a date"}}}}},
            "Your plan has expired. Proxy service is paused.",
            "View queued plans",
            " Pro will activate automatically at the scheduled start time. A plan is "
            "already queued; no additional renewal is needed for this expiry."}),
    [](const auto& named) { return std::string(named.param.name); });

// Two triggers of one session share one request.
TEST_F(Fixture, SubscriptionSynchronisationIsOneRequestPerSession) {
    signIn("hal@example.com");
    FeedSwitch slow;
    slow.delay = 200ms;
    data().setFeedSwitch("/me/subscription", slow);
    // Both calls are spawned before finish runs either to its end, and the delay of 200 ms keeps
    // the first request out while the second call starts.
    auto first = spawn(actor.executor(), model->subscription().synchronizeSubscription());
    auto second = spawn(actor.executor(), model->subscription().synchronizeSubscription());
    finish(first);
    finish(second);
    EXPECT_EQ(requestsTo("/me/subscription"), 1u);
    EXPECT_EQ(json::text(model->subscriptionRaw().if_contains("status")), "active");
}

// A refusal that may end the session makes the synchronisation check the session at once and
// silently; any other failure waits for the next trigger without a word.
TEST_F(Fixture, ATerminalRefusalOfTheSynchronisationChecksTheSession) {
    // The disabled round runs first and ends its session; the busy round then signs in another
    // account on the same model.
    for (const bool disabled : {true, false}) {
        SCOPED_TRACE(disabled ? "account disabled" : "service busy");
        const auto user = signIn(disabled ? "ida@example.com" : "jo@example.com");
        model->set(&AppState::errorMessage, std::string());
        model->set(&AppState::toast, boost::json::object{});
        terminations.clear();
        // Compared as a difference, because the check made in the first round is still in the
        // count during the second: it stands at 1 and must not grow.
        const auto checksBefore = requestsTo("/me/session/current");
        if (disabled) {
            // This disables the account itself, so the session check is refused as well and the
            // session ends. The busy switch touches only the subscription feed.
            standin->accounts().setDisabled(user, true);
        } else {
            FeedSwitch busy;
            busy.failStatus = 503;
            data().setFeedSwitch("/me/subscription", busy);
        }
        runFlow(model->subscription().synchronizeSubscription());
        data().clearFeedSwitches();

        EXPECT_EQ(requestsTo("/me/session/current") - checksBefore, disabled ? 1u : 0u);
        EXPECT_EQ(terminations.size(), disabled ? 1u : 0u);
        EXPECT_EQ(model->signedIn(), !disabled);
        EXPECT_TRUE(model->state().toast.empty()) << "the check is silent";
    }
}

// Every reply of the service is held to a limit on its decoded size: an answer of a megabyte
// that unpacks to a gibibyte ends the request in one clear error.
TEST_F(Fixture, AReplyThatUnpacksPastTheLimitEndsInOneError) {
    signIn("bomb@example.com");
    standin->setFault(host, standins::ServerFault::gzipBomb);
    // Filled from inside the coroutine. The lambda below is a named local that refers to it, so
    // both are still there when runFlow returns.
    std::optional<Result<boost::json::object>> answer;
    auto ask = [&]() -> boost::asio::awaitable<void> {
        // Asks the API layer directly, without a refresh around it, so the test sees the error
        // itself and not the message a refresh would make of it.
        answer.emplace(co_await model->api().request("/client/manifest", "GET"));
    };
    runFlow(ask());
    ASSERT_TRUE(answer);
    const auto& reply = *answer;
    ASSERT_FALSE(reply);
    EXPECT_EQ(urlErrorKind(reply.error()), URLErrorKind::dataLengthExceedsMaximum)
        << reply.error().localizedDescription;
    EXPECT_EQ(requestsTo("/client/manifest"), 1u) << "one request, not a retry";
}

}  // namespace
}  // namespace tavrin::testing
