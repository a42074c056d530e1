#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace tavrin::service {

// A one-way cancellation that blocking waits can poll on: once cancelled, its descriptor stays
// readable for good.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // -1 when no descriptor could be made; waits then fall back to short poll slices.
    int descriptor() const noexcept { return fd_; }

private:
    std::atomic<bool> cancelled_{false};
    int fd_ = -1;
};

// A deadline with the stop signals of every enclosing step: the measurement, a resolution, a
// race between resolvers. The signals are not owned and outlive the scope.
struct StopScope {
    using Clock = std::chrono::steady_clock;

    Clock::time_point deadline;
    std::vector<const StopSignal*> signals;

    bool cancelled() const;
    // Cancelled or past the deadline.
    bool stopped() const;
    Clock::duration remaining() const;

    // The same signals plus `extra` (when given), with the nearer of both deadlines.
    StopScope narrowed(Clock::time_point nearerDeadline, const StopSignal* extra = nullptr) const;

    // Appends one pollfd per signal (POLLIN) to `fds`.
    void appendPollDescriptors(std::vector<pollfd>& fds) const;
    // A poll time-out for the time left: rounded up to whole milliseconds, and at most
    // `slice` so that a signal without a descriptor is still noticed.
    int pollTimeoutMs(std::chrono::milliseconds slice = std::chrono::milliseconds(1000)) const;
};

}  // namespace tavrin::service
