/*
 * Checks how AuthRefreshCoordinator shares, cancels and reports token refreshes, using a fake
 * fetch and commit and a clock moved by hand. A call is spawned on an executor, awaits the
 * coordinator and ends as an Outcome or an exception. Most tests follow one order: start the
 * calls, poll until the fetch sleeps, advance the clock by its second, then run until the calls
 * are done. The poll has to come before the advance, or no fetch would be asleep yet to be woken.
 */
#include "TAVRINMacRoutingCore/auth/AuthRefreshCoordinator.hpp"

#include "TAVRINMacRoutingCore/api/APIEnvelope.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "support/AuthCredentialPairPrinter.hpp"
#include "support/Spawned.hpp"
#include "support/TestClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How one call ended: the pair, the refresh's error, or an exception (cancellation).
struct Outcome {
    // A call that returns sets exactly one of the two. After an exception there is no Outcome at
    // all, so tests look at the spawned call's own error before they read its value.
    std::optional<AuthCredentialPair> pair;
    std::optional<Error> error;
};
using Spawned = std::shared_ptr<testing::Spawned<Outcome>>;

Error terminalRefusal() {
    return APIEnvelope::apiError(401, "Refresh expired",
                                 boost::json::object{{"code", "AUTH_REFRESH_EXPIRED"}});
}

// A refresh takes one virtual second; each fetch answers "access-N" / "refresh-N" or the
// planned failure. Commits are counted.
class AuthRefreshCoordinatorTest : public ::testing::Test {
protected:
    struct Report {
        AuthRefreshScope scope;
        Error refusal;
    };

    AuthRefreshCoordinator::Fetch fetch() {
        // The coroutine reaches the fixture through this closure, so the closure must be kept
        // until the coroutine has ended.
        return [this]() -> asio::awaitable<Result<AuthCredentialPair>> {
            // The number is taken before the sleep, so it counts fetches started. One that is
            // cancelled or fails still uses up its number, and the next one answers "access-2".
            const int n = ++fetches;
            co_await clock.sleep(1s);
            // Lets a test act at the point where the fetch has waited but its answer has not
            // reached the coordinator.
            if (beforeFetchReturns) co_await beforeFetchReturns();
            if (failWith) co_return *failWith;
            co_return AuthCredentialPair("access-" + std::to_string(n),
                                         "refresh-" + std::to_string(n));
        };
    }
    AuthRefreshCoordinator::Commit commit() {
        return [this](AuthCredentialPair pair) -> asio::awaitable<Status> {
            {
                // The lock has a block of its own so that it is released before the co_await
                // below; a mutex must not stay locked while a coroutine is suspended.
                std::lock_guard lock(mutex);
                // Recorded before the hook runs, so a refresh cancelled by the hook still counts
                // as committed.
                committed.push_back(pair);
            }
            if (duringCommit) co_await duringCommit();
            co_return Status();
        };
    }

    // The scope and both functions are taken by value and so live in the coroutine's frame. The
    // coordinator is a reference and must outlive the call.
    static asio::awaitable<Outcome> call(AuthRefreshCoordinator& coordinator,
                                         AuthRefreshScope scope, AuthRefreshCoordinator::Commit c,
                                         AuthRefreshCoordinator::Fetch f) {
        Result<AuthCredentialPair> result =
            co_await coordinator.credentials(std::move(scope), std::move(c), std::move(f));
        Outcome outcome;
        if (result) {
            outcome.pair = *result;
        } else {
            outcome.error = result.error();
        }
        co_return outcome;
    }

    // Uses the fixture's actor for the call, so tests poll that actor to move it forward.
    Spawned start(AuthRefreshCoordinator& coordinator, AuthRefreshScope scope) {
        return testing::spawn(actor.executor(),
                              call(coordinator, std::move(scope), commit(), fetch()));
    }

    AuthRefreshCoordinator::TerminalRefusalHandler recordRefusals() {
        return [this](const AuthRefreshScope& scope, const Error& refusal) {
            std::lock_guard lock(mutex);
            reports.push_back({scope, refusal});
        };
    }

    std::size_t reportCount() {
        std::lock_guard lock(mutex);
        return reports.size();
    }

    MainActor actor;
    TestClock clock;
    std::atomic<int> fetches{0};
    // Read when a fetch wakes, not when it starts, so the value in force as the clock is advanced
    // decides the answer.
    std::optional<Error> failWith;
    // Both hooks are empty unless a test sets them, and are skipped then.
    std::function<asio::awaitable<void>()> beforeFetchReturns;
    std::function<asio::awaitable<void>()> duringCommit;
    std::mutex mutex;
    std::vector<AuthCredentialPair> committed;
    std::vector<Report> reports;
};

