// Edits of the domain rules: through the service for an account, on this machine for a guest.
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/GuestRoutingDomain.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

// "2026-12-19T14:35:39Z".
std::string internetTimestamp(std::chrono::system_clock::time_point now) {
    // Works in whole seconds of UTC, which is what the closing "Z" promises; fractions of a second
    // are dropped. gmtime_r fills the caller's own buffer, so no static storage is shared between
    // calls.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets: tm_year 126 and tm_mon 11
    // print as "2026-12".
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return stamp;
}

}  // namespace

// Decides where an edit goes, from the state at the moment of the call. A signed-in account may
// edit only while routingSyncState is exactly "synced", so "syncing", "stale-cache" and
// "offline-cache" all refuse. Without a session, guest access decides; a signed-in account never
// takes the guest road, even if guestAccess is still set.
RoutingArea::EditRoad RoutingArea::editRoad() const {
    if (!model_.signedIn()) {
        return model_.state().guestAccess ? EditRoad::guest : EditRoad::refused;
    }
    return model_.state().routingSyncState == "synced" ? EditRoad::signedIn : EditRoad::refused;
}

// Only fills routingPreview or shows a toast; no rule is changed. A guest's input is normalised on
// this machine, an account's by the service.
Task RoutingArea::normalizeRoutingDomain(std::string input) {
    const std::string& language = model_.state().language;
    const EditRoad road = editRoad();
    if (road == EditRoad::guest) {
        auto host = GuestRoutingDomain::normalize(input);
        if (!host) {
            toast("err", host.error().localizedDescription);
            co_return;
        }
        // The guest road has just the one normalised host, so all three fields carry it.
        model_.set(&AppState::routingPreview,
                   boost::json::object{
                       {"domain", *host}, {"displayDomain", *host}, {"exactDomain", *host}});
        co_return;
    }
    if (road == EditRoad::refused) {
        toast("warn", localizedText(language, UserText::routingNotSynced));
        co_return;
    }
    const std::string trimmedInput = text::trimmed(input);
    if (trimmedInput.empty()) {
        toast("warn", localizedText(language, UserText::routingEmptyInput));
        co_return;
    }
    std::weak_ptr<bool> alive = alive_;
    // Scope and client are taken together before the request goes out, so the answer can be
    // checked against the conditions it was asked under.
    const RoutingRequestScope scope = routingRequestScope();
    const APIClient api = model_.api();
    boost::json::object body{{"input", trimmedInput}, {"registrable", true}};
    std::string path = "/me/routing-rules/normalize";
    std::string method = "POST";
    auto reply = co_await api.request(std::move(path), std::move(method), std::move(body));
    // The area may be gone or the scope replaced while the request was pending. The alive test has
    // to come first, because scopeChanged is itself a member call. A late answer is dropped
    // without a toast, so it cannot overwrite the preview of a newer scope.
    if (alive.expired() || scopeChanged(scope)) co_return;
    if (reply) {
        model_.set(&AppState::routingPreview, std::move(*reply));
        co_return;
    }
    if (handleRoutingUnauthorized(reply.error(), scope)) co_return;
    // The language is read again here, since it may have changed during the wait.
    toast("err", localizedText(model_.state().language, UserText::routingPreviewFailed) +
                     reply.error().localizedDescription);
}

// For a guest the rules stay as they are and only the default action is replaced; for an account
// the service makes the change and answers with a whole snapshot.
Task RoutingArea::updateRoutingDefault(AccountRoutingAction action) {
    const EditRoad road = editRoad();
    if (road == EditRoad::guest) {
        co_await replaceGuestRouting(action, model_.state().routing.rules);
        co_return;
    }
    if (road == EditRoad::refused) {
        toast("warn", localizedText(model_.state().language, UserText::routingNotSynced));
        co_return;
    }
    // The revision the user was looking at goes with the edit, so that the service can refuse it
    // when the rules have moved on; mutateRouting handles that refusal.
    const std::int64_t expected = model_.state().routing.revision;
    auto request = [action,
                    expected](APIClient api) -> asio::awaitable<Result<boost::json::object>> {
        boost::json::object body{{"defaultAction", rawValue(action)},
                                 {"expectedRevision", expected}};
        std::string path = "/me/routing-rules/preferences";
        std::string method = "PUT";
        co_return co_await api.request(std::move(path), std::move(method), std::move(body));
    };
    co_await mutateRouting(localizedText(model_.state().language, UserText::routingDefaultFailed),
                           std::move(request));
}

