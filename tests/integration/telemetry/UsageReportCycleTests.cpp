// The usage report cycle over the real stand-in service on loopback TLS, with a real file outbox
// in a temporary folder; only the core's traffic totals are scripted.
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/telemetry/UsageReportOutbox.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"
#include "TAVRINMacRoutingCore/telemetry/UserDefaultsUsageReportRetryStorage.hpp"
#include "integration/accountdata/AccountDataFixture.hpp"
#include "support/TempDir.hpp"

#include <boost/json/serialize.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the usage report cycle through the model: a pending report is sent first; otherwise the
// core's totals are read, the growth over the baseline is stored as a report and sent, and
// acceptance removes it and moves the baseline. The fixture swaps in a connection area with
// scripted totals, so a test decides what the core counted and can change the state in mid-read.
// Results are checked in three places: the service's records, the outbox folder and the baselines
// in the settings.
constexpr const char* reportPath = "/client/usage/report";

// The core's cumulative totals, as the test scripts them; a hook runs while the read is under
// way (a mode switch, a sign-out).
class ScriptedTrafficConnection final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // The hook runs before anything is returned, so what it changes is already in force when the
    // cycle resumes with the totals. A set failure takes precedence over the totals.
    boost::asio::awaitable<Result<std::pair<double, double>>> runtimeTrafficTotals() override {
        ++reads;
        if (duringRead) duringRead();
        if (failure) co_return *failure;
        co_return totals;
    }
    // Upload first, then download, both as absolute figures: to report 100 more after 1500, a test
    // sets 1600.
    std::pair<double, double> totals{0, 0};
    std::optional<Error> failure;
    std::function<void()> duringRead;
    // Counts failed reads too; zero shows that a cycle stopped before measuring.
    int reads = 0;
};

class UsageReportCycle : public AccountDataFixture {
public:
    // The model owns the area through the returned pointer, and the fixture keeps only a raw one
    // to script it, so that pointer must not be used once the model has let the area go.
    void configureAreas(AppModel::AreaFactories& factories) override {
        factories.connection = [this](AppModel& owner) {
            auto area = std::make_unique<ScriptedTrafficConnection>(owner);
            connection = area.get();
            return area;
        };
    }

    // The storage is replaced before the sign-in and before the state says connected, so that
    // reports go to the temporary folder from the start.
    void SetUp() override {
        AccountDataFixture::SetUp();
        storage = std::make_shared<FileUsageReportRetryStorage>(dir.path(), "data/usage-outbox");
        model->telemetry().setUsageReportStorage(storage);
        userID = signIn("reporter@example.com");
        // The cycle needs a numeric id here and refuses a profile without one. This is not userID,
        // the id under which the service keeps its totals.
        model->set(&AppState::profile, boost::json::object{{"id", 42}});
        model->set(&AppState::connected, true);
        model->set(&AppState::language, std::string("en"));
    }

    void cycle(bool silent = true) { runFlow(model->telemetry().reportUsage(silent)); }

    UsageReportSessionScope scope() const { return model->connection().runtimeSessionScope(); }
    // Worked out anew at each call, so it follows the session scope of that moment and not the one
    // a report was stored under.
    std::string scopedKey() const { return usageReportRetryStorageKey(scope()); }
    // Draining first lets queued writes and removals finish; without it the read could see the
    // folder as it was before them. An empty result means that no report is pending, and a read
    // error fails the test as well.
    std::optional<std::string> pendingBytes() {
        model->telemetry().usageReportOutbox()->drain();
        auto bytes = storage->data(scopedKey());
        EXPECT_TRUE(bytes) << bytes.error().localizedDescription;
        return bytes ? *bytes : std::nullopt;
    }
    std::vector<standins::service::UsageReportBook::Received> received() const {
        return standin->usage().received();
    }
    // Gives an empty object when nothing has arrived, so lookups with if_contains find nothing
    // instead of failing on an empty list.
    boost::json::object lastBody() const {
        auto all = received();
        if (all.empty()) return {};
        return boost::json::parse(all.back().body).as_object();
    }
    void switchReports(standins::service::AccountDataStore::FeedSwitch feedSwitch) {
        data().setFeedSwitch(reportPath, feedSwitch);
    }
    double baseline(std::string_view key) const { return settingsStore->doubleValue(key); }

    TempDir dir;
    std::shared_ptr<FileUsageReportRetryStorage> storage;
    ScriptedTrafficConnection* connection = nullptr;
    std::string userID;
};

