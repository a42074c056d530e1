#pragma once
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin {

// Runs `count` measurements with at most `concurrency` (at least 1) in flight, handing each
// result to `onResult` on the caller's executor, one at a time, in order of completion. Every
// result handed over starts the next index. `onResult` returning false, or the caller being
// cancelled (its coroutine or `caller`), cancels the measurements in flight; `run` returns once
// every started measurement has delivered, and results after the stop are dropped.
//
// `measure(index, cancel, deliver)` starts one measurement wherever it likes (a worker pool)
// and must call `deliver` exactly once, from any thread, promptly once `cancel` fires.
template <class R>
class NodeLatencyBatchRunner {
public:
    using Deliver = std::function<void(R)>;
    using Measure =
        std::function<void(std::int64_t index, CancellationHandle cancel, Deliver deliver)>;
    using OnResult = std::function<boost::asio::awaitable<bool>(R)>;

    NodeLatencyBatchRunner() = delete;

    static boost::asio::awaitable<void> run(
        std::int64_t count, std::int64_t concurrency, Measure measure, OnResult onResult,
        std::optional<CancellationHandle> caller = std::nullopt);

private:
    struct Shared {
        std::mutex mutex;
        std::deque<R> ready;
        std::int64_t delivered = 0;
        std::function<void()> wake;
    };
};

template <class R>
boost::asio::awaitable<void> NodeLatencyBatchRunner<R>::run(
    std::int64_t count, std::int64_t concurrency, Measure measure, OnResult onResult,
    std::optional<CancellationHandle> caller) {
    if (count < 1) co_return;
    const auto callerCancelled = [&caller]() -> boost::asio::awaitable<bool> {
        if (caller && caller->isCancelled()) co_return true;
        auto state = co_await boost::asio::this_coro::cancellation_state;
        co_return state.cancelled() != boost::asio::cancellation_type::none;
    };
    if (co_await callerCancelled()) co_return;

    auto shared = std::make_shared<Shared>();
    const CancellationHandle children;
    std::int64_t started = 0;
    const auto start = [&](std::int64_t index) {
        ++started;
        Deliver deliver = [shared](R result) {
            std::function<void()> wake;
            {
                std::lock_guard lock(shared->mutex);
                shared->ready.push_back(std::move(result));
                ++shared->delivered;
                wake = std::move(shared->wake);
                shared->wake = nullptr;
            }
            if (wake) wake();
        };
        measure(index, children, std::move(deliver));
    };
    // Waits until a result is ready or (with `untilAllDelivered`) every started one delivered.
    const auto waitForDelivery =
        [shared](std::optional<CancellationHandle> handle) -> boost::asio::awaitable<void> {
        auto hand = [shared](std::function<void()> wake) {
            std::unique_lock lock(shared->mutex);
            if (!shared->ready.empty()) {
                lock.unlock();
                wake();
                return;
            }
            shared->wake = std::move(wake);
        };
        co_await awaitCallback<void>(std::move(hand), std::move(handle));
    };

    const std::int64_t initial = std::min(count, std::max<std::int64_t>(1, concurrency));
    for (std::int64_t i = 0; i < initial; ++i) start(i);
    std::int64_t next = initial;
    std::int64_t handled = 0;
    bool stopped = false;
    while (handled < started) {
        std::optional<R> result;
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->ready.empty()) {
                result = std::move(shared->ready.front());
                shared->ready.pop_front();
            }
        }
        if (!result) {
            try {
                co_await waitForDelivery(caller);
            } catch (const CancellationError&) {
                stopped = true;
            }
            if (stopped) break;
            continue;
        }
        ++handled;
        if (co_await callerCancelled()) {
            stopped = true;
            break;
        }
        const bool goOn = co_await onResult(std::move(*result));
        if (!goOn || co_await callerCancelled()) {
            stopped = true;
            break;
        }
        if (next < count) start(next++);
    }
    if (!stopped) co_return;

    // Stopped: cancel what is in flight and wait for every started measurement to deliver.
    children.cancel();
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        {
            std::lock_guard lock(shared->mutex);
            shared->wake = nullptr;
            shared->ready.clear();
            if (shared->delivered >= started) break;
        }
        auto hand = [shared, started](std::function<void()> wake) {
            std::unique_lock lock(shared->mutex);
            if (!shared->ready.empty() || shared->delivered >= started) {
                lock.unlock();
                wake();
                return;
            }
            shared->wake = std::move(wake);
        };
        co_await awaitCallback<void>(std::move(hand));
    }
}

}  // namespace tavrin
