// The parallel refresh of every account feed and the ordered apply of its results.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tavrin {

namespace {

namespace asio = boost::asio;

// The feeds in the order they start and are collected; the first four are required.
enum Feed : std::size_t {
    dashboardFeed,
    nodesFeed,
    manifestFeed,
    plansFeed,
    profileFeed,
    subscriptionFeed,
    eligibilityFeed,
    messagesFeed,
    sessionsFeed,
    walletFeed,
    inviteFeed,
    ordersFeed,
    pendingOrderFeed,
    settingsFeed,
    linksFeed,
    liveTrafficFeed,
    routingFeed,
    // Stands last, so its value is the number of feeds, 17 here. It sizes the path table and
    // bounds the loops; a new feed goes above it.
    feedCount,
};

// Indexed by Feed, so the order must match the enum: ordersFeed is 11 and picks the orders path
// with its first page of 20. A list shorter than feedCount would still compile and leave null
// pointers at the end, from which no std::string may be built.
constexpr std::array<const char*, feedCount> feedPaths = {
    "/client/dashboard",
    "/client/nodes",
    "/client/manifest",
    "/shop/plans",
    "/me/profile",
    "/me/subscription",
    "/me/subscription/eligibility",
    "/me/messages",
    "/me/sessions",
    "/me/wallet",
    "/me/invite",
    "/me/orders?page=1&page_size=20",
    "/shop/orders/pending",
    "/me/settings",
    "/me/subscription/links",
    "/client/live-traffic",
    "/me/routing-rules",
};

}  // namespace

// Accepts the list under "plans" or "items" and converts entry by entry, keeping the server's
// order.
std::vector<PlanItem> SubscriptionArea::planItems(const boost::json::object& reply) {
    std::vector<PlanItem> plans;
    for (const auto& entry : json::asArray(json::firstPresent(reply, {"plans", "items"}))) {
        plans.push_back(PlanItem::from(json::asObject(&entry)));
    }
    return plans;
}

// Wraps refreshAllOperation in model_.run. Session generation, payment scope and access state are
// read here, before the run starts, so the operation can later tell whether it still serves the
// same session. Without a signed-in user it returns at once.
Task SubscriptionArea::refreshAll(bool silent, bool reportFailure) {
    if (!model_.signedIn()) co_return;
    const auto alive = alive_;
    ++accountRefreshDepth;
    const auto generation = model_.sessionGeneration();
    const auto scope = paymentScope();
    const auto previous = currentAccessState();
    const auto label = localizedText(model_.state().language, UserText::refreshFailed);
    // A plain lambda, not a coroutine: the captured values go by value into refreshAllOperation,
    // whose own frame then holds them.
    auto work = [this, generation, scope, previous]() {
        return refreshAllOperation(generation, scope, previous);
    };
    co_await model_.run(label, AccountRunOptions{silent, reportFailure, true, true, true}, work);
    // The depth counter is a member, so it is lowered only while the area still exists.
    if (!*alive) co_return;
    --accountRefreshDepth;
}

