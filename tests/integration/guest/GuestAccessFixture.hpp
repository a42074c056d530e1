#pragma once
// The guest flow of the model against the stand-in service over loopback TLS, on the test
// clock: the stand-in issues at the clock's time, so capabilities age as the clock moves.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/guest/MacGuestAccessService.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TestClock.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testing {

// Stops without a runtime, as a stopped connection reports it.
class StubConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    boost::asio::awaitable<Status> stopProxy(std::optional<bool>,
                                             std::optional<UsageReportSessionScope>) override {
        ++stops;
        markStopped();
        co_return Status();
    }
    int stops = 0;
};

// The real guest area with a fixed machine id.
class PinnedGuest : public GuestArea {
public:
    PinnedGuest(AppModel& model, std::function<std::optional<std::string>()> machine)
        : GuestArea(model), machine_(std::move(machine)) {}

protected:
    std::shared_ptr<MacGuestAccessService> makeService() override {
        auto made = GuestArea::makeService();
        // Rebuilt with the pinned machine id; everything else as the application has it.
        MacGuestAccessService::Dependencies d;
        d.secrets = model_.secrets();
        d.defaults = model_.sharedSettings();
        d.transport = model_.api().session().transport;
        d.clock = model_.sharedClock();
        d.machineIDSource = machine_;
        d.osVersion = "6.1.0";
        d.architecture = "x64";
        d.timezone = "UTC";
        return std::make_shared<MacGuestAccessService>(
            "1.3.1", made->guestSessionID(), deployment::guestCapabilityPublicKey,
            deployment::guestCapabilityKeyID, deployment::guestCapabilityIssuer, std::move(d));
    }

private:
    std::function<std::optional<std::string>()> machine_;
};

struct GuestAccessFixture : ::testing::Test {
    static constexpr const char* host = "api.tavrin-a.test";
    static constexpr const char* base = "https://api.tavrin-a.test/api/v1";

    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::string machineID = "0123456789abcdef0123456789abcdef";
    std::shared_ptr<AppModel> model;
    StubConnection* connection = nullptr;

    void SetUp() override {
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error().localizedDescription;
        standin = std::move(*started);
        auto testClock = clock;
        standin->guest().setClock([testClock] { return testClock->now(); });
        http = standins::service::standinHTTPClient(*standin);
        makeModel();
    }

    void TearDown() override {
        model.reset();
        actor.poll();
    }

    // A fresh model over the same settings and secrets: what a restart sees.
    void makeModel() {
        model.reset();
        actor.poll();
        AppModel::AreaFactories factories;
        factories.connection = [this](AppModel& m) {
            auto area = std::make_unique<StubConnection>(m);
            connection = area.get();
            return area;
        };
        factories.guest = [this](AppModel& m) {
            return std::make_unique<PinnedGuest>(m, [this] { return std::optional(machineID); });
        };
        AppModel::AccountServices account;
        platform::HTTPClient* raw = http.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        account.api.clock = std::make_shared<SystemClock>();
        model =
            std::make_shared<AppModel>(AppModel::Services{&actor, &port, settings, secrets, clock},
                                       std::move(factories), std::move(account));
        model->set(&AppState::apiBase, std::string(base));
        model->set(&AppState::deviceId, std::string("DEV-GUEST"));
        model->set(&AppState::deviceName, std::string("Linux (6.1.0)"));
    }

    // Runs one act of the page to its end.
    void act(const std::string& json) {
        auto hooks = std::make_shared<const bridge::BridgeDispatcher::Hooks>();
        run(bridge::BridgeDispatcher::dispatch(model, hooks, boost::json::parse(json).as_object()));
    }
    // The bodies the stand-in received on an API path.
    std::vector<boost::json::object> bodies(std::string_view path) const {
        std::vector<boost::json::object> out;
        for (const auto& r : standin->requests(host)) {
            if (r.path == std::string("/api/v1") + std::string(path)) {
                out.push_back(boost::json::parse(r.body).as_object());
            }
        }
        return out;
    }
    // A POST of the given body to an API path, straight to the stand-in.
    HTTPResponse post(std::string_view path, const boost::json::object& body) {
        HTTPRequest request;
        request.method = "POST";
        request.url = std::string(base) + std::string(path);
        request.headers.set("Content-Type", "application/json");
        request.body = boost::json::serialize(body);
        const auto exchange = [](platform::HTTPClient* client,
                                 HTTPRequest r) -> boost::asio::awaitable<HTTPResponse> {
            auto answer = co_await client->send(std::move(r));
            co_return answer ? *answer : HTTPResponse{};
        };
        auto sent = spawn(actor.executor(), exchange(http.get(), std::move(request)));
        EXPECT_TRUE(runUntil([&] { return sent->done.load(); }));
        return sent->value.value_or(HTTPResponse{});
    }

    GuestArea& guest() { return model->guest(); }

    // Runs a flow to its end (the network's answers included).
    void run(boost::asio::awaitable<void> flow) {
        auto done = spawn(actor.executor(), std::move(flow));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(done->error);
        actor.poll();
    }
    bool runUntil(const std::function<bool()>& condition) {
        return actor.runUntil(condition, std::chrono::seconds(60));
    }
    void bootstrap() { run(guest().bootstrapGuestAccess()); }
    // Moves the test clock; a refresh it starts is run to its end.
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        actor.poll();
    }

    bool hasLog(const std::string& level, const std::string& message) const {
        for (const auto& log : model->state().logs) {
            if (log.level == level && log.message == message) return true;
        }
        return false;
    }
    std::string lastLog() const {
        return model->state().logs.empty() ? std::string() : model->state().logs.front().message;
    }
    std::optional<std::string> cacheItem() const {
        KeychainStringStore item(secrets, std::string(MacGuestAccessService::cacheService),
                                 std::string(MacGuestAccessService::cacheAccount));
        auto read = item.read();
        return read ? *read : std::nullopt;
    }
    std::optional<std::string> keyItem() const {
        KeychainStringStore item(secrets, std::string(MacGuestAccessService::identityService),
                                 std::string(MacGuestAccessService::identityAccount));
        auto read = item.read();
        return read ? *read : std::nullopt;
    }
    standins::service::GuestAccessStore& service() { return standin->guest(); }
    std::string devicePublicKey() const {
        auto seed = guestBase64URLDecode(keyItem().value_or(""));
        if (!seed) return {};
        return guestBase64URLEncode(crypto::Ed25519Signer::fromSeed(*seed)->publicKey());
    }
    bool submit(GuestLifecycleEventType type, std::map<std::string, std::string> metadata) {
        auto done =
            spawn(actor.executor(), model->guest().submitGuestLifecycleEvent(type, metadata));
        EXPECT_TRUE(runUntil([&] { return done->done.load(); }));
        actor.poll();
        return done->value.value_or(false);
    }
};

}  // namespace tavrin::testing
