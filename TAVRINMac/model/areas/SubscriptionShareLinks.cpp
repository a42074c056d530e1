// The subscription's share links ("traffic sharing links"): list, create, edit, enable, disable,
// regenerate, delete, copy and the QR card.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/ShareLinkQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/qr/QRCode.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>
#include <ctime>
#include <functional>
#include <utility>

namespace tavrin {

namespace {

// Lists, creates, edits, switches, deletes and shares the subscription's links, working from the
// link list held in the state. Changing methods check their preconditions, note the session
// generation and run a coroutine that ends in changeLinks, which sends the request, reloads the
// list and then shows a toast. The list is not edited locally: the server's reply replaces it
// whole. Copying and the QR card read the stored list and send no request.
boost::json::object createBody(const std::string& remark, const ShareLinkLimitInput& limits) {
    return {{"remark", remark},
            {"durationUnit", limits.durationUnit},
            {"durationValue", limits.durationValue},
            {"trafficUnit", limits.trafficUnit},
            {"trafficValue", limits.trafficValue}};
}

// The starting body of an edit. It goes out as it is when just the remark changed;
// updateSubscriptionLink overwrites the action when limits change too.
boost::json::object renameBody(const std::string& remark) {
    return {{"action", "rename"}, {"remark", text::trimmed(remark)}};
}

boost::json::object actionBody(const std::string& action) {
    return {{"action", action}};
}

// Kept out of the coroutines: GCC 12 miscompiles lists of string literals inside them.
std::string linkStartText(const boost::json::object& link) {
    // The start keys are listed ahead of the creation keys, so a link without a start time is
    // measured from its creation.
    return json::text(json::firstPresent(link, {"startAt", "start_at", "createdAt", "created_at"}));
}

std::string linkEndText(const boost::json::object& link) {
    return json::text(json::firstPresent(link, {"endAt", "end_at"}));
}

double linkTrafficBytes(const boost::json::object& link) {
    return json::number(json::firstPresent(link, {"trafficLimitBytes", "traffic_limit_bytes"}));
}

constexpr std::string_view linksPath = "/me/subscription/links";
// 1024 * 1024 bytes, the smallest traffic amount that an edit accepts.
constexpr double megabyte = 1048576.0;
// 9,999 * 1,073,741,824 bytes, so a GB is counted as 1024 cubed. It is the ceiling for a
// subscription with unlimited traffic, where remaining bytes are not used as the limit.
constexpr double unlimitedShareBytes = 10736344498176.0;  // 9,999 GB

// The plain "url" comes first and the more specific spellings after it. A list declared at
// namespace scope keeps its backing array for the whole program.
const std::initializer_list<std::string_view> urlKeys = {
    "url",          "clashUrl",     "clash_url", "subscriptionUrl", "subscription_url",
    "subscribeUrl", "subscribe_url"};

std::string linkURL(const boost::json::object& link) {
    return json::text(json::firstPresent(link, urlKeys));
}

std::string noURLText(std::string_view language) {
    return localizedText(language, UserText::shareLinkHasNoURL);
}

// Share-link operations are shown when they fail and make no token refresh of their own.
constexpr AccountRunOptions linkOperation{false, true, false, false, false};

std::string limitsText(std::string_view language) {
    return localizedText(language, UserText::shareLinkInvalidLimits);
}

}  // namespace

// Returns copies from the first key that yields a non-empty link: if "items" holds nothing usable,
// "links" is tried. Entries that read as empty objects are dropped, and the result is empty when
// neither key helps.
std::vector<boost::json::object> SubscriptionArea::subscriptionLinkItems() const {
    const auto& links = model_.state().subscriptionLinks;
    for (const char* key : {"items", "links"}) {
        std::vector<boost::json::object> items;
        for (const auto& entry : json::asArray(links.if_contains(key))) {
            const auto& link = json::asObject(&entry);
            if (!link.empty()) items.push_back(link);
        }
        if (!items.empty()) return items;
    }
    return {};
}

// Returns a copy, so the link stays valid after a reload replaces the list. If two entries share
// an id, the first one wins.
std::optional<boost::json::object> SubscriptionArea::linkByID(std::int64_t id) const {
    for (auto& link : subscriptionLinkItems()) {
        if (wholeNumber(link.if_contains("id")) == id) return link;
    }
    return std::nullopt;
}

// The link list takes precedence over the profile, and only positive numbers count. With a
// deviceLimit of 0 in the list and 3 in the profile the result is 3. Zero means that no limit was
// found, and createSubscriptionLink then skips its quota check.
std::int64_t SubscriptionArea::subscriptionLinkLimit() const {
    const auto& links = model_.state().subscriptionLinks;
    const auto& profile = model_.state().profile;
    for (const char* key : {"deviceLimit", "device_limit", "linkLimit", "link_limit", "limit"}) {
        if (const auto limit = wholeNumber(links.if_contains(key)); limit > 0) return limit;
    }
    for (const char* key :
         {"subscriptionLinkLimit", "subscription_link_limit", "deviceLimit", "device_limit"}) {
        if (const auto limit = wholeNumber(profile.if_contains(key)); limit > 0) return limit;
    }
    return 0;
}

// A total from the quota policy is preferred, and the count fields of the reply are read when it
// has none.
std::int64_t SubscriptionArea::subscriptionLinkCount() const {
    const auto& links = model_.state().subscriptionLinks;
    if (const auto count = ShareLinkQuotaPolicy::totalCount(links)) return *count;
    return wholeNumber(json::firstPresent(links, {"linkCount", "link_count", "count"}));
}

// Common entry for copying and the QR card. An unknown id gives nothing silently, while a link
// that exists without a URL also leaves a warning in the log.
std::optional<std::pair<boost::json::object, std::string>> SubscriptionArea::linkWithURL(
    std::int64_t id) const {
    if (id < 1) return std::nullopt;
    auto link = linkByID(id);
    if (!link) return std::nullopt;
    auto url = linkURL(*link);
    if (url.empty()) {
        model_.addLog("warn", noURLText(model_.state().language));
        return std::nullopt;
    }
    return std::pair(std::move(*link), std::move(url));
}

void SubscriptionArea::copySubscriptionLink(std::int64_t id) {
    const auto found = linkWithURL(id);
    if (!found) return;
    const auto& language = model_.state().language;
    model_.desktop().setClipboardText(found->second);
    const auto copied = localizedText(language, UserText::shareLinkCopied);
    model_.addLog("ok", copied);
    model_.showToast("ok", copied);
}

void SubscriptionArea::showSubscriptionLinkQR(std::int64_t id) {
    const auto found = linkWithURL(id);
    if (!found) return;
    const auto& [link, url] = *found;
    const auto& language = model_.state().language;
    const auto title = json::text(json::firstPresent(link, {"remark", "name", "title"}),
                                  localizedText(language, UserText::shareLinkDefaultTitle));
    // Lowercased before the comparison, so "Active" counts as valid. An empty status is valid too,
    // whereas "disabled" is not.
    const auto status = text::lowercased(json::text(link.if_contains("status")));
    model_.set(&AppState::shareLinkQR,
               boost::json::object{{"id", id},
                                   {"title", title},
                                   {"url", url},
                                   {"dataURL", qrPNGDataURL(url)},
                                   {"valid", status.empty() || status == "active"}});
    model_.addLog("ok", localizedText(language, UserText::shareLinkQRGenerated));
}

// The success text is passed as a callback because it is built after two suspensions. If the
// reload fails, its error is returned and no success toast appears, although the change itself was
// accepted.
boost::asio::awaitable<Status> SubscriptionArea::changeLinks(
    std::string path, std::string method, std::optional<boost::json::object> body,
    std::uint64_t generation, std::function<std::string()> done) {
    auto sent =
        co_await freshAuthRequest(std::move(path), std::move(method), std::move(body), generation);
    if (!sent) co_return sent.error();
    auto reloaded = co_await reloadLinks(generation);
    if (!reloaded) co_return reloaded;
    // Worded in the language of the moment the list is back.
    model_.showToast("ok", done());
    co_return Status{};
}

boost::asio::awaitable<Status> SubscriptionArea::reloadLinks(std::uint64_t generation) {
    auto reply = co_await freshAuthRequest(std::string(linksPath), std::string("GET"), std::nullopt,
                                           generation);
    if (!reply) co_return reply.error();
    // The whole reply is stored, so the limit and count fields that the quota check reads are
    // renewed together with the links.
    model_.set(&AppState::subscriptionLinks, std::move(*reply));
    co_return Status{};
}

// The guards run before anything is sent: a signed-out user is taken to the account page, then the
// quota is checked, then the limits must be present.
Task SubscriptionArea::createSubscriptionLink(std::string remark,
                                              std::optional<ShareLinkLimitInput> limits) {
    const auto& language = model_.state().language;
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        model_.showToast("warn", localizedText(language, UserText::shareLinkSignInFirst));
        co_return;
    }
    const auto limit = subscriptionLinkLimit();
    // With a limit of 3 a third link may still be created, and a fourth is refused because the
    // count is already 3. A limit of 0 lets the request through.
    if (limit > 0 && subscriptionLinkCount() >= limit) {
        model_.showToast("warn", localizedText(language, UserText::shareLinkLimitReached));
        co_return;
    }
    if (!limits) {
        model_.showToast("warn", limitsText(language));
        co_return;
    }
    const auto label = localizedText(language, UserText::shareLinkCreateFailed);
    // Taken before the work starts and handed to the requests, which ties them to the session in
    // which the user acted.
    const auto generation = model_.sessionGeneration();
    auto work = [this, remark, limits = *limits, generation]() -> boost::asio::awaitable<Status> {
        auto name = text::trimmed(remark);
        // A remark of blanks alone is empty after trimming and gets a generated name with the
        // local date and time.
        if (name.empty()) name = "Linux " + shortLocalDateTime(model_.clock().now());
        std::function<std::string()> done = [this] {
            return localizedText(model_.state().language, UserText::shareLinkCreated);
        };
        co_return co_await changeLinks(std::string(linksPath), "POST", createBody(name, limits),
                                       generation, std::move(done));
    };
    co_await model_.run(label, linkOperation, work);
}

