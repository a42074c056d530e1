// The release check driven through the page's bridge against the stand-in's scripted release over
// loopback TLS: the decision in the snapshot, its cache across a restart, the toasts and a
// required update's hold on the connection.
#include "TAVRINMac/app/RunningIdentity.hpp"
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/TempDir.hpp"
#include "support/TestClock.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Records the connection's stops instead of stopping a runtime.
class RecordingConnection : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // Besides counting, it marks the connection stopped, so that model state moves on as after a
    // real stop. The required-update test depends on this: its second check must find nothing left
    // to stop.
    boost::asio::awaitable<Status> stopProxy(std::optional<bool>,
                                             std::optional<UsageReportSessionScope>) override {
        ++stops;
        markStopped();
        co_return Status();
    }
    // Counts the attempts that got past the checks ahead of the runtime, then fails, so no connect
    // in these tests can bring up a real one.
    boost::asio::awaitable<Status> startConnectionRuntime(UsageReportSessionScope, ProxyMode,
                                                          ProxyNode) override {
        ++runtimeStarts;
        co_return Error("Test", 1, "no runtime here");
    }
    int stops = 0;
    int runtimeStarts = 0;
};

// Fixture joining a real AppModel to a local service. Member order matters: members are destroyed
// in reverse, so the model goes before the HTTP client, port and actor it reaches through raw
// pointers.
struct UpdateCheckBridge : ::testing::Test {
    static constexpr const char* host = "api.tavrin-a.test";

    MainActor actor;
    desktop::RecordingDesktopPort port;
    TempDir dir;
    std::filesystem::path releaseDir = dir / "release";
    std::unique_ptr<standins::service::ServiceAPIStandin> standin;
    std::unique_ptr<platform::HTTPClient> http;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Held by the fixture and not by the model, so what one model saves here can be read by the
    // next one that makeModel builds.
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();
    // Non-owning view of the area handed to the current model. Each makeModel replaces it, so a
    // copy taken earlier must not be used after a restart.
    RecordingConnection* connection = nullptr;
    // Lines from the update log in order of arrival. It is not cleared by makeModel, so it spans
    // restarts within one test.
    std::vector<std::string> updateLog;

    void SetUp() override {
        std::filesystem::create_directories(releaseDir);
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.serveMirrors = false;
        options.releaseFolder = releaseDir;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error().localizedDescription;
        standin = std::move(*started);
        http = standins::service::standinHTTPClient(*standin);
        makeModel();
    }

    // A fresh model over the same settings: what a restart sees.
    void makeModel() {
        // Lets go of the old model before the new one is built, so the fixture does not keep two
        // models over the same settings and secrets.
        model.reset();
        AppModel::AreaFactories factories;
        factories.connection = [this](AppModel& m) {
            auto area = std::make_unique<RecordingConnection>(m);
            // The raw pointer has to be taken before the area is returned, because ownership then
            // passes to the model.
            connection = area.get();
            return area;
        };
        AppModel::AccountServices account;
        // The transport captures the client's plain pointer and not the fixture's unique_ptr, so
        // the client must stay alive as long as the model can send requests.
        platform::HTTPClient* raw = http.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        // The account API runs on the system clock, while the model itself gets the test clock
        // passed in below.
        account.api.clock = std::make_shared<SystemClock>();
        model =
            std::make_shared<AppModel>(AppModel::Services{&actor, &port, settings, secrets, clock},
                                       std::move(factories), std::move(account));
        // A new model has none of the state set on the previous one, so the base address and
        // device id are set again each time. The device id is what the query test expects back as
        // clientId.
        model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
        model->set(&AppState::deviceId, std::string("DEV-1"));
        // Installed after construction, so lines logged while the model is being built are not
        // captured.
        model->updates().persistentLog = [this](std::string_view line) {
            updateLog.emplace_back(line);
        };
    }