TEST_F(UsageReportCycle, ANewReportIsStoredSentWithItsNonceAndAcceptedOnce) {
    connection->totals = {1500, 2500};
    cycle();
    auto all = received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].retryToken) << "a nonced report carries no retry header";
    const auto body = lastBody();
    EXPECT_FALSE(json::text(body.if_contains("nonce")).empty());
    EXPECT_EQ(body.at("upload_bytes").to_number<std::int64_t>(), 1500);
    EXPECT_EQ(body.at("download_bytes").to_number<std::int64_t>(), 2500);
    EXPECT_EQ(json::text(body.if_contains("source")), "client-linux");
    EXPECT_EQ(json::text(body.if_contains("device_id")), "DEVICE-1");
    // Whole seconds, UTC.
    const auto recordedAt = json::text(body.if_contains("recorded_at"));
    // A form such as 2026-01-02T03:04:05Z has 10 characters of date, the T, 8 of time and the Z,
    // which makes 20; fractions of a second would lengthen it.
    EXPECT_EQ(recordedAt.size(), 20u) << recordedAt;
    EXPECT_EQ(recordedAt.back(), 'Z');

    EXPECT_EQ(standin->usage().totals(userID).reports, 1);
    EXPECT_EQ(pendingBytes(), std::nullopt) << "an accepted report leaves the outbox";
    // On acceptance the baseline becomes the totals the report was measured at, kept together with
    // the runtime epoch they belong to.
    EXPECT_EQ(baseline(TelemetryArea::baselineUploadKey), 1500);
    EXPECT_EQ(baseline(TelemetryArea::baselineDownloadKey), 2500);
    EXPECT_EQ(settingsStore->string(TelemetryArea::baselineRuntimeEpochKey),
              model->connection().usageRuntimeEpoch);
    // The live figures come from the service after the report.
    EXPECT_EQ(json::number(model->state().liveTraffic.if_contains("downloadBytes")), 2500);
    EXPECT_FALSE(model->telemetry().usageReportInFlight);

    // Only the growth since the accepted report goes next; nothing new, nothing sent.
    connection->totals = {1600, 2500};
    cycle();
    // The second report carries 1600 - 1500 = 100 up and 2500 - 2500 = 0 down, so growth in one
    // direction is enough, and the service adds up 1500 + 100.
    EXPECT_EQ(standin->usage().totals(userID).uploadBytes, 1600);
    connection->totals = {1600, 2500};
    cycle();
    EXPECT_EQ(received().size(), 2u) << "no growth: nothing to report";
    EXPECT_EQ(baseline(TelemetryArea::baselineUploadKey), 1600);
}

TEST_F(UsageReportCycle, NothingRunsWhenAnEntryConditionFails) {
    struct Case {
        const char* name;
        std::function<void(UsageReportCycle&)> arrange;
    };
    const Case cases[] = {
        {"not connected", [](UsageReportCycle& t) { t.model->set(&AppState::connected, false); }},
        {"signed out",
         [](UsageReportCycle& t) {
             // Both tokens go here, while the next case removes only the access token and keeps
             // the refresh token.
             t.model->set(&AppState::token, std::string());
             t.model->set(&AppState::refreshToken, std::string());
         }},
        {"no access token",
         [](UsageReportCycle& t) { t.model->set(&AppState::token, std::string()); }},
        {"user id 0",
         [](UsageReportCycle& t) { t.model->set(&AppState::profile, boost::json::object{}); }},
        {"non-finite user id",
         [](UsageReportCycle& t) {
             // The text "u1" does not read as a finite number, unlike the 42 set in SetUp.
             t.model->set(&AppState::profile, boost::json::object{{"id", "u1"}});
         }},
        {"mode switch in flight",
         [](UsageReportCycle& t) { t.connection->usageRuntimeTransitionInFlight = true; }},
    };
    // There is traffic to report, so a cycle that slipped past its entry conditions would show up
    // as a read and a request.
    connection->totals = {100, 100};
    for (const auto& c : cases) {
        // Saved before the case breaks its condition and put back after it, so that each case
        // fails on its own condition alone.
        const auto token = model->state().token;
        const auto refresh = model->state().refreshToken;
        const auto profile = model->state().profile;
        c.arrange(*this);
        cycle();
        EXPECT_EQ(connection->reads, 0) << c.name;
        EXPECT_FALSE(model->telemetry().usageReportInFlight) << c.name;
        model->set(&AppState::connected, true);
        model->set(&AppState::token, token);
        model->set(&AppState::refreshToken, refresh);
        model->set(&AppState::profile, profile);
        connection->usageRuntimeTransitionInFlight = false;
    }
    // A cycle already running keeps a second one out, and its flag stays up for it.
    model->telemetry().usageReportInFlight = true;
    cycle();
    EXPECT_EQ(connection->reads, 0);
    // The cycle that was kept out must not lower a flag it did not raise, or a third one could
    // start beside the first.
    EXPECT_TRUE(model->telemetry().usageReportInFlight);
    model->telemetry().usageReportInFlight = false;
    EXPECT_TRUE(received().empty());
}

