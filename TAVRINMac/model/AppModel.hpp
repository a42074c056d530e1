#pragma once
#include "TAVRINMac/account/AccountOperationRunner.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/model/AppState.hpp"

#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

class AccountSession;
class AuthCredentialVault;
class Clock;
class MainActor;
class SecretStore;
class SettingsStore;
class TurnCoalescer;
namespace snapshot {
class NodeListText;
}

class AccountArea;
class ConnectionArea;
class GuestArea;
class MessagesArea;
class NodesArea;
class OwnNodesArea;
class PaymentsArea;
class RoutingArea;
class SettingsArea;
class SubscriptionArea;
class TelemetryArea;
class UpdatesArea;

// The one view model. It owns the published state and the feature areas whose operations write
// it, and it runs on the main actor only: every member is called there.
//
// Every assignment of a published property goes through set(), mutate() or mutateNode():
// observers are told before the value is stored (also when it does not change), and one snapshot
// push into the page is scheduled, coalesced to at most one per turn of the main actor.
class AppModel {
public:
    struct Services {
        MainActor* actor = nullptr;
        desktop::DesktopPort* desktop = nullptr;
        std::shared_ptr<SettingsStore> settings;  // none: an in-memory store
        std::shared_ptr<SecretStore> secrets;     // none: an in-memory store
        std::shared_ptr<Clock> clock;             // none: the system clock
    };

    // The way to the account service and the durable copy of the session.
    struct AccountServices {
        // How account requests reach the service; the application passes the endpoint
        // fail-over. Without a transport every request fails at once without a network.
        APISession api;
        // The sign-in requests' retry outside the proxy; none: `api` again.
        std::optional<APISession> directAuthentication;
        // The token pair's durable copy; none: built over the secrets and settings stores.
        std::shared_ptr<AuthCredentialVault> credentialVault;
    };

    // Makes the areas; tests hand in their own. Each factory may be empty (the built-in area).
    struct AreaFactories {
        std::function<std::unique_ptr<AccountArea>(AppModel&)> account;
        std::function<std::unique_ptr<SubscriptionArea>(AppModel&)> subscription;
        std::function<std::unique_ptr<NodesArea>(AppModel&)> nodes;
        std::function<std::unique_ptr<ConnectionArea>(AppModel&)> connection;
        std::function<std::unique_ptr<RoutingArea>(AppModel&)> routing;
        std::function<std::unique_ptr<OwnNodesArea>(AppModel&)> ownNodes;
        std::function<std::unique_ptr<PaymentsArea>(AppModel&)> payments;
        std::function<std::unique_ptr<GuestArea>(AppModel&)> guest;
        std::function<std::unique_ptr<UpdatesArea>(AppModel&)> updates;
        std::function<std::unique_ptr<TelemetryArea>(AppModel&)> telemetry;
        std::function<std::unique_ptr<MessagesArea>(AppModel&)> messages;
        std::function<std::unique_ptr<SettingsArea>(AppModel&)> settings;
    };

    // Construction does no I/O and runs no effect.
    explicit AppModel(Services services, AreaFactories factories = {},
                      AccountServices account = {});
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    const AppState& state() const { return state_; }

    // Assigns one published property: announce, store, then the property's own effect (the
    // page's ads, the connection log capture).
    template <class T, class U>
    void set(T AppState::*field, U&& value) {
        announceChange();
        if constexpr (std::is_same_v<T, TeskPage>) {
            const TeskPage previous = state_.*field;
            state_.*field = std::forward<U>(value);
            if (field == &AppState::page) pageAssigned(previous);
        } else if constexpr (std::is_same_v<T, bool>) {
            state_.*field = std::forward<U>(value);
            if (field == &AppState::connected) connectedAssigned();
        } else if constexpr (std::is_same_v<T, std::string>) {
            state_.*field = std::forward<U>(value);
            textAssigned(field);
        } else {
            state_.*field = std::forward<U>(value);
        }
        noteAssigned(field);
    }

    // Changes a published property in place (a line prepended to a long list); announced like
    // an assignment. The two properties with effects are assigned with set() only.
    template <class T, class F>
    void mutate(T AppState::*field, F&& change) {
        static_assert(!std::is_same_v<T, TeskPage> && !std::is_same_v<T, bool>,
                      "assign page and flags with set()");
        announceChange();
        // Noted first: a change that throws half way may still have changed the list.
        noteAssigned(field);
        std::forward<F>(change)(state_.*field);
        if constexpr (std::is_same_v<T, std::string>) textAssigned(field);
    }

