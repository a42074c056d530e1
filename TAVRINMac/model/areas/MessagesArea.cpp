/*
 * Keeps the page's messages, ticker, homepage notice, test-page ads, website handoffs, IP and
 * network checks and logs, and publishes the results by setting fields of AppState. A weak copy of
 * alive_, taken before a wait, tells resumed work whether the area still exists, while the session
 * generation and the API base tell it whether an answer still belongs to what is on screen. Core
 * log lines pass from the stream's thread through CaptureFeed to drainCapture, which records them
 * in two bounded histories that publishConnectionLogs turns into page lists. Ads run on two
 * cancellable tasks, one refetching and one waking at the carousel's next change, and
 * stopTestPageAds ends both. Blocking diagnostic tools run on threads of their own, which the
 * destructor joins.
 */
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/desktop/OpenURL.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMac/runtime/CoreLogStream.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/webview/AdMediaStore.hpp"
#include "TAVRINMacRoutingCore/ads/AdImage.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"
#include "TAVRINMacRoutingCore/diagnostics/IPEchoReplies.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/messages/MessageActionLink.hpp"
#include "TAVRINMacRoutingCore/messages/TickerMessages.hpp"
#include "TAVRINMacRoutingCore/net/URLHelpers.hpp"
#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include "platform/proc/RuntimeProcessCapture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <utility>

namespace tavrin {

// Lines of the core's log on their way from the stream's thread to the main actor: all lines
// that are ready go in one turn, so a burst costs one publish, and turns come at most once per
// drain interval, so a flood of lines does not push a snapshot for each one.
struct MessagesArea::CaptureFeed : std::enable_shared_from_this<CaptureFeed> {
    using Clock = std::chrono::steady_clock;

    // These four are filled in before the stream is opened and are not changed afterwards, so they
    // are read without the lock. The fields after `lock` are shared by the stream's thread and the
    // main actor and may be touched only while holding it.
    boost::asio::any_io_executor executor;
    MessagesArea* area = nullptr;
    // A posted drain keeps the feed alive but not the area, so it can run after the area is
    // destroyed. drain() therefore tests this before it follows the plain `area` pointer.
    std::weak_ptr<bool> alive;
    Clock::duration interval{};

    std::mutex lock;
    std::vector<std::string> lines;
    // Lines refused because the backlog was full. drainCapture adds them to the area's total and
    // sets this back to zero.
    std::uint64_t dropped = 0;
    std::size_t peak = 0;  // the most lines ever waiting
    // True from the moment a drain or its timer is posted until drainCapture takes the lines, so
    // one feed has at most one turn outstanding.
    bool scheduled = false;
    bool stopped = false;
    // Holds the clock's epoch until the first drain has run, so the first line goes out without
    // waiting for a timer.
    Clock::time_point nextDrain{};

    // Runs on the stream's thread. When the backlog is full the arriving line is the one given up,
    // so the waiting lines keep their order without gaps among them. With an interval of 100 ms
    // and a drain at 0 ms, a line at 30 ms arms a timer for the remaining 70 ms, lines at 40 and
    // 90 ms only join the queue, and all three leave in one turn.
    void push(std::string line) {
        std::lock_guard guard(lock);
        if (stopped) return;
        if (lines.size() >= maximumPendingConnectionLines) {
            ++dropped;
            return;
        }
        lines.push_back(std::move(line));
        peak = std::max(peak, lines.size());
        if (scheduled) return;
        scheduled = true;
        const auto now = Clock::now();
        if (now >= nextDrain) {
            // Posted rather than called: draining belongs on the main actor, and drainCapture
            // takes the same non-recursive lock that is held here.
            boost::asio::post(executor, [self = shared_from_this()] { self->drain(); });
            return;
        }
        // The timer is made and armed on the main actor, the only thread that touches it.
        boost::asio::post(executor, [self = shared_from_this(), wait = nextDrain - now] {
            auto timer = std::make_shared<boost::asio::steady_timer>(self->executor, wait);
            timer->async_wait([self, timer](const boost::system::error_code& error) {
                if (!error) self->drain();
            });
        });
    }

    void drain() {
        if (alive.lock()) area->drainCapture(*this);
    }
};

namespace {

// Chain entries that name a group or a built-in outcome instead of a node.
// recordConnectionLogEvent skips them when it looks for the node's name. It compares lowercased
// entries, so a name added here must be in lower case.
constexpr std::array<std::string_view, 6> groupNames{"proxy",  "global", "auto",
                                                     "direct", "reject", "reject-drop"};

// As the page reads it: a read flag, or a time it was read at.
bool isRead(const boost::json::object& message) {
    // The flag is tried under three spellings and the time under two. An empty time, or one that
    // is not a string, leaves the message unread.
    if (json::boolValue(json::firstPresent(message, {"read", "isRead", "is_read"}))) return true;
    const auto* at = json::firstPresent(message, {"readAt", "read_at"});
    return at != nullptr && at->is_string() && !at->get_string().empty();
}

// Decides between the record states "timeout" and "failed". The text is lowercased first, so both
// "I/O Timeout" and "Timed out" match.
bool mentionsTimeout(std::string_view error) {
    const auto lower = text::asciiLowercased(error);
    return lower.find("timeout") != std::string::npos ||
           lower.find("timed out") != std::string::npos;
}

}  // namespace

MessagesArea::MessagesArea(AppModel& model) : FeatureArea(model) {}

// The order matters. captureCancelled_, whose callback captures `this`, is released before
// anything is taken down; then the capture stops, and finally the tool threads are told to stop
// and are joined.
MessagesArea::~MessagesArea() {
    captureCancelled_.reset();
    stopCapture();
    // The workers poll this shared flag through isCancelled. Without it the joins below could last
    // as long as the tools' own time limit.
    toolsStopped_->store(true);
    std::lock_guard guard(toolThreadsLock_);
    for (auto& thread : toolThreads_) {
        if (thread.joinable()) thread.join();
    }
}

// The histories, the count of unpublished records and the published lists are reset together,
// because publishConnectionLogs relies on each list mirroring its history except for that many new
// records.
void MessagesArea::clearCapturedLogs() {
    connectionLogHistory_.clear();
    debugLogHistory_.clear();
    unpublishedConnectionLogRecords_ = 0;
    model_.set(&AppState::connectionLogs, boost::json::array());
    model_.set(&AppState::debugLogs, boost::json::array());
}

// errorMessage is emptied before the request, and whatever text it holds afterwards is copied to
// messagesError. That is how wording produced by handleRunError reaches the messages page as well.
Task MessagesArea::openMessages() {
    const std::weak_ptr<bool> alive = alive_;
    const std::string language = model_.state().language;
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        model_.showToast("warn", localizedText(language, UserText::messagesSignInFirst));
        co_return;
    }
    // Taken before the wait and compared after it. If the request starts under generation 4 and
    // the model is at 5 when the reply arrives, the reply is dropped instead of filling another
    // session's inbox.
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string apiBase = model_.state().apiBase;
    model_.set(&AppState::messagesError, std::string());
    const std::string label = localizedText(language, UserText::messagesRefreshFailed);
    model_.set(&AppState::errorMessage, std::string());
    auto reply = co_await model_.session().getWithFreshAuth("/me/messages", generation);
    if (alive.expired()) co_return;
    // A reply needs the same session to be used. An error also needs the same API base and must
    // not be a cancellation, so that a server the user has already left causes no error on the
    // page.
    const bool current = model_.sessionGeneration() == generation && model_.signedIn();
    if (reply) {
        if (current) applyInbox(std::move(*reply));
    } else if (current && model_.state().apiBase == apiBase &&
               !isCancellationError(reply.error())) {
        model_.account().handleRunError(label, reply.error());
    }
    // The session is tested again instead of reusing `current`, because handleRunError has run in
    // between and the session may no longer be the one the request began with.
    if (model_.sessionGeneration() == generation && model_.signedIn() &&
        !model_.state().errorMessage.empty()) {
        model_.set(&AppState::messagesError, model_.state().errorMessage);
    }
}

void MessagesArea::applyInbox(boost::json::object reply) {
    // Read before the next line moves the reply into the state; after that move the object no
    // longer holds its content.
    const std::int64_t unread = wholeNumber(reply.if_contains("unread"));
    model_.set(&AppState::messages, std::move(reply));
    model_.set(&AppState::unread, unread);
}

Task MessagesArea::markMessagesRead(std::optional<std::int64_t> messageID) {
    co_await markRead(messageID, true);
}