TEST_F(AuthRefreshCoordinatorTest, FiftyCallersOnSeveralExecutorsShareOneRefresh) {
    SerialExecutor coordinatorQueue("com.tavrin.test.refresh");
    AuthRefreshCoordinator coordinator(coordinatorQueue.executor(), recordRefusals());
    SerialExecutor otherCallers("com.tavrin.test.callers");
    const AuthRefreshScope scope(3, "refresh-0");

    std::vector<Spawned> calls;
    for (int i = 0; i < 50; ++i) {
        // Odd calls run on the actor and even ones on the other queue, 25 each, while the
        // coordinator has a third executor of its own.
        asio::any_io_executor executor = i % 2 ? actor.executor() : otherCallers.executor();
        calls.push_back(testing::spawn(executor, call(coordinator, scope, commit(), fetch())));
    }
    // Each hop (caller -> strand -> caller -> join -> refresh) posts to the next executor; a few
    // rounds of running all three let every caller join and the one fetch begin its sleep.
    for (int round = 0; round < 4; ++round) {
        actor.poll();
        otherCallers.drain();
        coordinatorQueue.drain();
    }
    // Fifty calls are under way, yet a single fetch is asleep: the others have joined it.
    ASSERT_EQ(clock.pendingSleepers(), 1u);
    clock.advance(1s);
    coordinatorQueue.drain();
    otherCallers.drain();
    ASSERT_TRUE(actor.runUntil([&] {
        // Drained inside the condition as well, because the last step of a caller on this queue
        // may be posted after the drain above.
        otherCallers.drain();
        for (const auto& c : calls)
            if (!c->done) return false;
        return true;
    }));

    EXPECT_EQ(fetches.load(), 1);
    // The pair is committed once for the refresh, not once for each caller that receives it.
    ASSERT_EQ(committed.size(), 1u);
    for (const auto& c : calls) {
        ASSERT_FALSE(c->error);
        ASSERT_TRUE(c->value->pair);
        EXPECT_EQ(*c->value->pair, AuthCredentialPair("access-1", "refresh-1"));
    }
    EXPECT_EQ(reportCount(), 0u);
}

// A caller is handed the refresh in flight, and that refresh ends before the caller waits for
// it: the caller gets its outcome and the spent token is never sent again.
TEST_F(AuthRefreshCoordinatorTest, AJoinerHandedTheRefreshJustBeforeItEndedGetsItsOutcome) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "renewed");
        // Starting again from 0 makes the fetch of each round number 1. The committed pairs are
        // not reset, so they add up over both rounds.
        fetches = 0;
        failWith = refused ? std::optional<Error>(terminalRefusal()) : std::nullopt;
        AuthRefreshCoordinator coordinator(actor.executor(), recordRefusals());
        const AuthRefreshScope scope(1, "refresh-0");
        auto first = start(coordinator, scope);
        actor.poll();
        ASSERT_EQ(clock.pendingSleepers(), 1u);

        // The joiner lives on an executor of its own, stepped by hand: it gets the refresh from
        // the coordinator, and its wait for it is held back.
        MainActor joinerActor;
        auto joiner =
            testing::spawn(joinerActor.executor(), call(coordinator, scope, commit(), fetch()));
        // This poll sends the joiner to the coordinator, and the actor's poll lets the coordinator
        // answer. The joiner's executor is then left alone until the refresh has ended, which
        // opens the gap this test is about.
        joinerActor.poll();
        actor.poll();

        clock.advance(1s);
        ASSERT_TRUE(actor.runUntil([&] { return first->done.load(); }));
        actor.poll();

        // The number of rounds is limited, so a joiner that had begun a refresh of its own, asleep
        // on the stopped clock, makes the test fail instead of hang.
        for (int round = 0; round < 4 && !joiner->done; ++round) {
            joinerActor.poll();
            actor.poll();
        }
        ASSERT_TRUE(joiner->done) << "the joiner waits for a refresh of its own";
        ASSERT_FALSE(joiner->error);
        EXPECT_EQ(fetches.load(), 1);
        EXPECT_EQ(clock.pendingSleepers(), 0u);
        if (refused) {
            ASSERT_TRUE(joiner->value->error);
            EXPECT_EQ(joiner->value->error->userInfoText("api_code"), "AUTH_REFRESH_EXPIRED");
        } else {
            EXPECT_EQ(joiner->value->pair, AuthCredentialPair("access-1", "refresh-1"));
        }
    }
    // One commit from the renewed round; the refused round has nothing to commit.
    EXPECT_EQ(committed.size(), 1u);
}

