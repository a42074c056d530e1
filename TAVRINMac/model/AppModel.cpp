/*
 * Builds the view model and carries changes between the published state, the signed-in session,
 * the feature areas and the desktop. The constructor fills in absent services, then makes the
 * vault, the session, the runner and the areas, and installs its callbacks along the way. An
 * assignment tells the observers and requests a coalesced push, which later serialises the state
 * for the page and refreshes the status menu. Credentials travel both ways: textAssigned() copies
 * published fields into the session, and publishSessionCredentials() brings a refreshed pair back.
 * Desktop state arrives on another thread and is posted to the main actor before it touches the
 * model.
 */
#include "TAVRINMac/model/AppModel.hpp"

#include "TAVRINMac/account/AccountOperationRunner.hpp"
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/auth/UserDefaultsAuthCredentialRecoveryState.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/keychain/KeychainCredentialStore.hpp"
#include "TAVRINMac/keychain/LegacyMacAuthCredentialStore.hpp"
#include "TAVRINMac/model/SnapshotMappers.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SettingsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionSnapshotPolicy.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/concurrency/TurnCoalescer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include <stdexcept>

namespace tavrin {
namespace {

// The result is never null: an empty factory and a factory that returns null both lead to the
// built-in area. The area accessors, which dereference without a check, depend on this.
template <class Area>
std::unique_ptr<Area> makeArea(const std::function<std::unique_ptr<Area>(AppModel&)>& factory,
                               AppModel& model) {
    if (factory) {
        if (auto area = factory(model)) return area;
    }
    return std::make_unique<Area>(model);
}

// The subscription's own flag, read under either of its names, and an access state that lets
// the account use it.
bool subscriptionAllows(const AppModel& model, std::string_view camel, std::string_view snake,
                        std::chrono::system_clock::time_point now) {
    if (!model.signedIn()) return false;
    const auto raw = model.subscriptionRaw();
    if (!json::boolValue(json::firstPresent(raw, {camel, snake}))) return false;
    const auto summary = SubscriptionSummary::from(raw, model.state().language);
    const auto access = SubscriptionAccessPolicy::resolve(
        summary.hasAuthoritativeSnapshot, summary.status, summary.accessMessage, summary.totalBytes,
        summary.usedBytes, summary.endAt, summary.trafficMode, now);
    // An unknown access state passes as well, so in that case the subscription's own flag decides
    // alone. Any other state than these two refuses, even with the flag set.
    return access.kind == SubscriptionAccessKind::unknown ||
           access.kind == SubscriptionAccessKind::available;
}

// Requests of a model built without a way to the service fail at once.
boost::asio::awaitable<Result<HTTPResponse>> noTransport(HTTPRequest) {
    co_return Error("URL", -1004, "No connection to the service is configured");
}

}  // namespace

AppModel::AppModel(Services services, AreaFactories factories, AccountServices account)
    : services_(std::move(services)),
      accountServices_(std::move(account)),
      nodeListText_(std::make_unique<snapshot::NodeListText>()) {
    // These two have no fallback. The check comes before the actor's executor is taken for the
    // push coalescer and the session.
    if (services_.actor == nullptr || services_.desktop == nullptr) {
        throw std::invalid_argument("AppModel needs its main actor and desktop port");
    }
    if (!services_.settings) services_.settings = std::make_shared<SettingsStore>();
    if (!services_.secrets) services_.secrets = std::make_shared<InMemorySecretStore>();
    if (!services_.clock) services_.clock = std::make_shared<SystemClock>();
    if (!accountServices_.api.transport) accountServices_.api.transport = noTransport;
    // By default API requests and the model share one clock, so a clock handed in through the
    // services drives both.
    if (!accountServices_.api.clock) accountServices_.api.clock = services_.clock;
    snapshotPush_ =
        std::make_unique<TurnCoalescer>(services_.actor->executor(), [this] { pushSnapshotNow(); });

    credentialVault_ = accountServices_.credentialVault;
    if (!credentialVault_) {
        // Built over the same secrets and settings stores as the rest of the model, so it has to
        // come after their defaults are filled in.
        credentialVault_ = std::make_shared<AuthCredentialVault>(
            std::make_shared<KeychainCredentialStore>(services_.secrets),
            std::make_shared<LegacyMacAuthCredentialStore>(),
            std::make_shared<UserDefaultsAuthCredentialRecoveryState>(services_.settings));
    }
    AccountSession::Options sessionOptions;
    sessionOptions.mainActor = services_.actor->executor();
    sessionOptions.apiSession = accountServices_.api;
    sessionOptions.vault = credentialVault_;
    sessionOptions.clock = services_.clock;
    sessionOptions.log = [this](std::string_view level, const std::string& message) {
        addLog(std::string(level), message);
    };
    sessionOptions.onCredentialsChanged = [this] { publishSessionCredentials(); };
    session_ = AccountSession::make(std::move(sessionOptions));
    // The first values are copied directly, with no announcement. From here on textAssigned()
    // keeps these five fields in step, one at a time, as they are assigned.
    session_->token = state_.token;
    session_->refreshToken = state_.refreshToken;
    session_->apiBase = state_.apiBase;
    session_->deviceId = state_.deviceId;
    session_->language = state_.language;
    accountRunner_ = std::make_unique<AccountOperationRunner>(*this);

    // Each area receives the model while the areas below it are still null. An area's constructor
    // may keep the reference but must not reach for an area made later, such as messages() from
    // the account area.
    account_ = makeArea(factories.account, *this);
    subscription_ = makeArea(factories.subscription, *this);
    nodes_ = makeArea(factories.nodes, *this);
    connection_ = makeArea(factories.connection, *this);
    routing_ = makeArea(factories.routing, *this);
    ownNodes_ = makeArea(factories.ownNodes, *this);
    payments_ = makeArea(factories.payments, *this);
    guest_ = makeArea(factories.guest, *this);
    updates_ = makeArea(factories.updates, *this);
    telemetry_ = makeArea(factories.telemetry, *this);
    messages_ = makeArea(factories.messages, *this);
    settingsPage_ = makeArea(factories.settings, *this);

    // Installed after the areas, since it dereferences account_. The language is read when the
    // refusal arrives, so the text follows a language change made after construction.
    session_->setTerminalRefusalHandler([this](const Error&) {
        account_->terminateSession(AccountArea::sessionEndedText(state_.language));
    });

    // The window's mirrored state arrives on the desktop's thread; the ads follow it here.
    std::weak_ptr<bool> alive = alive_;
    // The executor is copied into the observer so that the desktop's thread can post without
    // reading any member of the model.
    boost::asio::any_io_executor executor = services_.actor->executor();
    services_.desktop->setDesktopStateObserver(
        [alive, executor, this](const desktop::DesktopState& desktop) {
            const bool active = desktop.applicationActive;
            // The check runs on the main actor, where the model is also used and destroyed, so the
            // model cannot disappear between the check and the lines after it. Testing on the
            // desktop's thread would not give that guarantee.
            auto follow = [alive, active, this] {
                if (!alive.lock()) return;
                messages_->synchronizeTestPageAds();
                // Only a change from inactive to active counts. The flag starts false, so the
                // reports true, true, false, true call the handler twice: for the first and the
                // last.
                const bool becameActive = active && !applicationActive_;
                applicationActive_ = active;
                if (becameActive && activationHandler_) activationHandler_();
            };
            boost::asio::post(executor, std::move(follow));
        });
}

// Resetting alive_ drops its only owner, so every observer call still queued fails its lock() and
// returns before using `this`.
AppModel::~AppModel() {
    // The port may go first; the observer left on it only reaches a model that is still alive.
    alive_.reset();
    if (connectionLogCaptureTask) connectionLogCaptureTask->cancel();
    // A refresh that lands later finds no one to tell.
    if (session_) {
        // sharedSession() lets others hold the session longer than the model lives, and this
        // handler captures the model by raw pointer, so it must be cleared here.
        session_->setTerminalRefusalHandler({});
        session_->cancelCredentialPersistenceRetry();
    }
}

std::shared_ptr<const boost::json::object> AppModel::manifestSnapshot() const {
    // Calls with no manifest change between them return the same pointer. noteAssigned() drops
    // only the model's reference, so a caller still holding the previous copy keeps it intact.
    if (!manifestSnapshot_)
        manifestSnapshot_ = std::make_shared<const boost::json::object>(state_.manifest);
    return manifestSnapshot_;
}

std::uint64_t AppModel::sessionGeneration() const {
    return session_->sessionGeneration;
}

void AppModel::advanceSessionGeneration() {
    // The counter moves first, so the account area already sees the new generation when it is
    // told.
    session_->advanceSessionGeneration();
    account().sessionGenerationAdvanced();
}

APIClient AppModel::api() const {
    return session_->api();
}

APIClient AppModel::directAuthenticationAPI() const {
    // Reads the published fields rather than asking the session for a client. The two agree
    // because textAssigned() forwards each assignment of these fields.
    return APIClient(state_.apiBase, state_.token, state_.deviceId, state_.language,
                     accountServices_.directAuthentication.value_or(accountServices_.api));
}

boost::asio::awaitable<void> AppModel::run(std::string label, AccountRunOptions options,
                                           std::function<boost::asio::awaitable<Status>()> work) {
    co_await accountRunner_->run(std::move(label), options, std::move(work));
}

// The member pointer tells which field was assigned, and only that one is copied. This matters
// while publishSessionCredentials() runs: publishing the new access token must not overwrite the
// session's new refresh token with the old published one. The session's members are written
// directly, so no callback loop starts here.
void AppModel::textAssigned(std::string AppState::*field) {
    if (!session_) return;
    if (field == &AppState::token) {
        session_->token = state_.token;
    } else if (field == &AppState::refreshToken) {
        session_->refreshToken = state_.refreshToken;
    } else if (field == &AppState::apiBase) {
        session_->apiBase = state_.apiBase;
    } else if (field == &AppState::deviceId) {
        session_->deviceId = state_.deviceId;
    } else if (field == &AppState::language) {
        session_->language = state_.language;
    }
}

void AppModel::publishSessionCredentials() {
    // Computed before the assignments, because afterwards both sides are equal and the change
    // could no longer be seen.
    const bool changed =
        state_.token != session_->token || state_.refreshToken != session_->refreshToken;
    // The tokens are compared separately, so an unchanged one causes no announcement. If only the
    // access token was renewed, observers are told once.
    if (state_.token != session_->token) set(&AppState::token, session_->token);
    if (state_.refreshToken != session_->refreshToken) {
        set(&AppState::refreshToken, session_->refreshToken);
    }
    // Routing answers sent with the old token are dropped; the cached routing shows meanwhile.
    if (changed && routing_) routing_->advanceRoutingScope(true);
}

void AppModel::observeWillChange(std::function<void()> observer) {
    willChangeObservers_.push_back(std::move(observer));
}

// Runs before the new value is stored, which is why the push is only requested here: the snapshot
// is built later and then contains the value. Three assignments in one turn call each observer
// three times but lead to one push.
void AppModel::announceChange() {
    // An observer must not register another one from inside its call, since growing the vector
    // would invalidate this loop.
    for (const auto& observer : willChangeObservers_) observer();
    snapshotPush_->request();
}

void AppModel::pageAssigned(TeskPage previous) {
    // Assigning the page already shown leaves the ads as they are. A move between two pages other
    // than the test page still calls stop, so stopping has to be harmless when no ads run.
    if (state_.page == previous) return;
    if (state_.page == TeskPage::test) {
        messages_->startTestPageAds();
    } else {
        messages_->stopTestPageAds();
    }
}

// Runs at every assignment of the flag, not only when it changes, so assigning true twice asks for
// the capture twice.
void AppModel::connectedAssigned() {
    if (state_.connected) {
        messages_->startConnectionLogCapture();
        return;
    }
    if (connectionLogCaptureTask) {
        connectionLogCaptureTask->cancel();
        connectionLogCaptureTask.reset();
    }
}

void AppModel::nodeListChanged() {
    nodeListText_->listChanged();
}

void AppModel::nodeChanged(std::size_t index) {
    nodeListText_->nodeChanged(index);
}

void AppModel::requestSnapshotPush() {
    snapshotPush_->request();
}

void AppModel::pushSnapshotNow() {
    std::string text;
    // A state that cannot be serialised gives the page an empty object instead of letting the
    // exception escape into the executor. The status menu is still published afterwards.
    try {
        text = webSnapshotText();
    } catch (const std::exception&) {
        text = "{}";
    }
    services_.desktop->pushSnapshot(std::move(text));
    publishStatusMenu();
}

// Runs with the coalesced push, so the menu is rebuilt at most once per turn, and only when
// something it shows has changed.
void AppModel::publishStatusMenu() {
    auto menu = statusMenuState();
    if (publishedStatusMenu_ && *publishedStatusMenu_ == menu) return;
    // The copy is kept before the original is moved to the desktop; in the opposite order the next
    // comparison would be made against a moved-from value.
    publishedStatusMenu_ = menu;
    services_.desktop->updateStatusMenu(std::move(menu));
}

desktop::StatusMenuState AppModel::statusMenuState() const {
    desktop::StatusMenuState menu;
    menu.modelAttached = true;
    menu.connected = state_.connected;
    menu.loading = state_.loading;
    menu.connectionPhase = connection_->connectionPhase();
    menu.language = AppLanguageLocalization::normalizedLanguage(state_.language, "en");
    menu.selectedMode = std::string(rawValue(state_.selectedMode));
    menu.modeLabel = AppLanguageLocalization::text(menu.selectedMode, menu.language);
    menu.startOnBoot = state_.startOnBoot;
    // Refreshing needs an account or guest access, while connecting, below, does not look at
    // either. A required update disables connecting but leaves refreshing available.
    menu.refreshEnabled = !state_.loading && (signedIn() || state_.guestAccess.has_value());
    const bool updateRequired =
        state_.releaseDecision && state_.releaseDecision->level == ReleaseUpdateLevel::required;
    menu.connectEnabled = !state_.loading && !updateRequired;
    return menu;
}

bool AppModel::signedIn() const {
    // A refresh token alone counts as signed in, so an empty access token does not by itself turn
    // the user into a guest.
    return !state_.token.empty() || !state_.refreshToken.empty();
}

bool AppModel::guestActive() const {
    // Signing in takes precedence over guest access that is still present: with both, this is
    // false while canUseProxy() is true.
    return !signedIn() && state_.guestAccess.has_value();
}

bool AppModel::canUseProxy() const {
    return signedIn() || state_.guestAccess.has_value();
}

std::optional<ProxyNode> AppModel::connectionDisplayNode() const {
    // While connected, the list's current entry is preferred over the snapshot so that its latest
    // values are shown. Matching by id or name still finds a node when one of the two has changed,
    // and the first match in list order wins. If the node has left the list, the snapshot stands
    // in for it.
    if (state_.connected && state_.connectedNodeSnapshot) {
        const auto& snapshot = *state_.connectedNodeSnapshot;
        for (const auto& node : state_.nodes) {
            if (node.id == snapshot.id || node.name == snapshot.name) return node;
        }
        return snapshot;
    }
    // Reached when disconnected, or when connected without a snapshot: the selected node is shown,
    // or none if the selection is not in the list.
    for (const auto& node : state_.nodes) {
        if (node.id == state_.selectedNodeId) return node;
    }
    return std::nullopt;
}

boost::json::object AppModel::subscriptionRaw() const {
    return SubscriptionSnapshotPolicy::merging(
        json::asObject(state_.dashboard.if_contains("subscription")), state_.subscriptionDetail);
}

bool AppModel::canImportOwnNodes() const {
    return subscriptionAllows(*this, "allowImportOwnNodes", "allow_import_own_nodes",
                              clock().now());
}

bool AppModel::canCreatePrivateNodes() const {
    return subscriptionAllows(*this, "allowCreatePrivateNodes", "allow_create_private_nodes",
                              clock().now());
}

PlanPaymentScope AppModel::planPaymentScope() const {
    return subscription_->paymentScope();
}

void AppModel::addLog(std::string level, std::string message) {
    messages_->addLog(std::move(level), std::move(message));
}

void AppModel::showToast(std::string level, std::string message, bool recordLog,
                         std::string actionLabel, std::string actionPage) {
    // The level and message are copied here because the log line below still needs them. The new
    // id makes a repeated message a distinct toast.
    boost::json::object toast{{"id", makeUUIDString()}, {"level", level}, {"message", message}};
    if (!actionLabel.empty() && !actionPage.empty()) {
        toast["actionLabel"] = std::move(actionLabel);
        toast["actionPage"] = std::move(actionPage);
    }
    set(&AppState::toast, std::move(toast));
    if (recordLog) addLog(std::move(level), std::move(message));
}

}  // namespace tavrin