// Posts the ids and then fetches the inbox again, so the unread count comes from the service and
// is not worked out here. Message 7 sends an `ids` array holding 7, while no id sends an empty
// array, for which the toast says that all were marked. With `announce` false the same work is
// done without the success toast, as openMessageLink needs.
Task MessagesArea::markRead(std::optional<std::int64_t> messageID, bool announce) {
    const std::weak_ptr<bool> alive = alive_;
    if (!model_.signedIn()) {
        model_.set(&AppState::unread, std::int64_t{0});
        co_return;
    }
    // A call made while another is under way is dropped, not queued. The flag is raised only after
    // the checks below, and it is lowered on the last line whatever the outcome, unless the area
    // has gone. An early return added between the two must lower it too, or no message could be
    // marked again.
    if (model_.state().messageReadInFlight) co_return;
    if (messageID) {
        if (*messageID < 1) co_return;
        // The id comes from the page, so it has to be found in the inbox currently held before it
        // is sent.
        if (MessageActionLink::find(model_.state().messages, *messageID) == nullptr) co_return;
    }
    model_.set(&AppState::messageReadInFlight, true);
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string language = model_.state().language;
    const std::string label = localizedText(language, UserText::messagesMarkReadFailed);
    const std::string apiBase = model_.state().apiBase;
    model_.set(&AppState::errorMessage, std::string());
    boost::json::array ids;
    if (messageID) ids.emplace_back(*messageID);
    boost::json::object body;
    body["ids"] = std::move(ids);
    Result<boost::json::object> reply = co_await model_.session().postWithFreshAuth(
        "/me/messages/read", std::move(body), generation);
    // The second answer replaces the first in the same variable. A failed post skips the fetch and
    // keeps its error, so the single error branch below serves both requests.
    if (reply && !alive.expired()) {
        reply = co_await model_.session().getWithFreshAuth("/me/messages", generation);
    }
    if (alive.expired()) co_return;
    const bool current = model_.sessionGeneration() == generation && model_.signedIn();
    if (reply) {
        if (current) {
            applyInbox(std::move(*reply));
            if (announce)
                model_.showToast(
                    "ok", localizedText(language, messageID ? UserText::messagesOneMarkedRead
                                                            : UserText::messagesAllMarkedRead));
        }
    } else if (current && model_.state().apiBase == apiBase &&
               !isCancellationError(reply.error())) {
        model_.account().handleRunError(label, reply.error());
    }
    model_.set(&AppState::messageReadInFlight, false);
}

void MessagesArea::openMessageLink(std::int64_t messageID) {
    if (!model_.signedIn() || messageID < 1) return;
    // Points into AppState::messages, so nothing between here and the isRead test below may
    // replace that list.
    const auto* message = MessageActionLink::find(model_.state().messages, messageID);
    if (message == nullptr) return;
    auto link = MessageActionLink::url(*message);
    if (!link) return;
    std::weak_ptr<bool> alive = alive_;
    auto executor = model_.actor().executor();
    // The desktop may answer on its own thread.
    auto answered = [this, alive, executor, link = *link](bool opened) {
        if (opened) return;
        auto copy = [this, alive, link] {
            if (alive.expired()) return;
            model_.desktop().setClipboardText(link);
            model_.showToast(
                "ok", localizedText(model_.state().language, UserText::messagesLinkCopied), false);
        };
        boost::asio::post(executor, std::move(copy));
    };
    openURLString(*link, model_.desktop(), std::move(answered));
    // Following the message's link is reading it; quietly, so the copy's toast stays.
    if (!isRead(*message)) {
        // Everything the coroutine needs is a parameter, not a capture. Parameters are copied into
        // the coroutine's frame, whereas captures live in the lambda object, which is destroyed
        // when this block ends, while the coroutine may still be waiting. The other detached
        // coroutines below are built the same way for the same reason.
        auto mark = [](MessagesArea* area, std::weak_ptr<bool> living, std::int64_t id) -> Task {
            if (living.expired()) co_return;
            co_await area->markRead(id, false);
        };
        boost::asio::co_spawn(model_.actor().executor(), mark(this, alive_, messageID),
                              boost::asio::detached);
    }
}

// Remembers the shown text's identity, so the refresh keeps hiding that very text.
void MessagesArea::dismissHomepageAnnouncement() {
    const auto shown = text::trimmed(model_.state().homepageAnnouncement);
    // With nothing shown there is no new identity, and the one stored by an earlier dismissal has
    // to stay.
    if (shown.empty()) return;
    model_.settings().set(SubscriptionArea::homepageDismissedKey,
                          boost::json::string(SubscriptionArea::announcementIdentity(shown)));
    model_.set(&AppState::homepageAnnouncement, std::string());
}

// Fetched without the access token; a failure leaves the ticker as it is, silently.
Task MessagesArea::refreshTickerMessages() {
    const std::weak_ptr<bool> alive = alive_;
    const std::string apiBase = model_.state().apiBase;
    const std::string language = model_.state().language;
    const APIClient client(apiBase, std::string(), model_.state().deviceId, language,
                           model_.api().session());
    auto reply = co_await client.request(TickerMessages::requestPath(language));
    if (alive.expired() || !reply) co_return;
    // The reply belongs to the base and language it was asked for. If either has changed during
    // the wait it is dropped, so a late answer cannot put the former language back. No session
    // check is needed, as the request carries no token.
    if (model_.state().apiBase != apiBase || model_.state().language != language) co_return;
    model_.set(&AppState::tickerItems, TickerMessages::normalizedItems(*reply));
    model_.set(&AppState::tickerSettings, TickerMessages::normalizedSettings(*reply));
}

void MessagesArea::dismissTickerMessage(std::string key) {
    const std::string trimmed = text::trimmed(key);
    // The limit counts Unicode scalars, not bytes: a key of 64 is accepted and one of 65 is
    // ignored.
    if (trimmed.empty() || text::scalarCount(trimmed) > 64) return;
    const std::string scope = tickerSessionScope();
    // The stored item holds the keys of one scope. If it has x and y under scope A and z is
    // dismissed under scope B, this returns an empty set and the item is rewritten with z under B
    // alone.
    auto keys = tickerDismissedKeys(scope);
    keys.insert(trimmed);
    boost::json::array sorted;
    for (const auto& k : keys) sorted.emplace_back(k);
    model_.settings().set(tickerDismissedKey,
                          boost::json::object{{"scope", scope}, {"keys", std::move(sorted)}});
    // The dismissed keys live in the settings and not in AppState, so this counter is what changes
    // in the state when a key is added.
    model_.set(&AppState::tickerDismissRevision, model_.state().tickerDismissRevision + 1);
}

// A client with an empty token that shares the current session's transport. The origin is passed
// in because an ad event belongs to the origin that served the ad, and that can differ from the
// present API base.
APIClient MessagesArea::publicAPI(const std::string& origin) const {
    return APIClient(origin, std::string(), model_.state().deviceId, model_.state().language,
                     model_.api().session());
}

// Performs one round of fetching: checks that ads may be shown, moves the carousel to the current
// API base, asks for the active ads, then publishes and sets the next wake. startTestPageAds calls
// it in a loop.
Task MessagesArea::refreshTestPageAd() {
    const std::weak_ptr<bool> alive = alive_;
    if (!canDisplayTestPageAds() || !adCarousel_.isActive()) {
        stopTestPageAds();
        co_return;
    }
    const std::string apiBase = model_.state().apiBase;
    // The carousel is tied to the origin it was resumed with. After a change of API base it is
    // paused and resumed for the new one, and the result is published at once so that the page
    // does not keep the former origin's ad until the request ends.
    if (adCarousel_.origin() != apiBase) {
        adCarousel_.pause(model_.clock().now());
        const bool shown = adCarousel_.resume(apiBase, model_.clock().now());
        publishTestPageAd(shown);
        scheduleTestPageAdWake();
    }
    if (adCarousel_.isDismissed()) co_return;
    const std::string token = makeUUIDString();
    // Marks this as the latest request. Both a newer refresh and stopTestPageAds replace the
    // value, and an answer whose token no longer matches is ignored.
    adRequest_ = token;
    const APIClient client = publicAPI(apiBase);
    auto reply = co_await client.request("/test-ads/active");
    if (alive.expired()) co_return;
    if (model_.state().apiBase != apiBase || adRequest_ != token) co_return;
    if (reply) {
        // Tested again because the page may have been left or the window hidden while the request
        // was under way.
        if (!canDisplayTestPageAds() || !adCarousel_.isActive()) co_return;
        const bool changed = adCarousel_.apply(*reply, model_.clock().now());
        publishTestPageAd(changed);
    } else {
        // The ads already held go on rotating and ending.
        const bool changed = adCarousel_.advance(model_.clock().now());
        publishTestPageAd(changed);
    }
    scheduleTestPageAdWake();
}