    // Changes the node at `index` of `nodes` in place (a latency or load result written into
    // one node), announced like an assignment. The change must leave the list itself alone (no
    // node added, removed or moved); only that node's entry is written again for the next push.
    // Throws std::out_of_range, with nothing announced, when there is no such node.
    template <class F>
    void mutateNode(std::size_t index, F&& change) {
        ProxyNode& node = state_.nodes.at(index);
        announceChange();
        nodeChanged(index);
        ++nodeListRevision_;
        std::forward<F>(change)(node);
    }

    // Called before every assignment, on the main actor. Observers must not assign.
    void observeWillChange(std::function<void()> observer);
    // Changes each time the manifest is assigned or changed: what is derived from it (its node
    // index) is kept while this stays the same.
    std::uint64_t manifestRevision() const { return manifestRevision_; }
    // The manifest as an unchangeable copy, made at the first call after each change of the
    // field and shared from then on: the acts hand it to the runtime instead of copying
    // thousands of nodes each time, and the runtime knows an unchanged manifest by its identity.
    std::shared_ptr<const boost::json::object> manifestSnapshot() const;
    // The same for the node list: changes at every assignment or change of it, a single node's
    // included, so what is derived from the list's order is kept only while this stays the same.
    std::uint64_t nodeListRevision() const { return nodeListRevision_; }
    // Called on the main actor each time the application becomes the active one; none: nothing
    // runs. The launch sets it for an ordinary launch only.
    void setActivationHandler(std::function<void()> handler) {
        activationHandler_ = std::move(handler);
    }

    // Derived values.
    bool signedIn() const;
    bool guestActive() const;
    bool canUseProxy() const;
    std::optional<ProxyNode> connectionDisplayNode() const;
    boost::json::object subscriptionRaw() const;
    bool canImportOwnNodes() const;
    bool canCreatePrivateNodes() const;
    PlanPaymentScope planPaymentScope() const;

    // The whole visible state as the page reads it.
    boost::json::object webSnapshot() const;
    // The same serialised, as it is pushed: the text boost::json::serialize gives for
    // webSnapshot(), with each node entry written again only after its node (or the list) changed.
    std::string webSnapshotText() const;
    boost::json::object tickerSnapshot() const;
    // Schedules one push of the snapshot in this turn (joined with any already scheduled).
    // The status menu's state goes out with it whenever a field the menu shows has changed.
    void requestSnapshotPush();
    // What the status menu shows for the current state.
    desktop::StatusMenuState statusMenuState() const;

    // The signed-in session: its tokens, API base, device and language follow the published
    // fields (assigning one of those through set() updates the session), and a pair the session
    // refreshes itself is published back.
    AccountSession& session() { return *session_; }
    const AccountSession& session() const { return *session_; }
    const std::shared_ptr<AccountSession>& sharedSession() const { return session_; }
    AuthCredentialVault& credentialVault() { return *credentialVault_; }
    const std::shared_ptr<AuthCredentialVault>& sharedCredentialVault() const {
        return credentialVault_;
    }
    // The runner every account operation hands its service work to.
    AccountOperationRunner& accountRunner() { return *accountRunner_; }
    // Hands an account operation's service work to the runner (see AccountOperationRunner).
    boost::asio::awaitable<void> run(std::string label, AccountRunOptions options,
                                     std::function<boost::asio::awaitable<Status>()> work);
    // A fresh API client with the current base, access token, device id and language.
    APIClient api() const;
    // The same, over the session that bypasses the system proxy.
    APIClient directAuthenticationAPI() const;

    // Shared feedback.
    void addLog(std::string level, std::string message);
    // Shows a toast, replacing the one shown, and, when `recordLog`, writes the same line to the
    // log. The toast carries its action (a button opening `actionPage`) only when both the label
    // and the page are given.
    void showToast(std::string level, std::string message, bool recordLog = true,
                   std::string actionLabel = {}, std::string actionPage = {});

    // Feature areas.
    AccountArea& account() { return *account_; }
    SubscriptionArea& subscription() { return *subscription_; }
    NodesArea& nodes() { return *nodes_; }
    ConnectionArea& connection() { return *connection_; }
    RoutingArea& routing() { return *routing_; }
    OwnNodesArea& ownNodes() { return *ownNodes_; }
    PaymentsArea& payments() { return *payments_; }
    GuestArea& guest() { return *guest_; }
    UpdatesArea& updates() { return *updates_; }
    TelemetryArea& telemetry() { return *telemetry_; }
    MessagesArea& messages() { return *messages_; }
    SettingsArea& settingsPage() { return *settingsPage_; }
    const ConnectionArea& connection() const { return *connection_; }
    const RoutingArea& routing() const { return *routing_; }
    const OwnNodesArea& ownNodes() const { return *ownNodes_; }
    const PaymentsArea& payments() const { return *payments_; }
    const UpdatesArea& updates() const { return *updates_; }
    const MessagesArea& messages() const { return *messages_; }

