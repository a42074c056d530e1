// The routing page through the bridge against the service stand-in, with a scripted core.
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingCache.hpp"
#include "integration/accountdata/AccountDataFixture.hpp"
#include "support/HeldGuestArea.hpp"
#include "support/ScriptedRoutingRuntime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RoutingFixture : public AccountDataFixture {
public:
    void configureAreas(AppModel::AreaFactories& factories) override {
        factories.routing = [this](AppModel& m) {
            auto made = std::make_unique<ScriptedRoutingRuntime>(m);
            core = made.get();
            return made;
        };
        factories.connection = [this](AppModel& m) {
            auto made = std::make_unique<ScriptedStopConnection>(m);
            connection = made.get();
            return made;
        };
        factories.guest = [](AppModel& m) { return std::make_unique<testing::HeldGuestArea>(m); };
    }

    standins::service::RoutingRulesStore& service() { return standin->routingRules(); }
    RoutingArea& routing() { return model->routing(); }
    const AppState& state() const { return model->state(); }
    std::vector<std::string> domains(const AccountRoutingSnapshot& snapshot) const {
        std::vector<std::string> out;
        for (const auto& rule : snapshot.rules) out.push_back(rule.domain);
        return out;
    }
    std::string toast() const { return json::text(state().toast.if_contains("message")); }
    std::string text(UserText key) const { return localizedText("en", key); }
    std::optional<AccountRoutingSnapshot> cached(const std::string& account) {
        return AccountRoutingCache(*settingsStore).load(state().apiBase, account);
    }
    void connect(ProxyMode mode) {
        model->set(&AppState::selectedMode, mode);
        model->set(&AppState::connected, true);
    }
    // Signed in with the account's routing synced.
    std::string signInSynced(const std::string& email) {
        const auto user = signIn(email);
        routing().advanceRoutingScope(true);
        runFlow(routing().pollRoutingRevision());
        EXPECT_EQ(state().routingSyncState, "synced");
        return user;
    }

    ScriptedRoutingRuntime* core = nullptr;
    ScriptedStopConnection* connection = nullptr;
};

TEST_F(RoutingFixture, SignInShowsTheCacheThenTheServicesRouting) {
    const auto user = signIn("ann@example.test");
    (void)service().upsertRule(user, "example.com", "direct", std::nullopt);
    (void)service().setDefaultAction(user, "DIRECT", std::nullopt);
    AccountRoutingSnapshot old;
    old.revision = 2;
    old.rules = {{9, "cached.example", "cached.example", AccountRoutingAction::proxy, "", ""}};
    AccountRoutingCache(*settingsStore).save(old, state().apiBase, " ANN@example.test");

    routing().advanceRoutingScope(true);
    auto page = snapshot();
    EXPECT_EQ(page.at("routingSyncState").as_string(), "offline-cache");
    EXPECT_EQ(page.at("routing").as_object().at("revision").as_int64(), 2);
    EXPECT_FALSE(page.at("routingEditable").as_bool());

    runFlow(routing().pollRoutingRevision());
    EXPECT_EQ(state().routingSyncState, "synced");
    EXPECT_EQ(state().routing.revision, 3);
    EXPECT_EQ(state().routing.defaultAction, AccountRoutingAction::direct);
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"example.com"});
    EXPECT_EQ(cached("ann@example.test"), state().routing);
    EXPECT_TRUE(snapshot().at("routingEditable").as_bool());

    // Nothing changed since: the check alone, no second fetch.
    runFlow(routing().pollRoutingRevision());
    EXPECT_EQ(requestsTo("/me/routing-rules"), 1u);
    EXPECT_EQ(requestsTo("/me/routing-rules/revision"), 2u);
}

