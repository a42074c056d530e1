#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tavrin {

// Runs an action at most once per turn of an executor, however often it is requested: the
// first `request()` posts one run, later requests fold into it until it starts. A request made
// while the action runs (or after) schedules the next turn. `request()` is thread-safe; the
// action runs on the executor. Destroy the coalescer on the executor (or while it does not
// run): a pending run is then dropped.
class TurnCoalescer {
public:
    TurnCoalescer(boost::asio::any_io_executor executor, std::function<void()> action);
    ~TurnCoalescer();
    TurnCoalescer(const TurnCoalescer&) = delete;
    TurnCoalescer& operator=(const TurnCoalescer&) = delete;

    void request();
    bool isPending() const;

    struct State;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin
