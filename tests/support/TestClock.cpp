/*
 * Keeps virtual time and a map of pending sleeps, and wakes them when a test advances the clock. A
 * sleep enters the map through schedule and leaves it by falling due in advance, by cancellation
 * or when the clock is destroyed. The mutex in the shared state guards both the times and the map;
 * it is released before a sleeper is woken, because the woken coroutine may read the clock or
 * begin another sleep, which locks it again.
 */
#include "support/TestClock.hpp"

#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin {

namespace {
using Completion = std::shared_ptr<AsyncCompletion<detail::Unit>>;
using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

struct Sleeper {
    Completion completion;
    std::thread::id thread;  // where the sleep began
};
}  // namespace

struct TestClock::State {
    // Not recursive, so completions must not be fulfilled while it is held.
    mutable std::mutex mutex;
    std::chrono::steady_clock::time_point steadyStart{std::chrono::hours(24)};
    std::chrono::steady_clock::time_point steady = steadyStart;
    std::chrono::system_clock::time_point wallStart;
    // Second half of the map key: it keeps sleeps with equal deadlines apart and in the order they
    // began.
    std::uint64_t nextSequence = 0;
    std::map<Key, Sleeper> sleepers;

    // Derived from steady time, so both move together: with steady 5 s past steadyStart, this
    // gives wallStart + 5 s. The caller holds the mutex.
    std::chrono::system_clock::time_point wallNow() const {
        return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               steady - steadyStart);
    }
};

namespace {

void schedule(const std::shared_ptr<TestClock::State>& state, Clock::Duration duration,
              Completion completion) {
    // A zero or negative sleep finishes at once and never enters the map, so it needs no advance.
    if (duration <= Clock::Duration::zero()) {
        completion->succeed(detail::Unit{});
        return;
    }
    std::unique_lock lock(state->mutex);
    const Key key{state->steady + duration, state->nextSequence++};
    // Weak, because the state owns the sleepers and through them their completions; a strong
    // pointer in the callback would close an ownership cycle.
    std::weak_ptr<TestClock::State> weak = state;
    completion->onCancelled([weak, key] {
        auto owner = weak.lock();
        if (!owner) return;
        std::unique_lock ownerLock(owner->mutex);
        auto node = owner->sleepers.extract(key);
        ownerLock.unlock();  // the node's completion is released out of the lock
    });
    state->sleepers.emplace(key, Sleeper{std::move(completion), std::this_thread::get_id()});
}

// The io_context behind an executor (directly or through a strand), if any.
boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& executor) {
    using Direct = boost::asio::io_context::executor_type;
    // target answers only for the exact stored type. Another kind of executor gives null, and
    // advance then waits for it instead of polling.
    if (const auto* direct = executor.target<Direct>()) return &direct->context();
    if (const auto* strand = executor.target<boost::asio::strand<Direct>>())
        return &strand->get_inner_executor().context();
    return nullptr;
}

// Repeats until a whole pass runs no handler, since a handler in one context may post work to
// another that was already polled.
void pollQuiet(const std::vector<boost::asio::io_context*>& driven) {
    std::size_t ran = 0;
    do {
        ran = 0;
        for (auto* context : driven) {
            // A context that ran out of work is stopped, and poll would return 0 until it is
            // restarted.
            if (context->stopped()) context->restart();
            ran += context->poll();
        }
    } while (ran > 0);
}

}  // namespace

TestClock::TestClock(std::chrono::system_clock::time_point wallStart)
    : state_(std::make_shared<State>()) {
    state_->wallStart = wallStart;
}

TestClock::~TestClock() {
    // Declared outside the locked block, so the completions are released after the mutex is free.
    std::map<Key, Sleeper> sleepers;
    {
        std::lock_guard lock(state_->mutex);
        sleepers.swap(state_->sleepers);
    }
}

std::chrono::system_clock::time_point TestClock::defaultWallStart() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
}

std::chrono::system_clock::time_point TestClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wallNow();
}

std::chrono::steady_clock::time_point TestClock::steadyNow() const {
    std::lock_guard lock(state_->mutex);
    return state_->steady;
}

void TestClock::setNow(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(state_->mutex);
    // Moves the origin instead of the steady time: 10 s after the start, setting wall time W
    // stores W - 10 s, and now() returns W.
    state_->wallStart = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   state_->steady - state_->steadyStart);
}

void TestClock::advance(Duration duration) {
    std::chrono::steady_clock::time_point target;
    {
        std::lock_guard lock(state_->mutex);
        // Fixed once for the whole call; a negative duration counts as zero.
        target = state_->steady + std::max(duration, Duration::zero());
    }
    std::vector<boost::asio::io_context*> driven;
    for (;;) {
        Sleeper due;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->sleepers.begin();
            if (first == state_->sleepers.end() || first->first.first > target) {
                state_->steady = std::max(state_->steady, target);
                break;
            }
            // Time stops at this deadline before the sleeper wakes, so a sleep it begins is
            // measured from here. With sleeps due at 30 and 70 ms, advance(50 ms) stops at 30,
            // wakes the first, and ends at 50 with the second still pending.
            state_->steady = std::max(state_->steady, first->first.first);
            due = std::move(first->second);
            state_->sleepers.erase(first);
        }
        const auto executor = due.completion->executor();
        if (!due.completion->succeed(detail::Unit{})) continue;  // cancelled meanwhile
        boost::asio::io_context* context = ioContextOf(executor);
        if (context && due.thread == std::this_thread::get_id()) {
            if (std::find(driven.begin(), driven.end(), context) == driven.end())
                driven.push_back(context);
        } else {
            std::promise<void> reached;
            auto resumed = reached.get_future();
            // Posted after the wake-up, so once this marker has run on a first-in, first-out
            // executor, the resumption queued before it has run too. The reference to reached
            // stays valid because this thread waits for it.
            boost::asio::post(executor, [&reached] { reached.set_value(); });
            resumed.wait();
        }
        pollQuiet(driven);
    }
    pollQuiet(driven);
}

std::size_t TestClock::pendingSleepers() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->sleepers.begin(), state_->sleepers.end(),
                      [](const auto& entry) { return !entry.second.completion->isDone(); }));
}

std::optional<std::chrono::steady_clock::time_point> TestClock::nextDeadline() const {
    std::lock_guard lock(state_->mutex);
    // The map is ordered by deadline, so the first sleeper not yet done has the earliest one.
    for (const auto& [key, sleeper] : state_->sleepers)
        if (!sleeper.completion->isDone()) return key.first;
    return std::nullopt;
}

boost::asio::awaitable<void> TestClock::sleepFor(Duration duration,
                                                 std::optional<CancellationHandle> handle) {
    // The started coroutine holds the state itself, so scheduling does not depend on the clock
    // object.
    std::shared_ptr<State> state = state_;
    auto start = [state, duration](Completion completion) {
        schedule(state, duration, std::move(completion));
    };
    co_await awaitCompletion<detail::Unit>(std::move(start), true, std::move(handle));
}

}  // namespace tavrin
