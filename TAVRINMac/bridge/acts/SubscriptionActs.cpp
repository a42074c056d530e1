// Account data, subscription and share links.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

namespace tavrin::bridge::acts {

// clang-format off
std::vector<Act> subscriptionActs() {
    // The handlers share no data with one another; what one act changes reaches the next only
    // through the model.
    return {
        act("refresh", +[](AppModel& m, const object&, const Hooks&) -> ActResult {
            // The announcement and the ticker are refreshed for everyone, before the sign-in state
            // is looked at.
            co_await m.subscription().refreshHomepageAnnouncement();
            co_await m.messages().refreshTickerMessages();
            // The page is read after the two waits above, so what counts is the page shown by
            // then, not the one shown when the refresh was asked for.
            if (m.state().page == TeskPage::test) co_await m.messages().refreshTestPageAd();
            // Exactly one branch runs. Being signed in takes precedence over guest access, and
            // with neither only the plans are refreshed.
            if (m.signedIn()) {
                co_await m.subscription().refreshSubscriptionAndAll(false);
            } else if (m.guestActive()) {
                co_await m.subscription().refreshAvailableData(false);
            } else {
                co_await m.subscription().refreshPlans(false);
            }
            co_return Outcome::push;
        }),
        act("refreshAccountCard", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // The scope is handed over as text; the model decides what it covers.
            co_await m.subscription().refreshAccountCard(stringOr(b, "refreshScope"));
            co_return Outcome::push;
        }),
        actOnId("activateQueuedSubscription", "queueId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            // The queue id selects the entry, while the plan name travels along as plain text from
            // the message.
            co_await m.subscription().activateQueuedSubscription(id, textOf(b, "planName"));
            co_return Outcome::push;
        }),
        act("createLink", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            // Durations and traffic arrive as a number with a separate unit, and make receives
            // both halves together. No unit fallback is given here, unlike the traffic unit in
            // updateLink.
            auto limits = ShareLinkLimitInput::make(
                numberOf(b, "linkDurationMinutes"), stringOr(b, "linkDurationUnit"),
                numberOf(b, "linkTrafficBytes"), stringOr(b, "linkTrafficUnit"));
            // limits is moved into the call and must not be used after it.
            co_await m.subscription().createSubscriptionLink(stringOr(b, "linkRemark"),
                                                             std::move(limits));
            co_return Outcome::push;
        }),
        actOnId("updateLink", "linkId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            // The two "changed" flags travel beside the values, so the model can tell an edited
            // end time or traffic limit from one merely sent along. A missing traffic unit is read
            // as "MB".
            co_await m.subscription().updateSubscriptionLink(
                id, stringOr(b, "editRemark"), stringOr(b, "editEndAt"), flagOf(b, "editTimeChanged"),
                flagOf(b, "editTrafficChanged"), numberOf(b, "editTrafficBytes"),
                stringOr(b, "editTrafficUnit", "MB"));
            co_return Outcome::push;
        }),
        actOnId("toggleLink", "linkId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            // A message without linkAction disables the link.
            co_await m.subscription().setSubscriptionLink(id, stringOr(b, "linkAction", "disable"));
            co_return Outcome::push;
        }),
        actOnId("regenerateLink", "linkId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // The same operation as toggleLink, with the action fixed here instead of taken from
            // the message.
            co_await m.subscription().setSubscriptionLink(id, "regenerate");
            co_return Outcome::push;
        }),
        actOnId("deleteLink", "linkId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            co_await m.subscription().deleteSubscriptionLink(id);
            co_return Outcome::push;
        }),
        actOnId("copyLink", "linkId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // Only the link's id is sent by the page; the model supplies the text to copy.
            m.subscription().copySubscriptionLink(id);
            co_return Outcome::push;
        }),
        actOnId("showLinkQR", "linkId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            m.subscription().showSubscriptionLinkQR(id);
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
