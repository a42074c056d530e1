#pragma once
// The guest flow of the model against the stand-in service over loopback TLS, on the test
// clock: the stand-in issues at the clock's time, so capabilities age as the clock moves.
#include "TAVRINMac/guest/MacGuestAccessService.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "integration/StandinModelFixture.hpp"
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
    // Ignores both arguments and finishes without suspending, so whoever awaits it gets success at
    // once.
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
        // Only the guest session id of this one is used below.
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

struct GuestAccessFixture : StandinModelFixture {
    std::shared_ptr<SecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::string machineID = "0123456789abcdef0123456789abcdef";
    // Not owned: the factory gives the area away, and each makeModel points this at the new one.
    // Use it only while the current model lives.
    StubConnection* connection = nullptr;

    void SetUp() override {
        startStandin();
        // A fatal assertion inside startStandin returns only from that function, so SetUp must
        // stop here itself.
        if (HasFatalFailure()) return;
        auto testClock = clock;
        standin->guest().setClock([testClock] { return testClock->now(); });
        makeModel();
    }

    void TearDown() override {
        model.reset();
        // Runs what is already queued once the model is gone, while the fixture's members still
        // exist.
        actor.poll();
    }

    // A fresh model over the same settings and secrets: what a restart sees.
    void makeModel() {
        // The old model goes first, so two models never work on the same store at once.
        model.reset();
        actor.poll();
        AppModel::AreaFactories factories;
        factories.connection = [this](AppModel& m) {
            auto area = std::make_unique<StubConnection>(m);
            connection = area.get();
            return area;
        };
        factories.guest = [this](AppModel& m) {
            // machineID is read at each call, not copied here, so a test can change it after
            // SetUp.
            return std::make_unique<PinnedGuest>(m, [this] { return std::optional(machineID); });
        };
        // Takes the store that secrets holds now; a test that assigns another before makeModel
        // gets a model over that one.
        buildModel(std::move(factories), secrets, "DEV-GUEST");
    }

    // A POST of the given body to an API path, straight to the stand-in.
    HTTPResponse post(std::string_view path, const boost::json::object& body) {
        HTTPRequest request;
        request.method = "POST";
        request.url = std::string(base) + std::string(path);
        request.headers.set("Content-Type", "application/json");
        request.body = boost::json::serialize(body);
        // Captures nothing: parameters are kept in the coroutine's frame, while captures would
        // last only as long as the lambda object.
        const auto exchange = [](platform::HTTPClient* client,
                                 HTTPRequest r) -> boost::asio::awaitable<HTTPResponse> {
            auto answer = co_await client->send(std::move(r));
            // A failed exchange becomes a default response, so callers see an empty answer rather
            // than an error.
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
        // The assertions here end run() only; the calling test goes on unless it checks for a
        // fatal failure.
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, std::chrono::seconds(60)));
        ASSERT_FALSE(done->error);
        actor.poll();
    }
    void bootstrap() { run(guest().bootstrapGuestAccess()); }
    // Moves the test clock; a refresh it starts is run to its end.
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        actor.poll();
    }

    std::string lastLog() const {
        return model->state().logs.empty() ? std::string() : model->state().logs.front().message;
    }
    std::optional<std::string> cacheItem() const {
        KeychainStringStore item(secrets, std::string(MacGuestAccessService::cacheService),
                                 std::string(MacGuestAccessService::cacheAccount));
        // A failed read and an absent item both come back as nullopt.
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
    // Derives the public key from the stored seed, independently of the model. 32 key bytes make
    // 43 base64url characters without padding; an item that does not decode gives an empty string.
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
        // A flow that ended without a value counts as false.
        return done->value.value_or(false);
    }
};

}  // namespace tavrin::testing
