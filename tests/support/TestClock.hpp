#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace tavrin {

// Virtual time for tests. Nothing moves until `advance`, which moves steady and wall time
// forward and fires the sleeps that fall due on the way, in deadline order (ties in the order
// the sleeps began), each at its own deadline. Every woken sleeper resumes on its own executor:
//  - an io_context the test thread drives (the sleep began on the calling thread, e.g. an
//    unstarted MainActor) is polled right there, so the woken coroutine runs up to its next
//    sleep before the next deadline fires: a 50 ms poll loop runs all twenty iterations when a
//    test advances one second;
//  - an executor with its own thread (SerialExecutor, a started MainActor) is waited for until
//    it has run the resumption.
// Work a woken coroutine awaits on other threads (a queue's run) is not waited for: drain it and
// advance again. Call `advance` from the test thread, outside any handler of the executors it
// drives.
class TestClock final : public Clock {
public:
    explicit TestClock(std::chrono::system_clock::time_point wallStart = defaultWallStart());
    ~TestClock() override;

    // 2024-01-01T00:00:00Z.
    static std::chrono::system_clock::time_point defaultWallStart();

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;

    // Sets wall time without moving steady time (a clock change); no sleep fires.
    void setNow(std::chrono::system_clock::time_point wall);
    void advance(Duration duration);

    std::size_t pendingSleepers() const;
    std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;

    struct State;

protected:
    boost::asio::awaitable<void> sleepFor(Duration duration,
                                          std::optional<CancellationHandle> handle) override;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrin
