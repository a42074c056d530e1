/*
 * Carries the settings page's form into the model, the settings store, the server and the running
 * proxy, and loads the stored values back into the model at launch. A save runs in stages: stop
 * the proxy if LAN sharing is being turned off, write the model, write the store, sync with the
 * account service when signed in, then restart the connection if its inputs changed. Each stage
 * may suspend, so the session generation is compared after the awaits and a save that belongs to
 * an earlier session ends early. `lanCredentialsBusy` keeps saves and LAN password actions from
 * overlapping.
 */
#include "TAVRINMac/model/areas/SettingsArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/keychain/LANProxyCredentialStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/LaunchSequence.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "platform/login/LoginItem.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/system/DeviceDescription.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

namespace tavrin {
namespace {

// These strings are the names of the values on disk. Changing one makes `restore` miss what an
// earlier run wrote, and the model then keeps its default. They are separate from the field names
// sent to the service in `settingsRecord`.
constexpr std::string_view kAPIBaseKey = "api_base";
constexpr std::string_view kEmailKey = "email";
constexpr std::string_view kDeviceIDKey = "device_id";
constexpr std::string_view kDeviceNameKey = "device_name";
constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kMixedPortKey = "mixed_port";
constexpr std::string_view kAutoCheckUpdateKey = "auto_check_update";
constexpr std::string_view kTelemetryKey = "tavrin.activation.telemetry_enabled";
constexpr std::string_view kStartOnBootKey = "start_on_boot";
constexpr std::string_view kAutoConnectKey = "auto_connect";
constexpr std::string_view kLANSharingKey = "lan_sharing";
// Not written by a save: `restore` removes this key together with the email when it drops a
// development session.
constexpr std::string_view kOfflineUserIDKey = "tavrin.offline.user_id";
// This key and the selection keys below are read by `restore` but left out of `saveSettings()`, so
// saving the form does not touch them.
constexpr std::string_view kLiveTrafficKey = "tavrin.live_traffic_enabled";
constexpr std::string_view kSelectedNodeKey = "selected_node_id";
constexpr std::string_view kSelectedModeKey = "selected_mode";
constexpr std::string_view kProtocolSceneKey = "tavrin.protocol_scene";
constexpr std::string_view kSelectedNodeAutomaticKey = "tavrin.selected_node_automatic";

// The text helpers take the language at the moment of use, so a message raised after the form's
// language is applied already appears in the new one.
std::string lanStopFailedText(std::string_view language) {
    return localizedText(language, UserText::settingsLANSharingNotStopped);
}

std::string portRefusedText(std::string_view language) {
    return localizedText(language, UserText::settingsPortRefused);
}

std::string settingsSavedText(std::string_view language) {
    return localizedText(language, UserText::settingsSaved);
}

std::string rulesDisabledText(std::string_view language) {
    return localizedText(language, UserText::settingsServerChangedRulesDisabled);
}

// The error's description is appended directly to this text, so any colon or space between the two
// has to be part of the localized string. The same holds for `startOnBootFailedPrefix`.
std::string stopFailedPrefix(std::string_view language) {
    return localizedText(language, UserText::settingsServerChangedStopFailed);
}

std::string syncFailedText(std::string_view language) {
    return localizedText(language, UserText::settingsSyncFailed);
}

std::string syncedText(std::string_view language) {
    return localizedText(language, UserText::settingsSynced);
}

std::string reloadingText(std::string_view language) {
    return localizedText(language, UserText::settingsReloadingService);
}

std::string passwordCopiedText(std::string_view language) {
    return localizedText(language, UserText::settingsPasswordCopied);
}

std::string startOnBootFailedPrefix(std::string_view language) {
    return localizedText(language, UserText::settingsStartOnBootFailed);
}

// The body of the PUT that opens the sync. It copies the values out of the state, so changes made
// to the model while the request is suspended do not alter what is sent.
boost::json::object deviceRecord(const AppState& s) {
    return boost::json::object{{"device_id", s.deviceId}, {"device_name", s.deviceName}};
}

// Each switch goes under both spellings the service reads.
boost::json::object settingsRecord(const AppState& s) {
    // The language and the port have a single spelling. The telemetry choice is not part of this
    // record and reaches its own area through `applySettings` instead.
    return boost::json::object{
        {"settings",
         boost::json::object{
             {"language", s.language},
             {"mixedPort", s.mixedPort},
             {"autoCheckUpdate", s.autoCheckUpdate},
             {"auto_check_update", s.autoCheckUpdate},
             {"startOnBoot", s.startOnBoot},
             {"start_on_boot", s.startOnBoot},
             {"autoConnect", s.autoConnect},
             {"auto_connect", s.autoConnect},
             {"lanSharing", s.lanSharing},
             {"lan_sharing", s.lanSharing},
         }},
    };
}

}  // namespace

// What one save remembers between its suspensions.
// What a save compares against: the session generations before and after the first writes, and
// the values the connection was started with.
struct SettingsArea::SaveScope {
    // Read after a possible sign-out, so a session change made by the save itself is not mistaken
    // for someone else's.
    std::uint64_t generationAtStart = 0;
    // Differs from `generationAtStart` when `saveSettings()` advanced the generation for a new API
    // base. The steps after the store is written compare against this value; with the earlier one,
    // each change of server would abort its own save.
    std::uint64_t generationAfterWrites = 0;
    // Held without outer slashes, the form in which it is compared with the resolved base.
    std::string previousAPIBase;
    std::int64_t previousMixedPort = 0;
    bool previousLANSharing = false;
    // Set when the proxy was connected and had to be stopped to turn LAN sharing off. It carries
    // the wish to reconnect past that stop, where the `connected` flag may no longer show it.
    bool reconnectAfterLANDisable = false;
};

SettingsArea::SettingsArea(AppModel& model) : SettingsArea(model, Services{}) {}

// Members of `services` left empty fall back to the real ones at the point of use, which is how
// the one-argument constructor works.
SettingsArea::SettingsArea(AppModel& model, Services services)
    : FeatureArea(model), services_(std::move(services)) {
    // An item handed in counts as found, so `loginItem` does not replace it with the user's
    // autostart entry.
    loginItemLookedUp_ = services_.loginItem != nullptr;
}

SettingsArea::~SettingsArea() = default;

// Both ends of the two ranges are inclusive: 1024 and 65535 pass, 19090 and 19121 do not. The wide
// integer type matters, since 70000 is refused here, whereas cut to 16 bits it would have become
// 4464 and passed.
bool SettingsArea::isAcceptableMixedPort(std::int64_t port) {
    return port >= 1024 && port <= 65535 && !(port >= 19090 && port <= 19121);
}

std::string SettingsArea::trimmedSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// Adds the version path only where it is absent, ignoring case: "host/" becomes "host/api/v1",
// while "host/API/V1/" only loses its last slash. Text that is empty after trimming gets no suffix
// and goes to the policy as it is. Because of the suffix test, a base that already ends in the
// path can be passed through again without growing.
std::string SettingsArea::resolvedAPIBase(std::string_view typed) {
    std::string base = trimmedSlashes(typed);
    if (!base.empty()) {
        const std::string lower = text::lowercased(base);
        constexpr std::string_view suffix = "/api/v1";
        if (lower.size() < suffix.size() ||
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
            base += suffix;
        }
    }
    return ProductionEndpointPolicy::resolvedAPIBase(std::string_view(base), false);
}

// Asked for again on each save and each restore, so a renamed machine is picked up without a
// setting of its own.
std::string SettingsArea::deviceName() const {
    return services_.deviceName ? services_.deviceName() : platform::defaultDeviceNameText();
}

// Returns a pointer owned by `services_`, or null when the lookup failed. Callers must not delete
// it.
platform::LoginItem* SettingsArea::loginItem(bool reportFailure) {
    if (!loginItemLookedUp_) {
        auto found =
            platform::XDGAutostartLoginItem::forCurrentUser(platform::PathEnvironment::process());
        if (found) {
            // Set on success only, so a failed lookup is tried again at the next call instead of
            // being remembered as a lasting absence.
            loginItemLookedUp_ = true;
            services_.loginItem =
                std::make_shared<platform::XDGAutostartLoginItem>(std::move(*found));
        } else if (reportFailure) {
            model_.addLog("warn", startOnBootFailedPrefix(model_.state().language) +
                                      found.error().localizedDescription);
        }
    }
    return services_.loginItem.get();
}

void SettingsArea::showFailure(const std::string& description) {
    model_.showToast("err", description);
}

// MARK: - Saving

Task SettingsArea::saveSettings(SettingsForm form) {
    // The flag acts as the lock for the whole save. A second save arriving while the first is
    // suspended ends here without a message, and the LAN password actions test the same flag.
    if (model_.state().lanCredentialsBusy) co_return;
    model_.set(&AppState::lanCredentialsBusy, true);
    // The flag has to be cleared on the exceptional path as well, otherwise later saves and
    // password actions would return at their first line until the next launch.
    try {
        const std::uint64_t g0 = model_.sessionGeneration();
        const bool wasSharing = model_.state().lanSharing;
        const bool wasConnected = model_.state().connected;
        bool reconnect = false;
        bool proceed = true;
        // Turning sharing off stops the proxy before anything is changed. If the stop fails, the
        // form is not applied at all, so the model does not claim sharing is off while the proxy
        // may still be serving it.
        if (wasSharing && !form.lanSharing) {
            const Status stopped = co_await model_.connection().stopProxy();
            if (!stopped) {
                // The message is shown only if the session is still the one that asked for the
                // save.
                if (model_.sessionGeneration() == g0) {
                    model_.showToast("err", lanStopFailedText(model_.state().language));
                }
                proceed = false;
            } else {
                // Uses the value read before the stop, because the stop may change `connected`.
                reconnect = wasConnected;
            }
        }
        // The stop may have suspended for a while. If the account changed meanwhile, the form
        // belongs to the former session and is dropped.
        if (proceed && model_.sessionGeneration() == g0) {
            co_await applySettings(std::move(form), reconnect);
        }
    } catch (...) {
        model_.set(&AppState::lanCredentialsBusy, false);
        throw;
    }
    model_.set(&AppState::lanCredentialsBusy, false);
}

// Expects the caller to hold `lanCredentialsBusy` and to have stopped the proxy already if sharing
// is being turned off. The order is fixed: password, sign-out, model, store, server change, sync,
// restart.
Task SettingsArea::applySettings(SettingsForm form, bool reconnectAfterLANDisable) {
    // Fetched before any setting is written, so an unreadable password ends the save with the
    // model and the store as they were.
    if (form.lanSharing) {
        auto password = LANProxyCredentialStore::password(model_.secrets(), false);
        if (!password) {
            showFailure(password.error().localizedDescription);
            co_return;
        }
        model_.set(&AppState::lanSharingPassword, std::move(*password));
    } else {
        model_.set(&AppState::lanPasswordVisible, false);
    }

    SaveScope scope;
    scope.previousAPIBase = trimmedSlashes(model_.state().apiBase);
    scope.reconnectAfterLANDisable = reconnectAfterLANDisable;
    // Only a resolved base ever reaches the model, so no request meanwhile goes to a typed host.
    const std::string base = resolvedAPIBase(form.apiBase);
    // The sign-out runs while the model still holds the old base, so it concerns the server the
    // session came from. It also comes before the generation is recorded below.
    if (base != scope.previousAPIBase && model_.signedIn()) co_await model_.account().logout();

    scope.generationAtStart = model_.sessionGeneration();
    scope.previousMixedPort = model_.state().mixedPort;
    scope.previousLANSharing = model_.state().lanSharing;

    model_.set(&AppState::apiBase, base);
    model_.set(&AppState::deviceName, deviceName());
    // A blank language keeps the current one. It is applied before the port is checked, so a
    // refusal of the port is worded in the newly chosen language.
    if (!text::trimmed(form.language).empty()) {
        model_.set(&AppState::language, AppLanguageLocalization::normalizedLanguage(
                                            form.language, model_.state().language));
    }
    // With 20260 in use, a form value of 0 leaves it, 20300 replaces it, and 19100 leaves it and
    // shows the refusal. A refused port does not stop the rest of the form from being saved.
    if (form.mixedPort != 0) {
        if (isAcceptableMixedPort(form.mixedPort)) {
            model_.set(&AppState::mixedPort, form.mixedPort);
        } else {
            model_.showToast("err", portRefusedText(model_.state().language));
        }
    }
    model_.set(&AppState::autoCheckUpdate, form.autoCheckUpdate);
    model_.set(&AppState::activationTelemetryEnabled, form.activationTelemetry);
    co_await model_.telemetry().setActivationTelemetryEnabled(form.activationTelemetry);
    // The telemetry call may suspend. If the session changed during it, the remaining switches are
    // not applied and this save does not reach the store.
    if (model_.sessionGeneration() != scope.generationAtStart) co_return;

    model_.set(&AppState::startOnBoot, form.startOnBoot);
    model_.set(&AppState::autoConnect, form.autoConnect);
    model_.set(&AppState::lanSharing, form.lanSharing);
    // The overload without a form has no suspension point, so the store is written in one go and
    // the generation read right after it includes the advance made inside.
    saveSettings();
    scope.generationAfterWrites = model_.sessionGeneration();

    if (trimmedSlashes(model_.state().apiBase) != scope.previousAPIBase) {
        bool proceed = true;
        co_await changeAPIBase(scope, proceed);
        if (!proceed) co_return;
    }
    if (model_.sessionGeneration() != scope.generationAfterWrites) co_return;
    if (model_.signedIn()) {
        co_await synchronize(scope);
        // Runs whether or not the sync succeeded, since a new port matters to the local proxy even
        // when the server is unreachable. The check for a session that ended during the sync is
        // inside the called method.
        co_await restartIfNeeded(scope, true);
    } else {
        co_await restartIfNeeded(scope, false);
    }
}

// Normalises the model first and then copies it to the store, so both hold the same base, device
// name and language afterwards.
void SettingsArea::saveSettings() {
    auto& store = model_.settings();
    // Must be read before the writes below: the stored base is the only trace here of the server
    // used until now, as `applySettings` has already replaced the one in the model.
    const std::string stored = trimmedSlashes(store.optionalString(kAPIBaseKey).value_or(""));
    model_.set(&AppState::apiBase, resolvedAPIBase(model_.state().apiBase));
    // An empty stored base means there is no earlier server to leave, so a first save does not
    // count as a change. On a real change the generation advances, which makes work still waiting
    // on the old server fail its generation checks.
    if (!stored.empty() && stored != model_.state().apiBase) {
        model_.advanceSessionGeneration();
        model_.routing().advanceRoutingScope(true);
    }
    model_.set(&AppState::deviceName, deviceName());
    model_.set(&AppState::language,
               AppLanguageLocalization::supportedLanguage(model_.state().language).value_or("en"));

    const AppState& s = model_.state();
    store.set(kAPIBaseKey, boost::json::value(s.apiBase));
    store.set(kDeviceNameKey, boost::json::value(s.deviceName));
    store.set(kLanguageKey, boost::json::value(s.language));
    store.set(kMixedPortKey, boost::json::value(s.mixedPort));
    store.set(kAutoCheckUpdateKey, boost::json::value(s.autoCheckUpdate));
    store.set(kTelemetryKey, boost::json::value(s.activationTelemetryEnabled));
    store.set(kStartOnBootKey, boost::json::value(s.startOnBoot));
    store.set(kAutoConnectKey, boost::json::value(s.autoConnect));
    store.set(kLANSharingKey, boost::json::value(s.lanSharing));

    applyStartOnBootSetting();
    // The ticker follows the language.
    AppModel* model = &model_;
    // Captures the model rather than `this`, so the detached task does not depend on the area. The
    // save does not wait for the refresh, and the model has to outlive it.
    auto refreshTicker = [model]() -> Task { co_await model->messages().refreshTickerMessages(); };
    boost::asio::co_spawn(model_.actor().executor(), refreshTicker, boost::asio::detached);
    model_.addLog("ok", settingsSavedText(s.language));
}

// Called after the new base is stored. `proceed` comes back false only if the session changed
// during the stop; a stop that fails is logged and the save goes on.
Task SettingsArea::changeAPIBase(SaveScope& scope, bool& proceed) {
    model_.subscription().clearOfflineState();
    // A rule-mode configuration carries the previous server's rules.
    if (model_.state().connected && model_.state().selectedMode == ProxyMode::rule) {
        const Status stopped = co_await model_.connection().stopProxy();
        if (model_.sessionGeneration() != scope.generationAfterWrites) {
            proceed = false;
            co_return;
        }
        if (stopped) {
            model_.connection().markStopped();
            model_.addLog("warn", rulesDisabledText(model_.state().language));
        } else {
            model_.addLog("err", stopFailedPrefix(model_.state().language) +
                                     stopped.error().localizedDescription);
        }
    }
    proceed = true;
}

namespace {

struct SyncAnswers {
    boost::json::object profile;
    boost::json::object sessions;
    boost::json::object settings;
};

// The five requests in order; the first failure ends them.
boost::asio::awaitable<Result<SyncAnswers>> sendSyncRequests(
    std::shared_ptr<AccountSession> session, std::uint64_t bound, boost::json::object device,
    boost::json::object values) {
    // Named locals live in the coroutine's frame, so they stay valid across all the awaits below.
    // The parameters are taken by value for the same reason.
    const std::string sessionsPath = "/me/sessions";
    const std::string settingsPath = "/me/settings";
    const std::string profilePath = "/me/profile";
    const std::string putMethod = "PUT";
    // Both writes go before the reads, so the answers fetched afterwards can reflect what was just
    // sent. A failure at a later step does not undo a write the service has already accepted.
    auto put =
        co_await session->requestWithFreshAuth(sessionsPath, putMethod, std::move(device), bound);
    if (!put) co_return put.takeError();
    auto post = co_await session->postWithFreshAuth(settingsPath, std::move(values), bound);
    if (!post) co_return post.takeError();
    // Returned only when all three reads succeeded, so the caller never stores a new profile next
    // to old sessions.
    SyncAnswers answers;
    auto profile = co_await session->getWithFreshAuth(profilePath, bound);
    if (!profile) co_return profile.takeError();
    answers.profile = std::move(*profile);
    auto sessions = co_await session->getWithFreshAuth(sessionsPath, bound);
    if (!sessions) co_return sessions.takeError();
    answers.sessions = std::move(*sessions);
    auto settings = co_await session->getWithFreshAuth(settingsPath, bound);
    if (!settings) co_return settings.takeError();
    answers.settings = std::move(*settings);
    co_return answers;
}

}  // namespace

// Sends the saved values and replaces the model's account data with the answers. Runs right after
// the generation check in `applySettings`, so `g3` equals `generationAfterWrites` on entry.
Task SettingsArea::synchronize(SaveScope& scope) {
    const std::uint64_t g3 = model_.sessionGeneration();
    const std::string a3 = model_.state().apiBase;
    const std::string label = syncFailedText(model_.state().language);
    model_.set(&AppState::errorMessage, std::string());
    // The local shared pointer keeps the session alive while the requests are suspended, even if
    // the model lets go of it.
    const std::shared_ptr<AccountSession> session =
        services_.session ? services_.session : model_.sharedSession();

    std::optional<Result<SyncAnswers>> outcome;
    try {
        // The generation passed here is the account session's own counter, not the model's. It is
        // read once, so all five requests are tied to the same sign-in.
        outcome =
            co_await sendSyncRequests(session, session->sessionGeneration,
                                      deviceRecord(model_.state()), settingsRecord(model_.state()));
    } catch (const CancellationError&) {
        // A cancelled sync is not a failure to the user: no message is shown and the model's
        // account data stays as it was.
        co_return;
    }
    if (outcome->ok()) {
        // Answers that arrive after a sign-out or an account change are discarded, so one
        // account's profile does not land in another's model.
        if (model_.sessionGeneration() != scope.generationAfterWrites || !model_.signedIn())
            co_return;
        SyncAnswers& answers = outcome->value();
        model_.set(&AppState::profile, std::move(answers.profile));
        model_.set(&AppState::sessions, std::move(answers.sessions));
        // The settings sit one level down in the answer. `if_contains` gives a null pointer when
        // the key is absent, so the lookup itself does not throw.
        model_.set(&AppState::userSettings,
                   json::asObject(answers.settings.if_contains("settings")));
        model_.addLog("ok", syncedText(model_.state().language));
        co_return;
    }
    const Error failure = outcome->takeError();
    // Tested before the sign-out below, so a late refusal from a former session or server cannot
    // sign out the current one.
    if (model_.sessionGeneration() != g3 || model_.state().apiBase != a3) co_return;
    // The failure as a run error: a refusal that ends the session signs out first.
    if (AccountSession::isTerminalAuthError(failure)) co_await model_.account().logout();
    const std::string message =
        RunFailureReport::message(label, failure.localizedDescription, model_.state().language);
    // Set after the sign-out and without another generation check, so the user still learns why
    // the session ended.
    model_.set(&AppState::errorMessage, message);
    model_.showToast("err", message);
}

// Starts the connection again when its inputs changed. Moving the port from 20260 to 20300
// restarts a connected proxy but not a disconnected one. Turning sharing off while connected
// restarts it through `reconnectAfterLANDisable`, whatever `connected` says by then.
Task SettingsArea::restartIfNeeded(const SaveScope& scope, bool signedInPath) {
    if (model_.sessionGeneration() != scope.generationAfterWrites) co_return;
    // The sync may have signed the user out, and a connection that was to run with an account is
    // then not started.
    if (signedInPath && !model_.signedIn()) co_return;
    const AppState& s = model_.state();
    const bool restart = scope.reconnectAfterLANDisable ||
                         (s.connected && (s.mixedPort != scope.previousMixedPort ||
                                          s.lanSharing != scope.previousLANSharing));
    if (!restart) co_return;
    if (signedInPath) model_.addLog("info", reloadingText(s.language));
    co_await model_.connection().startProxy();
}

// MARK: - Start on boot

void SettingsArea::applyStartOnBootSetting() {
    // The login item is brought in line with the model, not the other way round. If registering
    // fails, a warning is logged and the model and the store keep the wanted value, so the next
    // save tries again.
    const bool wanted = model_.state().startOnBoot;
    // Turning it off looks the item up too: an earlier run may have registered it. A lookup that
    // fails then has nothing to remove and is not worth a warning.
    platform::LoginItem* item = loginItem(wanted);
    if (item == nullptr) return;
    const bool enabled = item->isEnabled();
    // Nothing is done when the item already matches, so ordinary saves do not rewrite the
    // autostart entry.
    if (wanted == enabled) return;
    const Status applied = wanted ? item->registerItem() : item->unregisterItem();
    if (!applied) {
        model_.addLog("warn", startOnBootFailedPrefix(model_.state().language) +
                                  applied.error().localizedDescription);
    }
}

// MARK: - LAN sharing credentials

void SettingsArea::toggleLANPassword() {
    // There is no password to show while sharing is off, and while the busy flag is set it may be
    // about to be replaced.
    if (!model_.state().lanSharing || model_.state().lanCredentialsBusy) return;
    auto password = LANProxyCredentialStore::password(model_.secrets(), false);
    if (!password) {
        showFailure(password.error().localizedDescription);
        return;
    }
    // Refreshed from the credential store before the visibility flips, so the page shows the
    // stored password and not a remembered one.
    model_.set(&AppState::lanSharingPassword, std::move(*password));
    model_.set(&AppState::lanPasswordVisible, !model_.state().lanPasswordVisible);
}

void SettingsArea::copyLANPassword() {
    if (!model_.state().lanSharing || model_.state().lanCredentialsBusy) return;
    auto password = LANProxyCredentialStore::password(model_.secrets(), false);
    if (!password) {
        showFailure(password.error().localizedDescription);
        return;
    }
    // The password goes straight from the credential store to the clipboard, without changing the
    // copy in the model or whether it is visible.
    model_.desktop().setClipboardText(std::move(*password));
    model_.showToast("ok", passwordCopiedText(model_.state().language));
}

// Stops a running connection, replaces the password and connects again, in that order, so the
// proxy starts with the new credentials. If the stop fails or the session changes during it, the
// old password stays.
Task SettingsArea::rotateLANPassword() {
    const AppState& s = model_.state();
    if (!s.lanSharing || s.lanCredentialsBusy || s.loading) co_return;
    model_.set(&AppState::lanCredentialsBusy, true);
    try {
        const std::uint64_t generation = model_.sessionGeneration();
        // Copied because `s` refers to the live state, and `connected` may change during the stop.
        const bool wasConnected = s.connected;
        bool proceed = true;
        if (wasConnected) {
            const Status stopped = co_await model_.connection().stopProxy();
            proceed = stopped.ok();
        }
        if (proceed && model_.sessionGeneration() == generation) {
            // `true` asks for a new password, where the other callers pass `false` to get the
            // existing one.
            auto password = LANProxyCredentialStore::password(model_.secrets(), true);
            if (!password) {
                showFailure(password.error().localizedDescription);
            } else {
                model_.set(&AppState::lanSharingPassword, std::move(*password));
                // A new password starts hidden, even if the old one was on display.
                model_.set(&AppState::lanPasswordVisible, false);
                if (wasConnected) co_await model_.connection().startProxy();
            }
        }
    } catch (...) {
        model_.set(&AppState::lanCredentialsBusy, false);
        throw;
    }
    model_.set(&AppState::lanCredentialsBusy, false);
}

// MARK: - Restore

void SettingsArea::restore(const LaunchContext& launch) {
    auto& store = model_.settings();

    const std::string probe = store.optionalString(DiagnosticTarget::preferenceKey).value_or("");
    std::string fallback(DiagnosticTarget::defaultURL);
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    // Development runs start from a local target (TAVRIN_DEV_DIAGNOSTIC_URL), so that the
    // demo's checks stay on loopback.
    if (const char* local = std::getenv("TAVRIN_DEV_DIAGNOSTIC_URL");
        local != nullptr && DiagnosticTarget::url(local)) {
        fallback = local;
    }
#endif
    // The stored target is used if it is accepted, then the fallback if that is, and otherwise the
    // host stays empty.
    const std::string host =
        DiagnosticTarget::url(probe).value_or(DiagnosticTarget::url(fallback).value_or(""));
    model_.set(&AppState::networkDiagnostics,
               boost::json::object{{"host", host}, {"items", boost::json::array{}}});

    const std::optional<std::string> storedBase = store.optionalString(kAPIBaseKey);
    // An absent base stays distinct from an empty string here, and the policy receives that
    // difference. The view points into `storedBase`, which has to live as long as it.
    std::optional<std::string_view> storedView;
    if (storedBase) storedView = *storedBase;
    model_.set(&AppState::apiBase, ProductionEndpointPolicy::resolvedAPIBase(storedView, false));
    // The policy is asked twice about the same stored value, differing only in the last argument.
    // Different answers mean the stored base counts only under the development rules, and what was
    // kept for it is dropped.
    const std::string debugBase = ProductionEndpointPolicy::resolvedAPIBase(storedView, true);
    if (debugBase != model_.state().apiBase) {
        // The session of a development server is not carried over to production.
        model_.credentialVault().clearInBackground();
        model_.subscription().clearOfflineArtifacts(std::nullopt, debugBase);
        store.remove(kOfflineUserIDKey);
        // Must happen before the email is read further down, or the development account's address
        // would be loaded into the production model.
        store.remove(kEmailKey);
    }
    // Storing the resolved base means a later save compares against the server in use, not against
    // a leftover that would look like a change of server.
    store.set(kAPIBaseKey, boost::json::value(model_.state().apiBase));
    if (model_.state().apiBase == ProductionEndpointPolicy::apiBaseURLString() &&
        launch.refreshEndpointList) {
        launch.refreshEndpointList();
    }

    model_.set(&AppState::email, store.string(kEmailKey));
    model_.payments().restorePendingPlanPayments();

    std::string deviceID = store.string(kDeviceIDKey);
    // A new identifier is made only when none is stored. It is written to the store near the end
    // of this method, so the next launch finds the same one.
    if (deviceID.empty()) deviceID = text::uppercased(makeUUIDString());
    model_.set(&AppState::deviceId, std::move(deviceID));
    model_.set(&AppState::deviceName, deviceName());

    const std::string storedLanguage =
        store.optionalString(kLanguageKey).value_or(model_.state().language);
    model_.set(&AppState::language, AppLanguageLocalization::normalizedLanguage(
                                        storedLanguage, model_.state().language));

    // For the switches tested with `contains`, a missing key leaves the model's own default in
    // place instead of forcing it to false.
    if (store.contains(kAutoCheckUpdateKey)) {
        model_.set(&AppState::autoCheckUpdate, store.boolean(kAutoCheckUpdateKey));
    }
    // A missing value or one that is not a boolean counts as on: a stored text "false" still gives
    // true, while a stored boolean false gives false.
    model_.set(&AppState::activationTelemetryEnabled,
               store.isBoolean(kTelemetryKey) ? store.boolean(kTelemetryKey) : true);
    model_.guest().pendingGuestAuthenticatedConnection =
        store.boolean(GuestArea::pendingGuestAuthenticatedConnectionKey);
    if (store.contains(kStartOnBootKey)) {
        model_.set(&AppState::startOnBoot, store.boolean(kStartOnBootKey));
    }
    if (store.contains(kAutoConnectKey)) {
        model_.set(&AppState::autoConnect, store.boolean(kAutoConnectKey));
    }
    if (store.contains(kLANSharingKey)) {
        model_.set(&AppState::lanSharing, store.boolean(kLANSharingKey));
    }
    if (model_.state().lanSharing) {
        auto password = LANProxyCredentialStore::password(model_.secrets(), false);
        if (password) {
            model_.set(&AppState::lanSharingPassword, std::move(*password));
        } else {
            // Sharing cannot run without its password, so an unreadable one turns the switch off
            // in the model and in the store alike, and the page shows the real state.
            model_.set(&AppState::lanSharing, false);
            store.set(kLANSharingKey, boost::json::value(false));
        }
    }
    if (store.contains(kLiveTrafficKey)) {
        model_.set(&AppState::liveTrafficEnabled, store.boolean(kLiveTrafficKey));
    }

    NodesArea& nodes = model_.nodes();
    model_.set(&AppState::selectedNodeId, store.string(kSelectedNodeKey));
    const bool noSelection = model_.state().selectedNodeId.empty();
    // Without a stored flag, an empty selection counts as automatic and a stored node as the
    // user's own choice. A stored node marked automatic still waits for the first fastest-node
    // selection, so it may be replaced.
    nodes.selectedNodeWasAutomatic = store.isBoolean(kSelectedNodeAutomaticKey)
                                         ? store.boolean(kSelectedNodeAutomaticKey)
                                         : noSelection;
    nodes.awaitingInitialFastestSelection = noSelection || nodes.selectedNodeWasAutomatic;
    nodes.initialFastestSelectionAttempted = false;

    model_.set(&AppState::applicationRoutingRules, model_.routing().loadApplicationRoutingRules());
    nodes.restoreFavoriteNodeIds();

    // Case and outer spaces are ignored, and the recognised mode is written back in its standard
    // spelling. An unknown mode leaves the model's default and the stored text alone, unlike an
    // unknown scene, which is replaced by automatic in both places.
    if (auto raw = store.optionalString(kSelectedModeKey)) {
        if (auto mode = proxyModeFromRawValue(text::trimmed(text::lowercased(*raw)))) {
            model_.set(&AppState::selectedMode, *mode);
            store.set(kSelectedModeKey, boost::json::value(std::string(rawValue(*mode))));
        }
    }
    std::optional<ProtocolScene> scene;
    if (auto raw = store.optionalString(kProtocolSceneKey)) scene = protocolSceneFromRawValue(*raw);
    if (scene) {
        model_.set(&AppState::selectedScene, *scene);
    } else {
        model_.set(&AppState::selectedScene, ProtocolScene::automatic);
        store.set(kProtocolSceneKey,
                  boost::json::value(std::string(rawValue(ProtocolScene::automatic))));
    }

    // Has to follow the email, base, node, mode and scene above: it compares against them, may
    // take a snapshot of them, and may then overwrite the selection.
    restoreConnectionResume(launch.arguments);

    // A stored port the core could not bind, or one of the controller ports, is not taken.
    const std::int64_t storedPort = store.integer(kMixedPortKey);
    // Corrects the model only; the store keeps its old number until a save writes the port.
    model_.set(&AppState::mixedPort,
               isAcceptableMixedPort(storedPort) ? storedPort : defaultMixedPort);
    store.set(kDeviceIDKey, boost::json::value(model_.state().deviceId));

    model_.updates().restoreCachedUpdateDecision();
    model_.routing().advanceRoutingScope(true);
    if (auto page = LaunchSequence::launchPageArgument(launch.arguments)) {
        model_.set(&AppState::page, *page);
    }

    // After the restore's own turn; the setting is read when the check starts.
    AppModel* model = &model_;
    // The task holds a weak reference, so it does not prolong the area's life. If the area is gone
    // when the task starts, it returns before touching the model pointer.
    std::weak_ptr<bool> alive = alive_;
    auto silentCheck = [model, alive]() -> Task {
        if (alive.expired()) co_return;
        co_await model->updates().checkUpdate(true, model->state().autoCheckUpdate);
    };
    boost::asio::co_spawn(model_.actor().executor(), silentCheck, boost::asio::detached);
}

// Works in two steps: after an update it saves the current selection as a resume record, then it
// loads whichever record is stored and applies it if it still fits the account and server.
void SettingsArea::restoreConnectionResume(const std::vector<std::string>& arguments) {
    auto& store = model_.settings();
    // Read before the keys are overwritten below. Where they are absent, the version and build
    // left by the update check stand in for them.
    std::optional<std::string> previousVersion =
        store.optionalString(UpdateConnectionResume::lastVersionKey);
    if (!previousVersion) {
        previousVersion = store.optionalString(UpdatesArea::updateDecisionVersionKey);
    }
    std::optional<std::string> previousBuild =
        store.optionalString(UpdateConnectionResume::lastBuildKey);
    if (!previousBuild) previousBuild = store.optionalString(UpdatesArea::updateDecisionBuildKey);
    const std::string version = model_.connection().appVersion();
    const std::string build = model_.connection().appBuild();
    const bool versionChanged =
        UpdateConnectionResume::versionChanged(previousVersion, previousBuild, version, build);
    const bool confirming = std::find(arguments.begin(), arguments.end(),
                                      LaunchSequence::confirmUpdateArgument) != arguments.end();
    const AppState& s = model_.state();
    // A build from before the version keys kept its selection for the same account.
    const bool legacy = !previousVersion && !s.email.empty() && !s.selectedNodeId.empty();
    // A record that is already waiting is kept, not replaced by today's selection. Without a
    // selected node there is nothing to resume, so no record is written.
    if (!store.contains(UpdateConnectionResume::preferenceKey) &&
        (versionChanged || confirming || legacy) && !s.selectedNodeId.empty()) {
        UpdateConnectionResume{s.selectedNodeId, std::string(rawValue(s.selectedMode)),
                               std::string(rawValue(s.selectedScene)),
                               text::lowercased(text::trimmed(s.email)), s.apiBase}
            .save(store);
    }
    // Written on every launch, whatever was decided above, so a given change of version is noticed
    // once and not again at the next start.
    store.set(UpdateConnectionResume::lastVersionKey, boost::json::value(version));
    store.set(UpdateConnectionResume::lastBuildKey, boost::json::value(build));

    auto record = UpdateConnectionResume::load(store);
    std::optional<ProxyMode> mode;
    std::optional<ProtocolScene> scene;
    // A record saved under another account or API base is not applied, so a connection is not
    // resumed for the wrong user.
    if (record && record->matches(s.email, s.apiBase)) {
        mode = proxyModeFromRawValue(text::trimmed(text::lowercased(record->mode)));
        scene = protocolSceneFromRawValue(record->scene);
    }
    // Both values must be recognised, as a half-known record would mix a restored node with an
    // unrelated mode. This branch also covers a missing or mismatched record, and removes what is
    // stored. Past this point `record` is known to hold a value.
    if (!mode || !scene) {
        store.remove(UpdateConnectionResume::preferenceKey);
        return;
    }
    // Kept stored: the start-up connect takes it up and then drops it.
    model_.set(&AppState::selectedNodeId, record->nodeID);
    model_.set(&AppState::selectedMode, *mode);
    model_.set(&AppState::selectedScene, *scene);
    NodesArea& nodes = model_.nodes();
    // The resumed node is treated as a deliberate choice and the first fastest-node selection as
    // already done, so that selection does not swap the node before the connection comes back.
    nodes.selectedNodeWasAutomatic = false;
    nodes.awaitingInitialFastestSelection = false;
    nodes.initialFastestSelectionAttempted = true;
    // Moved last, since the node identifier above is still read from the record.
    model_.connection().updateConnectionResume = std::move(record);
}

}  // namespace tavrin