TEST_F(RoutingFixture, AnOlderSnapshotIsIgnored) {
    signIn("ann@example.test");
    routing().advanceRoutingScope(true);
    for (std::int64_t revision : {7, 5}) {
        AccountRoutingSnapshot snapshot;
        snapshot.revision = revision;
        auto accept = [&, snapshot]() -> asio::awaitable<void> {
            (void)co_await routing().acceptRoutingSnapshot(snapshot, state().routing, true,
                                                           routing().routingRequestScope());
        };
        runFlow(accept());
    }
    EXPECT_EQ(state().routing.revision, 7);
    EXPECT_EQ(cached("ann@example.test")->revision, 7);
    EXPECT_TRUE(logged("info", "Ignored an older routing snapshot (revision 5)."));
}

TEST_F(RoutingFixture, AnAnswerAfterSignOutOrATokenRefreshIsDropped) {
    for (const bool signingOut : {true, false}) {
        SetUp();
        const auto user = signIn("ann@example.test");
        (void)service().upsertRule(user, "example.com", "direct", std::nullopt);
        routing().advanceRoutingScope(true);
        standins::service::AccountDataStore::FeedSwitch slow;
        slow.delay = 300ms;
        data().setFeedSwitch("/me/routing-rules/revision", slow);
        auto running = spawn(actor.executor(), routing().pollRoutingRevision());
        ASSERT_TRUE(waitForRequests("/me/routing-rules/revision", 1));
        if (signingOut) {
            signOut();
            routing().advanceRoutingScope(false);
        } else {
            model->set(&AppState::token, std::string("access-refreshed"));
            routing().advanceRoutingScope(true);
        }
        finish(running);
        EXPECT_EQ(state().routingSyncState, "offline-cache") << signingOut;
        EXPECT_EQ(requestsTo("/me/routing-rules"), 0u) << signingOut;
        EXPECT_FALSE(logged("warn", text(UserText::routingSyncFailed))) << signingOut;
        TearDown();
    }
}

TEST_F(RoutingFixture, AnEditInRuleModeReachesTheCore) {
    signInSynced("ann@example.test");
    connect(ProxyMode::rule);
    act(R"({"act":"routingUpsert","domain":"  Example.COM ","action":"direct"})");
    EXPECT_EQ(toast(), text(UserText::routingSaved));
    EXPECT_EQ(state().routingSyncState, "synced");
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"example.com"});
    ASSERT_EQ(core->reloaded.size(), 1u);
    EXPECT_EQ(core->reloaded[0].first, ProxyMode::rule);
    EXPECT_EQ(domains(core->reloaded[0].second), std::vector<std::string>{"example.com"});
    EXPECT_TRUE(logged("ok", text(UserText::routingHotReloaded)));

    const auto id = state().routing.rules[0].id;
    act(R"({"act":"routingMove","ruleId":)" + std::to_string(id) + R"(,"action":"proxy"})");
    EXPECT_EQ(state().routing.rules[0].action, AccountRoutingAction::proxy);
    act(R"({"act":"routingDefault","action":"DIRECT"})");
    EXPECT_EQ(state().routing.defaultAction, AccountRoutingAction::direct);
    act(R"({"act":"routingDelete","ruleId":)" + std::to_string(id) + "}");
    EXPECT_TRUE(state().routing.rules.empty());
    EXPECT_EQ(core->reloaded.size(), 4u);
}

TEST_F(RoutingFixture, APreviewShowsTheServicesReading) {
    signInSynced("ann@example.test");
    act(R"({"act":"routingNormalize","input":" https://WWW.Shop.example.com/path "})");
    const auto& preview = state().routingPreview;
    EXPECT_EQ(json::text(preview.if_contains("domain")), "example.com");
    EXPECT_EQ(json::text(preview.if_contains("exactDomain")), "www.shop.example.com");
    act(R"({"act":"routingNormalize","input":"not a domain"})");
    EXPECT_EQ(toast(), text(UserText::routingPreviewFailed) + "Enter a valid domain");
    act(R"({"act":"routingNormalize","input":" \n "})");
    EXPECT_EQ(toast(), text(UserText::routingEmptyInput));
}

TEST_F(RoutingFixture, AConflictRefetchesOnceAndIsNotSentAgain) {
    const auto user = signInSynced("ann@example.test");
    (void)service().upsertRule(user, "other.example", "proxy", std::nullopt);
    const auto editsBefore = service().editRequests();
    act(R"({"act":"routingUpsert","domain":"mine.example","action":"PROXY"})");
    EXPECT_EQ(toast(), text(UserText::routingChangedElsewhere));
    EXPECT_EQ(service().editRequests(), editsBefore + 1);
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"other.example"});
    EXPECT_EQ(state().routingSyncState, "synced");
}