Task RoutingArea::upsertRoutingRule(std::string domain, AccountRoutingAction action) {
    const EditRoad road = editRoad();
    if (road == EditRoad::guest) {
        co_await upsertGuestRule(std::move(domain), action);
        co_return;
    }
    const std::string& language = model_.state().language;
    if (road == EditRoad::refused) {
        toast("warn", localizedText(language, UserText::routingNotSynced));
        co_return;
    }
    std::string trimmedDomain = text::trimmed(domain);
    if (trimmedDomain.empty()) {
        toast("warn", localizedText(language, UserText::routingEmptyInput));
        co_return;
    }
    const std::int64_t expected = model_.state().routing.revision;
    auto request = [action, expected,
                    trimmedDomain](APIClient api) -> asio::awaitable<Result<boost::json::object>> {
        // Sends registrable as false, unlike the preview request in normalizeRoutingDomain, which
        // sends true.
        boost::json::object body{{"domain", trimmedDomain},
                                 {"action", rawValue(action)},
                                 {"registrable", false},
                                 {"expectedRevision", expected}};
        std::string path = "/me/routing-rules/rules";
        std::string method = "POST";
        co_return co_await api.request(std::move(path), std::move(method), std::move(body));
    };
    co_await mutateRouting(localizedText(language, UserText::routingSaveFailed),
                           std::move(request));
}

// A guest move is an upsert of the same domain with another action, so the rule keeps its id and
// createdAt but gets a new updatedAt. An unknown id does nothing. On the account road a refused
// edit or an id of zero or less ends silently, without the toast the upsert shows.
Task RoutingArea::moveRoutingRule(std::int64_t id, AccountRoutingAction action) {
    const EditRoad road = editRoad();
    if (road == EditRoad::guest) {
        const auto& rules = model_.state().routing.rules;
        const auto found = std::find_if(rules.begin(), rules.end(),
                                        [id](const AccountRoutingRule& r) { return r.id == id; });
        if (found == rules.end()) co_return;
        co_await upsertGuestRule(found->domain, action);
        co_return;
    }
    if (road == EditRoad::refused || id <= 0) co_return;
    const std::int64_t expected = model_.state().routing.revision;
    auto request = [id, action,
                    expected](APIClient api) -> asio::awaitable<Result<boost::json::object>> {
        boost::json::object body{{"action", rawValue(action)}, {"expectedRevision", expected}};
        std::string path = "/me/routing-rules/rules/" + std::to_string(id);
        std::string method = "PATCH";
        co_return co_await api.request(std::move(path), std::move(method), std::move(body));
    };
    co_await mutateRouting(localizedText(model_.state().language, UserText::routingMoveFailed),
                           std::move(request));
}

Task RoutingArea::deleteRoutingRule(std::int64_t id) {
    const EditRoad road = editRoad();
    if (road == EditRoad::guest) {
        std::vector<AccountRoutingRule> rules;
        for (const auto& rule : model_.state().routing.rules) {
            // An id that matches nothing leaves the list unchanged, but the list still goes
            // through replaceGuestRouting and takes a new revision.
            if (rule.id != id) rules.push_back(rule);
        }
        co_await replaceGuestRouting(model_.state().routing.defaultAction, std::move(rules));
        co_return;
    }
    if (road == EditRoad::refused || id <= 0) co_return;
    const std::int64_t expected = model_.state().routing.revision;
    auto request = [id, expected](APIClient api) -> asio::awaitable<Result<boost::json::object>> {
        boost::json::object body{{"expectedRevision", expected}};
        std::string path = "/me/routing-rules/rules/" + std::to_string(id);
        std::string method = "DELETE";
        co_return co_await api.request(std::move(path), std::move(method), std::move(body));
    };
    co_await mutateRouting(localizedText(model_.state().language, UserText::routingDeleteFailed),
                           std::move(request));
}