    // Replaces the whole release file. The stream is a temporary, so it is closed at the end of
    // the statement and the next check reads complete content. The extra text lands after the last
    // field and must therefore start with a comma, as in ,"checkFault":"serverError". The checksum
    // is written in upper case on purpose for the test that expects lower case back.
    void publish(const std::string& level, const std::string& extra = "") {
        std::ofstream(releaseDir / "release.json")
            << R"({"level":")" << level
            << R"(","version":"9.1.0","build":"910","notes":"Faster.","fileName":"TAVRIN-9.1.0.zip",)"
            << R"("fileSize":1234,"sha256":")" << std::string(64, 'A')
            << R"(","url":"https://releases.tavrin-a.test/TAVRIN-9.1.0.zip")" << extra << "}";
    }

    // Sends one page message through the dispatcher and drives the actor until its coroutine has
    // finished or 60 seconds have passed. The assertions return from this helper alone, so a
    // failure here is recorded while the calling test carries on.
    void act(const std::string& json) {
        auto flow =
            bridge::BridgeDispatcher::dispatch(model, hooks, boost::json::parse(json).as_object());
        auto done = spawn(actor.executor(), std::move(flow));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, 60s)) << json;
        ASSERT_FALSE(done->error) << json;
        // Runs what the flow left queued on the actor, so that callers read state and snapshots
        // after that work and not before it.
        actor.poll();
    }
    // Calls the check directly, without the bridge, with the silent flag set. The argument says
    // whether a recommended update may be presented: false leaves it hidden and true shows it.
    void silentCheck(std::optional<bool> present) {
        auto done = spawn(actor.executor(), model->updates().checkUpdate(true, present));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, 60s));
        actor.poll();
    }

    // Before anything has been sent to the port this gives an empty object, so lookups find no key
    // instead of parsing missing text.
    boost::json::object snapshot() const {
        const auto text = port.lastSnapshot();
        return text ? boost::json::parse(*text).as_object() : boost::json::object{};
    }
    boost::json::object decisionSnapshot() const {
        return json::asObject(snapshot().if_contains("updateDecision"));
    }
    std::string toastText() const {
        return json::text(model->state().toast.if_contains("message"));
    }
    std::string toastLevel() const { return json::text(model->state().toast.if_contains("level")); }
    std::size_t checks() const { return standin->requestCount(host, "/api/releases/check-update"); }
    // Matches a complete line, so a decision logged with a different or missing target does not
    // count.
    bool logged(const std::string& line) const {
        return std::find(updateLog.begin(), updateLog.end(), line) != updateLog.end();
    }
};

TEST_F(UpdateCheckBridge, AManualCheckPublishesEachLevelWithItsToast) {
    // One published level with the toast, visibility flag and log line it must lead to.
    struct Case {
        const char* level;
        const char* toastLevel;
        const char* toast;
        bool visible;
        const char* logLine;
    };
    // A required update is not flagged as a visible recommendation, so its flag is false like that
    // of "none". Its toast carries the version in brackets at the end.
    const Case cases[] = {
        {"none", "ok", "You are on the latest version", false, "Release update decision=none"},
        {"recommended", "warn", "Update available: 9.1.0", true,
         "Release update decision=recommended target=9.1.0"},
        {"required", "warn", "This version is no longer supported. Please update. (9.1.0)", false,
         "Release update decision=required target=9.1.0"},
    };
    // The rounds share one model, so each check must also replace the decision left by the round
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        publish(c.level);
        act(R"({"act":"checkUpdate"})");
        const auto decision = decisionSnapshot();
        EXPECT_EQ(json::text(decision.if_contains("level")), c.level);
        EXPECT_EQ(json::boolValue(decision.if_contains("recommendedVisible")), c.visible);
        EXPECT_EQ(json::text(decision.if_contains("checkFailure")), "");
        EXPECT_EQ(toastLevel(), c.toastLevel);
        EXPECT_EQ(toastText(), c.toast);
        EXPECT_TRUE(logged(c.logLine));
        const auto info = json::asObject(snapshot().if_contains("releaseInfo"));
        // With nothing on offer there are no release details to compare.
        if (std::string(c.level) == "none") continue;
        EXPECT_EQ(json::text(info.if_contains("latestVersion")), "9.1.0");
        EXPECT_EQ(json::text(info.if_contains("download_url")),
                  "https://releases.tavrin-a.test/TAVRIN-9.1.0.zip");
        // The file publishes 64 upper-case letters and the page receives them in lower case, so
        // the checksum is normalised on the way in.
        EXPECT_EQ(json::text(info.if_contains("sha256")), std::string(64, 'a'));
        EXPECT_EQ(info.at("fileSize"), 1234);
        EXPECT_EQ(info.at("hasUpdate"), true);
    }
}