    // Services.
    MainActor& actor() { return *services_.actor; }
    desktop::DesktopPort& desktop() { return *services_.desktop; }
    SettingsStore& settings() const { return *services_.settings; }
    // For what may outlive a call (a request's completion that writes a marker).
    const std::shared_ptr<SettingsStore>& sharedSettings() const { return services_.settings; }
    const std::shared_ptr<SecretStore>& secrets() const { return services_.secrets; }
    const Clock& clock() const { return *services_.clock; }
    // For what must keep the clock alive (repeating timers).
    const std::shared_ptr<Clock>& sharedClock() const { return services_.clock; }

    // The running connection-log capture; cancelled and cleared whenever `connected` is false.
    std::optional<CancellationHandle> connectionLogCaptureTask;
    // Moves on at every sign-in, sign-out and API base change; an operation that captured it
    // ends silently when it differs after a suspension. The session's own counter.
    std::uint64_t sessionGeneration() const;
    // Starts a new session generation and cancels the work bound to the previous one.
    void advanceSessionGeneration();
    // A guest-local routing change is being applied.
    bool guestRoutingBusy = false;

private:
    // Tells the node entries' text that the node list was assigned or changed as a whole.
    template <class T>
    void noteAssigned(T AppState::*field) {
        if constexpr (std::is_same_v<T, std::vector<ProxyNode>>) {
            if (field == &AppState::nodes) {
                ++nodeListRevision_;
                nodeListChanged();
            }
        }
        if constexpr (std::is_same_v<T, boost::json::object>) {
            if (field == &AppState::manifest) {
                ++manifestRevision_;
                // Let go at once: a changed manifest's old copy serves no one.
                manifestSnapshot_.reset();
            }
        }
    }
    void nodeListChanged();
    void nodeChanged(std::size_t index);
    // The snapshot's keys before its long lists (the per-application ones, "nodes", "plans",
    // "logs"), which close it.
    boost::json::object webSnapshotHead() const;
    boost::json::array planEntries() const;
    boost::json::array logEntries() const;

    void announceChange();
    void pageAssigned(TeskPage previous);
    void connectedAssigned();
    void textAssigned(std::string AppState::*field);
    void publishSessionCredentials();
    void pushSnapshotNow();
    void publishStatusMenu();

    Services services_;
    AccountServices accountServices_;
    AppState state_;
    std::vector<std::function<void()>> willChangeObservers_;
    std::uint64_t manifestRevision_ = 0;
    // manifestSnapshot()'s copy; none until it is asked for after a change.
    mutable std::shared_ptr<const boost::json::object> manifestSnapshot_;
    std::uint64_t nodeListRevision_ = 0;
    std::unique_ptr<TurnCoalescer> snapshotPush_;
    // The node entries' text, told of every change of the node list; a cache, so also
    // refreshed from const members.
    std::unique_ptr<snapshot::NodeListText> nodeListText_;
    // The menu state last handed to the desktop; none before the first push.
    std::optional<desktop::StatusMenuState> publishedStatusMenu_;
    // Lets work posted from the desktop's thread see that the model has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::function<void()> activationHandler_;
    bool applicationActive_ = false;

    std::shared_ptr<AuthCredentialVault> credentialVault_;
    std::shared_ptr<AccountSession> session_;
    std::unique_ptr<AccountOperationRunner> accountRunner_;

    std::unique_ptr<AccountArea> account_;
    std::unique_ptr<SubscriptionArea> subscription_;
    std::unique_ptr<NodesArea> nodes_;
    std::unique_ptr<ConnectionArea> connection_;
    std::unique_ptr<RoutingArea> routing_;
    std::unique_ptr<OwnNodesArea> ownNodes_;
    std::unique_ptr<PaymentsArea> payments_;
    std::unique_ptr<GuestArea> guest_;
    std::unique_ptr<UpdatesArea> updates_;
    std::unique_ptr<TelemetryArea> telemetry_;
    std::unique_ptr<MessagesArea> messages_;
    std::unique_ptr<SettingsArea> settingsPage_;
};

}  // namespace tavrin
