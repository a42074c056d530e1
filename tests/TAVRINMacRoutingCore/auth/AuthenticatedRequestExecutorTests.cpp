/*
 * Runs the request executor against scripted answers and checks when it retries, refreshes or
 * gives up; the later tests cover the sign-in recovery rules and the steps taken after an
 * authorization failure. The fixture's run() builds the executor's callbacks over shared fields,
 * so a test sets those fields first and reads refreshes and tokensSent afterwards. perform()
 * spawns run() on the actor and pumps it to completion on the test's own thread. An attempt
 * records the token it was sent with, lets the test's hook change the state, and then takes the
 * next scripted answer.
 */
#include "TAVRINMacRoutingCore/auth/AuthenticatedRequestExecutor.hpp"

#include "TAVRINMacRoutingCore/auth/AuthRecoveryPolicy.hpp"
#include "TAVRINMacRoutingCore/auth/AuthorizationFailureCoordinator.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;

Error unauthorized() {
    return Error("API", 401, "Unauthorized");
}

// The request under test: scripted answers, a token the refresh replaces, and a session that
// a step may end.
class AuthenticatedRequestExecutorTest : public ::testing::Test {
protected:
    // run() sets exactly one of the two, so a test may check either to learn how the request
    // ended.
    struct Outcome {
        std::optional<int> value;
        std::optional<Error> error;
    };

    // The callbacks are locals of this coroutine, so they stay alive in its frame until the
    // awaited perform has finished.
    asio::awaitable<Outcome> run() {
        AuthenticatedRequestExecutor::Validate validate = [this]() -> Status {
            if (sessionEnded) return Error("Session", 9, "session changed");
            return {};
        };
        AuthenticatedRequestExecutor::CurrentCredential credential = [this] { return token; };
        AuthenticatedRequestExecutor::ShouldRefresh shouldRefresh = [this](const Error& e) {
            return refreshAllowed && e.is("API", 401);
        };
        AuthenticatedRequestExecutor::Refresh refresh = [this]() -> asio::awaitable<Status> {
            // Counted before the failure check, so a refresh that fails is counted too.
            ++refreshes;
            if (refreshFails) co_return Error("Auth", 500, "Invalid refresh response");
            // refreshes is already raised here, so the first refresh gives "token-2" and the
            // second would give "token-3". The new token therefore differs from the initial
            // "token-1".
            token = "token-" + std::to_string(refreshes + 1);
            co_return Status();
        };
        AuthenticatedRequestExecutor::Operation<int> operation =
            [this]() -> asio::awaitable<Result<int>> {
            // Recorded before the hook runs, because the hook may replace the token. Its size also
            // tells the hook which attempt is under way: 1 during the first, 2 during the second.
            tokensSent.push_back(token);
            if (duringOperation) duringOperation();
            if (suspendInOperation) {
                auto executor = co_await asio::this_coro::executor;
                // Posting to its own executor forces a real suspension, which the other paths
                // through this operation don't have.
                co_await asio::post(executor, asio::use_awaitable);
            }
            // An attempt beyond the script gets 0 instead of reading the front of an empty deque;
            // it still shows up in tokensSent.
            Result<int> answer = answers.empty() ? Result<int>(0) : answers.front();
            if (!answers.empty()) answers.pop_front();
            co_return answer;
        };
        Result<int> result = co_await AuthenticatedRequestExecutor::perform<int>(
            validate, credential, shouldRefresh, refresh, operation);
        Outcome outcome;
        if (result) {
            outcome.value = *result;
        } else {
            outcome.error = result.error();
        }
        co_return outcome;
    }

    Outcome perform() {
        auto spawned = testing::spawn(actor.executor(), run());
        EXPECT_TRUE(actor.runUntil([&] { return spawned->done.load(); }));
        // An exception that escaped run() leaves no value to read, so it is rethrown here and
        // fails the test with its own message.
        if (spawned->error) std::rethrow_exception(spawned->error);
        return *spawned->value;
    }

    MainActor actor;
    std::string token = "token-1";
    std::deque<Result<int>> answers;
    std::vector<std::string> tokensSent;
    std::function<void()> duringOperation;
    int refreshes = 0;
    bool refreshAllowed = true;
    bool refreshFails = false;
    bool sessionEnded = false;
    bool suspendInOperation = false;
};