TEST_F(UpdateCheckBridge, TheServiceOffersNothingToAClientAlreadyAtTheReleasesBuild) {
    // The release this client was installed from, still published after the update.
    std::ofstream(releaseDir / "release.json")
        << R"({"level":"recommended","version":"9.1.0","build":")" << app::runningIdentity().build
        << R"(","fileName":"TAVRIN-9.1.0.zip","fileSize":1234,)"
        << R"("sha256":")" << std::string(64, 'A')
        << R"(","url":"https://releases.tavrin-a.test/TAVRIN-9.1.0.zip"})";
    // The file says "recommended", yet the answer is "none", because the published build equals
    // the one the client sends with its query.
    act(R"({"act":"checkUpdate"})");
    EXPECT_EQ(json::text(decisionSnapshot().if_contains("level")), "none");
    EXPECT_EQ(toastText(), "You are on the latest version");
}

TEST_F(UpdateCheckBridge, TheQueryNamesThisSystemAndTheRunningInstallation) {
    publish("none");
    act(R"({"act":"checkUpdate"})");
    const auto requests = standin->requests(host);
    ASSERT_FALSE(requests.empty());
    const auto& request = requests.back();
    // The base address ends in /api/v1, but the check goes to the path without the version, in
    // line with the root cases at the end.
    EXPECT_EQ(request.path, "/api/releases/check-update");
    // The check is made without an account, which is why its result can outlive a sign-out.
    EXPECT_FALSE(request.header("Authorization"));
    auto target = boost::urls::parse_origin_form(request.target);
    ASSERT_TRUE(target);
    std::map<std::string, std::string> values;
    // Values are decoded into a map. A parameter missing from the query then reads as an empty
    // string and fails its comparison below.
    for (const auto& param : target->params()) values[param.key] = param.value;
    EXPECT_EQ(values["platform"], "linux");
    EXPECT_EQ(values["arch"], ClientReleaseArchitecture::current());
    EXPECT_EQ(values["currentVersion"], app::runningIdentity().version);
    EXPECT_EQ(values["currentBuild"], app::runningIdentity().build);
    EXPECT_EQ(values["clientId"], "DEV-1");
    // Two dots mean a three-part system version such as 6.8.0.
    EXPECT_EQ(std::count(values["osVersion"].begin(), values["osVersion"].end(), '.'), 2);
}

TEST_F(UpdateCheckBridge, ARequiredUpdateEndsTheConnectionAndTheConnectIntent) {
    publish("required");
    model->set(&AppState::connected, true);
    CancellationHandle autoConnect;
    // The test keeps its own handle to the same task, so it can still see the cancellation after
    // the area has dropped its copy.
    connection->startupAutoConnectTask = autoConnect;
    // Even with presentation turned off, a required answer has to act on the live connection.
    silentCheck(false);
    EXPECT_EQ(connection->stops, 1);
    EXPECT_TRUE(autoConnect.isCancelled());
    EXPECT_FALSE(connection->startupAutoConnectTask);
    // Even silent, the update is announced, as the reason the connection ended.
    EXPECT_EQ(toastLevel(), "warn");
    EXPECT_EQ(toastText(), "This version is no longer supported. Please update. (9.1.0)");

    // Disconnected, nothing is stopped again.
    silentCheck(false);
    // The first stop marked the connection as stopped, so the same answer finds nothing to end and
    // the count stays at 1.
    EXPECT_EQ(connection->stops, 1);
}