// Rebuilds the page's ad object from the carousel. `displayed` says that the ad has newly come on
// show and makes one impression be sent; republishing the same ad, for instance when its image has
// arrived, must pass false or it would be counted twice. A closed carousel or one without an ad
// gives an empty object.
void MessagesArea::publishTestPageAd(bool displayed) {
    const auto& shown = adCarousel_.visible();
    if (!shown || adCarousel_.isDismissed()) {
        model_.set(&AppState::testPageAd, boost::json::object());
        return;
    }
    // Sent as fractional seconds since the epoch, while the transition below is turned from
    // seconds into milliseconds: 0.4 becomes 400.
    const double endsAt = std::chrono::duration<double>(shown->endsAt.time_since_epoch()).count();
    model_.set(&AppState::testPageAd,
               boost::json::object{{"id", shown->id},
                                   {"mediaURL", shown->mediaURL},
                                   {"alt", shown->alternativeText},
                                   {"origin", adCarousel_.origin()},
                                   {"endsAt", endsAt},
                                   {"effect", adCarousel_.rotation().effect},
                                   {"transitionMs", adCarousel_.rotation().transition * 1000.0},
                                   {"animate", adCarousel_.shouldAnimate()}});
    // The page may load images only from its own scheme: the model fetches the image and the
    // page reads it from there.
    if (auto source = webview::AdMediaStore::shared().address(shown->id, shown->mediaURL)) {
        model_.mutate(&AppState::testPageAd,
                      [&source](boost::json::object& ad) { ad["mediaSrc"] = std::move(*source); });
    } else {
        // Until the image is held, the ad object goes out without `mediaSrc`; fetchAdMedia
        // publishes it once more when the image is in the store.
        fetchAdMedia(shown->id, shown->mediaURL);
    }
    if (displayed) recordTestPageAdEvent(shown->id, "impression", adCarousel_.origin());
}

// The ad's id and address together form the key of the fetch in progress. publishTestPageAd runs
// at every wake and refresh, and the key keeps it from requesting one image several times at once.
void MessagesArea::fetchAdMedia(std::int64_t id, std::string url) {
    const std::string key = std::to_string(id) + " " + url;
    if (adMediaFetching_ == key) return;
    adMediaFetching_ = key;
    auto fetch = [](MessagesArea* area, std::weak_ptr<bool> alive, HTTPTransport transport,
                    std::int64_t adID, std::string source, std::string fetching) -> Task {
        HTTPRequest request;
        request.url = source;
        request.idleTimeout = std::chrono::seconds(10);
        request.maxBodySize = AdImage::maximumBytes;
        request.headers.set("Accept", "image/png, image/jpeg, image/gif, image/webp");
        auto response = co_await transport(std::move(request));
        if (alive.expired()) co_return;
        // Cleared only if it is still this fetch's key, since a fetch for another ad may have
        // started meanwhile. It is cleared on failure too, so the next publish tries the image
        // again.
        if (area->adMediaFetching_ == fetching) area->adMediaFetching_.clear();
        if (!response || response->status < 200 || response->status > 299) co_return;
        // The type is taken from the bytes received, not from a response header, and a body that
        // is no recognised image is discarded.
        const auto type = AdImage::type(response->body);
        if (!type) co_return;
        webview::AdMediaStore::shared().put(
            adID, {std::string(*type), std::move(response->body), source});
        // The carousel may have moved on during the download. The image goes into the store in any
        // case, but the page is updated only if this very ad is still on show.
        const auto& shown = area->adCarousel_.visible();
        if (shown && shown->id == adID && shown->mediaURL == source &&
            !area->adCarousel_.isDismissed()) {
            area->publishTestPageAd(false);
        }
    };
    boost::asio::co_spawn(
        model_.actor().executor(),
        fetch(this, alive_, model_.api().session().transport, id, std::move(url), key),
        boost::asio::detached);
}

void MessagesArea::recordTestPageAdEvent(std::int64_t id, std::string kind, std::string origin) {
    // The coroutine owns its client and body and never touches the area, so it needs no check of
    // `alive`.
    auto send = [](APIClient client, boost::json::object body) -> Task {
        // Reported once; the answer and any failure are not used.
        auto ignored = co_await client.request("/test-ads/event", "POST", std::move(body));
        (void)ignored;
    };
    boost::json::object body{{"id", id}, {"type", std::move(kind)}, {"platform", "linux"}};
    boost::asio::co_spawn(model_.actor().executor(), send(publicAPI(origin), std::move(body)),
                          boost::asio::detached);
}

// Replaces any earlier wake, so at most one is pending. When the carousel has no next change,
// nothing is scheduled.
void MessagesArea::scheduleTestPageAdWake() {
    if (adExpiryTask_) {
        adExpiryTask_->cancel();
        adExpiryTask_.reset();
    }
    const auto wake = adCarousel_.nextWake();
    if (!wake) return;
    CancellationHandle handle;
    adExpiryTask_ = handle;
    const auto limit = std::chrono::duration_cast<Clock::Duration>(testPageAdRefreshInterval);
    // Keeps the sleep between zero and the refresh interval. Were that interval 60 s, a wake
    // already 3 s past would give 0 s, one in 20 s would stay 20 s and one in 300 s would be cut
    // to 60 s. A shortened sleep does no harm: the task advances the carousel and schedules the
    // rest.
    const auto delay = std::clamp<Clock::Duration>(
        std::chrono::duration_cast<Clock::Duration>(*wake - model_.clock().now()),
        Clock::Duration::zero(), limit);
    auto wait = [](MessagesArea* area, std::weak_ptr<bool> alive, std::shared_ptr<Clock> clock,
                   Clock::Duration sleepFor, CancellationHandle cancellation) -> Task {
        co_await clock->sleep(sleepFor, cancellation);
        // A cancelled handle means that a newer wake or stopTestPageAds has taken over, so this
        // task must not advance the carousel as well.
        if (cancellation.isCancelled() || alive.expired()) co_return;
        if (area->canDisplayTestPageAds() && area->adCarousel_.isActive()) {
            const bool changed = area->adCarousel_.advance(clock->now());
            area->publishTestPageAd(changed);
            // This cancels the handle of the task that is running right now. Nothing is awaited
            // after it, so the task simply ends while its successor waits.
            area->scheduleTestPageAdWake();
        } else {
            area->stopTestPageAds();
        }
    };
    spawnCancellable(model_.actor().executor(),
                     wait(this, alive_, model_.sharedClock(), delay, handle), handle,
                     [](std::exception_ptr) {});
}

void MessagesArea::dismissTestPageAd() {
    // A copy, unlike the references taken elsewhere, because dismissing and stopping change the
    // carousel before the id is used for the event. The origin is copied for the same reason.
    const auto shown = adCarousel_.visible();
    if (!shown) return;
    const std::string origin = adCarousel_.origin();
    adCarousel_.dismiss();
    stopTestPageAds();
    model_.set(&AppState::testPageAd, boost::json::object());
    recordTestPageAdEvent(shown->id, "dismiss", origin);
}

void MessagesArea::openTestPageAd(std::int64_t id) {
    const auto& shown = adCarousel_.visible();
    // The id comes from the page and may be stale, so it must be that of the ad now on show, from
    // the current API base. The end time is compared with the clock here because the wake that
    // would remove an expired ad may not have run yet.
    if (!canDisplayTestPageAds() || !adCarousel_.isActive() || !shown || shown->id != id ||
        adCarousel_.origin() != model_.state().apiBase || shown->endsAt <= model_.clock().now()) {
        return;
    }
    // The view reads the text it was parsed from: keep that alive.
    const std::string baseText = activeAPIBaseURLString();
    auto base = boost::urls::parse_absolute_uri(baseText);
    if (!base) return;
    boost::urls::url click(*base);
    std::string path(click.encoded_path());
    // Ensures exactly one slash before the added part: "/api" and "/api/" both give
    // "/api/test-ads/click", and an empty path gives "/test-ads/click". A query of the base is
    // then dropped, so that the address carries `id` and `platform` alone.
    if (path.empty() || path.back() != '/') path += '/';
    click.set_encoded_path(path + "test-ads/click");
    click.remove_query();
    click.params().append({"id", std::to_string(id)});
    click.params().append({"platform", "linux"});
    openURLString(std::string(click.buffer()), model_.desktop(), [](bool) {});
}