// The shared course of every account edit: send the request, hand the returned snapshot to
// acceptRoutingSnapshot, then sort out the failure. The request must answer with a full routing
// object, as it is parsed as a snapshot.
Task RoutingArea::mutateRouting(std::string failureText, EditRequest request) {
    std::weak_ptr<bool> alive = alive_;
    const RoutingRequestScope scope = routingRequestScope();
    const APIClient api = model_.api();
    // A copy, taken before anything changes: acceptRoutingSnapshot puts it back if the running
    // core does not take the new rules.
    AccountRoutingSnapshot previous = model_.state().routing;
    // Leaving "synced" also makes editRoad refuse further account edits, so a second edit cannot
    // start with the same expected revision while this one is pending.
    setSyncState("syncing");

    std::optional<Error> failure;
    try {
        // The request is a coroutine lambda whose captures live in the function object, not in the
        // coroutine. It stays valid because this frame owns it as a parameter for the whole wait.
        auto reply = co_await request(api);
        if (alive.expired()) co_return;
        if (!reply) {
            failure = reply.takeError();
        } else {
            AccountRoutingSnapshot snapshot = AccountRoutingSnapshot::from(*reply);
            if (scopeChanged(scope)) co_return;
            auto accepted =
                co_await acceptRoutingSnapshot(std::move(snapshot), previous, true, scope);
            if (alive.expired()) co_return;
            if (!accepted) {
                failure = accepted.takeError();
            } else if (*accepted) {
                model_.set(&AppState::routingPreview, boost::json::object{});
                toast("ok", localizedText(model_.state().language, UserText::routingSaved));
                co_return;
            } else {
                // The snapshot was not an error but is no longer the newest, so there is nothing
                // to announce and the preview stays.
                co_return;
            }
        }
    } catch (const CancellationError&) {
        co_return;
    }

    if (scopeChanged(scope)) co_return;
    // A 401 is dealt with before the other failures, since it may start a token refresh or end the
    // session, and then no message belongs here.
    if (handleRoutingUnauthorized(*failure, scope)) co_return;
    const std::string& language = model_.state().language;
    // The service has stored the edit and only the running core failed to take it, so the text
    // says saved but not applied, and the state is not marked "stale-cache" here.
    if (failure->domain == "RoutingApply") {
        toast("err", localizedText(language, UserText::routingSavedNotApplied));
        co_return;
    }
    // The edit is not sent again. With an expected revision of 7 and the service already at 8, the
    // rules of 8 are fetched and the user is told they changed elsewhere, to decide anew. If the
    // fetch fails too, its error replaces the conflict and is reported below.
    if (failure->userInfoText("api_code") == "ROUTING_REVISION_CONFLICT") {
        Status refreshed;
        try {
            refreshed = co_await refreshRoutingSnapshot(true, scope);
        } catch (const CancellationError&) {
            co_return;
        }
        if (alive.expired()) co_return;
        if (refreshed) {
            toast("warn",
                  localizedText(model_.state().language, UserText::routingChangedElsewhere));
            co_return;
        }
        if (scopeChanged(scope) || handleRoutingUnauthorized(refreshed.error(), scope)) co_return;
        failure = refreshed.error();
    }
    // From here editRoad refuses account edits until a later sync sets "synced" again.
    setSyncState("stale-cache");
    toast("err", RunFailureReport::message(failureText, failure->localizedDescription,
                                           model_.state().language));
}