TEST_F(RoutingFixture, ARefusedReloadPutsTheRoutingAndTheCacheBack) {
    const auto user = signIn("ann@example.test");
    (void)service().upsertRule(user, "kept.example", "proxy", std::nullopt);
    routing().advanceRoutingScope(true);
    runFlow(routing().pollRoutingRevision());
    const AccountRoutingSnapshot before = state().routing;
    connect(ProxyMode::rule);
    core->reloads.push_back(Error("RuntimeConfigReloadRecovered", 66, "refused by the core"));
    act(R"({"act":"routingUpsert","domain":"new.example","action":"DIRECT"})");
    EXPECT_EQ(toast(), text(UserText::routingSavedNotApplied));
    EXPECT_EQ(state().routingSyncState, "saved-local-apply-failed");
    EXPECT_EQ(state().routing, before);
    EXPECT_EQ(cached("ann@example.test"), before);
    EXPECT_TRUE(logged("warn", text(UserText::routingApplyFailed)));
    EXPECT_EQ(service().revision(user), before.revision + 1) << "the service kept the edit";
    EXPECT_TRUE(state().connected);
}

// "Rule saved, but local apply failed. Please retry.": the retry fetches the saved rules again
// and applies them, so the rules do not stay locked once the cause is gone.
TEST_F(RoutingFixture, ARetryAfterAPutBackApplyAppliesTheSavedRulesAgain) {
    const auto user = signInSynced("ann@example.test");
    connect(ProxyMode::rule);
    core->trafficChecks.push_back(Error("Runtime", 52, "the check did not get through"));
    act(R"({"act":"routingUpsert","domain":"new.example","action":"DIRECT"})");
    ASSERT_EQ(state().routingSyncState, "saved-local-apply-failed");
    ASSERT_TRUE(domains(state().routing).empty());

    act(R"({"act":"routingRetry"})");
    EXPECT_EQ(state().routingSyncState, "synced");
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"new.example"});
    EXPECT_EQ(state().routing.revision, service().revision(user));
    EXPECT_EQ(cached("ann@example.test"), state().routing);
    ASSERT_EQ(core->reloaded.size(), 2u);
    EXPECT_EQ(domains(core->reloaded[1].second), std::vector<std::string>{"new.example"});
    EXPECT_TRUE(snapshot().at("routingEditable").as_bool());

    // Synced, a retry sends nothing.
    const auto checks = requestsTo("/me/routing-rules/revision");
    act(R"({"act":"routingRetry"})");
    EXPECT_EQ(requestsTo("/me/routing-rules/revision"), checks);
}

// A service whose rules went back to an older revision (a restore) while we hold a newer one:
// the routing in force stays, and the check ends as a failed sync instead of "syncing" for good.
TEST_F(RoutingFixture, AServiceBehindOurRevisionEndsTheCheckAsAFailedSync) {
    signInSynced("ann@example.test");
    AccountRoutingSnapshot ahead = state().routing;
    ahead.revision += 5;
    ahead.rules = {{4, "kept.example", "kept.example", AccountRoutingAction::direct, "", ""}};
    auto accept = [&]() -> asio::awaitable<void> {
        (void)co_await routing().acceptRoutingSnapshot(ahead, state().routing, true,
                                                       routing().routingRequestScope());
    };
    runFlow(accept());
    ASSERT_EQ(state().routing.revision, ahead.revision);

    struct Case {
        bool beforeRuleMode;
        std::string state;
        UserText line;
    };
    for (const Case& c : {Case{true, "offline-cache", UserText::routingOffline},
                          Case{false, "stale-cache", UserText::routingSyncFailed}}) {
        runFlow(c.beforeRuleMode ? routing().refreshRoutingBeforeRuleMode()
                                 : routing().pollRoutingRevision());
        EXPECT_EQ(state().routingSyncState, c.state);
        EXPECT_TRUE(logged("warn", text(c.line)));
        EXPECT_EQ(state().routing, ahead);
        EXPECT_EQ(cached("ann@example.test"), ahead);
    }
}