TEST_F(UsageReportCycle, AFailedSendKeepsTheReportAndTheNextCycleSendsTheSameNonce) {
    connection->totals = {700, 300};
    standins::service::AccountDataStore::FeedSwitch failing;
    failing.failStatus = 503;
    switchReports(failing);
    // Not silent, so that the failure writes the log line checked next.
    cycle(false);
    EXPECT_TRUE(logged("warn", "Usage report failed: "));
    const auto stored = pendingBytes();
    ASSERT_TRUE(stored);
    const auto pending = UsageReportRetryState::decodeStoredData(*stored);
    ASSERT_TRUE(pending);
    EXPECT_EQ(baseline(TelemetryArea::baselineUploadKey), 0) << "no baseline before acceptance";

    // The counters grew meanwhile: the pending report goes again unchanged, no new delta.
    data().clearFeedSwitches();
    connection->totals = {900, 400};
    const int readsBefore = connection->reads;
    cycle();
    EXPECT_EQ(connection->reads, readsBefore) << "a pending report is sent before measuring";
    EXPECT_EQ(json::text(lastBody().if_contains("nonce")), *pending->nonce);
    // 700 and not 900: the stored report goes out as it was measured, and the 200 counted since
    // are not in it.
    EXPECT_EQ(standin->usage().totals(userID).uploadBytes, 700);
    EXPECT_EQ(pendingBytes(), std::nullopt);

    // Silent: the same failure writes no line.
    model->mutate(&AppState::logs, [](auto& logs) { logs.clear(); });
    switchReports(failing);
    connection->totals = {1000, 400};
    cycle(true);
    EXPECT_FALSE(logged("warn", "Usage report failed: "));
}

TEST_F(UsageReportCycle, AnAnswerLostAfterCountingIsResentAndCountedOnce) {
    connection->totals = {5000, 6000};
    // The service counts the report and then drops the connection. To the client this looks the
    // same as a report that never arrived, so it has to stay pending.
    standin->usage().setCountThenDrop(true);
    cycle();
    ASSERT_TRUE(pendingBytes());
    standin->usage().setCountThenDrop(false);
    cycle();
    auto arrivals = standin->usage().arrivals();
    // A single key means that every send carried the same nonce. The count has only a lower bound,
    // because curl may itself repeat a request whose connection dropped.
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_GE(arrivals.begin()->second, 2) << "sent again";
    const auto all = received();
    for (const auto& attempt : all) EXPECT_EQ(attempt.body, all[0].body) << "byte-identical";
    EXPECT_EQ(standin->usage().totals(userID).reports, 1);
    EXPECT_EQ(standin->usage().totals(userID).downloadBytes, 6000);
    EXPECT_EQ(pendingBytes(), std::nullopt);
}

TEST_F(UsageReportCycle, A401RefreshesAndTheNextCycleResendsUnderTheNewToken) {
    connection->totals = {10, 20};
    standins::service::AccountDataStore::FeedSwitch expired;
    expired.failStatus = 401;
    expired.failCode = "AUTH_TOKEN_INVALID";
    switchReports(expired);
    const auto oldToken = model->state().token;
    cycle();
    EXPECT_NE(model->state().token, oldToken) << "the token was refreshed";
    EXPECT_EQ(received().size(), 0u) << "a failing switch counts nothing";
    const auto stored = pendingBytes();
    ASSERT_TRUE(stored) << "nothing is re-sent in the refreshing cycle";
    data().clearFeedSwitches();
    cycle();
    ASSERT_EQ(received().size(), 1u);
    // The authorization comes from the session at the time of sending and is no part of the stored
    // report; the nonce checked next does come from the stored bytes.
    EXPECT_EQ(received()[0].authorization, "Bearer " + model->state().token);
    EXPECT_EQ(json::text(lastBody().if_contains("nonce")),
              *UsageReportRetryState::decodeStoredData(*stored)->nonce);
}

