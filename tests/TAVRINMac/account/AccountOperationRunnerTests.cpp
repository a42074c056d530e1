/*
 * Checks what a run of account work leaves behind in the app model: error line, toast, log, busy
 * flag and tokens. `RunnerFixture` builds an `AppModel` with two recording areas and a transport
 * that answers nothing but the token refresh, and its `run` drives one operation to its end on the
 * actor. `ScriptedWork` supplies the outcomes of successive runs, and the tests then read the
 * state and the counters. The last test builds its own model to follow a credential write that is
 * retried as the test clock is moved by hand.
 */
#include "TAVRINMac/account/AccountOperationRunner.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "support/HTTPResponses.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;

// Notes the reason and does not end the session, so a test sees the state just as the runner left
// it.
class RecordingAccount : public AccountArea {
public:
    using AccountArea::AccountArea;
    void terminateSession(const std::string& reason) override { terminations.push_back(reason); }
    std::vector<std::string> terminations;
};

// Stands in for both offline hooks, so a test can tell which of them a failure was handed to.
class RecordingSubscription : public SubscriptionArea {
public:
    using SubscriptionArea::SubscriptionArea;
    Task handleOfflineAuthorizationFailure(Error failure) override {
        authorizationFailures.push_back(failure);
        co_return;
    }
    bool fallbackToOfflineManifest(const Error& failure) override {
        fallbacks.push_back(failure);
        return acceptFallback;
    }
    std::vector<Error> authorizationFailures;
    std::vector<Error> fallbacks;
    // The answer given to the runner: true means the fallback has taken over, false leaves the
    // failure to be reported.
    bool acceptFallback = false;
};

// The HTTP status becomes the error's code. Without an `apiCode` the "api_code" key is absent, not
// empty.
Error apiError(int status, std::string message, std::string apiCode = {}) {
    boost::json::object info;
    if (!apiCode.empty()) info["api_code"] = apiCode;
    return Error("API", status, std::move(message), std::move(info));
}

// The model with a service double that only answers the token refresh.
struct RunnerFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Points into an area the model owns. It is filled in by the factory in the constructor and is
    // valid only as long as `model` lives.
    RecordingAccount* account = nullptr;
    RecordingSubscription* subscription = nullptr;
    // Declared after the actor and the port, whose addresses it is given, so that it is destroyed
    // before them.
    std::unique_ptr<AppModel> model;
    // Read when the refresh request arrives, so a test may replace it at any time before its run.
    HTTPResponse refreshReply = testing::httpResponse(
        200, R"({"success":true,"data":{"access_token":"access-2","refresh_token":"refresh-2"}})");
    int refreshes = 0;

    RunnerFixture() {
        AppModel::AreaFactories factories;
        factories.account = [this](AppModel& m) {
            auto area = std::make_unique<RecordingAccount>(m);
            // The pointer is taken before ownership leaves with the return.
            account = area.get();
            return area;
        };
        factories.subscription = [this](AppModel& m) {
            auto area = std::make_unique<RecordingSubscription>(m);
            subscription = area.get();
            return area;
        };
        AppModel::AccountServices services;
        services.api.transport =
            [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            if (request.url.ends_with("/auth/refresh")) {
                ++refreshes;
                co_return refreshReply;
            }
            // A request no test expects fails here instead of reaching a network, and shows up as
            // a reported failure.
            co_return Error("URL", -1004, "unexpected request");
        };
        model = std::make_unique<AppModel>(AppModel::Services{&actor, &port, {}, {}, clock},
                                           std::move(factories), std::move(services));
        // The starting pair ends in 1 and the refreshed one in 2, so an expectation shows which of
        // them was in use. The refresh token must not be empty, or a 401 would not be retried.
        model->set(&AppState::token, std::string("access-1"));
        model->set(&AppState::refreshToken, std::string("refresh-1"));
    }

    // A failure of the work shows in the model, not in `done->error`, which must stay empty. The
    // ASSERT macros leave only this helper: after one fails, the calling test goes on with its own
    // expectations.
    void run(std::string label, AccountRunOptions options, AccountOperationRunner::Work work) {
        auto done = testing::spawn(actor.executor(),
                                   model->run(std::move(label), options, std::move(work)));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error) << "the runner never fails";
    }

    bool hasLog(const std::string& level, const std::string& message) const {
        for (const auto& log : model->state().logs) {
            if (log.level == level && log.message == message) return true;
        }
        return false;
    }
    std::size_t logCount() const { return model->state().logs.size(); }
};

// A work item that answers from a script, one outcome per run, and may act on the model first.
struct ScriptedWork {
    // Has to be spelled out, because the constructor below suppresses the implicit one.
    ScriptedWork() = default;
    ScriptedWork(std::initializer_list<Status> planned) : outcomes(planned) {}