// The browser does not go through the app's own endpoint failover, so an address meant for it must
// already name the host in use. Only the production base is rewritten, and only its host; a base
// that differs from it, cannot be parsed or has no active host to put in comes back unchanged.
std::string MessagesArea::activeAPIBaseURLString() const {
    const std::string& base = model_.state().apiBase;
    if (base != ProductionEndpointPolicy::apiBaseURLString()) return base;
    auto parsed = boost::urls::parse_absolute_uri(base);
    if (!parsed) return base;
    boost::urls::url url(*parsed);
    const std::string host = serviceActiveHost();
    if (host.empty()) return base;
    url.set_host(host);
    return std::string(url.buffer());
}

Task MessagesArea::openWebsite() {
    co_await openHandoff(
        "/", localizedText(model_.state().language, UserText::websiteHomeNotOpened), false);
}

Task MessagesArea::openOrdersWebsite() {
    co_await openHandoff("/shop/orders",
                         localizedText(model_.state().language, UserText::websiteOrdersNotOpened),
                         true);
}

Task MessagesArea::openPrivateNodeStudio() {
    if (!model_.canCreatePrivateNodes()) co_return;
    co_await openHandoff(
        "/nodes?private=create",
        localizedText(model_.state().language, UserText::websitePrivateNodesNotOpened), false);
}

Task MessagesArea::openHandoff(std::string redirectTo, std::string label, bool logOpened) {
    // Not a coroutine itself: it returns the one made by handoffWork, whose arguments are copied
    // into its own frame.
    auto work = [this, redirectTo, logOpened]() -> boost::asio::awaitable<Status> {
        return handoffWork(redirectTo, logOpened);
    };
    co_await model_.run(std::move(label), AccountRunOptions{false, true, false, false, true}, work);
}

// Asks the service for a ticket to the given path, checks it, and opens the website address built
// from it. Failures come back as a Status for the surrounding run to deal with; if the area has
// gone, CancellationError is thrown instead.
boost::asio::awaitable<Status> MessagesArea::handoffWork(std::string redirectTo, bool logOpened) {
    const std::weak_ptr<bool> alive = alive_;
    const APIClient client = model_.api();
    const boost::json::object body{{"redirect_to", redirectTo}};
    auto reply = co_await client.request("/client/browser-handoff", "POST", body);
    if (alive.expired()) throw CancellationError();
    if (!reply) co_return reply.takeError();
    // A reference into the state, taken after the first wait and not used beyond the next one,
    // where the language is read afresh.
    const std::string& language = model_.state().language;
    const auto ticket = BrowserHandoffTicket::validated(json::text(reply->if_contains("ticket")));
    if (!ticket) {
        co_return Error("BrowserHandoff", 2,
                        localizedText(language, UserText::websiteInvalidTicket));
    }
    const std::string url =
        BrowserHandoffTicket::handoffURL(model_.account().websiteRootURLString(), *ticket);
    auto open = [this, url](std::function<void(bool)> answer) {
        openURLString(url, model_.desktop(), std::move(answer));
    };
    // openURLString answers through a callback, which this turns into a value the coroutine can
    // wait for. The orders page is therefore logged as opened only after the desktop has confirmed
    // it.
    const bool opened = co_await awaitCallback<bool>(std::move(open));
    if (alive.expired()) throw CancellationError();
    if (!opened) {
        co_return Error("BrowserHandoff", 1,
                        localizedText(model_.state().language, UserText::accountBrowserNotOpened));
    }
    if (logOpened) {
        model_.addLog("ok", localizedText(model_.state().language, UserText::websiteOrdersOpened));
    }
    co_return Status();
}

// Publishes three running rows, asks the three services at the same time, then replaces the rows
// with the results.
Task MessagesArea::runIPTest() {
    const std::weak_ptr<bool> alive = alive_;
    // The published `running` flag also serves as the lock. It is set before the first wait, so a
    // second start during a test returns here.
    if (json::boolValue(model_.state().ipTest.if_contains("running"))) co_return;
    const std::string language = model_.state().language;
    const auto services = ipEchoServices();
    boost::json::array running;
    for (const auto& service : services) {
        running.emplace_back(
            boost::json::object{{"id", service.id},
                                {"name", service.name},
                                {"status", "running"},
                                {"message", localizedText(language, UserText::ipTestQuerying)}});
    }
    model_.set(&AppState::ipTest,
               boost::json::object{{"running", true}, {"hasRun", true}, {"items", running}});
    model_.addLog("info", localizedText(language, UserText::ipTestStarting));

    using namespace boost::asio::experimental::awaitable_operators;
    auto first = queryIPEcho(services[0]);
    auto second = queryIPEcho(services[1]);
    auto third = queryIPEcho(services[2]);
    // `&&` runs the three queries together and waits for all of them, but an exception in one
    // would cancel the rest. queryIPEcho therefore reports a failed service as a row with status
    // "err", and the other two still finish.
    auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(third));
    if (alive.expired()) co_return;
    boost::json::array items{std::move(a), std::move(b), std::move(c)};
    std::size_t ok = 0;
    for (const auto& item : items) {
        if (json::text(item.as_object().if_contains("status")) == "ok") ++ok;
    }
    const std::size_t count = items.size();
    model_.set(
        &AppState::ipTest,
        boost::json::object{{"running", false}, {"hasRun", true}, {"items", std::move(items)}});
    // The line is "ok" only when every row is: two good answers of three give "2/3" at level
    // "warn".
    model_.addLog(ok == count ? "ok" : "warn",
                  localizedText(model_.state().language, UserText::ipTestCompletedPrefix) +
                      std::to_string(ok) + "/" + std::to_string(count));
}

std::vector<MessagesArea::IPEchoService> MessagesArea::ipEchoServices() const {
    // runIPTest takes entries 0 to 2 by index, so there must be at least three. queryIPEcho
    // chooses the reader by id, so an id must change in both places.
    std::vector<IPEchoService> services{
        {"ipinfo", "IPinfo", "https://ipinfo.io/json"},
        {"ipsb", "IP.SB", "https://api.ip.sb/geoip"},
        {"cloudflare", "Cloudflare", "https://www.cloudflare.com/cdn-cgi/trace"},
    };
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    // Development runs ask local echo servers (three URLs separated by blanks), so that the
    // demo and the tests stay on loopback.
    if (const char* listed = std::getenv("TAVRIN_DEV_IP_ECHO_URLS"); listed != nullptr) {
        std::istringstream words{std::string(listed)};
        std::size_t index = 0;
        // Addresses replace the list in order. Two given addresses change the first two services
        // and leave the third as it is; words after the third are ignored.
        for (std::string url; words >> url && index < services.size(); ++index) {
            services[index].url = url;
        }
    }
#endif
    return services;
}

// While connected, the echo request goes through the local mixed port, so the service sees the
// address the connection gives. Otherwise no explicit proxy is set.
std::optional<std::int64_t> MessagesArea::ipTestProxyPort() const {
    const AppState& s = model_.state();
    if (s.connected && s.mixedPort > 0) return s.mixedPort;
    return std::nullopt;
}

boost::asio::awaitable<Result<std::pair<std::string, std::int64_t>>> MessagesArea::fetchIPTestData(
    std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    const std::string language = model_.state().language;
    if (!boost::urls::parse_absolute_uri(url)) co_return IPEchoReplies::invalidQueryURL(language);
    HTTPRequest request;
    request.url = url;
    request.idleTimeout = std::chrono::seconds(10);
    request.headers.set("Cache-Control", "no-cache");
    request.headers.set("Accept", "*/*");
    // Applied after the defaults so that a service's own header takes the place of a default with
    // the same name, as the "Accept" of `ipsb` does.
    for (auto& [name, value] : headers) request.headers.set(std::move(name), std::move(value));
    // An echo service answers a few hundred bytes.
    request.maxBodySize = 64 * 1024;
    // A connection kept from before the route changed could still report the earlier address. It
    // also means that the measured latency includes connecting.
    request.freshConnection = true;
    if (const auto port = ipTestProxyPort()) {
        request.explicitProxy = "http://127.0.0.1:" + std::to_string(*port);
    }
    const HTTPTransport transport = model_.api().session().transport;
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await transport(std::move(request));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    if (!response) co_return response.takeError();
    if (response->status < 200 || response->status > 299) {
        co_return IPEchoReplies::serviceFailed(model_.state().language);
    }
    co_return std::pair<std::string, std::int64_t>(std::move(response->body),
                                                   std::max<std::int64_t>(0, elapsed));
}