TEST_F(UsageReportCycle, AChangeOfSessionWhileThePostIsOutKeepsTheReportPending) {
    struct Case {
        const char* name;
        std::function<void(UsageReportCycle&)> change;
        std::function<void(UsageReportCycle&)> undo;
    };
    const Case cases[] = {
        {"language",
         [](UsageReportCycle& t) { t.model->set(&AppState::language, std::string("es")); },
         [](UsageReportCycle& t) { t.model->set(&AppState::language, std::string("en")); }},
        {"sign-out and back", [](UsageReportCycle& t) { t.model->advanceSessionGeneration(); },
         [](UsageReportCycle&) {}},
    };
    double total = 0;
    for (const auto& c : cases) {
        // Each case needs fresh growth: the first reports 1000 - 0, the second 2000 - 1000.
        total += 1000;
        connection->totals = {total, total};
        standins::service::AccountDataStore::FeedSwitch slow;
        slow.delay = 400ms;
        switchReports(slow);
        const auto before = received().size();
        auto running = spawn(actor.executor(), model->telemetry().reportUsage(true));
        // The service has recorded the request while its answer is still held for 400 ms; the
        // change has to fall in that gap.
        ASSERT_TRUE(actor.runUntil([&] { return received().size() > before; }, 10s)) << c.name;
        c.change(*this);
        finish(running);
        // Undone before pendingBytes(), which looks under the key of the current scope. The
        // sign-out case has nothing to undo and its report is still found, so that key does not
        // depend on the session generation.
        c.undo(*this);
        EXPECT_TRUE(pendingBytes()) << c.name << ": the answer was dropped, the report stays";
        data().clearFeedSwitches();
        cycle();
        EXPECT_EQ(pendingBytes(), std::nullopt) << c.name;
    }
    // Each report arrives once in its interrupted cycle and once in the next, and the service
    // still counts two reports for the two cases.
    for (const auto& [key, count] : standin->usage().arrivals()) EXPECT_EQ(count, 2) << key;
    EXPECT_EQ(standin->usage().totals(userID).reports, 2);
}

TEST_F(UsageReportCycle, AReportOfAnEarlierEpochSetsTheBaselineToZero) {
    connection->totals = {300, 300};
    // The runtime restarts (a mode switch) while the report is out.
    standins::service::AccountDataStore::FeedSwitch slow;
    slow.delay = 300ms;
    switchReports(slow);
    auto running = spawn(actor.executor(), model->telemetry().reportUsage(true));
    ASSERT_TRUE(actor.runUntil([&] { return !received().empty(); }, 10s));
    // Changed while the answer is out, so the report is accepted in an epoch other than the one it
    // was measured in.
    connection->usageRuntimeEpoch = "NEXT-EPOCH";
    finish(running);
    EXPECT_EQ(pendingBytes(), std::nullopt);
    // The accepted 300 belong to the earlier runtime. As a baseline they would hide the first 300
    // bytes of the new one, whose counters start again, so zero is stored with the new epoch.
    EXPECT_EQ(baseline(TelemetryArea::baselineUploadKey), 0);
    EXPECT_EQ(baseline(TelemetryArea::baselineDownloadKey), 0);
    EXPECT_EQ(settingsStore->string(TelemetryArea::baselineRuntimeEpochKey), "NEXT-EPOCH");

    // A switch during the traffic read drops the cycle before anything is stored.
    data().clearFeedSwitches();
    connection->duringRead = [this] { connection->usageRuntimeEpoch = "THIRD-EPOCH"; };
    cycle();
    EXPECT_EQ(pendingBytes(), std::nullopt);
    EXPECT_EQ(received().size(), 1u);
    // In the new epoch the full totals count.
    connection->duringRead = {};
    cycle();
    // The runtime is now in THIRD-EPOCH while the stored baseline is from NEXT-EPOCH, so nothing
    // is subtracted and all 300 are reported.
    EXPECT_EQ(lastBody().at("upload_bytes").to_number<std::int64_t>(), 300);
}