TEST_F(AuthenticatedRequestExecutorTest, SuccessAtOnceRunsOnceWithoutRefresh) {
    answers = {42};
    Outcome outcome = perform();
    EXPECT_EQ(outcome.value, 42);
    EXPECT_EQ(tokensSent.size(), 1u);
    EXPECT_EQ(refreshes, 0);
}

TEST_F(AuthenticatedRequestExecutorTest, UnauthorizedRefreshesOnceAndRetriesOnce) {
    answers = {unauthorized(), 7};
    Outcome outcome = perform();
    EXPECT_EQ(outcome.value, 7);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(tokensSent, (std::vector<std::string>{"token-1", "token-2"}));
}

TEST_F(AuthenticatedRequestExecutorTest, SecondUnauthorizedIsReturnedWithoutAnotherRefresh) {
    // The trailing 7 is bait: a third attempt would succeed with it and leave outcome.error empty.
    answers = {unauthorized(), unauthorized(), 7};
    Outcome outcome = perform();
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is("API", 401));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(tokensSent.size(), 2u);
}

TEST_F(AuthenticatedRequestExecutorTest, UnauthorizedWithoutRefreshPermissionEndsAfterOneAttempt) {
    refreshAllowed = false;
    answers = {unauthorized()};
    Outcome outcome = perform();
    EXPECT_TRUE(outcome.error->is("API", 401));
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(tokensSent.size(), 1u);
}

TEST_F(AuthenticatedRequestExecutorTest, TokenReplacedMeanwhileIsRetriedWithoutRefresh) {
    answers = {unauthorized(), 5};
    // The token changes after "token-1" was recorded but before the 401 is returned. The executor
    // then finds a current token different from the one it sent, and retries with that one instead
    // of refreshing. The size check limits the change to the first attempt.
    duringOperation = [this] {
        if (tokensSent.size() == 1) token = "token-from-another-request";
    };
    Outcome outcome = perform();
    EXPECT_EQ(outcome.value, 5);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(tokensSent.back(), "token-from-another-request");
}