// A pure rename sends just the remark. Once time or traffic changes, the request carries both
// duration and traffic, so the side left alone is filled in from the stored link. Refused limits
// return one common error before a request is made.
Task SubscriptionArea::updateSubscriptionLink(std::int64_t id, std::string remark,
                                              std::string endAt, bool timeChanged,
                                              bool trafficChanged, double trafficBytes,
                                              std::string trafficUnit) {
    if (!model_.signedIn() || id < 1) co_return;
    const auto& language = model_.state().language;
    const auto label = localizedText(language, UserText::shareLinkUpdateFailed);
    const auto generation = model_.sessionGeneration();
    auto work = [=, this]() -> boost::asio::awaitable<Status> {
        auto body = renameBody(remark);
        if (timeChanged || trafficChanged) {
            const Error limitsError("ShareLink", 1, limitsText(model_.state().language));
            // Looked up when the work runs rather than when it was queued, so the values come from
            // the list as it is then.
            const auto link = linkByID(id);
            if (!link) co_return limitsError;
            const auto access = currentAccessState();
            if (blocked(access.kind)) {
                co_return limitsError;
            }
            const auto summary = SubscriptionSummary::from(model_.subscriptionRaw());
            const auto start = OfflineAccessDate::parse(linkStartText(*link));
            if (!start) co_return limitsError;
            // A traffic-only edit keeps the link's own end, which must still parse because the
            // duration is worked out from start and end.
            const auto end = OfflineAccessDate::parse(timeChanged ? endAt : linkEndText(*link));
            if (!end) co_return limitsError;
            const auto subscriptionEnd = OfflineAccessDate::parse(summary.endAt);
            // A new end must lie after now and no later than the subscription's end; the exact end
            // instant is accepted, the present moment is not. An unreadable subscription end
            // refuses a time change but does not stop a traffic-only edit here.
            if (timeChanged &&
                (*end <= model_.clock().now() || !subscriptionEnd || *end > *subscriptionEnd)) {
                co_return limitsError;
            }
            const double maximum =
                summary.trafficMode == "unlimited" ? unlimitedShareBytes : summary.remainingBytes;
            double traffic = 0;
            if (trafficChanged) {
                // The finite test is needed because comparisons with NaN are false and would let
                // it pass. With 500 MB remaining, 500 MB is accepted, while 600 MB and half a
                // megabyte are refused.
                if (maximum < megabyte || !std::isfinite(trafficBytes) || trafficBytes < megabyte ||
                    trafficBytes > maximum) {
                    co_return limitsError;
                }
                traffic = trafficBytes;
            } else {
                // The link's present allowance may exceed what the subscription has left, so it is
                // not refused here but capped below.
                traffic = linkTrafficBytes(*link);
                if (maximum < megabyte) co_return limitsError;
            }
            // The smaller value goes in: a link of 10 GB under a subscription with 4 GB left is
            // updated with 4 GB. For changed traffic the cap has no effect, as the range was
            // checked above.
            const auto input = ShareLinkUpdateInput::make(
                *start, *end, subscriptionEnd, std::min(maximum, traffic), trafficUnit, maximum);
            if (!input) co_return limitsError;
            // Replaces the "rename" action and leaves the trimmed remark in the body, so one
            // request changes name and limits. The duration unit must stay "minute" to match
            // durationMinutes.
            body["action"] = std::string("update");
            body["durationUnit"] = std::string("minute");
            body["durationValue"] = input->durationMinutes;
            body["trafficUnit"] = input->trafficUnit;
            body["trafficValue"] = input->trafficValue;
        }
        std::function<std::string()> done = [this] {
            return localizedText(model_.state().language, UserText::shareLinkUpdated);
        };
        co_return co_await changeLinks(std::string(linksPath) + "/" + std::to_string(id), "POST",
                                       std::move(body), generation, std::move(done));
    };
    co_await model_.run(label, linkOperation, work);
}

