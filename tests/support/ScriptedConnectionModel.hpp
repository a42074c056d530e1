#pragma once
// A model in memory whose connection area is the test's own subclass, over an in-memory settings
// store and the test clock: what the connection area's suites share.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tavrin::testing {

template <class Area>
struct ScriptedConnectionModel : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    Area* area = nullptr;
    std::unique_ptr<AppModel> model;

    void SetUp() override { makeModel({}); }
    // The model with these other areas (the application's own where none is given).
    void makeModel(AppModel::AreaFactories factories) {
        factories.connection = [this](AppModel& m) {
            auto made = std::make_unique<Area>(m);
            area = made.get();
            return made;
        };
        model = std::make_unique<AppModel>(AppModel::Services{&actor, &port, store, {}, clock},
                                           std::move(factories));
    }
};

}  // namespace tavrin::testing