// Always ends with an item for the page, never with an error: whatever goes wrong in fetching or
// reading becomes status "err" with the error's description.
boost::asio::awaitable<boost::json::object> MessagesArea::queryIPEcho(IPEchoService service) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (service.id == "ipsb")
        headers = {{"User-Agent", "TAVRIN/1.0"}, {"Accept", "application/json"}};
    auto fetched = co_await fetchIPTestData(service.url, std::move(headers));
    const std::string language = model_.state().language;
    // Only a starting value; each branch below assigns the real answer or error.
    Result<IPEchoAnswer> answer = Error("IPTest", 0);
    if (!fetched) {
        answer = fetched.takeError();
    } else if (service.id == "ipinfo") {
        answer = IPEchoReplies::ipInfo(fetched->first, language);
    } else if (service.id == "ipsb") {
        auto read = IPSBResponse::from(fetched->first);
        if (read) {
            answer = IPEchoAnswer{read->ip, read->countryCode, read->detail};
        } else {
            answer = read.takeError();
        }
    } else {
        // Reached by every id not named above, so a service added to the list without its own
        // branch would be read as a Cloudflare trace.
        answer = IPEchoReplies::cloudflareTrace(fetched->first, language);
    }
    boost::json::object item;
    item["id"] = service.id;
    item["name"] = service.name;
    if (!answer) {
        item["status"] = "err";
        item["error"] = answer.error().localizedDescription;
        co_return item;
    }
    item["status"] = "ok";
    item["ip"] = answer->ip;
    item["countryCode"] = answer->countryCode;
    item["detail"] = answer->detail;
    // Reading `fetched` is valid here because an answer exists only when the fetch succeeded.
    item["latencyMs"] = fetched->second;
    co_return item;
}

// Publishes three running rows, runs the name lookup, the HTTP check and the route listing
// together, and replaces the rows in that order. As in runIPTest, the published `running` flag
// keeps out a second run.
Task MessagesArea::runNetworkDiagnostics(std::string host) {
    const std::weak_ptr<bool> alive = alive_;
    if (json::boolValue(model_.state().networkDiagnostics.if_contains("running"))) co_return;
    const std::string language = model_.state().language;
    auto say = [&language](UserText text) { return localizedText(language, text); };
    const auto target = DiagnosticTarget::url(host);
    const std::string targetHost = target ? DiagnosticTarget::host(*target) : std::string();
    if (!target || targetHost.empty()) {
        model_.addLog("warn", say(UserText::diagnosticsEnterDomain));
        co_return;
    }
    // Stored before the checks begin, so the target is remembered even if they all fail.
    model_.settings().set(DiagnosticTarget::preferenceKey, boost::json::string(*target));
    const std::string checking = say(UserText::diagnosticsChecking);
    const std::string dnsLabel = say(UserText::diagnosticsDNSLabel);
    const std::string routeLabel = say(UserText::diagnosticsRouteLabelRunning);
    // The same profile supplies the row's label and the way the request is sent.
    // refreshNetworkDiagnosticHTTPLabel later finds this row by a name starting with "HTTP", so
    // the localized labels must keep that prefix.
    const auto profile = diagnosticHTTPProfile();
    model_.set(&AppState::networkDiagnostics,
               boost::json::object{
                   {"host", *target},
                   {"running", true},
                   {"items", boost::json::array{
                                 {{"name", dnsLabel}, {"status", "running"}, {"message", checking}},
                                 {{"name", profile.label},
                                  {"detail", profile.detail},
                                  {"status", "running"},
                                  {"message", checking}},
                                 {{"kind", "route"},
                                  {"name", routeLabel},
                                  {"status", "running"},
                                  {"message", checking}}}}});
    model_.addLog("info", say(UserText::diagnosticsStartingPrefix) + targetHost);

    using namespace boost::asio::experimental::awaitable_operators;
    auto dns = diagnoseDNS(targetHost);
    auto http = diagnoseHTTP(*target, profile.label, profile.detail, profile.viaProxy);
    auto route = diagnoseRoute();
    // A failed check returns a row like the others. The exception diagnoseHTTP can throw means
    // that the area has gone, and it then ends the whole run.
    auto [dnsItem, httpItem, routeItem] =
        co_await (std::move(dns) && std::move(http) && std::move(route));
    if (alive.expired()) co_return;
    boost::json::array items{std::move(dnsItem), std::move(httpItem), std::move(routeItem)};
    std::size_t ok = 0;
    for (const auto& item : items) {
        if (json::text(item.as_object().if_contains("status")) == "ok") ++ok;
    }
    const std::size_t count = items.size();
    model_.set(
        &AppState::networkDiagnostics,
        boost::json::object{{"host", *target}, {"running", false}, {"items", std::move(items)}});
    // The mode or the port may have changed while the checks ran, and the row was built with the
    // profile taken at the start.
    refreshNetworkDiagnosticHTTPLabel();
    model_.addLog(ok == count ? "ok" : "warn",
                  localizedText(model_.state().language, UserText::diagnosticsCompletedPrefix) +
                      std::to_string(ok) + "/" + std::to_string(count));
}

// Depends on the selected mode, whether or not a connection is up. In tun mode the request uses no
// proxy and the row has no detail; in the other modes it goes through the mixed port, which the
// detail names.
MessagesArea::DiagnosticHTTPProfile MessagesArea::diagnosticHTTPProfile() const {
    const AppState& s = model_.state();
    if (s.selectedMode == ProxyMode::tun) {
        return {localizedText(s.language, UserText::diagnosticsHTTPViaTun), {}, false};
    }
    return {
        localizedText(s.language, UserText::diagnosticsHTTPViaRouting),
        localizedText(s.language, UserText::diagnosticsPortPrefix) + std::to_string(s.mixedPort),
        true};
}

std::vector<std::string> MessagesArea::diagnosticFallbackURLs() const {
    // The runtime's own connectivity targets (loopback ones in development runs), at most three.
    std::vector<std::string> urls;
    if (const auto* runtime = model_.connection().runtimeManager()) {
        urls = runtime->options().connectivityProbeURLs;
    } else {
        // Before a runtime exists, the default options supply the same kind of list, so the check
        // still has addresses to try.
        urls = runtime::RuntimeManagerOptions().connectivityProbeURLs;
    }
    if (urls.size() > 3) urls.resize(3);
    return urls;
}

boost::asio::awaitable<Result<int>> MessagesArea::diagnosticHTTPStatus(std::string url,
                                                                       bool viaProxy) {
    auto* runtime = model_.connection().runtimeManager();
    // Reported as an ordinary error, which diagnoseHTTP lists as the reason for that address.
    if (runtime == nullptr) co_return Error("Runtime", 0, "The runtime is not available yet.");
    co_return co_await runtime->diagnoseHTTPViaTun(std::move(url), 7000, viaProxy);
}

// Tries the addresses one after another and stops at the first that answers acceptably. Each
// failure leaves a reason with its host, and if none succeeds the reasons are joined with " | " in
// the order they were tried.
boost::asio::awaitable<boost::json::object> MessagesArea::diagnoseHTTP(std::string host,
                                                                       std::string label,
                                                                       std::string detail,
                                                                       bool viaProxy) {
    const std::weak_ptr<bool> alive = alive_;
    const auto urls = DiagnosticTarget::probeURLs(host, diagnosticFallbackURLs());
    auto item = [&](const char* status, std::string message) {
        return boost::json::object{{"name", label},
                                   {"detail", detail},
                                   {"status", status},
                                   {"message", std::move(message)}};
    };
    if (urls.empty()) {
        co_return item("err",
                       localizedText(model_.state().language, UserText::diagnosticsInvalidURL));
    }
    std::vector<std::string> reasons;
    for (const auto& url : urls) {
        auto status = co_await diagnosticHTTPStatus(url, viaProxy);
        // Tested after every request, before the loop or `item` uses the model again.
        if (alive.expired()) throw CancellationError();
        const std::string urlHost = DiagnosticTarget::host(url);
        if (!status) {
            reasons.push_back(urlHost + ": " + status.error().localizedDescription);
            continue;
        }
        // Through the proxy, 502 to 504 can come from the proxy itself when its node does not
        // answer, so they do not prove that the site was reached. A 503 received that way moves on
        // to the next address, while in tun mode isReachable alone judges it.
        const bool deadNode = viaProxy && *status >= 502 && *status <= 504;
        if (DiagnosticTarget::isReachable(*status) && !deadNode) {
            co_return item("ok", "HTTP " + std::to_string(*status) + " " + urlHost);
        }
        reasons.push_back(urlHost + ": HTTP " + std::to_string(*status));
    }
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : " | ") + reason;
    co_return item("err", std::move(joined));
}

