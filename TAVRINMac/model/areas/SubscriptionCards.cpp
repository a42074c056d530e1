// The account page's cards (devices, referral rewards, traffic sharing) and this device's name.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

namespace {

boost::json::object deviceNameBody(const std::string& deviceID, const std::string& name) {
    boost::json::object body;
    body["device_id"] = deviceID;
    body["device_name"] = name;
    return body;
}

// Kept out of the coroutines: GCC 12 miscompiles lists of string literals inside them.
bool isThisDevice(const boost::json::object& entry, const std::string& deviceID) {
    // Either sign is enough: the service's own flag, or an equal device id. Two empty ids would
    // also count as equal, so the caller rules out an empty deviceID first.
    return json::boolValue(json::firstPresent(entry, {"is_current", "isCurrent"})) ||
           json::text(json::firstPresent(entry, {"device_id", "deviceId"})) == deviceID;
}

std::string recordedDeviceName(const boost::json::object& entry) {
    return json::text(json::firstPresent(entry, {"device_name", "deviceName"}));
}

}  // namespace

void SubscriptionArea::forgetSession() {
    deviceNameSyncAttempted = false;
    // Emptying the holder disowns a card refresh still in flight. If ticket 3 is running here and
    // a later refresh takes ticket 4, the end of 3 finds 4 as holder and leaves the new guard
    // alone. The ticket counter isn't reset, because reused numbers would break this.
    accountCardHolder_.reset();
    model_.set(&AppState::accountCardRefreshScope, std::string());
    model_.set(&AppState::shareLinkQR, boost::json::object{});
}

// One card refreshes at a time, whichever it is: the published scope is the guard, and a request
// that finds it set is dropped. An unknown scope name is ignored before the guard is taken.
Task SubscriptionArea::refreshAccountCard(std::string scope) {
    if (!model_.signedIn()) co_return;
    if (scope != "devices" && scope != "invite" && scope != "sharing") co_return;
    if (!model_.state().accountCardRefreshScope.empty()) co_return;
    const auto alive = alive_;
    const auto generation = model_.sessionGeneration();
    const auto ticket = ++accountCardTicket_;
    accountCardHolder_ = ticket;
    model_.set(&AppState::accountCardRefreshScope, scope);
    const auto& language = model_.state().language;
    const auto label = localizedText(language, UserText::cardsRefreshFailed);
    // This closure is a local of the outer coroutine, so its captures stay valid until the run
    // below has been awaited. The inner coroutine reads them through the closure and must not
    // outlive it.
    auto work = [this, alive, scope, generation]() -> boost::asio::awaitable<Status> {
        const auto path = scope == "devices"  ? "/me/sessions"
                          : scope == "invite" ? "/me/invite"
                                              : "/me/subscription/links";
        const auto client = api();
        auto reply = co_await client.request(path, std::string("GET"));
        // A destroyed area or a changed session ends the work as a success with nothing published,
        // so no failure is reported for a card nobody is waiting for.
        if (!*alive) co_return Status{};
        if (!reply) co_return reply.error();
        auto current = [&] {
            return model_.sessionGeneration() == generation && model_.signedIn();
        };
        if (!current()) co_return Status{};
        const auto& shown = model_.state().language;
        if (scope == "devices") {
            auto named = co_await synchronizeCurrentDeviceName(std::move(*reply), sessionScope());
            // Synchronising the name may send a second request, so both checks are repeated.
            // Without them, the device list of one account could be published into the session of
            // the next.
            if (!*alive || !current()) co_return Status{};
            model_.set(&AppState::sessions, std::move(named));
            model_.showToast("ok", localizedText(shown, UserText::cardsDevicesRefreshed));
        } else if (scope == "invite") {
            model_.set(&AppState::invite, std::move(*reply));
            model_.showToast("ok", localizedText(shown, UserText::cardsReferralsRefreshed));
        } else {
            model_.set(&AppState::subscriptionLinks, std::move(*reply));
            model_.showToast("ok", localizedText(shown, UserText::cardsTrafficSharingRefreshed));
        }
        co_return Status{};
    };
    co_await model_.run(label, AccountRunOptions{true, true, false, false, true}, work);
    if (!*alive) co_return;
    // Only the refresh that took the guard releases it, whatever happened to the session
    // meanwhile: a guard left behind by a sign-in or an API base change would block every
    // later card refresh.
    if (accountCardHolder_ == ticket) {
        accountCardHolder_.reset();
        if (model_.state().accountCardRefreshScope == scope) {
            model_.set(&AppState::accountCardRefreshScope, std::string());
        }
    }
}

// Every early exit returns the document as it came, so the caller can publish the result without
// asking whether the name was sent. With no scope given, the session checks are skipped and a
// client for the current session is used.
boost::asio::awaitable<boost::json::object> SubscriptionArea::synchronizeCurrentDeviceName(
    boost::json::object sessions, std::optional<UsageReportSessionScope> scope) {
    auto scopeHolds = [&] {
        return !scope || (model_.signedIn() && sessionScope().matchesAccountSession(*scope));
    };
    if (!scopeHolds() || deviceNameSyncAttempted) co_return sessions;
    const auto deviceID = text::trimmed(model_.state().deviceId);
    if (deviceID.empty()) co_return sessions;
    // The key is remembered because the changed list has to go back under the same name; "items"
    // wins if both are present.
    const std::string listKey =
        sessions.contains("items") ? std::string("items") : std::string("sessions");
    const auto list = json::asArray(sessions.if_contains(listKey));
    std::optional<std::size_t> found;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto& entry = json::asObject(&list[index]);
        if (isThisDevice(entry, deviceID)) {
            found = index;
            break;
        }
    }
    if (!found) co_return sessions;
    const auto localName = model_.state().deviceName;
    auto entry = json::asObject(&list[*found]);
    if (recordedDeviceName(entry) == localName) {
        // The service already has this name, so the check counts as done and later calls in this
        // session return before searching the list.
        deviceNameSyncAttempted = true;
        co_return sessions;
    }
    const auto alive = alive_;
    // The client is built from the captured scope, so the name goes out with the base, token and
    // device id of the session the document belongs to, even if the published state has moved on.
    const APIClient client = scope ? APIClient(scope->apiBase, scope->accessToken, scope->deviceID,
                                               scope->language, model_.api().session())
                                   : api();
    auto reply = co_await client.request(std::string("/me/sessions"), std::string("PUT"),
                                         deviceNameBody(deviceID, localName));
    // The alive flag comes first because scopeHolds() reads the model through this area. A failed
    // request leaves deviceNameSyncAttempted false, so the next refresh tries again.
    if (!*alive || !reply || !scopeHolds()) co_return sessions;
    deviceNameSyncAttempted = true;
    entry["device_name"] = model_.state().deviceName;
    auto updated = list;
    // Only this device's entry is replaced, in its old position; the other entries and the other
    // fields of the document stay as received.
    updated[*found] = std::move(entry);
    sessions[listKey] = std::move(updated);
    co_return sessions;
}

}  // namespace tavrin