// Runs in three stages: request the feeds in parallel, check the replies, then apply them in a
// fixed order. A failed required feed returns its error before the sets below, so the old state
// stays; a failed optional feed keeps its old value and is logged at the end. CancellationError is
// thrown once the refresh no longer belongs to the current session.
boost::asio::awaitable<Status> SubscriptionArea::refreshAllOperation(
    std::uint64_t generation, PlanPaymentScope scope, SubscriptionAccessState previous) {
    requireCurrentPlanPayment(scope, generation);
    const auto alive = alive_;
    const auto captured = sessionScope();
    const auto client = api();
    // The routing in force when the request goes out: the one to go back to if its apply fails.
    const AccountRoutingSnapshot previousRouting = model_.state().routing;
    const RoutingRequestScope routingScope = model_.routing().routingRequestScope();

    auto executor = co_await asio::this_coro::executor;
    // Client, area and index are parameters rather than captures because a coroutine copies
    // by-value parameters into its own frame. Every spawned feed thus keeps its own index after
    // the loop has moved on.
    auto feed = [](APIClient shared, SubscriptionArea* area,
                   std::size_t index) -> asio::awaitable<FeedResult> {
        FeedResult result;
        try {
            // Only a starting value, since both branches below assign the reply.
            Result<boost::json::object> reply = Error("Cancellation", 0);
            // The node list is fetched by its own method instead of one plain GET, so the table's
            // nodes path is not requested here; the entry keeps the indexes aligned.
            if (index == nodesFeed) {
                reply = co_await area->fetchAllClientNodes(shared);
            } else {
                std::string path = feedPaths[index];
                std::string method = "GET";
                reply = co_await shared.request(std::move(path), std::move(method));
            }
            if (reply) {
                result.document = std::move(*reply);
            } else {
                result.error = reply.error();
            }
        } catch (const std::exception& e) {
            // An exception becomes this feed's error, so one failing request is handled like a
            // refused reply and leaves the others running.
            result.error = Error("Cancellation", 0, e.what());
        }
        co_return result;
    };
    using Operation = decltype(asio::co_spawn(executor, feed(client, this, 0), asio::deferred));
    // Deferred operations do not start when they are created. They are collected first and
    // launched together by the parallel group, which waits for them all.
    std::vector<Operation> operations;
    operations.reserve(feedCount);
    for (std::size_t index = 0; index < feedCount; ++index) {
        operations.push_back(asio::co_spawn(executor, feed(client, this, index), asio::deferred));
    }
    auto [order, exceptions, results] =
        co_await asio::experimental::make_parallel_group(std::move(operations))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // After this loop a slot without a document always has an error. The code below dereferences
    // one or the other without a further test and depends on that.
    for (std::size_t index = 0; index < feedCount; ++index) {
        if (exceptions[index] || (!results[index].document && !results[index].error)) {
            results[index].document.reset();
            results[index].error = Error("Cancellation", 0, "feed request did not finish");
        }
    }
    // The area may have gone while the requests ran, so the flag is read before model_ or another
    // member is touched.
    if (!*alive) throw CancellationError();

    // The session, token and account the refresh started for must still stand.
    auto checkpoint = [&] {
        requireCurrentPlanPayment(scope, generation);
        if (!sessionScope().matchesAccountSession(captured)) throw CancellationError();
    };
    checkpoint();
    // The order decides which failure is reported: if the manifest and the nodes both failed, the
    // manifest's error is returned. The plans error is looked at after these three.
    for (const auto required : {dashboardFeed, manifestFeed, nodesFeed}) {
        if (results[required].error) co_return *results[required].error;
    }
    auto officialNodes = nodesFromResponse(*results[nodesFeed].document);
    if (results[plansFeed].error) co_return *results[plansFeed].error;
    const auto& plansDocument = *results[plansFeed].document;

    const auto& state = model_.state();
    std::vector<std::pair<std::string, Error>> unavailable;
    // Returns the new document, or records the path with its error and hands back the value
    // already in the state. The callers copy the result before the first set, so applying one feed
    // cannot alter what another falls back to.
    auto optional = [&](Feed index, const boost::json::object& kept) -> boost::json::object {
        if (results[index].document) return *results[index].document;
        unavailable.emplace_back(feedPaths[index], *results[index].error);
        return kept;
    };
    const auto profile = optional(profileFeed, state.profile);
    const auto subscription = optional(subscriptionFeed, state.subscriptionDetail);
    const auto eligibility = optional(eligibilityFeed, state.subscriptionEligibility);
    const auto messages = optional(messagesFeed, state.messages);
    const auto sessions = optional(sessionsFeed, state.sessions);
    const auto wallet = optional(walletFeed, state.wallet);
    const auto invite = optional(inviteFeed, state.invite);
    const auto orders = optional(ordersFeed, state.orders);
    // A pending order has no kept value in the state, so a failure is just noted for the log and
    // the synchronisation further down is skipped.
    if (!results[pendingOrderFeed].document) {
        unavailable.emplace_back(feedPaths[pendingOrderFeed], *results[pendingOrderFeed].error);
    }
    // The reply wraps the settings in a "settings" object while the state holds them unwrapped,
    // hence the unwrapping on the success side alone.
    const auto settings =
        results[settingsFeed].document
            ? json::asObject(results[settingsFeed].document->if_contains("settings"))
            : optional(settingsFeed, state.userSettings);
    const auto links = optional(linksFeed, state.subscriptionLinks);
    const auto liveTraffic = optional(liveTrafficFeed, state.liveTraffic);

    // Rebuilds the payment scope from the profile about to be applied. If it differs from the one
    // the refresh started with, the refresh is dropped before anything is written.
    if (!paymentScope(profile).matches(scope)) throw CancellationError();

    // Apply, in order; after every suspension the refresh must still be current.
    model_.set(&AppState::dashboard, *results[dashboardFeed].document);
    applyPlanList(plansDocument);
    model_.set(&AppState::profile, profile);
    applySubscriptionSnapshot(subscription);
    auto& manifest = *results[manifestFeed].document;
    // The manifest is settled before it is cached and reconciled, so both later steps work on the
    // same settled document.
    settleManifestNodeIDs(manifest);
    saveOfflineManifestCache(manifest, subscription);
    model_.set(&AppState::usingOfflineManifest, false);
    const auto session = sessionScope();
    // The previous state was read in refreshAll before the feeds were applied, so this call
    // receives the access from before the refresh after the new subscription is in place.
    co_await enforceSubscriptionAccess(previous, session);
    if (!*alive) throw CancellationError();
    checkpoint();
    co_await reconcileOwnNodeEntitlement(manifest, std::move(officialNodes));
    if (!*alive) throw CancellationError();
    checkpoint();
    model_.set(&AppState::subscriptionEligibility, eligibility);
    model_.set(&AppState::messages, messages);
    model_.set(&AppState::messagesError, std::string());
    // May suspend, so the returned session list is stored only after the alive flag and the
    // checkpoint have passed again.
    auto named = co_await synchronizeCurrentDeviceName(sessions, session);
    if (!*alive) throw CancellationError();
    checkpoint();
    model_.set(&AppState::sessions, std::move(named));
    model_.set(&AppState::wallet, wallet);
    model_.set(&AppState::invite, invite);
    model_.set(&AppState::orders, orders);
    model_.set(&AppState::userSettings, settings);
    model_.set(&AppState::subscriptionLinks, links);
    model_.set(&AppState::liveTraffic, liveTraffic);
    // Uses the plans that applyPlanList stored above, and runs before the loop below so that
    // polling starts from the synchronised records.
    if (const auto& pending = results[pendingOrderFeed].document) {
        model_.payments().synchronizePendingPlanPayment(*pending, scope, model_.state().plans);
    }
    for (const auto& record : model_.payments().planPaymentSessions().pendingRecords(scope)) {
        model_.payments().startPlanPaymentPolling(record.orderID, scope, generation);
    }

    // Status 401 on the routing feed ends the session and returns success, so the refresh itself
    // reports no failure. Other errors mark the routing feed as failed and let the refresh finish.
    if (const auto& routingError = results[routingFeed].error) {
        if (OfflineAccessErrorPolicy::httpStatus(*routingError) == 401) {
            endSession(AccountArea::sessionEndedText(model_.state().language));
            co_return Status{};
        }
        model_.routing().markRoutingFeedFailed();
    } else if (const auto& routingDocument = results[routingFeed].document) {
        // The earlier routing and the request scope date from before the requests went out. A
        // cancellation in here is absorbed and the refresh continues; other exceptions still leave
        // the operation.
        try {
            auto accepted = co_await model_.routing().acceptRoutingSnapshot(
                AccountRoutingSnapshot::from(*routingDocument), previousRouting, true,
                routingScope);
            (void)accepted;
        } catch (const CancellationError&) {
            // Another scope's routing: its answer is not this refresh's to land.
        }
        if (!*alive) throw CancellationError();
    }
    checkpoint();
    const auto& language = model_.state().language;
    const auto prefix = localizedText(language, UserText::refreshOptionalAPIUnavailable);
    // Logged after the last checkpoint, so a refresh abandoned earlier writes none of these
    // warnings.
    for (const auto& [path, error] : unavailable) {
        model_.addLog("warn", prefix + path + " \u00b7 " + error.localizedDescription);
    }
    // Read from the messages now in the state, so the counter agrees with them whether they are
    // new or kept.
    model_.set(&AppState::unread, wholeNumber(model_.state().messages.if_contains("unread")));
    model_.addLog("ok", localizedText(language, UserText::refreshEverythingRefreshed));
    co_return Status{};
}

}  // namespace tavrin