boost::asio::awaitable<boost::json::object> MessagesArea::diagnoseDNS(std::string host) {
    const std::string language = model_.state().language;
    // "--": a host that looks like an option is still a name.
    std::vector<std::string> arguments{"ahostsv4", "--", std::move(host)};
    const std::string output = co_await runDiagnosticTool(nameServiceTool, std::move(arguments));
    const auto addresses = DiagnosticTarget::resolvedAddresses(output);
    boost::json::object item;
    item["name"] = localizedText(language, UserText::diagnosticsDNSLabel);
    // A tool that could not run and a name without addresses both leave an empty list, and both
    // give "warn" rather than "err".
    if (addresses.empty()) {
        item["status"] = "warn";
        item["message"] = localizedText(language, UserText::diagnosticsNoIP);
        co_return item;
    }
    std::string joined;
    for (const auto& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
    item["status"] = "ok";
    item["message"] = std::move(joined);
    co_return item;
}

boost::asio::awaitable<boost::json::object> MessagesArea::diagnoseRoute() {
    const std::string language = model_.state().language;
    std::vector<std::string> arguments{"-4", "route", "show"};
    const std::string output = co_await runDiagnosticTool(routeTool, std::move(arguments));
    const std::string table = DiagnosticTarget::routeTable(output);
    boost::json::object item;
    // The row's name differs between the running and the finished state, so this field is what
    // identifies it in both.
    item["kind"] = "route";
    item["name"] = localizedText(language, UserText::diagnosticsRouteLabel);
    item["status"] = table.empty() ? "warn" : "ok";
    item["message"] =
        table.empty() ? localizedText(language, UserText::diagnosticsNoRouteTable) : table;
    co_return item;
}

// checkedOutput blocks, so each call runs on its own thread and the coroutine waits without
// holding up the main actor. The worker holds copies and the shared stop flag and uses no member
// of the area. A tool that fails yields an empty string, so callers cannot tell it from a tool
// that printed nothing.
boost::asio::awaitable<std::string> MessagesArea::runDiagnosticTool(
    std::string executable, std::vector<std::string> arguments) {
    auto stopped = toolsStopped_;
    auto start = [this, executable, arguments, stopped](std::function<void(std::string)> done) {
        auto work = [executable, arguments, stopped, done = std::move(done)] {
            auto isCancelled = [stopped] { return stopped->load(); };
            auto output = platform::RuntimeProcessCapture::checkedOutput(
                executable, arguments, diagnosticToolTimeoutSeconds, diagnosticToolOutputBytes,
                false, isCancelled);
            done(output ? std::move(*output) : std::string());
        };
        std::lock_guard guard(toolThreadsLock_);
        // The thread must stay in this list for the destructor to join; destroying a std::thread
        // that is still joinable ends the process.
        toolThreads_.emplace_back(std::move(work));
    };
    co_return co_await awaitCallback<std::string>(std::move(start));
}

// Brings the HTTP row of a shown diagnosis in line with the present mode and port without running
// the check again. Rows whose name does not start with "HTTP" are kept as they are; of those that
// do, the first is updated and further ones are removed.
void MessagesArea::refreshNetworkDiagnosticHTTPLabel() {
    const auto profile = diagnosticHTTPProfile();
    const auto* current = model_.state().networkDiagnostics.if_contains("items");
    boost::json::array items;
    bool seen = false;
    bool changed = false;
    for (const auto& value : json::asArray(current)) {
        boost::json::object item = value.is_object() ? value.as_object() : boost::json::object();
        const std::string name = json::text(item.if_contains("name"));
        if (!name.starts_with("HTTP")) {
            items.emplace_back(std::move(item));
            continue;
        }
        if (seen) {
            changed = true;
            continue;
        }
        seen = true;
        if (name != profile.label) {
            item["name"] = profile.label;
            changed = true;
        }
        if (json::text(item.if_contains("detail")) != profile.detail) {
            item["detail"] = profile.detail;
            changed = true;
        }
        std::vector<std::string> words;
        std::string word;
        // The blank added at the end makes the loop store the last word too; without it "HTTP 204"
        // would yield only "HTTP".
        for (const char c : json::text(item.if_contains("message")) + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        }
        // Cuts a successful message to its code: "HTTP 204" followed by a host becomes "HTTP 204".
        // A failure message begins with a host, so it does not match and stays whole.
        if (words.size() >= 2 && words[0] == "HTTP" && !words[1].empty() &&
            std::all_of(words[1].begin(), words[1].end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            const std::string shortened = "HTTP " + words[1];
            if (json::text(item.if_contains("message")) != shortened) {
                item["message"] = shortened;
                changed = true;
            }
        }
        items.emplace_back(std::move(item));
    }
    // With no HTTP row, or nothing different in it, the state is left alone and no needless change
    // is published.
    if (!seen || !changed) return;
    model_.mutate(&AppState::networkDiagnostics, [&items](boost::json::object& diagnostics) {
        diagnostics["items"] = std::move(items);
    });
}

// The page's actions on the log write no log line of their own.
void MessagesArea::copyLogs(std::optional<std::string> text) {
    std::string content;
    // No text means the whole log held in the state. An empty text is a different case: it leaves
    // the content empty and ends in the "nothing to copy" toast.
    if (text) {
        content = std::move(*text);
    } else {
        for (const auto& line : model_.state().logs) {
            if (!content.empty()) content += '\n';
            content += "[" + line.time + "] " + line.level + ": " + line.message;
        }
    }
    const auto& language = model_.state().language;
    if (content.empty()) {
        model_.showToast("warn", localizedText(language, UserText::logsNothingToCopy), false);
        return;
    }
    // A line logged before its secret was known, or a text the page made, is covered here.
    model_.desktop().setClipboardText(redacted(content));
    model_.showToast("ok", localizedText(language, UserText::logsCopied), false);
}

void MessagesArea::copyLog(std::string text) {
    if (text.empty()) return;
    model_.desktop().setClipboardText(redacted(text));
    model_.showToast("ok", localizedText(model_.state().language, UserText::logLineCopied), false);
}

void MessagesArea::copyVersion() {
    model_.desktop().setClipboardText(model_.connection().appVersion());
    model_.showToast("ok", localizedText(model_.state().language, UserText::logsVersionCopied),
                     false);
}

void MessagesArea::clearLogs() {
    model_.set(&AppState::logs, std::vector<AppLog>());
    clearCapturedLogs();
    model_.showToast("ok", localizedText(model_.state().language, UserText::logsCleared), false);
}

// Collects what must not appear in a log line or on the clipboard. Tokens are taken from both the
// state and the session because the two may differ at a given moment; equal values merge in the
// set.
std::set<std::string> MessagesArea::heldSecrets() const {
    std::set<std::string> secrets;
    auto keep = [&secrets](std::string_view secret) {
        // An empty entry would be no secret to look for, so fields that are not set are left out.
        if (!secret.empty()) secrets.emplace(secret);
    };
    const AppState& s = model_.state();
    keep(s.token);
    keep(s.refreshToken);
    keep(s.password);
    keep(s.lanSharingPassword);
    keep(model_.session().token);
    keep(model_.session().refreshToken);
    if (s.guestAccess) keep(json::text(s.guestAccess->raw.if_contains("capability")));
    if (const auto* runtime = model_.connection().runtimeManager()) {
        keep(runtime->snapshot().controllerSecret);
    }
    return secrets;
}

// Collects the secrets on each call but builds a new redactor only when the set has changed, since
// lines arrive far more often than secrets change.
std::string MessagesArea::redacted(std::string_view text) const {
    auto secrets = heldSecrets();
    if (secrets != redactorSecrets_) {
        redactor_ = SecretRedactor(secrets);
        redactorSecrets_ = std::move(secrets);
    }
    return redactor_.redact(text);
}

// The message is covered before it is stored, so the state never holds the text as it was passed
// in. New lines go in front, and the resize therefore removes the oldest.
void MessagesArea::addLog(std::string level, std::string message) {
    auto line = AppLog::make(std::move(level), redacted(message), model_.clock().now());
    model_.mutate(&AppState::logs, [&](std::vector<AppLog>& logs) {
        logs.insert(logs.begin(), std::move(line));
        if (logs.size() > maximumLogCount) logs.resize(maximumLogCount);
    });
}

void MessagesArea::startTestPageAds() {
    // A refresh task that is already held means the ads are running, which makes repeated calls
    // from synchronizeTestPageAds harmless.
    if (!canDisplayTestPageAds() || adRefreshTask_) return;
    const bool shown = adCarousel_.resume(model_.state().apiBase, model_.clock().now());
    publishTestPageAd(shown);
    scheduleTestPageAdWake();
    // A closed origin is never asked again in this run.
    if (adCarousel_.isDismissed()) return;
    CancellationHandle handle;
    adRefreshTask_ = handle;
    auto loop = [](MessagesArea* area, std::weak_ptr<bool> alive, std::shared_ptr<Clock> clock,
                   CancellationHandle cancellation) -> Task {
        const auto interval =
            std::chrono::duration_cast<Clock::Duration>(testPageAdRefreshInterval);
        while (!cancellation.isCancelled()) {
            if (alive.expired()) co_return;
            if (area->model_.state().page != TeskPage::test || !area->adCarousel_.isActive())
                co_return;
            // Fetching comes before sleeping, so ads are requested at once and then once per
            // interval. The refresh may itself call stopTestPageAds, which cancels this loop's
            // handle; hence the test directly after it.
            co_await area->refreshTestPageAd();
            if (cancellation.isCancelled() || alive.expired()) co_return;
            co_await clock->sleep(interval, cancellation);
        }
    };
    spawnCancellable(model_.actor().executor(), loop(this, alive_, model_.sharedClock(), handle),
                     handle, [](std::exception_ptr) {});
}

// May be called when nothing is running. It leaves the published ad object in the state, which is
// why dismissTestPageAd clears that itself.
void MessagesArea::stopTestPageAds() {
    if (adRefreshTask_) {
        adRefreshTask_->cancel();
        adRefreshTask_.reset();
    }
    if (adExpiryTask_) {
        adExpiryTask_->cancel();
        adExpiryTask_.reset();
    }
    // A fresh token makes a request still under way stale, so its late answer cannot bring the ads
    // back.
    adRequest_ = makeUUIDString();
    adCarousel_.pause(model_.clock().now());
}

void MessagesArea::startConnectionLogCapture() {
    // The handle kept in the model is the sign that a capture is running, so a second start does
    // nothing.
    if (model_.connectionLogCaptureTask) return;
    stopCapture();
    CancellationHandle handle;
    model_.connectionLogCaptureTask = handle;
    auto feed = std::make_shared<CaptureFeed>();
    feed->executor = model_.actor().executor();
    feed->area = this;
    feed->alive = alive_;
    feed->interval = captureDrainInterval_;
    // The feed is complete at this point. It has to be, because the stream opened below may
    // deliver lines from its own thread straight away.
    captureFeed_ = feed;
    // The model cancels on the main actor (the connection went down, or the model goes).
    captureCancelled_ = handle.onCancel([this] { stopCapture(); });
    // The callback holds the feed and not the area, so a line arriving during shutdown reaches an
    // object that still exists and refuses it once `stopped` is set.
    auto onLine = [feed](std::string line) { feed->push(std::move(line)); };
    captureStream_ = openConnectionLogStream(std::move(onLine));
}

std::shared_ptr<void> MessagesArea::openConnectionLogStream(
    std::function<void(std::string)> onLine) {
    auto* runtime = model_.connection().runtimeManager();
    if (runtime == nullptr) return nullptr;
    // The void pointer keeps the deleter of the real stream object, so dropping it in stopCapture
    // still destroys the stream properly.
    return std::shared_ptr<void>(runtime->connectionLogEvents(std::move(onLine)));
}

// Refers to the current capture only: a new capture starts again from zero, and without one the
// answer is 0.
std::size_t MessagesArea::connectionLogBacklogPeak() const {
    if (!captureFeed_) return 0;
    std::lock_guard guard(captureFeed_->lock);
    return captureFeed_->peak;
}

// The lock is released before the stream is destroyed. Joining the stream's thread while holding
// it could deadlock, because that thread may be waiting for the same lock in push(). Repeated
// calls are harmless.
void MessagesArea::stopCapture() {
    if (captureFeed_) {
        std::lock_guard guard(captureFeed_->lock);
        captureFeed_->stopped = true;
        captureFeed_->lines.clear();
    }
    captureFeed_.reset();
    // Closes the socket and joins the stream's thread.
    captureStream_.reset();
}

void MessagesArea::drainCapture(CaptureFeed& feed) {
    std::vector<std::string> lines;
    {
        std::lock_guard guard(feed.lock);
        // A drain posted before stopCapture can still arrive here; the flag keeps lines of a
        // finished capture out of the histories.
        if (feed.stopped) return;
        // The lines are swapped out under the lock and parsed without it, so the stream's thread
        // is not held up. Clearing `scheduled` in the same locked step lets the next line arrange
        // a new turn.
        lines.swap(feed.lines);
        droppedConnectionLogLines_ += feed.dropped;
        feed.dropped = 0;
        feed.scheduled = false;
        feed.nextDrain = CaptureFeed::Clock::now() + feed.interval;
    }
    bool recorded = false;
    for (const auto& line : lines) {
        // Lines of a capture started just before the connection is marked up are not its own.
        if (!model_.state().connected) continue;
        if (auto event = MihomoConnectionLogParser::parse(line)) {
            // The call stands before `recorded` on purpose. The other way round, `||` would skip
            // it after the first success and the rest of the batch would be lost.
            recorded = recordConnectionLogEvent(*event) || recorded;
        }
    }
    if (recorded) publishConnectionLogs();
}

// Turns one parsed event into a record in both histories and tells whether it did. It does not
// publish: drainCapture does that once per batch.
bool MessagesArea::recordConnectionLogEvent(const MihomoConnectionLogEvent& event) {
    const std::string host = normalizedRoutingHost(event.host);
    if (host.empty()) return false;
    // The host is either an address or a name, and exactly one of `ip` and `domain` is filled. An
    // address has no domain on which a custom rule could be based.
    const bool literal = ConnectionRoutingClassifier::isIPAddress(host);
    const std::string domain = literal ? std::string() : host;
    const std::string ip = literal ? host : std::string();
    // The client's own traffic: the service's API and the nodes' servers.
    if (isConnectionLogServerEndpoint({domain, ip, event.rulePayload})) return false;

    const AppState& s = model_.state();
    const std::string mode(rawValue(s.selectedMode));
    std::string outbound = ConnectionLogHistoryPolicy::outbound(mode, event.chains);
    std::string nodeName;
    if (outbound == "proxy") {
        // Walks the chain from its end and takes the first entry that is not a group name. For the
        // chain "Tokyo 1", "proxy" the entry "proxy" is skipped and "Tokyo 1" is looked up.
        for (auto entry = event.chains.rbegin(); entry != event.chains.rend(); ++entry) {
            const auto lower = text::lowercased(*entry);
            if (std::find(groupNames.begin(), groupNames.end(), lower) == groupNames.end()) {
                // Called for its effect, not its result: it rebuilds entryNodeNames_ if the
                // manifest or the node list has changed since the last look-up.
                nodeEndpoints();
                nodeName = entryNodeNames_.nodeOf(*entry);
                break;
            }
        }
    }
    const auto decision = connectionRoutingDecision(host, domain);
    // An empty log line, made only for its timestamp and time, so that records carry these in the
    // same form as the app's own log.
    const AppLog stamp = AppLog::make({}, {}, model_.clock().now());
    std::string status;
    if (!event.error.empty()) {
        // An error takes precedence over the outbound: a blocked connection that also reports an
        // error is "failed" or "timeout", and "blocked" is used only without one.
        status = mentionsTimeout(event.error) ? "timeout" : "failed";
    } else {
        status = outbound == "block" ? "blocked" : "recorded";
    }

    // The values are matched to the record's fields by position, so a field added to or moved in
    // the struct must be changed here at the same place. `outbound` and `status` are moved from
    // and must not be read below.
    ConnectionLogRecord record{
        "event-" + makeUUIDString(),
        stamp.timestamp,
        stamp.time,
        host,
        std::move(outbound),
        std::move(status),
        std::move(nodeName),
        {},
        mode,
        event.rule,
        event.rulePayload,
        decision.reasonKind,
        decision.reasonDomain,
        decision.action == AccountRoutingAction::proxy ? "PROXY" : "DIRECT",
        0,
        {},
        1,
        decision.allowsCustomRule ? domain : std::string(),
        decision.customRuleID,
    };

    std::string detail;
    auto part = [&detail](std::string_view text) {
        if (text.empty()) return;
        if (!detail.empty()) detail += ' ';
        detail += text;
    };
    // Builds one line of blank-separated parts, leaving out the empty ones. A connection over two
    // entries to port 443 starts "chains=Tokyo 1>proxy port=443", followed by any error and the
    // core's raw text.
    if (!event.chains.empty()) {
        std::string chains = "chains=";
        for (std::size_t i = 0; i < event.chains.size(); ++i) {
            if (i > 0) chains += '>';
            chains += event.chains[i];
        }
        part(chains);
    }
    if (literal) part("ip=" + ip);
    if (event.port >= 1) part("port=" + std::to_string(event.port));
    if (!event.error.empty()) part("error=" + event.error);
    part(event.raw);

    // Copied before the record is moved into its history. The two differ only in `raw`, which the
    // debug copy alone carries, covered by redacted() because it contains text from the core.
    ConnectionLogRecord debug = record;
    debug.raw = redacted(detail);
    connectionLogHistory_.push_front(std::move(record));
    if (connectionLogHistory_.size() > maximumConnectionLogCount) connectionLogHistory_.pop_back();
    debugLogHistory_.push_front(std::move(debug));
    if (debugLogHistory_.size() > maximumDebugLogCount) debugLogHistory_.pop_back();
    // Counts records added to each history since the last publish, including those pushed out
    // again by the size limits.
    ++unpublishedConnectionLogRecords_;
    return true;
}

void MessagesArea::publishConnectionLogs() {
    // The published lists were the histories' page objects at the last publish; since then
    // `fresh` records came in front and the oldest went. Only the new ones are built.
    const std::size_t fresh = std::exchange(unpublishedConnectionLogRecords_, 0);
    auto update = [fresh](boost::json::array& list,
                          const std::deque<ConnectionLogRecord>& history) {
        // Rebuilds the list when all records are new, or when it is too short to be the previous
        // publish. A list of 200 with 3 fresh records and a history of 200 takes the short way: 3
        // go in front and the resize drops the 3 oldest. An empty list with 3 fresh and a history
        // of 50 is rebuilt.
        if (fresh >= history.size() || list.size() + fresh < history.size()) {
            list.clear();
            list.reserve(history.size());
            for (const auto& record : history) list.emplace_back(connectionLogObject(record));
            return;
        }
        boost::json::array front;
        front.reserve(fresh);
        for (std::size_t i = 0; i < fresh; ++i) front.emplace_back(connectionLogObject(history[i]));
        list.insert(list.begin(), std::make_move_iterator(front.begin()),
                    std::make_move_iterator(front.end()));
        list.resize(history.size());
    };
    model_.mutate(&AppState::connectionLogs,
                  [&](boost::json::array& list) { update(list, connectionLogHistory_); });
    model_.mutate(&AppState::debugLogs,
                  [&](boost::json::array& list) { update(list, debugLogHistory_); });
}

// Gives a record the field names the page reads. The message joins the host, the outbound in
// capitals and, if known, the node's name, and a blocked connection is marked "warn" just like a
// failed one.
boost::json::object MessagesArea::connectionLogObject(const ConnectionLogRecord& record) {
    const bool warn =
        record.status == "failed" || record.status == "timeout" || record.status == "blocked";
    std::string message = record.host + " \u2192 " + text::uppercased(record.outbound);
    if (!record.nodeName.empty()) message += " \u2192 " + record.nodeName;
    return boost::json::object{
        {"id", record.id},
        {"timestamp", record.timestamp},
        {"time", record.time},
        {"level", warn ? "warn" : "info"},
        {"message", std::move(message)},
        {"host", record.host},
        {"outbound", record.outbound},
        {"status", record.status},
        {"nodeName", record.nodeName},
        {"ruleText", record.ruleText},
        {"mode", record.mode},
        {"rule", record.rule},
        {"rulePayload", record.rulePayload},
        {"routingReasonKind", record.routingReasonKind},
        {"routingReasonDomain", record.routingReasonDomain},
        {"routingReasonAction", record.routingReasonAction},
        {"durationMs", record.durationMs},
        {"repeatCount", record.repeatCount},
        {"raw", record.raw},
        {"routingDomain", record.routingDomain},
        {"customRuleId", record.customRuleID},
    };
}

// Rebuilds the address index and the node names together, and only when either revision differs
// from the pair they were built for, since this is asked for every log line. The returned
// reference shows the new content after the next rebuild, so it should not be kept.
const NodeEndpointIndex& MessagesArea::nodeEndpoints() const {
    const std::pair revision{model_.manifestRevision(), model_.nodeListRevision()};
    if (nodeEndpointsRevision_ != revision) {
        NodeEndpointIndex index;
        ProxyEntryNodeNames entries;
        index.addManifest(model_.state().manifest);
        for (const auto& node : model_.state().nodes) {
            index.add(node.raw);
            entries.add(node);
        }
        nodeEndpoints_ = std::move(index);
        entryNodeNames_ = std::move(entries);
        nodeEndpointsRevision_ = revision;
    }
    return nodeEndpoints_;
}

bool MessagesArea::isNodeEndpoint(std::string_view host) const {
    return nodeEndpoints().contains(host);
}

std::vector<std::string> MessagesArea::serviceCandidateHosts() const {
    return sharedAPIEndpointFailover()->candidateHosts();
}

std::string MessagesArea::serviceActiveHost() const {
    return sharedAPIEndpointFailover()->activeAPIHost();
}

bool MessagesArea::isConnectionLogServerEndpoint(const std::vector<std::string>& hosts) const {
    std::unordered_set<std::string> servers;
    const std::string& apiBase = model_.state().apiBase;
    if (const auto parsed = boost::urls::parse_uri(apiBase);
        parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
        auto host = normalizedRoutingHost(std::string(parsed->encoded_host()));
        if (!host.empty()) servers.insert(std::move(host));
        // With the production base, failover may send requests to any candidate host, so all of
        // them count as the client's own traffic. With another base only that base's host does.
        if (apiBase == ProductionEndpointPolicy::apiBaseURLString()) {
            for (auto& candidate : serviceCandidateHosts()) servers.insert(std::move(candidate));
        }
    }
    // One match is enough. Blank entries are passed over, as callers hand in a domain, an address
    // and a rule payload of which some may be empty.
    for (const auto& given : hosts) {
        const auto host = normalizedRoutingHost(given);
        if (host.empty()) continue;
        if (servers.contains(host) || isNodeEndpoint(host)) return true;
    }
    return false;
}

ConnectionRoutingDecision MessagesArea::connectionRoutingDecision(std::string_view target,
                                                                  std::string_view host) const {
    const AppState& s = model_.state();
    return ConnectionRoutingClassifier::decide(s.selectedMode, s.routing, nodeEndpoints(), target,
                                               host);
}

// Ads run, and impressions are counted, only while the test page is open in an active, visible
// window that is not minimised. The desktop is asked only once the page matches.
bool MessagesArea::canDisplayTestPageAds() const {
    if (model_.state().page != TeskPage::test) return false;
    const auto window = model_.desktop().desktopState();
    return window.applicationActive && window.windowShown && window.windowVisible &&
           !window.windowMinimised;
}

// Can be called after any change of page or window: starting does nothing when the ads already
// run, and stopping does nothing harmful when they do not.
void MessagesArea::synchronizeTestPageAds() {
    if (canDisplayTestPageAds()) {
        startTestPageAds();
    } else {
        stopTestPageAds();
    }
}

std::string MessagesArea::tickerSessionScope() const {
    return TickerMessages::sessionScope(model_.signedIn(), model_.state().token,
                                        model_.state().email);
}

// Returns the keys only if they were stored under the given scope, so dismissals of one session do
// not hide messages in another. Missing or malformed values give an empty set, and entries that
// are not strings are skipped. The set also removes duplicates and keeps the order in which
// dismissTickerMessage writes them back.
std::set<std::string> MessagesArea::tickerDismissedKeys(const std::string& scope) const {
    const auto stored = model_.settings().dictionary(tickerDismissedKey);
    if (!stored) return {};
    const auto* storedScope = stored->if_contains("scope");
    if (storedScope == nullptr || !storedScope->is_string() || storedScope->as_string() != scope) {
        return {};
    }
    std::set<std::string> keys;
    for (const auto& key : json::asArray(stored->if_contains("keys"))) {
        if (key.is_string()) keys.emplace(key.as_string());
    }
    return keys;
}

}  // namespace tavrin
