/*
 * Drives an AppModel through its setters and checks what follows from them: announcements,
 * snapshot pushes, advertisement and log-capture effects, toasts, log lines and session fields.
 * The model gets a MainActor that the tests step by hand and a desktop port that records calls, so
 * work queued for the actor runs when a test polls it. A counting messages area replaces the real
 * one through the model's area factories. Effects of a setter can be read at once, whereas pushes
 * and mirrored desktop states need a poll first.
 */
#include "TAVRINMac/model/AppModel.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using desktop::DesktopCall;

// Counts the effects the model asks of the messages area.
class CountingMessages : public MessagesArea {
public:
    using MessagesArea::MessagesArea;
    // The overrides do not call the base class, so a test sees that an effect was asked for
    // without any of its work being run.
    void startTestPageAds() override { ++adStarts; }
    void stopTestPageAds() override { ++adStops; }
    void startConnectionLogCapture() override { ++captureStarts; }
    int adStarts = 0;
    int adStops = 0;
    int captureStarts = 0;
};

// The actor and the port are declared before the model, which is given pointers to both. Members
// are destroyed in reverse order, so the model goes first and never outlives them.
struct ModelFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // Borrowed: the model owns the area. The pointer is set when the factory runs and dangles once
    // the model is destroyed.
    CountingMessages* messages = nullptr;
    std::unique_ptr<AppModel> model;

    ModelFixture() {
        AppModel::AreaFactories factories;
        factories.messages = [this](AppModel& m) {
            auto area = std::make_unique<CountingMessages>(m);
            // The address has to be taken before the unique_ptr is handed over to the model.
            messages = area.get();
            return area;
        };
        model = std::make_unique<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}},
                                           std::move(factories));
    }

    // Counts since the fixture was made, not since the last poll, so the expected numbers in a
    // test add up.
    std::size_t pushCount() const { return port.calls(DesktopCall::Kind::pushSnapshot).size(); }
};

TEST_F(ModelFixture, StartsWithThePublishedInitialValues) {
    const auto& s = model->state();
    EXPECT_EQ(s.page, TeskPage::dashboard);
    EXPECT_EQ(s.mixedPort, 20260);
    EXPECT_EQ(s.language, "en");
    EXPECT_TRUE(s.liveTrafficEnabled);
    EXPECT_TRUE(s.autoCheckUpdate);
    EXPECT_TRUE(s.activationTelemetryEnabled);
    EXPECT_EQ(s.routingSyncState, "offline-cache");
    EXPECT_EQ(s.tickerSettings, boost::json::parse(R"({"intervalSeconds":6,"effect":"fade"})"));
    EXPECT_EQ(
        s.updateState,
        boost::json::parse(R"({"phase":"idle","progress":0,"receivedBytes":0,"totalBytes":0})"));
    // rfind with position 0 can match at the start alone, which makes this a prefix check; the
    // rest of the name depends on the machine.
    EXPECT_EQ(s.deviceName.rfind("Linux (", 0), 0u);
    EXPECT_EQ(s.apiBase.rfind("https://", 0), 0u);
    // Construction pushes nothing and runs no effect.
    actor.poll();
    EXPECT_EQ(pushCount(), 0u);
    EXPECT_EQ(messages->adStops + messages->adStarts + messages->captureStarts, 0);
}

TEST_F(ModelFixture, AnnouncesEachAssignmentBeforeTheValueIsStored) {
    std::vector<std::string> seen;
    // The observer is not told which field changes, so it records the email for the change to the
    // logs too. Reading the state inside it shows the old value: empty at the first assignment,
    // the address at the two that follow.
    model->observeWillChange([&] { seen.push_back(model->state().email); });
    model->set(&AppState::email, std::string("a@example.com"));
    model->set(&AppState::email, std::string("a@example.com"));  // unchanged: still announced
    model->mutate(&AppState::logs, [](auto& logs) { logs.clear(); });
    EXPECT_EQ(seen, (std::vector<std::string>{"", "a@example.com", "a@example.com"}));
    EXPECT_EQ(model->state().email, "a@example.com");
}