// The action is sent to the server as given and is not checked against a list here.
Task SubscriptionArea::setSubscriptionLink(std::int64_t id, std::string action) {
    if (!model_.signedIn() || id < 1) co_return;
    const auto& language = model_.state().language;
    const auto label = localizedText(language, UserText::shareLinkOperationFailed);
    const auto generation = model_.sessionGeneration();
    auto work = [this, id, action, generation]() -> boost::asio::awaitable<Status> {
        // The action is captured by copy because the callback runs later, after the request and
        // the reload.
        std::function<std::string()> done = [this, action] {
            const auto& shown = model_.state().language;
            const auto prefix = localizedText(shown, UserText::shareLinkStatePrefix);
            // An action other than "disable" or "enable" is worded as a reset, which covers
            // regenerating a link.
            const auto word =
                action == "disable"  ? localizedText(shown, UserText::shareLinkStateDisabled)
                : action == "enable" ? localizedText(shown, UserText::shareLinkStateEnabled)
                                     : localizedText(shown, UserText::shareLinkStateReset);
            return prefix + word;
        };
        co_return co_await changeLinks(std::string(linksPath) + "/" + std::to_string(id), "POST",
                                       actionBody(action), generation, std::move(done));
    };
    co_await model_.run(label, linkOperation, work);
}

// Sends DELETE on the link's own path without a body; id 42 gives /me/subscription/links/42. The
// entry disappears from the state when the reloaded list arrives.
Task SubscriptionArea::deleteSubscriptionLink(std::int64_t id) {
    if (!model_.signedIn() || id < 1) co_return;
    const auto& language = model_.state().language;
    const auto label = localizedText(language, UserText::shareLinkDeleteFailed);
    const auto generation = model_.sessionGeneration();
    auto work = [this, id, generation]() -> boost::asio::awaitable<Status> {
        std::function<std::string()> done = [this] {
            return localizedText(model_.state().language, UserText::shareLinkDeleted);
        };
        co_return co_await changeLinks(std::string(linksPath) + "/" + std::to_string(id), "DELETE",
                                       std::nullopt, generation, std::move(done));
    };
    co_await model_.run(label, linkOperation, work);
}

}  // namespace tavrin