TEST_F(AuthRefreshCoordinatorTest, TerminalRefusalIsRecognisedAndReportedOnceToTheOwner) {
    AuthRefreshCoordinator coordinator(actor.executor(), recordRefusals());
    const AuthRefreshScope scope(4, "refresh-old");
    // The refusal comes back as the result of the fetch. Each of the 50 callers gets it as an
    // error, while the owner is told once.
    failWith = terminalRefusal();

    std::vector<Spawned> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(start(coordinator, scope));
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] {
        for (const auto& c : calls)
            if (!c->done) return false;
        return true;
    }));
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_TRUE(committed.empty());
    for (const auto& c : calls) {
        ASSERT_FALSE(c->error);
        ASSERT_TRUE(c->value->error);
        EXPECT_EQ(c->value->error->userInfoText("api_code"), "AUTH_REFRESH_EXPIRED");
    }
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(reports[0].scope, scope);
    EXPECT_TRUE(reports[0].refusal.is("API", 401));

    // The failed record is gone, so the same scope asks again, but the owner already knows.
    auto again = start(coordinator, scope);
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return again->done.load(); }));
    // The fetch count goes up and the report count does not: a repeated refusal of the same scope
    // is fetched again but not reported again.
    EXPECT_EQ(fetches.load(), 2);
    EXPECT_EQ(reportCount(), 1u);

    // A transient failure is not reported; a refusal of another scope is.
    failWith = APIEnvelope::apiError(503, "busy", {});
    // The scope differs from the one already reported, so the unchanged count is due to the kind
    // of error and not to the repeat rule.
    auto transient = start(coordinator, AuthRefreshScope(4, "refresh-other"));
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return transient->done.load(); }));
    EXPECT_EQ(reportCount(), 1u);
    failWith = terminalRefusal();
    auto newer = start(coordinator, AuthRefreshScope(5, "refresh-new"));
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return newer->done.load(); }));
    ASSERT_EQ(reportCount(), 2u);
    // The second report carries the new scope, so the owner can tell which credentials were
    // refused.
    EXPECT_EQ(reports[1].scope, AuthRefreshScope(5, "refresh-new"));
}

TEST_F(AuthRefreshCoordinatorTest, SameScopeAfterSuccessRefreshesAgain) {
    // A service that keeps its refresh token must still get a real refresh at the next expiry.
    AuthRefreshCoordinator coordinator(actor.executor());
    // The coordinator is built without a refusal handler here, so the handler is optional.
    auto first = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return first->done.load(); }));
    auto later = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return later->done.load(); }));
    ASSERT_TRUE(later->value->pair);
    // Each fetch answers with its own number, so a different pair proves a second fetch and not a
    // kept result.
    EXPECT_NE(later->value->pair, first->value->pair);
    EXPECT_EQ(fetches.load(), 2);
    EXPECT_EQ(committed.size(), 2u);
}

TEST_F(AuthRefreshCoordinatorTest, FailedRefreshIsFetchedAgainBySameScope) {
    AuthRefreshCoordinator coordinator(actor.executor());
    failWith = Error("URL", -1001, "timed out");
    auto first = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return first->done.load(); }));
    // A failed fetch reaches the caller as an error value, whereas cancellation is thrown.
    ASSERT_TRUE(first->value->error);
    EXPECT_TRUE(first->value->error->is("URL", -1001));

    failWith.reset();
    auto second = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return second->done.load(); }));
    // The failed fetch used number 1, so the second one answers with 2, and the earlier failure is
    // not handed out again.
    EXPECT_EQ(second->value->pair, AuthCredentialPair("access-2", "refresh-2"));
}

TEST_F(AuthRefreshCoordinatorTest, NewRefreshTokenCancelsTheOlderRefresh) {
    AuthRefreshCoordinator coordinator(actor.executor());
    auto older = start(coordinator, {1, "r-old"});
    // Lets the older refresh reach its fetch before the newer call arrives. Both have generation
    // 1, so the token alone sets them apart.
    actor.poll();
    auto newer = start(coordinator, {1, "r-new"});
    actor.poll();
    ASSERT_TRUE(actor.runUntil([&] { return older->done.load(); }));
    // The clock has not moved yet, so the older caller is released at once and does not wait for
    // its fetch to run out.
    EXPECT_TRUE(older->threw<CancellationError>());
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return newer->done.load(); }));
    EXPECT_EQ(newer->value->pair, AuthCredentialPair("access-2", "refresh-2"));
    EXPECT_EQ(fetches.load(), 2);
    ASSERT_EQ(committed.size(), 1u);  // the older one never got past its fetch
    EXPECT_EQ(committed[0].accessToken, "access-2");
}

