#pragma once
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tavrin::testing {

// A secret store whose reads can be made to fail for a while, as a locked or busy keyring does.
class FlakySecretStore final : public SecretStore {
public:
    // Only reads fail. Writes and removals still reach the inner store, so its content can be read
    // again once failReads is cleared.
    SecretReadResult read(std::string_view service, std::string_view account) override {
        if (failReads.load()) {
            return SecretReadResult::failed(
                SecretStatus::failure(secret_status::interactionNotAllowed, "keyring locked"));
        }
        return inner.read(service, account);
    }
    SecretStatus write(std::string_view service, std::string_view account,
                       std::string_view bytes) override {
        return inner.write(service, account, bytes);
    }
    SecretStatus remove(std::string_view service, std::string_view account) override {
        ++removals;
        return inner.remove(service, account);
    }
    InMemorySecretStore inner;
    std::atomic<bool> failReads{false};
    std::atomic<int> removals{0};
};

// The least teardown a forced end of the session needs here: a new generation, no tokens, the
// reason recorded.
class EndingAccountArea final : public AccountArea {
public:
    EndingAccountArea(AppModel& model, std::vector<std::string>& reasons)
        : AccountArea(model), reasons_(reasons) {}
    // Replaces the base method without calling it. The generation moves on before the tokens are
    // emptied, so requests still out already belong to an older session when the state changes.
    void terminateSession(const std::string& reason) override {
        reasons_.push_back(reason);
        model_.advanceSessionGeneration();
        model_.set(&AppState::token, std::string());
        model_.set(&AppState::refreshToken, std::string());
        model_.set(&AppState::errorMessage, reason);
    }

private:
    std::vector<std::string>& reasons_;
};

// The model over the real stand-in service on loopback TLS, driven by acts posted to the bridge
// and read back from the snapshot the desktop received.
class AccountDataFixture : public ::testing::Test {
public:
    static constexpr const char* host = "api.tavrin-a.test";

    void SetUp() override {
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        // A failed start ends SetUp here with model still null; gtest then skips the test body but
        // still runs TearDown.
        ASSERT_TRUE(started) << started.error().localizedDescription;
        standin = std::move(*started);
        http = standins::service::standinHTTPClient(*standin);

        // makeModel calls the virtual configureAreas. The derived fixture is complete by the time
        // SetUp runs, so its override is reached; from this class's constructor it would not be.
        model = makeModel();
        model->set(&AppState::apiBase, std::string("https://") + host + "/api/v1");
        model->set(&AppState::deviceId, std::string("DEVICE-1"));
        model->set(&AppState::deviceName, std::string("Work laptop"));
    }

    // A model over the fixture's stand-in, settings, secrets and clock; a restart makes another.
    std::shared_ptr<AppModel> makeModel() {
        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        services.secrets = secrets;
        services.settings = settingsStore;
        services.clock = clock;
        AppModel::AccountServices account;
        // The transport keeps this raw pointer, so no model may send requests after http is gone.
        auto* client = http.get();
        account.api.transport = [client](HTTPRequest request) {
            return client->send(std::move(request));
        };
        account.api.clock = clock;
        AppModel::AreaFactories factories;
        factories.account = [this](AppModel& owner) {
            return std::make_unique<EndingAccountArea>(owner, terminations);
        };
        configureAreas(factories);
        return std::make_shared<AppModel>(services, factories, account);
    }

    // Lets a suite put its own areas in before the model is made.
    virtual void configureAreas(AppModel::AreaFactories&) {}

    void TearDown() override {
        // The model goes first, then the actor runs what is still queued while the other members
        // are alive.
        model.reset();
        actor.poll();
    }

    // A new account of the stand-in, signed in on the model.
    std::string signIn(const std::string& email) {
        const auto userID = standin->accounts().addUser(email, "Secret-pass-1");
        // This device's session, named as the client names it.
        const auto pair =
            standin->accounts().issue(userID, {model->state().deviceId, model->state().deviceName});
        model->advanceSessionGeneration();
        model->set(&AppState::email, email);
        model->set(&AppState::token, pair.accessToken);
        model->set(&AppState::refreshToken, pair.refreshToken);
        return userID;
    }

    // Changes only the model and sends no request itself. Fields such as wallet, toast and
    // errorMessage are not cleared here, so a test that checks them empties them itself.
    void signOut() {
        model->advanceSessionGeneration();
        model->set(&AppState::token, std::string());
        model->set(&AppState::refreshToken, std::string());
        model->set(&AppState::profile, boost::json::object{});
    }

    // Starts an act as the page posts it; `finish` runs it to the end.
    std::shared_ptr<Spawned<Nothing>> post(const std::string& json) {
        auto body = boost::json::parse(json).as_object();
        return spawn(actor.executor(),
                     bridge::BridgeDispatcher::dispatch(model, hooks, std::move(body)));
    }
    // Gives the flow 60 seconds. A failed ASSERT leaves only this helper, not the calling test.
    // The last poll runs work that was still queued when the flow ended.
    void finish(const std::shared_ptr<Spawned<Nothing>>& running) {
        ASSERT_TRUE(actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(running->error);
        actor.poll();
    }
    void act(const std::string& json) { finish(post(json)); }

    template <class Flow>
    void runFlow(Flow flow) {
        auto running = spawn(actor.executor(), std::move(flow));
        finish(running);
    }

    // The last snapshot pushed to the page.
    boost::json::object snapshot() {
        // Lets a queued push arrive first. Without a received snapshot the result is an empty
        // object.
        actor.poll();
        const auto text = desktop.lastSnapshot();
        if (!text) return {};
        return boost::json::parse(*text).as_object();
    }

    // Takes the path after the version prefix: /me/invite is counted as /api/v1/me/invite. Counts
    // run from SetUp on, so a test with several rounds compares with an earlier count.
    std::size_t requestsTo(std::string_view path) const {
        return standin->requestCount(host, std::string("/api/v1") + std::string(path));
    }
    // True means that the requests have arrived, not that they were answered, and there may be
    // more than count. False means that they did not come within 30 seconds.
    bool waitForRequests(std::string_view path, std::size_t count) {
        return actor.runUntil([&] { return requestsTo(path) >= count; }, std::chrono::seconds(30));
    }

    bool logged(std::string_view level, std::string_view text) const {
        for (const auto& line : model->state().logs) {
            if (line.level == level && line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    standins::service::AccountDataStore& data() { return standin->accountData(); }

    // Members are destroyed in reverse order, so the actor outlives the model that holds a pointer
    // to it. Keep http and terminations above model for the same reason.
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    std::shared_ptr<TestClock> clock =
        std::make_shared<TestClock>(std::chrono::system_clock::now());
    // Secrets, settings and clock live outside the model, so a second model from makeModel works
    // on the same ones.
    std::shared_ptr<FlakySecretStore> secrets = std::make_shared<FlakySecretStore>();
    std::shared_ptr<SettingsStore> settingsStore = std::make_shared<SettingsStore>();
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::vector<std::string> terminations;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();
};

}  // namespace tavrin::testing
