/*
 * Checks the status menu that the model derives from its state and sends to the desktop port.
 * State changes are gathered until the actor is polled; the model then pushes the page and updates
 * the menu if its contents differ from the last ones sent. The enabled states and the language are
 * read straight from the model, without a turn of the actor.
 */
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using desktop::DesktopCall;
using desktop::StatusMenuState;

// The model comes last because it is given pointers to the actor and port, and so must be
// destroyed before them.
struct StatusMenuFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    AppModel model{AppModel::Services{&actor, &port, {}, {}, {}}};

    // Gives the menu updates in the order sent since the fixture was made, so back() is the
    // latest; it must not be used on an empty result.
    std::vector<StatusMenuState> published() const {
        std::vector<StatusMenuState> states;
        for (const auto& call : port.calls(DesktopCall::Kind::updateStatusMenu))
            states.push_back(call.statusMenu);
        return states;
    }
};

TEST_F(StatusMenuFixture, PublishesOncePerTurnAndOnlyWhenTheMenuChanges) {
    model.requestSnapshotPush();
    actor.poll();
    ASSERT_EQ(published().size(), 1u);
    EXPECT_TRUE(published().back().modelAttached);
    EXPECT_FALSE(published().back().connected);

    // Several changes in one turn rebuild the menu once.
    model.set(&AppState::connected, true);
    model.set(&AppState::selectedMode, ProxyMode::global);
    model.set(&AppState::startOnBoot, true);
    actor.poll();
    ASSERT_EQ(published().size(), 2u);
    EXPECT_TRUE(published().back().connected);
    EXPECT_EQ(published().back().selectedMode, "global");
    EXPECT_TRUE(published().back().startOnBoot);

    // A change the menu does not show, or the same values again, pushes the page only.
    model.set(&AppState::email, std::string("a@x.test"));
    actor.poll();
    model.set(&AppState::connected, true);
    actor.poll();
    EXPECT_EQ(published().size(), 2u);
    // One page push for each of the four polled turns: the request, the burst, the email and the
    // repeated connected value. The menu went out in just the first two.
    EXPECT_EQ(port.calls(DesktopCall::Kind::pushSnapshot).size(), 4u);
}

// A starting state and the two enabled flags it must give. Refreshing needs a sign-in or guest
// access and no loading; connecting needs neither, but is held back by loading or a required
// update.
struct MenuCase {
    const char* name;
    std::function<void(AppModel&)> arrange;
    bool refreshEnabled;
    bool connectEnabled;
};

TEST_F(StatusMenuFixture, DerivesTheEnabledStatesFromTheModel) {
    const std::vector<MenuCase> cases{
        {"neither signed in nor guest", [](AppModel&) {}, false, true},
        {"guest", [](AppModel& m) { m.set(&AppState::guestAccess, GuestAuthorization{}); }, true,
         true},
        {"signed in", [](AppModel& m) { m.set(&AppState::token, std::string("t")); }, true, true},
        {"signed in and loading",
         [](AppModel& m) {
             m.set(&AppState::token, std::string("t"));
             m.set(&AppState::loading, true);
         },
         false, false},
        {"required update",
         [](AppModel& m) {
             m.set(&AppState::releaseDecision,
                   ReleaseUpdateDecision{ReleaseUpdateLevel::required, "2", "2", "", ""});
         },
         false, false},
        {"recommended update",
         [](AppModel& m) {
             m.set(&AppState::releaseDecision,
                   ReleaseUpdateDecision{ReleaseUpdateLevel::recommended, "2", "2", "", ""});
         },
         false, true},
    };
    for (const auto& c : cases) {
        // A new port and model for each row keep fields set by one row out of the next; the port
        // is declared first so that it outlives the model.
        desktop::RecordingDesktopPort localPort;
        AppModel local(AppModel::Services{&actor, &localPort, {}, {}, {}});
        c.arrange(local);
        const auto menu = local.statusMenuState();
        EXPECT_EQ(menu.refreshEnabled, c.refreshEnabled) << c.name;
        EXPECT_EQ(menu.connectEnabled, c.connectEnabled) << c.name;
        // The actor is shared by the rows, so queued work is run while this row's model and port
        // still exist.
        actor.poll();
    }
}

TEST_F(StatusMenuFixture, ResolvesTheMenuLanguage) {
    // An exact code is kept, a region suffix is dropped, and an unknown or empty code falls back
    // to English.
    for (const auto& [language, expected] : std::vector<std::pair<std::string, std::string>>{
             {"zh", "zh"}, {"pt-BR", "pt"}, {"xx", "en"}, {"", "en"}}) {
        model.set(&AppState::language, language);
        model.set(&AppState::selectedMode, ProxyMode::tun);
        const auto menu = model.statusMenuState();
        EXPECT_EQ(menu.language, expected) << language;
        EXPECT_EQ(menu.modeLabel, AppLanguageLocalization::text("tun", expected)) << language;
    }
    actor.poll();
}

}  // namespace
}  // namespace tavrin