TEST_F(ModelFixture, CoalescesTheAssignmentsOfOneTurnIntoOnePush) {
    // Together with the loading flag this makes 51 assignments in one turn, which must end in a
    // single push.
    for (int i = 0; i < 50; ++i) model->set(&AppState::unread, std::int64_t{i});
    model->set(&AppState::loading, true);
    EXPECT_EQ(pushCount(), 0u);  // pushed on the actor's next turn, not inside the setter
    actor.poll();
    // Has to be fatal, because the next line dereferences the last snapshot.
    ASSERT_EQ(pushCount(), 1u);
    const auto pushed = boost::json::parse(*port.lastSnapshot()).as_object();
    EXPECT_EQ(pushed.at("loading"), true);

    // An unchanged value is still announced and so still reaches the page.
    model->set(&AppState::loading, true);
    actor.poll();
    EXPECT_EQ(pushCount(), 2u);
}

// The acts share one copy of the manifest until it is assigned or changed, and a change is
// never seen through a copy taken before it.
TEST_F(ModelFixture, TheManifestSnapshotIsSharedUntilTheManifestChanges) {
    // Builds a manifest such as {"nodes":[{"name":"Tokyo 1"}]} afresh on each call, so equal
    // contents never mean a shared object.
    const auto nodes = [](std::initializer_list<const char*> names) {
        boost::json::array list;
        for (const char* name : names) list.push_back(boost::json::object{{"name", name}});
        return boost::json::object{{"nodes", std::move(list)}};
    };
    const auto initial = model->manifestSnapshot();
    ASSERT_TRUE(initial);
    EXPECT_TRUE(initial->empty());

    model->set(&AppState::manifest, nodes({"Tokyo 1"}));
    const auto assigned = model->manifestSnapshot();
    // Compares the handles, not the manifests: a new assignment must give a new object. The
    // contents are compared separately through the dereferenced handle.
    EXPECT_NE(assigned, initial);
    EXPECT_EQ(*assigned, nodes({"Tokyo 1"}));
    EXPECT_EQ(model->manifestSnapshot(), assigned);
    // Other fields leave it alone.
    model->set(&AppState::dashboard, nodes({"Osaka 2"}));
    EXPECT_EQ(model->manifestSnapshot(), assigned);

    // An edit in place must not reach the object that earlier callers still hold: afterwards the
    // new snapshot has two nodes and the one taken before still has one.
    model->mutate(&AppState::manifest, [](boost::json::object& manifest) {
        manifest["nodes"].as_array().push_back(boost::json::object{{"name", "Osaka 2"}});
    });
    const auto changed = model->manifestSnapshot();
    EXPECT_NE(changed, assigned);
    EXPECT_EQ(*changed, nodes({"Tokyo 1", "Osaka 2"}));
    EXPECT_EQ(*assigned, nodes({"Tokyo 1"}));

    // An assignment of an equal manifest is still a change.
    model->set(&AppState::manifest, nodes({"Tokyo 1", "Osaka 2"}));
    // The contents are the same as before, so this can pass only because the handle points to
    // another object.
    EXPECT_NE(model->manifestSnapshot(), changed);
}

// Starting depends on arriving at the test page, stopping on any change to a different page. The
// sequence test, test, nodes, nodes, settings therefore gives one start and two stops, the second
// of them on the way from nodes to settings.
TEST_F(ModelFixture, PageAssignmentsStartAndStopTheTestPageAdsOnChangesOnly) {
    model->set(&AppState::page, TeskPage::test);
    model->set(&AppState::page, TeskPage::test);
    EXPECT_EQ(messages->adStarts, 1);
    EXPECT_EQ(messages->adStops, 0);
    model->set(&AppState::page, TeskPage::nodes);
    EXPECT_EQ(messages->adStops, 1);
    model->set(&AppState::page, TeskPage::nodes);
    EXPECT_EQ(messages->adStops, 1);
    model->set(&AppState::page, TeskPage::settings);  // leaving a page that is not the test page
    EXPECT_EQ(messages->adStops, 2);
    EXPECT_EQ(messages->adStarts, 1);
}