TEST_F(RoutingFixture, EditsAreRefusedUntilSyncedAndBadActsDoNothing) {
    const auto user = signIn("ann@example.test");
    routing().advanceRoutingScope(true);
    act(R"({"act":"routingUpsert","domain":"a.example","action":"PROXY"})");
    EXPECT_EQ(toast(), text(UserText::routingNotSynced));
    runFlow(routing().pollRoutingRevision());
    const auto edits = service().editRequests();
    const auto logs = state().logs.size();
    act(R"({"act":"routingUpsert","domain":"a.example","action":"BLOCK"})");
    act(R"({"act":"routingMove","ruleId":0,"action":"PROXY"})");
    act(R"({"act":"routingDelete","ruleId":-3})");
    act(R"({"act":"routingNoSuchThing","ruleId":3})");
    EXPECT_EQ(service().editRequests(), edits);
    EXPECT_EQ(state().logs.size(), logs);
    (void)user;
}

TEST_F(RoutingFixture, AnUnauthorizedCheckRefreshesTheTokenOrEndsTheSession) {
    // Not terminal: reported at once, then a refresh and a new check in the background.
    signInSynced("ann@example.test");
    model->set(&AppState::token, std::string("stale-access"));
    routing().advanceRoutingScope(true);
    runFlow(routing().pollRoutingRevision());
    EXPECT_TRUE(logged("warn", text(UserText::routingSyncFailed)));
    ASSERT_TRUE(actor.runUntil([&] { return state().routingSyncState == "synced"; }, 30s));
    EXPECT_NE(state().token, "stale-access");
    EXPECT_TRUE(terminations.empty());

    // Terminal: nothing said by the check; the refused refresh ends the session.
    TearDown();
    SetUp();
    signInSynced("bob@example.test");
    standins::service::AccountDataStore::FeedSwitch revoked;
    revoked.failStatus = 401;
    revoked.failCode = "AUTH_SESSION_REVOKED";
    data().setFeedSwitch("/me/routing-rules/revision", revoked);
    standin->accounts().revokeSession(state().refreshToken);
    runFlow(routing().pollRoutingRevision());
    EXPECT_FALSE(logged("warn", text(UserText::routingSyncFailed)));
    ASSERT_TRUE(actor.runUntil([&] { return !terminations.empty(); }, 30s));
    EXPECT_EQ(terminations[0], AccountArea::sessionEndedText("en"));
}

TEST_F(RoutingFixture, SignedOutNothingIsSent) {
    runFlow(routing().pollRoutingRevision());
    runFlow(routing().refreshRoutingBeforeRuleMode());
    EXPECT_EQ(requestsTo("/me/routing-rules/revision"), 0u);
    EXPECT_EQ(state().routingSyncState, "offline-cache");
}

TEST_F(RoutingFixture, TheCheckBeforeRuleModeSaysOfflineWhenItFails) {
    signInSynced("ann@example.test");
    standins::service::AccountDataStore::FeedSwitch down;
    down.failStatus = 503;
    data().setFeedSwitch("/me/routing-rules/revision", down);
    runFlow(routing().refreshRoutingBeforeRuleMode());
    EXPECT_EQ(state().routingSyncState, "offline-cache");
    EXPECT_TRUE(logged("warn", text(UserText::routingOffline)));
    runFlow(routing().pollRoutingRevision());
    EXPECT_EQ(state().routingSyncState, "stale-cache");
}