TEST_F(UsageReportCycle, ALegacyReportMovesFromTheSettingsAndKeepsItsRetryToken) {
    // A report of the older form under the older per-account key, as earlier versions kept it.
    UsageReportRetryState legacy;
    // No nonce is set on this report, which is why a retry token has to identify it to the
    // service.
    legacy.nodeName = "Tokyo 1";
    legacy.source = "client-macos";
    legacy.deviceID = "DEVICE-1";
    legacy.uploadBytes = 11;
    legacy.downloadBytes = 22;
    legacy.totalBytes = 33;
    legacy.recordedAt = "2026-01-02T03:04:05Z";
    legacy.runtimeEpoch = model->connection().usageRuntimeEpoch;
    legacy.reportedUploadTotal = 11;
    legacy.reportedDownloadTotal = 22;
    // Kept for later, because the retry token is derived from these exact bytes and the scope's
    // identity. Encoding the report again on the move could change the token and have it counted
    // twice.
    const auto bytes = legacy.storedData();
    UserDefaultsUsageReportRetryStorage defaults(*settingsStore);
    const auto legacyKey = legacyUsageReportRetryStorageKey(scope());
    ASSERT_TRUE(defaults.set(bytes, legacyKey));
    standins::service::AccountDataStore::FeedSwitch failing;
    failing.failStatus = 500;
    switchReports(failing);
    cycle();
    EXPECT_FALSE(settingsStore->contains(legacyKey)) << "moved out of the settings at once";
    EXPECT_EQ(pendingBytes(), bytes) << "moved unchanged";

    data().clearFeedSwitches();
    standin->usage().setCountThenDrop(true);
    cycle();
    standin->usage().setCountThenDrop(false);
    cycle();
    // Every attempt (curl may repeat a request whose connection dropped) carries one token.
    const auto all = received();
    ASSERT_GE(all.size(), 2u);
    for (const auto& attempt : all) EXPECT_EQ(attempt.retryToken, all[0].retryToken);
    ASSERT_TRUE(all[0].retryToken);
    // The prefix "legacy-macos:" has 13 characters and 64 more follow it, which makes 77.
    EXPECT_EQ(all[0].retryToken->size(), 77u);
    EXPECT_TRUE(all[0].retryToken->starts_with("legacy-macos:"));
    EXPECT_EQ(all[0].retryToken, legacy.legacyRetryToken(bytes, usageReportScopeIdentity(scope())));
    EXPECT_EQ(standin->usage().totals(userID).reports, 1);
    EXPECT_EQ(pendingBytes(), std::nullopt);
}

TEST_F(UsageReportCycle, TheOlderSettingsKeyStaysWhenItHoldsOtherBytes) {
    UserDefaultsUsageReportRetryStorage defaults(*settingsStore);
    // The two reports differ in upload and nonce, so their bytes differ and the nonce that arrives
    // tells which one was sent.
    auto make = [&](double up, std::string nonce) {
        return UsageReportRetryState::make(up, 0, 0, 0, "", "client-linux", "DEVICE-1",
                                           "2026-01-02T03:04:05Z", "E", std::move(nonce))
            ->storedData();
    };
    const auto scopedBytes = make(5, "N5");
    const auto olderBytes = make(9, "N9");
    // Both keys are filled: the scoped one and the older one. The scoped entry is the one that
    // moves to the outbox and is sent, as N5 shows below.
    ASSERT_TRUE(defaults.set(scopedBytes, scopedKey()));
    ASSERT_TRUE(defaults.set(olderBytes, legacyUsageReportRetryStorageKey(scope())));
    cycle();
    EXPECT_FALSE(settingsStore->contains(scopedKey()));
    EXPECT_TRUE(settingsStore->contains(legacyUsageReportRetryStorageKey(scope())))
        << "only the bytes that moved may go";
    ASSERT_FALSE(received().empty());
    EXPECT_EQ(json::text(lastBody().if_contains("nonce")), "N5");
}

TEST_F(UsageReportCycle, AnUnreadablePendingReportIsSetAsideOnceAndReportingGoesOn) {
    const fs::path folder = dir.path() / "data" / "usage-outbox";
    fs::create_directories(folder);
    // Placed under the name the storage gives this key, so the cycle meets it as its own pending
    // report.
    const fs::path file = folder / FileUsageReportRetryStorage::fileName(scopedKey());
    writeFile(file, "{ not a report");
    connection->totals = {50, 60};
    cycle();
    EXPECT_FALSE(fs::exists(file));
    // The content is kept under a name beside the old one, which frees the report's own file name
    // for the new report.
    EXPECT_EQ(readFile(fs::path(file.native() + ".unreadable")), "{ not a report");
    EXPECT_TRUE(logged("warn", "set aside"));
    ASSERT_EQ(received().size(), 1u) << "a new report went out in the same cycle";
    EXPECT_EQ(standin->usage().totals(userID).uploadBytes, 50);

    // Too big to read counts as unreadable too.
    writeFile(file, std::string(FileUsageReportRetryStorage::maximumFileSize + 1, ' '));
    connection->totals = {80, 60};
    cycle();
    // The new report carries 80 - 50 = 30 bytes up.
    EXPECT_EQ(received().size(), 2u);
    // The size is that of the second file, so setting one aside replaces the copy left by an
    // earlier one.
    EXPECT_EQ(fs::file_size(fs::path(file.native() + ".unreadable")),
              FileUsageReportRetryStorage::maximumFileSize + 1);
}