TEST_F(UpdateCheckBridge, ConnectingIsRefusedUntilACheckAnswersThatNoUpdateIsRequired) {
    publish("required");
    // Calls startProxy directly, without the bridge, so what is tested is the gate inside the
    // connection area itself.
    const auto connect = [&] {
        auto done = spawn(actor.executor(), connection->startProxy());
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, 60s));
        actor.poll();
    };
    const auto before = checks();
    connect();
    // The model has no decision yet, so the attempt itself has to ask the service, and it asks
    // once.
    EXPECT_EQ(checks(), before + 1);
    EXPECT_EQ(connection->runtimeStarts, 0);
    // The in-flight flag must be released after a refusal, or it would go on reporting a check
    // that has ended.
    EXPECT_FALSE(model->updates().updateCheckInFlight);
    ASSERT_TRUE(model->state().releaseDecision);
    EXPECT_TRUE(model->state().releaseDecision->isRequired());

    // The service cannot be reached: the cached requirement still holds.
    publish("none", R"(,"checkFault":"serverError")");
    // The fault turns the answer into a failure although the file says "none", so that level must
    // not lift the requirement.
    connect();
    EXPECT_EQ(connection->runtimeStarts, 0);

    publish("none");
    connect();
    // The answer "none" replaces the stored decision instead of removing it, so there is still an
    // object to ask. Runtime starts are not asserted here, as a signed-out client stops at the
    // sign-in gate.
    EXPECT_FALSE(model->state().releaseDecision->isRequired());
}

TEST_F(UpdateCheckBridge, AConnectRefusedForTheUpdateSaysWhyWhereAFailedStartDoes) {
    const std::string refusal = "Install the required update before connecting";
    publish("required");
    // A reason left by an earlier attempt must not stand for this one.
    model->set(&AppState::errorMessage, std::string("Proxy start failed: an older reason"));
    // Goes through the page's own toggle, so the refusal is followed all the way to the snapshot,
    // the toast and the log.
    act(R"({"act":"toggle"})");
    EXPECT_EQ(connection->runtimeStarts, 0);
    EXPECT_EQ(json::text(snapshot().if_contains("errorMessage")), refusal);
    EXPECT_EQ(toastLevel(), "warn");
    EXPECT_EQ(toastText(), refusal);
    const auto& logs = model->state().logs;
    // The refusal appears both as the error message and as a toast, but must be logged once and
    // not once for each.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [&](const auto& line) { return line.message == refusal; }),
              1);

    // Once nothing is required the next attempt goes on (here to the sign-in gate, which shows
    // the account page) and the refusal no longer stands.
    publish("none");
    act(R"({"act":"toggle"})");
    EXPECT_EQ(json::text(snapshot().if_contains("errorMessage")), "");
    EXPECT_EQ(model->state().page, TeskPage::account);
}

TEST_F(UpdateCheckBridge, AFailedCheckKeepsTheDecisionItHad) {
    publish("required");
    // Puts a required decision in place first, so there is something for the failures below to
    // keep.
    silentCheck(false);
    ASSERT_TRUE(model->state().releaseDecision);
    // Three ways for an answer to be unusable. The second value of each pair is not used.
    const std::pair<const char*, const char*> faults[] = {
        {"serverError", nullptr}, {"noFlag", nullptr}, {"dataNotObject", nullptr}};
    for (const auto& [fault, unused] : faults) {
        SCOPED_TRACE(fault);
        // Builds, for example, ,"checkFault":"noFlag" to follow the last field. The level is
        // "none", so a fault that was ignored would show up as the requirement being lost.
        publish("none", std::string(R"(,"checkFault":")") + fault + "\"");
        // Taken inside the loop, because the log grows with every round.
        const auto before = model->state().logs.size();
        act(R"({"act":"checkUpdate"})");
        ASSERT_TRUE(model->state().releaseDecision);
        EXPECT_TRUE(model->state().releaseDecision->isRequired());
        EXPECT_NE(model->state().updateCheckFailure, "");
        EXPECT_EQ(toastLevel(), "err");
        EXPECT_EQ(toastText().rfind("Failed to check for updates: ", 0), 0u) << toastText();
        // The explicit line and the toast's own.
        EXPECT_EQ(model->state().logs.size(), before + 2);
        // The text after this prefix varies with the fault, so only the start is compared. It
        // records that a required decision was still held when the check failed.
        EXPECT_EQ(updateLog.back().rfind("Release update check failed cachedRequired=true: ", 0),
                  0u)
            << updateLog.back();
    }
    // A silent failure logs once and shows nothing.
    model->set(&AppState::toast, boost::json::object{});
    // Counted after the toast is cleared, so both the log growth and the empty toast below belong
    // to the silent check alone.
    const auto before = model->state().logs.size();
    silentCheck(false);
    EXPECT_EQ(model->state().logs.size(), before + 1);
    EXPECT_EQ(toastText(), "");
}

