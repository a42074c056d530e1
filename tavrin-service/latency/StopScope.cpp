/*
 * Lets blocking waits end early, on a deadline or on a cancellation from another thread.
 * StopSignal pairs an atomic flag with an eventfd; StopScope gathers signals with a deadline and
 * supplies the descriptors and time-out for a poll call. After waking, a waiter asks stopped()
 * again.
 */
#include "tavrin-service/latency/StopScope.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tavrin::service {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::cancel() noexcept {
    // Only the first call writes. The flag is set before the write, so a woken waiter already sees
    // the cancellation.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        // Nobody reads the counter, so it stays readable; a failed write only costs a slice.
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
}

bool StopScope::cancelled() const {
    return std::any_of(signals.begin(), signals.end(),
                       [](const StopSignal* s) { return s->cancelled(); });
}

bool StopScope::stopped() const {
    return cancelled() || Clock::now() >= deadline;
}

StopScope::Clock::duration StopScope::remaining() const {
    const auto left = deadline - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

StopScope StopScope::narrowed(Clock::time_point nearerDeadline, const StopSignal* extra) const {
    // Works on a copy, so the enclosing scope keeps its own deadline and signals, and the new
    // deadline can never be later.
    StopScope scope{std::min(deadline, nearerDeadline), signals};
    if (extra != nullptr) scope.signals.push_back(extra);
    return scope;
}

void StopScope::appendPollDescriptors(std::vector<pollfd>& fds) const {
    for (const StopSignal* s : signals) {
        if (s->descriptor() >= 0) fds.push_back(pollfd{s->descriptor(), POLLIN, 0});
    }
}

int StopScope::pollTimeoutMs(std::chrono::milliseconds slice) const {
    // Rounding down would turn a remaining 0.4 ms into 0 and make callers spin until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining());
    left = std::min(left, slice);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace tavrin::service