TEST_F(UsageReportCycle, AnInvalidDeviceIdMakesNoReport) {
    // An empty id and one of 129 characters are both refused, before anything is stored or sent.
    for (const std::string& device : {std::string(), std::string(129, 'd')}) {
        model->set(&AppState::deviceId, device);
        connection->totals = {1, 1};
        cycle();
        EXPECT_TRUE(logged("warn", "device id")) << device.size();
        EXPECT_TRUE(received().empty());
        EXPECT_EQ(pendingBytes(), std::nullopt);
    }
}

TEST_F(UsageReportCycle, ASubscriptionInTheAnswerIsAppliedAndANonObjectKeepsTheOldOne) {
    // Set at the service only; it reaches the model inside the answer to the report, once such
    // answers are switched on.
    data().setSubscription(userID, boost::json::object{{"planName", "Pro"}, {"status", "active"}});
    standin->usage().setAnswerWithSubscription(true);
    connection->totals = {10, 10};
    cycle();
    EXPECT_EQ(json::text(model->subscriptionRaw().if_contains("planName")), "Pro");

    // A live-traffic failure keeps the figures shown.
    const auto shown = model->state().liveTraffic;
    standins::service::AccountDataStore::FeedSwitch failing;
    failing.failStatus = 500;
    // Only the live figures fail here. They are a request of their own after the report, so their
    // failure must not undo its acceptance.
    data().setFeedSwitch("/client/live-traffic", failing);
    connection->totals = {20, 10};
    cycle();
    EXPECT_EQ(model->state().liveTraffic, shown);
    EXPECT_EQ(pendingBytes(), std::nullopt) << "the report itself was accepted";
}

TEST_F(UsageReportCycle, SigningOutClearsThePendingReportEvenBehindAQueuedWrite) {
    connection->totals = {10, 10};
    standins::service::AccountDataStore::FeedSwitch failing;
    failing.failStatus = 500;
    switchReports(failing);
    cycle();
    // Makes sure there is something to clear, or the empty outbox after the clean-up would prove
    // nothing.
    ASSERT_TRUE(pendingBytes());
    model->subscription().clearOfflineArtifacts();
    EXPECT_EQ(pendingBytes(), std::nullopt);

    // A persist already queued behind a slow call loses to a clean-up asked after its check.
    auto* outbox = model->telemetry().usageReportOutbox();
    // Until this is fulfilled the blocking call occupies the outbox, and the write started below
    // has to queue behind it. Do not call pendingBytes() in between: its drain() would wait for
    // the held call.
    std::promise<void> release;
    auto held = release.get_future().share();
    // Captures the shared future by value, so the call holds its own handle on it wherever the
    // outbox runs it.
    auto slow = [held](UsageReportRetryStorage&) {
        held.wait();
        return 0;
    };
    auto blocker = spawn(actor.executor(), outbox->run(std::move(slow)));
    auto report = UsageReportRetryState::make(1, 1, 0, 0, "", "client-linux", "DEVICE-1",
                                              "2026-01-02T03:04:05Z", "E", "NONCE");
    // cleanups() is read here, before the clear() below. From that value the queued write can
    // tell, when its turn comes, that a clean-up was asked for in the meantime.
    auto persisted =
        spawn(actor.executor(), outbox->persist(*report, scopedKey(), outbox->cleanups()));
    // Lets both coroutines start and put their work in the queue; without it the clear() would
    // come before the write was ever asked for.
    actor.poll();
    outbox->clear(scopedKey());
    release.set_value();
    ASSERT_TRUE(
        actor.runUntil([&] { return persisted->done.load() && blocker->done.load(); }, 10s));
    // First that the coroutine delivered a result at all, then that the result is false, which
    // means that nothing was written.
    ASSERT_TRUE(persisted->value);
    EXPECT_FALSE(*persisted->value) << "the write gave way";
    EXPECT_EQ(pendingBytes(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::testing