TEST_F(UpdateCheckBridge, TheDecisionSurvivesARestartOfThisBuildOnly) {
    publish("required");
    silentCheck(false);
    // The check itself must have written the decision to settings, since nothing here saves it
    // explicitly.
    const auto cached = settings->optionalString(UpdatesArea::updateDecisionCacheKey);
    ASSERT_TRUE(cached);

    makeModel();
    // A new model starts without a decision. Restoring is a separate step that the test has to
    // call, and it sends no request.
    model->updates().restoreCachedUpdateDecision();
    ASSERT_TRUE(model->state().releaseDecision);
    EXPECT_TRUE(model->state().releaseDecision->isRequired());
    // The model's state names this field downloadUrl, whereas the snapshot sent to the page calls
    // it download_url.
    EXPECT_EQ(json::text(model->state().releaseInfo.if_contains("downloadUrl")),
              "https://releases.tavrin-a.test/TAVRIN-9.1.0.zip");
    EXPECT_EQ(
        updateLog.back().rfind("Restored cached release update decision=required checkedAt=", 0),
        0u);

    // Cached by another build: ignored, logged, left in place.
    settings->set(UpdatesArea::updateDecisionBuildKey, boost::json::string("another-build"));
    // The build key alone was changed, so the cached decision is still readable and is turned down
    // purely because the build differs.
    makeModel();
    model->updates().restoreCachedUpdateDecision();
    EXPECT_FALSE(model->state().releaseDecision);
    EXPECT_TRUE(logged("Ignored cached release update decision for a different client version"));
    // The entry stays in settings even though this model did not take it.
    EXPECT_TRUE(settings->optionalString(UpdatesArea::updateDecisionCacheKey));
}

TEST_F(UpdateCheckBridge, ARecommendedUpdateIsShownAsItsTriggerAsksAndDismissedUntilLater) {
    publish("recommended");
    // The decision is stored although nothing is shown, so a later trigger can still present it.
    silentCheck(false);  // the connection gate
    EXPECT_FALSE(model->state().recommendedUpdateVisible);
    silentCheck(true);  // start-up with automatic checks on
    EXPECT_TRUE(model->state().recommendedUpdateVisible);
    act(R"({"act":"dismissRecommendedUpdate"})");
    EXPECT_FALSE(model->state().recommendedUpdateVisible);
    // Dismissing hides the notice and leaves the decision in place, so the update can still be
    // offered.
    EXPECT_TRUE(model->state().releaseDecision);
    // The test does not move its clock, so the recorded moment must equal the current one exactly.
    EXPECT_EQ(model->updates().lastRecommendedPresentationAt, clock->now());
    act(R"({"act":"checkUpdate"})");
    // A manual check brings the notice back straight after a dismissal, with no time having
    // passed.
    EXPECT_TRUE(model->state().recommendedUpdateVisible);
}