// Builds the complete new list and leaves applying and saving to replaceGuestRouting. A domain
// occurs once: comparison is on the normalised host, and an existing rule is replaced, not
// doubled.
Task RoutingArea::upsertGuestRule(std::string domain, AccountRoutingAction action) {
    auto host = GuestRoutingDomain::normalize(domain);
    if (!host) {
        toast("err", host.error().localizedDescription);
        co_return;
    }
    const auto& current = model_.state().routing.rules;
    const std::string now = internetTimestamp(model_.clock().now());
    AccountRoutingRule rule;
    rule.domain = *host;
    rule.displayDomain = *host;
    rule.action = action;
    rule.updatedAt = now;
    const auto existing =
        std::find_if(current.begin(), current.end(),
                     [&](const AccountRoutingRule& r) { return r.domain == *host; });
    if (existing != current.end()) {
        rule.id = existing->id;
        rule.createdAt = existing->createdAt;
    } else {
        // A new id is one above the largest in use: ids 2 and 5 give 6, and an empty list gives 1,
        // so guest ids stay positive.
        std::int64_t largest = 0;
        for (const auto& r : current) largest = std::max(largest, r.id);
        rule.id = largest + 1;
        rule.createdAt = now;
    }
    std::vector<AccountRoutingRule> rules{rule};
    for (const auto& r : current) {
        if (r.domain != *host) rules.push_back(r);
    }
    co_await replaceGuestRouting(model_.state().routing.defaultAction, std::move(rules));
}

// Applies first and saves after: while connected, the running core must take the new rules before
// they reach the cache and the page. When not connected they are saved at once.
Task RoutingArea::replaceGuestRouting(AccountRoutingAction defaultAction,
                                      std::vector<AccountRoutingRule> rules) {
    if (model_.signedIn() || !model_.state().guestAccess) co_return;
    // One guest edit at a time; another that arrives during an apply is dropped silently. Each
    // path that leaves the model in use must clear the flag again, or later guest edits would be
    // ignored.
    if (model_.guestRoutingBusy) co_return;
    model_.guestRoutingBusy = true;
    std::weak_ptr<bool> alive = alive_;
    AppModel* model = &model_;
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string apiBase = model_.state().apiBase;
    const AccountRoutingSnapshot previous = model_.state().routing;
    // Tells whether the result still belongs to the guest session and API base the edit began
    // under. If not, neither the new rules nor the put-back touches the state, and no toast is
    // shown.
    const auto scopeHolds = [model, generation, apiBase] {
        return model->sessionGeneration() == generation && model->state().apiBase == apiBase &&
               !model->signedIn() && model->state().guestAccess.has_value();
    };

    AccountRoutingSnapshot next;
    next.defaultAction = defaultAction;
    // Guest revisions are counted on this machine, one up for each edit.
    next.revision = previous.revision + 1;
    next.rules = sortedByMatchingOrder(std::move(rules));

    // Stays at its default when not connected, which counts as success below.
    Status applied;
    try {
        if (model_.state().connected) applied = co_await applyToRunningCore(next);
    } catch (const CancellationError&) {
        if (!alive.expired()) model->guestRoutingBusy = false;
        co_return;
    }
    if (alive.expired()) co_return;
    if (!applied) {
        if (scopeHolds()) {
            model_.set(&AppState::routing, previous);
            // The connection is read again, as the failed apply may have ended it. The earlier
            // rules are then applied once more, so the core matches what is shown; the toast
            // reports the first error, whatever this second apply returns.
            if (model_.state().connected) {
                try {
                    (void)co_await applyToRunningCore(previous);
                } catch (const CancellationError&) {
                }
                if (alive.expired()) co_return;
            }
            toast("err", applied.error().localizedDescription);
        }
    } else if (scopeHolds()) {
        // Saved under the API base captured at the start, and before next is moved into the state.
        routingCache.save(next, apiBase, AccountRoutingCache::guestAccount);
        model_.set(&AppState::routing, std::move(next));
        model_.set(&AppState::routingPreview, boost::json::object{});
        setSyncState("local");
    }
    model_.guestRoutingBusy = false;
}

}  // namespace tavrin
