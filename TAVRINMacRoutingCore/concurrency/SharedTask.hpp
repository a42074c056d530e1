#pragma once
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin {

enum class SharedTaskPolicy {
    fresh,   // once a run has finished, the next call starts a new one
    replay,  // a successful result is handed to every later call until reset()
};

// One run joined by several callers (single flight).
//  - The first `get()` starts a run of `factory()` on `executor`; calls made while it runs join
//    it. Every waiter resumes on its own executor, with a copy of the result or by throwing the
//    run's exception.
//  - A waiter that is cancelled (its coroutine, or the handle given to `get`) leaves with
//    CancellationError; the run goes on for the others, even when no waiter is left.
//  - `cancel()` cancels the run (its awaits see Asio terminal cancellation) and resumes its
//    waiters at once with CancellationError; the next `get()` starts a fresh run. Destroying
//    the task cancels a run in progress.
//  - Under `replay` only a success is kept: after a failure the next call runs again.
// Thread-safe; waiters may be on any executors.
template <class T>
class SharedTask {
public:
    using Factory = std::function<boost::asio::awaitable<T>()>;

    SharedTask(boost::asio::any_io_executor executor, Factory factory,
               SharedTaskPolicy policy = SharedTaskPolicy::fresh)
        : state_(std::make_shared<State>(std::move(executor), std::move(factory), policy)) {}
    ~SharedTask() { cancel(); }
    SharedTask(const SharedTask&) = delete;
    SharedTask& operator=(const SharedTask&) = delete;

    boost::asio::awaitable<T> get() { return getWith(state_, std::nullopt); }
    boost::asio::awaitable<T> get(CancellationHandle waiterCancellation) {
        return getWith(state_, std::move(waiterCancellation));
    }

    void cancel();
    // Forgets a replayed result.
    void reset();

    bool isRunning() const;
    bool hasResult() const;
    std::size_t waiterCount() const;
    std::uint64_t runsStarted() const;

private:
    using Stored = detail::Stored<T>;
    using Waiter = std::shared_ptr<AsyncCompletion<Stored>>;

    struct State {
        State(boost::asio::any_io_executor runExecutor, Factory runFactory, SharedTaskPolicy p)
            : executor(std::move(runExecutor)), factory(std::move(runFactory)), policy(p) {}

        boost::asio::any_io_executor executor;
        Factory factory;
        SharedTaskPolicy policy;

        mutable std::mutex mutex;
        bool running = false;
        std::uint64_t generation = 0;
        std::optional<CancellationHandle> runCancellation;
        std::vector<Waiter> waiters;
        std::optional<Stored> replayed;
    };

    static boost::asio::awaitable<T> getWith(std::shared_ptr<State> state,
                                             std::optional<CancellationHandle> handle);
    static void join(const std::shared_ptr<State>& state, Waiter waiter);
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, std::uint64_t generation);
    static void finish(const std::shared_ptr<State>& state, std::uint64_t generation,
                       std::exception_ptr error, std::optional<Stored> value);

    std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<T> SharedTask<T>::getWith(std::shared_ptr<State> state,
                                                 std::optional<CancellationHandle> handle) {
    if (handle) handle->throwIfCancelled();
    std::optional<Stored> replay;
    {
        std::lock_guard lock(state->mutex);
        replay = state->replayed;
    }
    if (!replay) {
        auto joinRun = [state](Waiter waiter) { join(state, std::move(waiter)); };
        replay = co_await awaitCompletion<Stored>(std::move(joinRun), true, std::move(handle));
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*replay);
}

template <class T>
void SharedTask<T>::join(const std::shared_ptr<State>& state, Waiter waiter) {
    std::weak_ptr<State> weak = state;
    AsyncCompletion<Stored>* key = waiter.get();
    waiter->onCancelled([weak, key] {
        auto owner = weak.lock();
        if (!owner) return;
        Waiter leaving;
        std::unique_lock lock(owner->mutex);
        auto found = std::find_if(owner->waiters.begin(), owner->waiters.end(),
                                  [key](const Waiter& w) { return w.get() == key; });
        if (found == owner->waiters.end()) return;
        leaving = std::move(*found);
        owner->waiters.erase(found);
        lock.unlock();  // `leaving` is released out of the lock
    });

    std::optional<Stored> replay;
    std::optional<CancellationHandle> startWith;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->replayed) {
            replay = state->replayed;
        } else {
            state->waiters.push_back(waiter);
            if (!state->running) {
                state->running = true;
                generation = ++state->generation;
                state->runCancellation.emplace();
                startWith = state->runCancellation;
            }
        }
    }
    if (replay) {
        waiter->succeed(std::move(*replay));
        return;
    }
    if (startWith) {
        std::shared_ptr<State> owner = state;
        auto ended = [owner, generation](std::exception_ptr error) {
            // Only reached when the run never began: run() reports everything else itself.
            if (error) finish(owner, generation, error, std::nullopt);
        };
        spawnCancellable(state->executor, run(state, generation), *startWith, std::move(ended));
    }
}

template <class T>
boost::asio::awaitable<void> SharedTask<T>::run(std::shared_ptr<State> state,
                                                std::uint64_t generation) {
    std::exception_ptr error;
    std::optional<Stored> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await state->factory();
            value.emplace();
        } else {
            value.emplace(co_await state->factory());
        }
    } catch (...) {
        error = std::current_exception();
    }
    finish(state, generation, error, std::move(value));
}

template <class T>
void SharedTask<T>::finish(const std::shared_ptr<State>& state, std::uint64_t generation,
                           std::exception_ptr error, std::optional<Stored> value) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(state->mutex);
        if (!state->running || state->generation != generation) return;  // cancelled
        state->running = false;
        state->runCancellation.reset();
        waiters.swap(state->waiters);
        if (value && state->policy == SharedTaskPolicy::replay) state->replayed = value;
    }
    for (const Waiter& waiter : waiters) {
        if (value)
            waiter->succeed(*value);
        else
            waiter->fail(error);
    }
}

template <class T>
void SharedTask<T>::cancel() {
    std::vector<Waiter> waiters;
    std::optional<CancellationHandle> runCancellation;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->running) return;
        state_->running = false;
        runCancellation = std::move(state_->runCancellation);
        state_->runCancellation.reset();
        waiters.swap(state_->waiters);
    }
    runCancellation->cancel();
    for (const Waiter& waiter : waiters) waiter->fail(std::make_exception_ptr(CancellationError()));
}

template <class T>
void SharedTask<T>::reset() {
    std::lock_guard lock(state_->mutex);
    state_->replayed.reset();
}

template <class T>
bool SharedTask<T>::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

template <class T>
bool SharedTask<T>::hasResult() const {
    std::lock_guard lock(state_->mutex);
    return state_->replayed.has_value();
}

template <class T>
std::size_t SharedTask<T>::waiterCount() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->waiters.begin(), state_->waiters.end(),
                      [](const Waiter& waiter) { return !waiter->isDone(); }));
}

template <class T>
std::uint64_t SharedTask<T>::runsStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
}

}  // namespace tavrin
