// The homepage announcement and the ticker loop.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::string SubscriptionArea::announcementIdentity(std::string_view text) {
    return crypto::sha256Hex(text);
}

// The reply is published only if nothing changed while it was out. A failed request is logged and
// leaves the announcement already shown in place. A call made while another is running returns at
// once and isn't queued.
Task SubscriptionArea::refreshHomepageAnnouncement() {
    if (homepageLoading_) co_return;
    homepageLoading_ = true;
    const auto alive = alive_;
    const auto base = model_.state().apiBase;
    // Public content: fetched without the account's token even while signed in.
    const APIClient client(base, "", model_.state().deviceId, model_.state().language,
                           model_.api().session());
    auto reply = co_await client.request(std::string("/portal-content"), std::string("GET"));
    // The flag is tested before any member, since the area may have been destroyed during the
    // request. This exit therefore leaves homepageLoading_ untouched, while the later ones lower
    // it so that the next call can run.
    if (!*alive) co_return;
    if (!reply) {
        model_.addLog("warn", "Homepage announcement: " + reply.error().localizedDescription);
        homepageLoading_ = false;
        co_return;
    }
    if (model_.state().apiBase != base) {
        homepageLoading_ = false;
        co_return;
    }
    auto shown = text::trimmed(json::text(reply->if_contains("announcement")));
    const auto dismissed = model_.settings().optionalString(homepageDismissedKey);
    // The hash is taken over the trimmed text, so a change of surrounding whitespace keeps an
    // announcement dismissed, while any other edit gives a new identity and shows it again.
    if (dismissed && *dismissed == announcementIdentity(shown)) shown.clear();
    model_.set(&AppState::homepageAnnouncement, std::move(shown));
    homepageLoading_ = false;
}

void SubscriptionArea::startTickerRefresh() {
    if (tickerRefreshTask_) tickerRefreshTask_->cancel();
    CancellationHandle handle;
    tickerRefreshTask_ = handle;
    // The loop takes its values as parameters because they are kept in the coroutine frame,
    // whereas captures would die with this temporary lambda. It refreshes first and then sleeps,
    // so the first refresh doesn't wait out the interval.
    auto loop = [](AppModel* model, std::shared_ptr<bool> alive,
                   CancellationHandle cancellation) -> Task {
        auto clock = model->sharedClock();
        while (!cancellation.isCancelled()) {
            if (*alive) co_await model->messages().refreshTickerMessages();
            if (cancellation.isCancelled()) co_return;
            co_await clock->sleep(tickerInterval, cancellation);
        }
    };
    spawnCancellable(model_.actor().executor(), loop(&model_, alive_, handle), handle,
                     [](std::exception_ptr) {});
}

}  // namespace tavrin
