#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

namespace tavrin::testing {
namespace {

using Fixture = AccountDataFixture;
using FeedSwitch = standins::service::AccountDataStore::FeedSwitch;

TEST_F(Fixture, SignedOutRefreshShowsThePlansOnSale) {
    act(R"({"act":"refresh"})");
    EXPECT_EQ(requestsTo("/client/subscription/refresh"), 0u);
    EXPECT_EQ(model->state().plans.size(), 2u);
    EXPECT_EQ(model->state().planPurchaseOptions.size(), 2u);
    EXPECT_EQ(model->state().paymentMethods.size(), 1u);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Plans refreshed");
    EXPECT_TRUE(logged("ok", "Plans refreshed"));
}

TEST_F(Fixture, APlanRefreshFailureIsShownEvenWhenSilent) {
    FeedSwitch down;
    down.failStatus = 500;
    down.failMessage = "Shop closed";
    data().setFeedSwitch("/shop/plans", down);
    // One default item tells the outcomes apart: a cleared list would hold 0 entries and a
    // successful fetch 2.
    model->set(&AppState::plans, std::vector<PlanItem>{PlanItem{}});
    runFlow(model->subscription().refreshPlans(true));
    EXPECT_EQ(model->state().errorMessage, "Plan refresh failed: Shop closed");
    EXPECT_EQ(json::text(model->state().toast.if_contains("level")), "err");
    EXPECT_EQ(model->state().plans.size(), 1u) << "kept on failure";
    EXPECT_FALSE(model->state().loading);
}

TEST_F(Fixture, TheAuthConfigurationIsReplacedWhole) {
    // The seeded key would survive a merge, so the exact comparison below passes when the old
    // object is discarded.
    model->set(&AppState::authConfig, boost::json::object{{"stale", true}});
    runFlow(model->subscription().refreshAuthConfig(true));
    EXPECT_EQ(model->state().authConfig, boost::json::parse(R"({"codeRequired":false})"));
}

TEST_F(Fixture, TheRefreshActReevaluatesTheSubscriptionThenRefreshesEverything) {
    signIn("pia@example.com");
    act(R"({"act":"refresh"})");
    EXPECT_EQ(requestsTo("/client/subscription/refresh"), 1u);
    EXPECT_EQ(requestsTo("/client/dashboard"), 1u);
    EXPECT_TRUE(logged("ok", "Subscription refresh requested"));
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Plans refreshed");

    // A failed re-evaluation stops there.
    FeedSwitch down;
    down.failStatus = 500;
    down.failMessage = "Busy";
    data().setFeedSwitch("/client/subscription/refresh", down);
    act(R"({"act":"refresh"})");
    // Still 1 from the first act: the failed request kept the second act from reaching the
    // dashboard.
    EXPECT_EQ(requestsTo("/client/dashboard"), 1u);
    EXPECT_EQ(model->state().errorMessage, "Subscription refresh failed: Busy");
}

TEST_F(Fixture, AQueuedPlanIsActivatedAndNamedInTheToast) {
    const auto user = signIn("quin@example.com");
    auto subscription = data().subscription(user);
    subscription["queuedPlans"] =
        boost::json::array{boost::json::object{{"id", 5}, {"planName", "Pro"}}};
    data().setSubscription(user, subscription);
    // Queue id 0 sends no request, even though a plan with the same name is queued under id 5.
    act(R"({"act":"activateQueuedSubscription","queueId":"0","planName":"Pro"})");
    EXPECT_EQ(requestsTo("/me/subscription/activate-queued"), 0u);

    act(R"({"act":"activateQueuedSubscription","queueId":"5","planName":"ignored"})");
    EXPECT_EQ(requestsTo("/me/subscription/activate-queued"), 1u);
    // The act passed "ignored" as the name, so the one shown is taken from the subscription data.
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")), "Pro is now active.");
    EXPECT_EQ(json::text(model->subscriptionRaw().if_contains("planName")), "Pro");
    EXPECT_TRUE(json::asArray(model->subscriptionRaw().if_contains("queuedPlans")).empty());
}

// The periodic synchronisation applies the answer, and a used-up quota stops use with the
// purchase prompt; an unchanged answer stays quiet.
TEST_F(Fixture, SynchronisationEnforcesAccess) {
    const auto user = signIn("rex@example.com");
    // A full refresh first gives the synchronisation a state to compare with; clearing the toast
    // then makes any new message visible.
    runFlow(model->subscription().refreshAll(true, true));
    model->set(&AppState::toast, boost::json::object{});
    runFlow(model->subscription().synchronizeSubscription());
    EXPECT_TRUE(model->state().toast.empty());

    auto subscription = data().subscription(user);
    // Usage equal to the limit already counts as used up; it need not exceed it.
    subscription["usedBytes"] = subscription["trafficLimitBytes"];
    data().setSubscription(user, subscription);
    runFlow(model->subscription().synchronizeSubscription());
    EXPECT_EQ(json::text(model->state().toast.if_contains("actionLabel")), "Purchase a plan now");
    EXPECT_FALSE(model->state().offlineManifestCache.has_value());

    // Access back: the manifest owed since the blocked state is fetched again.
    const auto manifests = requestsTo("/client/manifest");
    // The local object is a copy, so the change reaches the service through setSubscription.
    subscription["usedBytes"] = 0;
    data().setSubscription(user, subscription);
    runFlow(model->subscription().synchronizeSubscription());
    EXPECT_EQ(requestsTo("/client/manifest"), manifests + 1);
    EXPECT_TRUE(model->state().offlineManifestCache.has_value());
}

}  // namespace
}  // namespace tavrin::testing