// The desktop mirrors the window's state from its own thread; the model follows it on its own.
TEST_F(ModelFixture, TestPageAdsFollowTheMirroredWindowState) {
    using desktop::DesktopState;
    // Shown, not minimised, mapped, no tray, the active application.
    const DesktopState visible{true, false, true, false, true};
    const DesktopState minimised{true, true, false, false, false};
    const DesktopState hidden{false, false, false, false, false};
    const DesktopState unmapped{true, false, false, false, true};  // shown, but not on screen
    const DesktopState inactive{true, false, true, false, false};  // another application has focus

    struct Case {
        const char* name;
        TeskPage page;
        DesktopState state;
        bool mayDisplay;
    };
    // The first row alone meets all conditions; the others each fail through the window state or
    // the page.
    const std::vector<Case> cases = {
        {"visible on the test page", TeskPage::test, visible, true},
        {"minimised", TeskPage::test, minimised, false},
        {"hidden", TeskPage::test, hidden, false},
        {"not mapped", TeskPage::test, unmapped, false},
        {"another application active", TeskPage::test, inactive, false},
        {"visible on another page", TeskPage::nodes, visible, false},
    };
    for (const auto& c : cases) {
        model->set(&AppState::page, c.page);
        // Puts each row on the same starting state. Without it, a row whose state equals that of
        // the row before would be no change and would cause no effect.
        port.updateDesktopState(hidden);
        actor.poll();
        // Read after the poll, so that effects of the page assignment and of the reset to hidden
        // are not counted for the row.
        const int starts = messages->adStarts, stops = messages->adStops;
        port.updateDesktopState(c.state);
        // Nothing happens on the desktop's side of the hop.
        EXPECT_EQ(messages->adStarts + messages->adStops, starts + stops) << c.name;
        actor.poll();
        EXPECT_EQ(model->messages().canDisplayTestPageAds(), c.mayDisplay) << c.name;
        // This row repeats the state already mirrored, so neither a start nor a stop may follow.
        // In the other rows the state differs, and exactly one of the two is expected, a repeated
        // stop included.
        if (c.state == hidden) {
            EXPECT_EQ(messages->adStarts + messages->adStops, starts + stops) << c.name;
        } else {
            EXPECT_EQ(messages->adStarts - starts, c.mayDisplay ? 1 : 0) << c.name;
            EXPECT_EQ(messages->adStops - stops, c.mayDisplay ? 0 : 1) << c.name;
        }
    }

    // Minimising and restoring the window stops and restarts them.
    model->set(&AppState::page, TeskPage::test);
    port.updateDesktopState(visible);
    actor.poll();
    const int starts = messages->adStarts, stops = messages->adStops;
    port.updateDesktopState(minimised);
    actor.poll();
    port.updateDesktopState(visible);
    actor.poll();
    EXPECT_EQ(messages->adStops - stops, 1);
    EXPECT_EQ(messages->adStarts - starts, 1);
}

// A state change that arrives after the model has gone reaches nothing.
TEST(AppModelDesktopState, ChangesAfterTheModelHasGoneAreDropped) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    // Made without the fixture, so that the test decides when the model is destroyed while the
    // actor and port live on.
    auto model = std::make_unique<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}});
    model->set(&AppState::page, TeskPage::test);
    port.updateDesktopState({true, false, true, false});  // posted, not yet run
    model.reset();
    // Covers the second path: the first change was queued while the model lived, this one is
    // reported when it no longer exists.
    port.updateDesktopState({true, true, false, false});
    actor.poll();
    // There is no value left to compare. Reaching this line means that the queued work ran without
    // crashing on the destroyed model.
    SUCCEED();
}

// Assigning true asks for the capture even when the value was true already; assigning false
// cancels the stored task and clears it.
TEST_F(ModelFixture, ConnectedStartsTheLogCaptureAndFalseCancelsIt) {
    model->set(&AppState::connected, true);
    model->set(&AppState::connected, true);
    EXPECT_EQ(messages->captureStarts, 2);  // the capture itself ignores a second start

    // Copies of a handle share their cancellation, so this one reports what the model does to the
    // copy it is given.
    const CancellationHandle capture;
    model->connectionLogCaptureTask = capture;
    model->set(&AppState::connected, false);
    EXPECT_TRUE(capture.isCancelled());
    EXPECT_FALSE(model->connectionLogCaptureTask.has_value());
    // With no task stored, a second false must pass without effect.
    model->set(&AppState::connected, false);
    EXPECT_FALSE(model->connectionLogCaptureTask.has_value());
}