    std::deque<Status> outcomes;
    // Called at the start of each run, before that run's outcome is taken.
    std::function<void()> before;
    int runs = 0;

    // The callable refers to this object, so the script must outlive the run; `run` waits for the
    // end, which makes a local variable enough.
    AccountOperationRunner::Work work() {
        return [this]() -> asio::awaitable<Status> {
            ++runs;
            if (before) before();
            // An exhausted script answers with success. An unwanted extra run would therefore go
            // unnoticed in the error line, which is why the tests also check `runs`.
            Status next = outcomes.empty() ? Status() : outcomes.front();
            if (!outcomes.empty()) outcomes.pop_front();
            co_return next;
        };
    }
};

// The default options report in three places with the same text, built as label, colon, message.
// The old error line must be replaced, and a 500 must not cause a second run.
TEST_F(RunnerFixture, AReportedFailureFillsTheErrorLineTheToastAndTheLog) {
    model->set(&AppState::errorMessage, std::string("old"));
    ScriptedWork script{{apiError(500, "Server busy")}};
    run("Password reset failed", {}, script.work());
    const AppState& s = model->state();
    EXPECT_EQ(s.errorMessage, "Password reset failed: Server busy");
    EXPECT_EQ(json::text(s.toast.if_contains("level")), "err");
    EXPECT_EQ(json::text(s.toast.if_contains("message")), "Password reset failed: Server busy");
    EXPECT_FALSE(s.toast.contains("actionLabel"));
    EXPECT_TRUE(hasLog("err", "Password reset failed: Server busy"));
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(script.runs, 1);
}

// Label and message come from the caller and the service; what the language changes here is the
// separator, a full-width colon with no space after it.
TEST_F(RunnerFixture, AChineseReportUsesTheFullWidthColon) {
    model->set(&AppState::language, std::string("zh"));
    ScriptedWork script{{apiError(500, "忙")}};
    run("注册失败", {}, script.work());
    EXPECT_EQ(model->state().errorMessage, "注册失败：忙");
}

// The earlier error line has to survive and no toast may appear. The same text is logged as "warn"
// instead of "err".
TEST_F(RunnerFixture, AnUnreportedFailureIsOneWarningLine) {
    model->set(&AppState::errorMessage, std::string("kept"));
    ScriptedWork script{{apiError(500, "Server busy")}};
    AccountRunOptions options;
    options.reportFailure = false;
    run("Refresh failed", options, script.work());
    EXPECT_EQ(model->state().errorMessage, "kept");
    EXPECT_TRUE(model->state().toast.empty());
    EXPECT_TRUE(hasLog("warn", "Refresh failed: Server busy"));
}

// The session's end overrides `reportFailure`: the error line is filled although the option is
// off. The API code carries a trailing space here, and the session must end all the same.
TEST_F(RunnerFixture, ATerminalFailureEndsTheSessionEvenWhenNotReported) {
    ScriptedWork script{{apiError(403, "Account disabled", "auth_account_disabled ")}};
    AccountRunOptions options;
    options.reportFailure = false;
    options.retryAuthentication = false;
    run("Refresh failed", options, script.work());
    ASSERT_EQ(account->terminations.size(), 1u);
    EXPECT_EQ(model->state().errorMessage, "Refresh failed: Account disabled");
}

// Failures of an older session or API base, and cancellations, leave no trace.
TEST_F(RunnerFixture, StaleFailuresAndCancellationsAreDroppedSilently) {
    struct Case {
        const char* name;
        // Changes the model while the work is under way, so that its failure belongs to a past
        // state by the time it comes back.
        std::function<void(AppModel&)> meanwhile;
        bool cancel;
    };
    const std::vector<Case> cases{
        {"generation", [](AppModel& m) { m.advanceSessionGeneration(); }, false},
        {"api base",
         [](AppModel& m) {
             m.set(&AppState::apiBase, std::string("https://api.tavrin-b.test/api/v1"));
         },
         false},
        {"cancelled", [](AppModel&) {}, true},
    };
    for (const auto& c : cases) {
        // The "api base" case leaves another base behind, so each case sets the same one again.
        model->set(&AppState::apiBase, std::string("https://api.tavrin-a.test/api/v1"));
        // The fixture's log carries over from case to case, so its length is compared instead of
        // expecting it to be empty.
        const auto logsBefore = logCount();
        bool cancel = c.cancel;
        AccountOperationRunner::Work work = [&, cancel]() -> asio::awaitable<Status> {
            c.meanwhile(*model);
            if (cancel) throw CancellationError();
            // A current 401 would trigger a refresh, as a refresh token is set. Expecting no
            // refresh therefore shows that staleness is checked before the retry, not just before
            // the report.
            co_return apiError(401, "Unauthorized");
        };
        run("Registration failed", {}, work);
        EXPECT_EQ(logCount(), logsBefore) << c.name;
        EXPECT_TRUE(model->state().errorMessage.empty()) << c.name;
        EXPECT_TRUE(model->state().toast.empty()) << c.name;
        EXPECT_FALSE(model->state().loading) << c.name;
        EXPECT_EQ(refreshes, 0) << c.name;
    }
}

// The hook reads the API client's token as each run starts, so the second entry proves that the
// new token was in place before the work was repeated, not only afterwards.
TEST_F(RunnerFixture, A401RefreshesOnceAndRunsTheWorkAgainWithTheNewToken) {
    std::vector<std::string> tokensSeen;
    ScriptedWork script{{apiError(401, "Unauthorized"), Status()}};
    script.before = [&] { tokensSeen.push_back(model->api().token()); };
    run("Plan refresh failed", {}, script.work());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(script.runs, 2);
    EXPECT_EQ(tokensSeen, (std::vector<std::string>{"access-1", "access-2"}));
    EXPECT_EQ(model->state().token, "access-2") << "the refreshed pair is published";
    EXPECT_EQ(model->state().refreshToken, "refresh-2");
    EXPECT_TRUE(model->state().errorMessage.empty());
    EXPECT_TRUE(model->state().toast.empty());
}

// The text expected is that of the second failure; the first one is dropped once the refresh has
// worked. With the script used up a third run would succeed, so the count of two matters.
TEST_F(RunnerFixture, ASecond401IsReportedWithoutASecondRefresh) {
    ScriptedWork script{{apiError(401, "Unauthorized"), apiError(401, "Still unauthorized")}};
    run("Plan refresh failed", {}, script.work());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(script.runs, 2);
    EXPECT_EQ(model->state().errorMessage, "Plan refresh failed: Still unauthorized");
}

// The work is not repeated after a failed refresh. The exact wording is left open: it must carry
// the label and must not be the original 401's message.
TEST_F(RunnerFixture, AFailedRefreshIsWhatGetsReported) {
    refreshReply = testing::httpResponse(
        500, R"({"success":false,"error":{"code":"INTERNAL","message":"Refresh broke"}})");
    ScriptedWork script{{apiError(401, "Unauthorized")}};
    run("Plan refresh failed", {}, script.work());
    EXPECT_EQ(script.runs, 1);
    EXPECT_NE(model->state().errorMessage, "Plan refresh failed: Unauthorized");
    EXPECT_TRUE(model->state().errorMessage.starts_with("Plan refresh failed: "));
}

TEST_F(RunnerFixture, No401RetryWithoutARefreshTokenOrWhenTheOperationForbidsIt) {
    // Each round lacks exactly one condition: first the refresh token is missing while the retry
    // is allowed, then the token is there but the option forbids the retry.
    for (bool withRefreshToken : {false, true}) {
        model->set(&AppState::refreshToken, std::string(withRefreshToken ? "refresh-1" : ""));
        ScriptedWork script{{apiError(401, "Unauthorized")}};
        AccountRunOptions options;
        options.retryAuthentication = !withRefreshToken;
        run("Failed to change password.", options, script.work());
        EXPECT_EQ(script.runs, 1) << withRefreshToken;
        EXPECT_EQ(refreshes, 0) << withRefreshToken;
        // The label is used as it stands, so its own full stop remains in front of the colon.
        EXPECT_EQ(model->state().errorMessage, "Failed to change password.: Unauthorized");
    }
}

// Three runs share one fixture, so the recorded failures add up. A 403 goes to the authorization
// hook and is not offered for the fallback; a 502 is offered for it, and is reported only if the
// hook declines.
TEST_F(RunnerFixture, OfflineFlagsHandTheFailureOverInsteadOfReporting) {
    AccountRunOptions options;
    options.clearOfflineOnAuthorization = true;
    options.allowOfflineManifestFallback = true;
    options.retryAuthentication = false;

    ScriptedWork forbidden{{apiError(403, "Forbidden")}};
    run("Refresh failed", options, forbidden.work());
    EXPECT_EQ(subscription->authorizationFailures.size(), 1u);
    EXPECT_TRUE(subscription->fallbacks.empty());

    // With the fallback accepted, the failure counts as handled and the error line stays empty.
    subscription->acceptFallback = true;
    ScriptedWork unreachable{{apiError(502, "Bad gateway")}};
    run("Refresh failed", options, unreachable.work());
    EXPECT_EQ(subscription->fallbacks.size(), 1u);
    EXPECT_TRUE(model->state().errorMessage.empty());

    subscription->acceptFallback = false;
    ScriptedWork refused{{apiError(502, "Bad gateway")}};
    run("Refresh failed", options, refused.work());
    EXPECT_EQ(model->state().errorMessage, "Refresh failed: Bad gateway");
}

TEST_F(RunnerFixture, ASilentRunLeavesTheBusyFlagAloneButStillClearsTheErrorLine) {
    // Set by hand, as if another operation were busy. A silent run must neither take the gate nor
    // lower this flag at its end.
    model->set(&AppState::loading, true);
    model->set(&AppState::errorMessage, std::string("old"));
    AccountRunOptions options;
    options.silent = true;
    ScriptedWork script;
    run("Card refresh failed", options, script.work());
    EXPECT_TRUE(model->state().loading);
    EXPECT_TRUE(model->state().errorMessage.empty());
    EXPECT_FALSE(model->accountRunner().loadingGate().activeOperation());
}

// Only the newest taker of the gate lowers the busy flag.
TEST_F(RunnerFixture, OverlappingRunsLowerTheBusyFlagWhenTheNewerEnds) {
    // Shared, so that the flags outlive the test body should an ASSERT leave it while a run is
    // still waiting.
    auto older = std::make_shared<bool>(false);
    auto newer = std::make_shared<bool>(false);
    auto waitFor = [this](std::shared_ptr<bool> flag) -> AccountOperationRunner::Work {
        return [this, flag]() -> asio::awaitable<Status> {
            while (!*flag) co_await clock->sleep(std::chrono::milliseconds(10));
            co_return Status();
        };
    };
    auto first = testing::spawn(actor.executor(), model->run("A", {}, waitFor(older)));
    // Started second, so this run takes the gate over from the first.
    auto second = testing::spawn(actor.executor(), model->run("B", {}, waitFor(newer)));
    // Brings both runs to their first sleep on the test clock, where they stay until it is
    // advanced.
    actor.poll();
    EXPECT_TRUE(model->state().loading);
    *older = true;
    // One sleep step wakes both runs, but only the one whose flag is set finishes; the other goes
    // back to sleep.
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(actor.runUntil([&] { return first->done.load(); }));
    EXPECT_TRUE(model->state().loading) << "the older run no longer owns the gate";
    *newer = true;
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(actor.runUntil([&] { return second->done.load(); }));
    EXPECT_FALSE(model->state().loading);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// A refreshed pair the secret store would not take is written again in the background, and the
// success is told once.
TEST(CredentialPersistenceRetryTest, AFailedWriteOfARefreshedPairIsRetriedUntilItHolds) {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto clock = std::make_shared<TestClock>();
    auto secrets = std::make_shared<InMemorySecretStore>();
    AppModel::AccountServices services;
    services.api.transport = [](HTTPRequest) -> asio::awaitable<Result<HTTPResponse>> {
        co_return testing::httpResponse(
            200, R"({"success":true,"data":{"access_token":"a2","refresh_token":"r2"}})");
    };
    AppModel model(AppModel::Services{&actor, &port, {}, secrets, clock}, {}, std::move(services));
    model.set(&AppState::token, std::string("a1"));
    model.set(&AppState::refreshToken, std::string("r1"));
    // Armed after the starting tokens are set and right before the refresh, so the write that
    // fails is that of the new pair. Just one write fails, and the first retry can succeed.
    secrets->failNextWrite(-25308);
    auto refreshed = testing::spawn(actor.executor(), model.session().refreshAccessToken());
    ASSERT_TRUE(actor.runUntil([&] { return refreshed->done.load(); }));
    // The refresh itself succeeds although its pair could not be stored.
    ASSERT_FALSE(refreshed->error);
    EXPECT_EQ(model.state().token, "a2") << "the session goes on with the pair in memory";
    EXPECT_TRUE(model.session().credentialPersistenceRetryPending());

    // Counts the lines instead of looking for one, so that a repeated message would be noticed.
    const auto saved = [&model] {
        int n = 0;
        for (const auto& log : model.state().logs)
            n += log.message == "Sign-in credentials saved to the Keychain" ? 1 : 0;
        return n;
    };
    // After one second nothing has been saved yet, and after the next one it has: the retry falls
    // due between the two.
    clock->advance(std::chrono::seconds(1));
    actor.poll();
    EXPECT_EQ(saved(), 0);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(actor.runUntil([&] { return saved() == 1; }));
    EXPECT_FALSE(model.session().credentialPersistenceRetryPending());
    // Read back through the vault, because the log line alone would not prove which pair was
    // stored.
    auto stored = model.credentialVault().restore();
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->accessToken, "a2");
    // Ten more minutes bring no second message, so no further retry that would report again is
    // left behind.
    clock->advance(std::chrono::seconds(600));
    actor.poll();
    EXPECT_EQ(saved(), 1);
}

}  // namespace
}  // namespace tavrin