// The check asks without an account, so what it found is no account's: the update the page
// offers after a sign-in, a change of account or a sign-out is still the one it installs.
TEST_F(UpdateCheckBridge, TheReleaseFoundStaysInstallableAcrossAccountChanges) {
    // The guest suite checks the sign-in's device proof; here only the sign-in matters.
    standin->guest().setSignInProofs(standins::service::GuestAccessStore::SignInProofs::unchecked);
    standin->accounts().addUser("a@tavrin.test", "Secret-pass-1");
    standin->accounts().addUser("b@tavrin.test", "Secret-pass-2");
    publish("recommended");
    silentCheck(true);  // start-up with automatic checks on
    ASSERT_TRUE(model->state().recommendedUpdateVisible);
    // The message that would show if an account change had dropped the release. The loop checks
    // that it does not appear.
    const std::string noInstallable =
        "No installable update is available. Check for updates first.";
    // This log line is the evidence that an install began. The version and build in it come from
    // the published release.
    const std::string started = "Update stage=downloading target=9.1.0 build=910";
    const auto login = [&](const char* email, const char* password) {
        act(std::string(R"({"act":"login","email":")") + email + R"(","password":")" + password +
            R"("})");
    };
    // One account change, how to make it, and whether the model must be signed in afterwards.
    struct Change {
        const char* name;
        std::function<void()> run;
        bool signedIn;
    };
    // The order matters, as each step starts from the state the previous one left. Ending the
    // session and signing out both follow a sign-in.
    const Change changes[] = {
        {"signing in", [&] { login("a@tavrin.test", "Secret-pass-1"); }, true},
        {"another account signing in", [&] { login("b@tavrin.test", "Secret-pass-2"); }, true},
        {"the service ending the session",
         [&] { model->account().terminateSession("Your session has ended"); }, false},
        {"signing in again", [&] { login("a@tavrin.test", "Secret-pass-1"); }, true},
        {"signing out", [&] { act(R"({"act":"logout"})"); }, false},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.run();
        // Confirms that the account change really took place. Otherwise the checks below would
        // pass without having tested anything.
        ASSERT_EQ(model->signedIn(), change.signedIn) << model->state().errorMessage;
        const auto info = json::asObject(snapshot().if_contains("releaseInfo"));
        EXPECT_EQ(json::text(info.if_contains("download_url")),
                  "https://releases.tavrin-a.test/TAVRIN-9.1.0.zip");
        EXPECT_TRUE(json::boolValue(decisionSnapshot().if_contains("recommendedVisible")));

        // The same line is logged in each round, so the test compares counts before and after
        // instead of looking for its presence.
        const auto before = std::count(updateLog.begin(), updateLog.end(), started);
        act(R"({"act":"installUpdate"})");
        // What is checked is that the install starts, not that it completes.
        EXPECT_EQ(std::count(updateLog.begin(), updateLog.end(), started), before + 1)
            << "the install did not start";
        EXPECT_NE(toastText(), noInstallable);
        EXPECT_EQ(json::text(decisionSnapshot().if_contains("checkFailure")), "");
    }
}

TEST_F(UpdateCheckBridge, NoCheckRunsWhileAnInstallationIsUnderWay) {
    publish("none");
    for (const char* phase : {"downloading", "restarting"}) {
        SCOPED_TRACE(phase);
        // The phase is written straight into the state, so no real download is needed to look like
        // one in progress.
        model->set(
            &AppState::updateState,
            boost::json::object{
                {"phase", phase}, {"progress", 0.2}, {"receivedBytes", 1}, {"totalBytes", 5}});
        const auto before = checks();
        act(R"({"act":"checkUpdate"})");
        // The action itself completes without error, so the unchanged request count is what shows
        // that the check was skipped.
        EXPECT_EQ(checks(), before);
        EXPECT_EQ(json::text(model->state().updateState.if_contains("phase")), phase);
    }
    // After a failed install, an update found resets the record; "cancelled" stays.
    publish("recommended");
    model->set(&AppState::updateState, boost::json::object{{"phase", "failed"}});
    act(R"({"act":"checkUpdate"})");
    // Unlike the two phases above, "failed" does not block a check, and finding an update returns
    // the phase to "idle".
    EXPECT_EQ(json::text(model->state().updateState.if_contains("phase")), "idle");
    model->set(&AppState::updateState, boost::json::object{{"phase", "cancelled"}});
    act(R"({"act":"checkUpdate"})");
    EXPECT_EQ(json::text(model->state().updateState.if_contains("phase")), "cancelled");
}

// The rewrite applies when the address ends in /api/v1, with or without a trailing slash, and the
// slash goes too. Another version, a longer path or a bare host comes back unchanged.
TEST(UpdateCheckRoot, OnlyTheVersionedAPIPathBecomesTheBareOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.tavrin-a.test/api/v1", "https://api.tavrin-a.test/api"},
        {"https://api.tavrin-a.test/api/v1/", "https://api.tavrin-a.test/api"},
        {"https://api.tavrin-a.test/api/v2", "https://api.tavrin-a.test/api/v2"},
        {"https://api.tavrin-a.test/api/v1/x", "https://api.tavrin-a.test/api/v1/x"},
        {"https://api.tavrin-a.test", "https://api.tavrin-a.test"},
    };
    for (const auto& [base, root] : cases) {
        EXPECT_EQ(UpdatesArea::releaseCheckRoot(base), root) << base;
    }
}

}  // namespace
}  // namespace tavrin::testing