TEST_F(AuthenticatedRequestExecutorTest, EmptyTokenIsRefreshed) {
    // The token sent and the current token are both empty, so there is no newer one to retry with
    // and a refresh is needed.
    token.clear();
    answers = {unauthorized(), 5};
    EXPECT_EQ(perform().value, 5);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(AuthenticatedRequestExecutorTest, FailedRefreshEndsWithItsFailure) {
    refreshFails = true;
    // The 5 must stay unused, since a failed refresh ends the request before a second attempt.
    answers = {unauthorized(), 5};
    Outcome outcome = perform();
    EXPECT_TRUE(outcome.error->is("Auth", 500));
    EXPECT_EQ(tokensSent.size(), 1u);
}

TEST_F(AuthenticatedRequestExecutorTest, SessionChangeReplacesWhateverTheStepGave) {
    struct Case {
        const char* name;
        std::deque<Result<int>> answers;
        // Number of the attempt during which the session ends, counted from 1; attempts is how
        // many are expected in total.
        std::size_t endAfterAttempt;
        std::size_t attempts;
    };
    // The session error wins over a success as well as a failure: the first row answers 1, yet the
    // outcome is Session 9. In the second row the 401 must not lead to a retry either, so one
    // attempt is expected.
    const Case cases[] = {
        {"success of the first attempt", {1}, 1, 1},
        {"failure of the first attempt", {unauthorized()}, 1, 1},
        {"success of the second attempt", {unauthorized(), 2}, 2, 2},
        {"failure of the second attempt", {unauthorized(), unauthorized()}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so everything an earlier row changed is put back. Token and
        // refresh count go together: with the count at 0, the next refresh again yields "token-2",
        // not the token already in use.
        sessionEnded = false;
        refreshes = 0;
        tokensSent.clear();
        token = "token-1";
        answers = c.answers;
        duringOperation = [this, end = c.endAfterAttempt] {
            if (tokensSent.size() == end) sessionEnded = true;
        };
        Outcome outcome = perform();
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is("Session", 9));
        EXPECT_EQ(tokensSent.size(), c.attempts);
    }
}

TEST_F(AuthenticatedRequestExecutorTest, CancelledCallerEndsWithCancellation) {
    answers = {unauthorized(), 5};
    CancellationHandle handle;
    duringOperation = [&handle] { handle.cancel(); };
    suspendInOperation = true;  // a cancellation reaches the caller at its next suspension
    std::exception_ptr ended;
    bool done = false;
    // The outcome of run() is discarded because a cancellation is expected as an exception in the
    // completion callback, not as an Error.
    auto flow = [this]() -> asio::awaitable<void> { (void)co_await run(); };
    spawnCancellable(actor.executor(), flow(), handle, [&](std::exception_ptr e) {
        ended = e;
        done = true;
    });
    ASSERT_TRUE(actor.runUntil([&] { return done; }));
    EXPECT_TRUE(isCancellation(ended));
    // The scripted 401 would normally cause a refresh; the cancellation must end the flow before
    // that.
    EXPECT_EQ(refreshes, 0);
}

TEST(AuthRecoveryPolicyTest, DirectRetryOnlyForSignInTimeouts) {
    // Both conditions must hold: the flag is true and the path is one of the sign-in paths. The
    // trailing slash in the last line shows that the path isn't normalised.
    EXPECT_TRUE(AuthRequestRecoveryPolicy::shouldRetryDirectly("/auth/login", true));
    EXPECT_TRUE(AuthRequestRecoveryPolicy::shouldRetryDirectly("/auth/login-revoke", true));
    EXPECT_FALSE(AuthRequestRecoveryPolicy::shouldRetryDirectly("/auth/login", false));
    EXPECT_FALSE(AuthRequestRecoveryPolicy::shouldRetryDirectly("/auth/register", true));
    EXPECT_FALSE(AuthRequestRecoveryPolicy::shouldRetryDirectly("/auth/login/", true));
}

TEST(AuthRecoveryPolicyTest, SignInCodesAreComparedExactly) {
    // Unlike the session failure classifier, this check neither trims nor folds case, so a leading
    // blank or lower case is enough to miss.
    EXPECT_TRUE(AuthenticationRecoveryPolicy::requiresEmailCode("AUTH_LOGIN_CAPTCHA_REQUIRED"));
    EXPECT_FALSE(AuthenticationRecoveryPolicy::requiresEmailCode("auth_login_captcha_required"));
    EXPECT_FALSE(AuthenticationRecoveryPolicy::requiresEmailCode(" AUTH_LOGIN_CAPTCHA_REQUIRED"));

    auto english = AuthenticationRecoveryPolicy::generatedAccountMessage(
        "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED", "en");
    ASSERT_TRUE(english);
    EXPECT_FALSE(english->empty());
    auto chinese = AuthenticationRecoveryPolicy::generatedAccountMessage(
        "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED", "zh");
    ASSERT_TRUE(chinese);
    EXPECT_NE(*chinese, *english);
    EXPECT_FALSE(AuthenticationRecoveryPolicy::generatedAccountMessage(
        "auth_generated_account_recovery_required", "en"));
}

TEST(AuthorizationFailureCoordinatorTest, FinishesOnlyWhileTheSessionStaysCurrent) {
    MainActor actor;
    // currentAfterStop takes effect while stop runs, which models a session replaced during that
    // wait. calls lists the steps expected, in order.
    struct Case {
        bool currentAtStart;
        bool currentAfterStop;
        bool result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, false, false, {}},
        {true, false, false, {"prepare", "stop"}},
        {true, true, true, {"prepare", "stop", "finish"}},
    };
    for (const auto& c : cases) {
        // The predicate reads this variable by reference, so a check made after stop sees the
        // value stop has just written.
        bool current = c.currentAtStart;
        std::vector<std::string> calls;
        auto stop = [&]() -> asio::awaitable<void> {
            calls.push_back("stop");
            current = c.currentAfterStop;
            co_return;
        };
        auto spawned = testing::spawn(
            actor.executor(), AuthorizationFailureCoordinator::perform(
                                  [&] { return current; }, [&] { calls.push_back("prepare"); },
                                  stop, [&] { calls.push_back("finish"); }));
        ASSERT_TRUE(actor.runUntil([&] { return spawned->done.load(); }));
        // The result is true only in the row where finish ran; a session lost during stop gives
        // false although prepare and stop were both carried out.
        EXPECT_EQ(*spawned->value, c.result);
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace tavrin
