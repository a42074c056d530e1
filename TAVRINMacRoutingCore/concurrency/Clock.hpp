#pragma once
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace tavrin {

// Stops its repeating timer when told or when dropped. Move-only.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    explicit RepeatingTimer(CancellationHandle handle) : handle_(std::move(handle)) {}
    RepeatingTimer(RepeatingTimer&& other) noexcept : handle_(std::move(other.handle_)) {
        other.handle_.reset();
    }
    RepeatingTimer& operator=(RepeatingTimer&& other) noexcept;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;
    ~RepeatingTimer() { stop(); }

    // Once stop returns on the timer's executor, the callback does not run again; from another
    // thread, a tick already under way may still finish.
    void stop() noexcept;
    bool isActive() const { return handle_ && !handle_->isCancelled(); }

private:
    std::optional<CancellationHandle> handle_;
};

// Wall time, steady time and sleeps: every delay of the system goes through a Clock so that
// tests run them in virtual time (TestClock).
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;

    // Resumes the caller on its own executor after `duration`. Throws CancellationError when
    // the awaiting coroutine (Asio cancellation) or `handle` is cancelled, including before the
    // sleep starts. A duration of zero or less only yields to the executor.
    boost::asio::awaitable<void> sleep(Duration duration) {
        return sleepFor(duration, std::nullopt);
    }
    boost::asio::awaitable<void> sleep(Duration duration, CancellationHandle handle) {
        return sleepFor(duration, std::move(handle));
    }

    // Calls `tick` on `executor` every `interval` (the first call one interval from now; the
    // next interval starts after the call returns) until the returned timer is stopped or
    // dropped. The clock must outlive the timer. An exception from `tick` ends the timer and
    // propagates out of the executor's run loop.
    [[nodiscard]] RepeatingTimer every(boost::asio::any_io_executor executor, Duration interval,
                                       std::function<void()> tick);

protected:
    virtual boost::asio::awaitable<void> sleepFor(Duration duration,
                                                  std::optional<CancellationHandle> handle) = 0;
};

}  // namespace tavrin