TEST_F(RoutingFixture, GuestRulesSurviveARestartAndASecondEditWhileApplyingIsDropped) {
    model->guest().applyGuestAuthorization(GuestAuthorization{});
    EXPECT_EQ(state().routingSyncState, "local");
    connect(ProxyMode::global);
    core->duringReload = [this]() -> asio::awaitable<void> {
        co_await routing().upsertRoutingRule("second.example", AccountRoutingAction::proxy);
    };
    act(R"({"act":"routingUpsert","domain":" https://Shop.Example.com:8443/a?b ","action":"direct"})");
    core->duringReload = nullptr;
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"shop.example.com"});
    EXPECT_EQ(state().routing.revision, 1);
    EXPECT_EQ(core->reloaded.size(), 1u);
    EXPECT_EQ(core->reloaded[0].first, ProxyMode::global);
    act(R"({"act":"routingUpsert","domain":"not_valid","action":"direct"})");
    EXPECT_EQ(toast(), "Enter a valid website domain or HTTPS URL.");

    // A new model over the same settings: the guest set comes back.
    const std::string apiBase = state().apiBase;
    TearDown();
    SetUp();
    model->set(&AppState::apiBase, apiBase);
    model->guest().applyGuestAuthorization(GuestAuthorization{});
    EXPECT_EQ(domains(state().routing), std::vector<std::string>{"shop.example.com"});
    EXPECT_EQ(state().routingSyncState, "local");
}

TEST_F(RoutingFixture, ApplicationRulesApplyInGlobalModeToo) {
    connect(ProxyMode::global);
    act(R"({"act":"applicationRoutingAdd","applicationDisplayName":"Fox","applicationBundleIdentifier":"firefox.desktop","applicationProcessName":"firefox","action":"direct"})");
    EXPECT_EQ(toast(), text(UserText::routingApplicationSaved));
    ASSERT_EQ(core->reloaded.size(), 1u);
    EXPECT_EQ(core->reloaded[0].first, ProxyMode::global);
    ASSERT_EQ(core->reloaded[0].second.applicationRules.size(), 1u);
    const auto page = snapshot();
    const auto& rules = page.at("applicationRoutingRules").as_array();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].as_object().at("processName").as_string(), "firefox");
    EXPECT_EQ(rules[0].as_object().at("action").as_string(), "DIRECT");
    EXPECT_TRUE(page.at("routing").as_object().empty()) << "signed out and no guest: not shown";
}

// A catalogue of one program and the icon names of two.
class IconNamingDiscovery final : public ApplicationDiscovery {
public:
    std::vector<MacApplicationInfo> list() override {
        return {MacApplicationInfo::make("Mail", "mail.desktop", "mail", true)};
    }
    std::optional<MacApplicationInfo> applicationAtPath(const std::string&) override {
        return std::nullopt;
    }
    std::map<std::string, std::string> iconNames(const std::vector<std::string>& ids) override {
        std::map<std::string, std::string> out;
        for (const auto& id : ids) {
            if (id == "firefox.desktop") out.emplace(id, "fox-icon");
            if (id == "mail.desktop") out.emplace(id, "mail-icon");
        }
        return out;
    }
};

