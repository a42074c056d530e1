#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"

#include <stdexcept>

namespace tavrin {

RepeatingTimer& RepeatingTimer::operator=(RepeatingTimer&& other) noexcept {
    if (this != &other) {
        stop();
        handle_ = std::move(other.handle_);
        other.handle_.reset();
    }
    return *this;
}

void RepeatingTimer::stop() noexcept {
    if (handle_) handle_->cancel();
}

namespace {

boost::asio::awaitable<void> repeat(Clock& clock, Clock::Duration interval,
                                    std::function<void()> tick, CancellationHandle handle) {
    for (;;) {
        co_await clock.sleep(interval, handle);
        if (handle.isCancelled()) co_return;
        tick();
    }
}

}  // namespace

RepeatingTimer Clock::every(boost::asio::any_io_executor executor, Duration interval,
                            std::function<void()> tick) {
    if (interval <= Duration::zero())
        throw std::invalid_argument("a repeating timer needs a positive interval");
    CancellationHandle handle;
    spawnCancellable(executor, repeat(*this, interval, std::move(tick), handle), handle);
    return RepeatingTimer(handle);
}

}  // namespace tavrin
