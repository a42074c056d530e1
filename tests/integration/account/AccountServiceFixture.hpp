#pragma once
// The model driven through the page's bridge against the stand-in service over loopback TLS:
// acts posted with their keys, the pushed snapshot read back, the service's own records checked.
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "integration/StandinModelFixture.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

// The neighbours of the account side, recording what the account operations ask of them.
class RecordingSubscription : public SubscriptionArea {
public:
    using SubscriptionArea::SubscriptionArea;
    Task refreshAll(bool, bool) override {
        ++refreshAlls;
        co_return;
    }
    Task handleOfflineAuthorizationFailure(Error failure) override {
        // The failure is recorded before the session is ended, and its localized description
        // becomes the reason given to the account area. A test can thus check the failure itself
        // as well as the sign-out it leads to.
        authorizationFailures.push_back(failure);
        model_.account().terminateSession(failure.localizedDescription);
        co_return;
    }
    void startTickerRefresh() override { ++tickerStarts; }
    Task refreshHomepageAnnouncement() override {
        ++announcements;
        co_return;
    }
    void loadOfflineManifestCache() override {}
    Task refreshAuthConfig(bool) override { co_return; }
    Task refreshPlans(bool) override { co_return; }
    int refreshAlls = 0;
    int tickerStarts = 0;
    int announcements = 0;
    std::vector<Error> authorizationFailures;
};

class RecordingConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // Every stop of the runtime, whichever road it came by.
    boost::asio::awaitable<Status> runtimeStop(bool) override {
        // An asio awaitable starts its body only when awaited, so this counts stops that were
        // carried out, not calls whose result was thrown away.
        ++stops;
        co_return Status();
    }
    int stops = 0;
};

class RecordingNodes : public NodesArea {
public:
    using NodesArea::NodesArea;
    void scheduleStartupNodeLatencyRefresh() override { ++latencyRefreshes; }
    void cancelNodeTests(bool silent) override {
        // Keeps the silent flag of each call in call order, so the size of the list is the number
        // of cancellations.
        cancelledTests.push_back(silent);
        // Clears the busy flag as part of the cancellation, so the state does not go on showing a
        // running test after the account side has asked for a stop.
        model_.set(&AppState::testingNodes, false);
    }
    int latencyRefreshes = 0;
    std::vector<bool> cancelledTests;
};

class RecordingOwnNodes : public OwnNodesArea {
public:
    using OwnNodesArea::OwnNodesArea;
    void cancelOwnNodeImport() override {
        ++cancelledImports;
        // As with the node tests, the double must clear the flag itself, since the base class's
        // version is not called.
        model_.set(&AppState::ownNodeImportBusy, false);
    }
    int cancelledImports = 0;
};

class QuietGuest : public GuestArea {
public:
    using GuestArea::GuestArea;
    void noteGuestLoginEntry(std::string) override {}
    void noteGuestRegistrationStarted(std::string) override {}
    Task bootstrapGuestAccess() override { co_return; }
    // A fixed proof makes the sign-in body predictable: it turns up as guest_proof inside the
    // device object that the password test compares whole.
    Result<std::optional<boost::json::object>> authenticationProof() override {
        return std::optional<boost::json::object>(boost::json::object{{"proof", "guest-proof-1"}});
    }
};

// The system's version is pinned so that request bodies can be compared.
class PinnedAccount : public AccountArea {
public:
    using AccountArea::AccountArea;

protected:
    // The value reaches the service twice, as os_version and inside the device name, "Linux
    // (6.1.0)".
    std::string osVersion() const override { return "6.1.0"; }
};

struct AccountServiceFixture : StandinModelFixture {
    // Held by the fixture and not by the model, so credentials stored by one model are still there
    // for the next one that makeModel builds.
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher;
    // These four pointers are set by the factories in makeModel and do not own their areas. After
    // a rebuild they point at new doubles with counters at zero, so read any count you need before
    // calling makeModel again.
    RecordingSubscription* subscription = nullptr;
    RecordingConnection* connection = nullptr;
    RecordingNodes* nodes = nullptr;
    RecordingOwnNodes* ownNodes = nullptr;

    void SetUp() override {
        startStandin();
        if (HasFatalFailure()) return;
        // QuietGuest's proof is a placeholder: the guest suite checks the real one.
        standin->guest().setSignInProofs(
            standins::service::GuestAccessStore::SignInProofs::unchecked);
        makeModel();
    }

    void TearDown() override {
        if (standin) standin->accounts().releaseHeld();
    }

    // A fresh model over the same settings and secrets: what a restart sees.
    void makeModel() {
        // The dispatcher was built over the model, so it goes first; both are gone before the new
        // areas are created.
        dispatcher.reset();
        model.reset();
        AppModel::AreaFactories factories;
        factories.account = [](AppModel& m) { return std::make_unique<PinnedAccount>(m); };
        factories.subscription = [this](AppModel& m) {
            auto area = std::make_unique<RecordingSubscription>(m);
            // The plain pointer is taken before the unique_ptr is returned, because ownership then
            // passes to the caller of the factory.
            subscription = area.get();
            return area;
        };
        factories.connection = [this](AppModel& m) {
            auto area = std::make_unique<RecordingConnection>(m);
            connection = area.get();
            return area;
        };
        factories.nodes = [this](AppModel& m) {
            auto area = std::make_unique<RecordingNodes>(m);
            nodes = area.get();
            return area;
        };
        factories.ownNodes = [this](AppModel& m) {
            auto area = std::make_unique<RecordingOwnNodes>(m);
            ownNodes = area.get();
            return area;
        };
        factories.guest = [](AppModel& m) { return std::make_unique<QuietGuest>(m); };
        buildModel(std::move(factories), secrets, "DEV-1");
        dispatcher = std::make_unique<bridge::BridgeDispatcher>(model, actor.executor(),
                                                                bridge::BridgeDispatcher::Hooks{});
    }

    // Starts an act and returns at once; the result says when the act has ended.
    std::shared_ptr<Spawned<Nothing>> start(const std::string& json) {
        // Calls the dispatch function directly instead of going through the dispatcher member,
        // because the caller needs a handle on this one act. Malformed JSON throws here, before
        // anything is spawned.
        return spawn(actor.executor(), bridge::BridgeDispatcher::dispatch(
                                           model, hooks, boost::json::parse(json).as_object()));
    }
    // Posts an act as the GUI does and returns at once.
    void post(const std::string& json) {
        dispatcher->receiveScriptMessage(
            bridge::BridgeScriptMessage{boost::json::parse(json), true});
    }
    boost::json::object snapshot() const {
        const auto text = port.lastSnapshot();
        // Before the first push there is no text, and the caller gets an empty object instead of a
        // parse error.
        if (!text) return {};
        return boost::json::parse(*text).as_object();
    }
    boost::json::object authSnapshot() const {
        // The temporary snapshot lives until the end of this expression, so the pointer from
        // if_contains stays valid while it is read.
        return json::asObject(snapshot().if_contains("auth"));
    }
    std::string snapshotText(std::string_view key) const {
        return json::text(snapshot().if_contains(key));
    }

    std::size_t requests(std::string_view path) const {
        // Callers leave out the API prefix: "/auth/login" is counted as "/api/v1/auth/login".
        return standin->requestCount(host, std::string("/api/v1") + std::string(path));
    }

    std::string addUser(const std::string& email, const std::string& password) {
        return standin->accounts().addUser(email, password);
    }
    void signIn(const std::string& email, const std::string& password) {
        // The values are pasted into the JSON text unescaped, so they must contain no quotes or
        // backslashes.
        act(R"({"act":"login","email":")" + email + R"(","password":")" + password + R"("})");
        // A failure here ends only this helper; the calling test runs on unless it checks for
        // itself.
        ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    }
    standins::service::AccountStore& accounts() { return standin->accounts(); }
};

}  // namespace tavrin::testing