TEST_F(RoutingFixture, IconsAreAskedForWhenRulesOrTheCatalogueChangeAndMissesWait) {
    desktop.setIconAnswer("fox-icon", "data:image/png;base64,Rk9Y");
    routing().setApplicationDiscovery(std::make_shared<IconNamingDiscovery>());
    actor.poll();
    EXPECT_TRUE(desktop.iconRequests().empty()) << "nothing to draw yet";
    // The icon names come from the discovery's worker.
    const auto requestsReach = [this](std::size_t count) {
        return actor.runUntil([&] { return desktop.iconRequests().size() == count; },
                              std::chrono::seconds(10));
    };
    const auto icons = [this](const char* list) {
        std::map<std::string, std::string> out;
        const auto page = snapshot();
        for (const auto& entry : page.at(list).as_array())
            out.emplace(json::text(entry.as_object().if_contains("bundleIdentifier")),
                        json::text(entry.as_object().if_contains("icon")));
        return out;
    };

    act(R"({"act":"applicationRoutingAdd","applicationDisplayName":"Fox","applicationBundleIdentifier":"firefox.desktop","applicationProcessName":"firefox","action":"direct"})");
    ASSERT_TRUE(requestsReach(1));
    EXPECT_EQ(desktop.iconRequests()[0],
              (std::vector<desktop::IconRenderRequest>{{"firefox.desktop", "fox-icon"}}));
    EXPECT_EQ(icons("applicationRoutingRules").at("firefox.desktop"), "data:image/png;base64,Rk9Y");

    // The catalogue's program has no icon yet: asked for once, then the miss is kept.
    act(R"({"act":"applicationRoutingCatalog"})");
    ASSERT_TRUE(requestsReach(2));
    EXPECT_EQ(desktop.iconRequests()[1].size(), 2u);
    desktop.setIconAnswer("mail-icon", "data:image/png;base64,TUFJTA==");
    model->requestSnapshotPush();
    EXPECT_EQ(icons("applicationCatalog").at("mail.desktop"), "");
    EXPECT_EQ(desktop.iconRequests().size(), 2u) << "snapshots only read the cache";

    act(R"({"act":"applicationRoutingCatalog"})");
    ASSERT_TRUE(requestsReach(3));
    EXPECT_EQ(icons("applicationCatalog").at("mail.desktop"), "data:image/png;base64,TUFJTA==");
    EXPECT_EQ(icons("applicationRoutingRules").at("firefox.desktop"), "data:image/png;base64,Rk9Y");
    // The pushed text keeps the lists' text between changes; it reads as the object does.
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));

    act(R"({"act":"applicationRoutingDelete","applicationProcessName":"firefox"})");
    ASSERT_TRUE(requestsReach(4));
    EXPECT_EQ(desktop.iconRequests()[3],
              (std::vector<desktop::IconRenderRequest>{{"mail.desktop", "mail-icon"}}));
    EXPECT_TRUE(icons("applicationRoutingRules").empty());
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
}

// The lists' text copies plain icons in unscanned: names that look like the icon's key and icons
// that need escaping still read as the object does.
TEST_F(RoutingFixture, TheListsTextReadsAsTheObjectWhateverTheTexts) {
    desktop.setIconAnswer("fox-icon", "data:image/png;base64,Rk9Y");
    desktop.setIconAnswer("mail-icon", "data:\"quoted\\\u00e9");
    routing().setApplicationDiscovery(std::make_shared<IconNamingDiscovery>());
    act(R"({"act":"applicationRoutingAdd","applicationDisplayName":"Fox ,\"icon\":\"x","applicationBundleIdentifier":"firefox.desktop","applicationProcessName":"firefox","action":"direct"})");
    act(R"({"act":"applicationRoutingAdd","applicationDisplayName":"Mail","applicationBundleIdentifier":"mail.desktop","applicationProcessName":"mail","action":"proxy"})");
    ASSERT_TRUE(actor.runUntil([&] { return !routing().iconDataURL("mail.desktop").empty(); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(model->webSnapshotText(), boost::json::serialize(model->webSnapshot()));
    const auto page = snapshot();
    const auto& rules = page.at("applicationRoutingRules").as_array();
    ASSERT_EQ(rules.size(), 2u);
    for (const auto& rule : rules) {
        const auto& entry = rule.as_object();
        const std::string id = json::text(entry.if_contains("bundleIdentifier"));
        EXPECT_EQ(json::text(entry.if_contains("icon")), routing().iconDataURL(id)) << id;
    }
}

}  // namespace
}  // namespace tavrin::testing
