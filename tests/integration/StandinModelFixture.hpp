#pragma once
// The model against the stand-in service over loopback TLS, on the test clock, driven through
// the page's bridge: what the account and guest suites share. Each suite picks the stand-in's
// switches, the areas it records and the secret store.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

struct StandinModelFixture : ::testing::Test {
    static constexpr const char* host = "api.tavrin-a.test";
    static constexpr const char* base = "https://api.tavrin-a.test/api/v1";

    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();

    // The stand-in for `host` alone, and the client that reaches it.
    void startStandin() {
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error().localizedDescription;
        standin = std::move(*started);
        http = standins::service::standinHTTPClient(*standin);
    }

    // A model with these areas over the fixture's settings and the given secrets, talking to the
    // stand-in; a second one over the same stores is what a restart sees.
    void buildModel(AppModel::AreaFactories factories, std::shared_ptr<SecretStore> secrets,
                    const std::string& deviceId) {
        AppModel::AccountServices account;
        platform::HTTPClient* raw = http.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        account.api.clock = std::make_shared<SystemClock>();
        model = std::make_shared<AppModel>(
            AppModel::Services{&actor, &port, settings, std::move(secrets), clock},
            std::move(factories), std::move(account));
        model->set(&AppState::apiBase, std::string(base));
        model->set(&AppState::deviceId, deviceId);
        model->set(&AppState::deviceName, std::string("Linux (6.1.0)"));
    }

    // Runs one act to its end, as the page sends it.
    void act(const std::string& json) {
        auto flow =
            bridge::BridgeDispatcher::dispatch(model, hooks, boost::json::parse(json).as_object());
        auto done = spawn(actor.executor(), std::move(flow));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, std::chrono::seconds(60)))
            << json;
        ASSERT_FALSE(done->error) << json;
        actor.poll();
    }
    bool runUntil(const std::function<bool()>& condition) {
        return actor.runUntil(condition, std::chrono::seconds(60));
    }

    bool hasLog(const std::string& level, const std::string& message) const {
        for (const auto& log : model->state().logs) {
            if (log.level == level && log.message == message) return true;
        }
        return false;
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
};

}  // namespace tavrin::testing