TEST_F(ModelFixture, ToastsAreLoggedWithTheSameLevelAndText) {
    model->showToast("err", "Could not connect");
    const auto& toast = model->state().toast;
    EXPECT_EQ(toast.at("level"), "err");
    EXPECT_EQ(toast.at("message"), "Could not connect");
    // The id is not predictable, so its length is checked instead of its value.
    EXPECT_EQ(toast.at("id").as_string().size(), 36u);
    ASSERT_EQ(model->state().logs.size(), 1u);
    EXPECT_EQ(model->state().logs.front().level, "err");
    EXPECT_EQ(model->state().logs.front().message, "Could not connect");
}

// The action comes only as a pair, and the log line only when asked for.
TEST_F(ModelFixture, AToastCarriesItsActionOnlyWhenComplete) {
    // An empty string stands for a label or page that was not given.
    const struct {
        const char* name;
        bool recordLog;
        const char* label;
        const char* page;
        bool action;
    } cases[] = {
        {"label and page", true, "Purchase a plan now", "plans", true},
        {"label alone", true, "Purchase a plan now", "", false},
        {"page alone", true, "", "plans", false},
        {"without a log line", false, "Open", "plans", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log lines pile up from row to row, so the growth is compared rather than the total.
        const auto logsBefore = model->state().logs.size();
        model->showToast("warn", "Paused", c.recordLog, c.label, c.page);
        const auto& toast = model->state().toast;
        EXPECT_EQ(toast.at("message"), "Paused");
        // An incomplete action leaves both keys out instead of storing empty strings. The second
        // row also shows that a toast replaces the one before it, as the keys of the first row
        // must be gone.
        EXPECT_EQ(toast.contains("actionLabel"), c.action);
        EXPECT_EQ(toast.contains("actionPage"), c.action);
        if (c.action) {
            EXPECT_EQ(toast.at("actionLabel"), c.label);
            EXPECT_EQ(toast.at("actionPage"), c.page);
        }
        EXPECT_EQ(model->state().logs.size(), logsBefore + (c.recordLog ? 1u : 0u));
    }
}

TEST_F(ModelFixture, KeepsTheNewestLogLinesFirstAndAtMostFiveHundred) {
    for (int i = 0; i < 510; ++i) model->addLog("info", "line " + std::to_string(i));
    ASSERT_EQ(model->state().logs.size(), MessagesArea::maximumLogCount);
    EXPECT_EQ(model->state().logs.front().message, "line 509");
    EXPECT_EQ(model->state().logs.back().message, "line 10");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The session the account requests go through is the model's: what the page shows and what the
// requests carry are one state.
TEST_F(ModelFixture, TheSessionFollowsThePublishedSessionFields) {
    // The fields are set on the published state alone; the session and the client are then read to
    // show that nobody has to copy them over.
    model->set(&AppState::token, std::string("access-1"));
    model->set(&AppState::refreshToken, std::string("refresh-1"));
    model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
    model->set(&AppState::deviceId, std::string("DEV-7"));
    model->set(&AppState::language, std::string("pt"));
    const AccountSession& session = model->session();
    EXPECT_EQ(session.token, "access-1");
    EXPECT_EQ(session.refreshToken, "refresh-1");
    EXPECT_TRUE(session.signedIn());
    // The client is made after the assignments and must carry the address, token, device and
    // language of that moment.
    const APIClient client = model->api();
    EXPECT_EQ(client.apiBase(), "https://api.tavrin-a.test/api/v1");
    EXPECT_EQ(client.token(), "access-1");
    EXPECT_EQ(client.deviceId(), "DEV-7");
    EXPECT_EQ(client.language(), "pt");

    const auto before = model->sessionGeneration();
    model->advanceSessionGeneration();
    EXPECT_EQ(model->sessionGeneration(), before + 1);
    // The counter is read by two routes, through the model and through its session, and both must
    // have moved by one.
    EXPECT_EQ(model->session().sessionGeneration, before + 1);
}

}  // namespace
}  // namespace tavrin