TEST_F(AuthRefreshCoordinatorTest, ResetCancelsOnlyAnOlderGeneration) {
    AuthRefreshCoordinator coordinator(actor.executor());
    auto call = start(coordinator, {7, "r"});
    actor.poll();
    auto same = testing::spawn(actor.executor(), coordinator.reset(7));
    ASSERT_TRUE(actor.runUntil([&] { return same->done.load(); }));
    // reset(7) leaves a refresh of generation 7 running, since 7 is not older than 7. reset(8)
    // below does cancel it.
    EXPECT_FALSE(call->done);

    auto newer = testing::spawn(actor.executor(), coordinator.reset(8));
    ASSERT_TRUE(actor.runUntil([&] { return newer->done.load() && call->done.load(); }));
    EXPECT_TRUE(call->threw<CancellationError>());
    EXPECT_EQ(clock.pendingSleepers(), 0u);  // the fetch itself was cancelled

    // Generation 7 is accepted again after reset(8): a reset ends the refresh in flight but does
    // not bar later calls of an older generation.
    auto fresh = start(coordinator, {7, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return fresh->done.load(); }));
    EXPECT_TRUE(fresh->value->pair);
    EXPECT_EQ(fetches.load(), 2);
}

TEST_F(AuthRefreshCoordinatorTest, CancelledAfterFetchNeverCommits) {
    AuthRefreshCoordinator coordinator(actor.executor());
    // The reset comes from inside the refresh that it cancels, so it must return without waiting
    // for that refresh to end. The fetch then still returns a good pair, which must not be
    // committed.
    beforeFetchReturns = [&]() -> asio::awaitable<void> { co_await coordinator.reset(2); };
    auto call = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return call->done.load(); }));
    EXPECT_TRUE(call->threw<CancellationError>());
    EXPECT_TRUE(committed.empty());
}

TEST_F(AuthRefreshCoordinatorTest, CancelledDuringCommitStillCommitsButFails) {
    AuthRefreshCoordinator coordinator(actor.executor());
    // The same reset as in the test above, but one step later. The pair is already recorded by
    // then, so the commit stands while the caller gets the cancellation.
    duringCommit = [&]() -> asio::awaitable<void> { co_await coordinator.reset(2); };
    auto call = start(coordinator, {1, "r"});
    actor.poll();
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return call->done.load(); }));
    EXPECT_TRUE(call->threw<CancellationError>());
    EXPECT_EQ(committed.size(), 1u);
}

TEST_F(AuthRefreshCoordinatorTest, CancelledWaiterLeavesWhileTheRefreshGoesOn) {
    AuthRefreshCoordinator coordinator(actor.executor());
    CancellationHandle leaving;
    auto left = std::make_shared<std::atomic<bool>>(false);
    // The coroutine uses the captures stored in this lambda, so the lambda needs a name and has to
    // live until the coroutine has ended.
    auto flow = [&coordinator, this, left]() -> asio::awaitable<void> {
        try {
            (void)co_await coordinator.credentials({1, "r"}, commit(), fetch());
        } catch (const CancellationError&) {
            left->store(true);
        }
    };
    auto flowCoroutine = flow();
    spawnCancellable(actor.executor(), std::move(flowCoroutine), leaving);
    // Asks for the same scope and so shares the refresh with the caller that is about to leave.
    auto staying = start(coordinator, {1, "r"});
    actor.poll();
    leaving.cancel();
    ASSERT_TRUE(actor.runUntil([&] { return left->load(); }));
    // Cancelling one waiter neither ends the other nor stops the fetch they share.
    EXPECT_FALSE(staying->done);
    clock.advance(1s);
    ASSERT_TRUE(actor.runUntil([&] { return staying->done.load(); }));
    EXPECT_EQ(staying->value->pair, AuthCredentialPair("access-1", "refresh-1"));
    // One fetch in all, so the remaining caller got its pair from the shared refresh and not from
    // a new one.
    EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
}  // namespace tavrin
