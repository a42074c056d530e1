#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"

namespace tavrin {

// The real clocks; sleeps are Asio steady timers on the awaiter's executor.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;

protected:
    boost::asio::awaitable<void> sleepFor(Duration duration,
                                          std::optional<CancellationHandle> handle) override;
};

}  // namespace tavrin
