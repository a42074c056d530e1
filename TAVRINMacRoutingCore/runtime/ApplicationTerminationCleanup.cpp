/*
 * Starts the clean-up and a timer as two detached coroutines on the caller's executor and resumes
 * the caller with whichever resolves the shared Race first. Both tasks hold the Race through a
 * shared pointer, so the loser can still finish after the caller has gone on.
 */
#include "TAVRINMacRoutingCore/runtime/ApplicationTerminationCleanup.hpp"

#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <mutex>

namespace tavrin {
namespace {

using Outcome = ApplicationTerminationCleanupOutcome;

// Shared by the waiting caller and the two tasks; the first resolution wins.
struct Race {
    std::mutex lock;
    std::function<void(Outcome)> resume;
    CancellationHandle timer;
    bool resolved = false;

    void resolve(Outcome outcome) {
        std::function<void(Outcome)> taken;
        {
            // The callback is taken under the lock but called after it is released, so code it
            // resumes can never meet a lock still held here.
            std::lock_guard guard(lock);
            if (resolved) return;
            resolved = true;
            taken = std::move(resume);
        }
        timer.cancel();
        if (taken) taken(outcome);
    }
};

}  // namespace

boost::asio::awaitable<Outcome> ApplicationTerminationCleanup::wait(
    Clock& clock, double timeoutSeconds, std::function<boost::asio::awaitable<bool>()> cleanup) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    auto start = [&clock, executor, race, timeoutSeconds,
                  cleanup = std::move(cleanup)](std::function<void(Outcome)> resume) mutable {
        {
            // Stored before either task is spawned: resolving without a callback would use up the
            // single resolution and leave the caller waiting.
            std::lock_guard guard(race->lock);
            race->resume = std::move(resume);
        }
        auto cleanupTask = [race, cleanup = std::move(cleanup)]() -> boost::asio::awaitable<void> {
            bool ok = false;
            try {
                ok = co_await cleanup();
            } catch (...) {
                // A thrown exception counts as a failure, so the caller learns of it at once
                // instead of waiting for the timer.
                ok = false;
            }
            race->resolve(ok ? Outcome::succeeded : Outcome::failed);
        };
        boost::asio::co_spawn(executor, std::move(cleanupTask), boost::asio::detached);

        // NaN is tested first because it compares false with everything and would slip past the
        // check below. Infinity becomes 3600, and -5 times out at once.
        const double limit = std::isnan(timeoutSeconds) ? 0 : std::min(timeoutSeconds, 3600.0);
        // The clean-up has already been spawned here, so even a limit of 0 lets it run; only its
        // result is dropped.
        if (limit <= 0) {
            race->resolve(Outcome::timedOut);
            return;
        }
        auto timerTask = [&clock, race, limit]() -> boost::asio::awaitable<void> {
            try {
                co_await clock.sleep(std::chrono::duration_cast<Clock::Duration>(
                                         std::chrono::duration<double>(limit)),
                                     race->timer);
            } catch (...) {
                co_return;  // cancelled: the clean-up won
            }
            if (!race->timer.isCancelled()) race->resolve(Outcome::timedOut);
        };
        boost::asio::co_spawn(executor, std::move(timerTask), boost::asio::detached);
    };
    co_return co_await awaitCallback<Outcome>(std::move(start));
}

}  // namespace tavrin
