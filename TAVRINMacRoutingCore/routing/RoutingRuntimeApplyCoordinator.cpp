/*
 * Runs applies one at a time by chaining them through gates. Each call to apply puts a new closed
 * gate at the tail, and a spawned coroutine waits for the previous gate, runs the operation and
 * opens its own gate on the way out. Neither the gates nor the tail is locked, so the order holds
 * only while all calls stay on one executor.
 */
#include "TAVRINMacRoutingCore/routing/RoutingRuntimeApplyCoordinator.hpp"

#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace tavrin {

// Opens once, when the apply it belongs to has finished; waiters resume then.
struct RoutingRuntimeApplyCoordinator::Gate {
    bool open = false;
    std::vector<std::shared_ptr<AsyncCompletion<detail::Unit>>> waiters;

    void openNow() {
        open = true;
        // The flag is set and the list moved out before any waiter resumes, so a wait that begins
        // during the loop returns at once and does not change the list being walked.
        auto waiting = std::move(waiters);
        for (auto& waiter : waiting) waiter->succeed(detail::Unit{});
    }

    boost::asio::awaitable<void> wait(std::shared_ptr<Gate> self) {
        if (self->open) co_return;
        auto enqueue = [self](std::shared_ptr<AsyncCompletion<detail::Unit>> completion) {
            if (self->open) {
                completion->succeed(detail::Unit{});
            } else {
                self->waiters.push_back(std::move(completion));
            }
        };
        co_await awaitCompletion<detail::Unit>(std::move(enqueue), false);
    }
};

namespace {

using Gate = RoutingRuntimeApplyCoordinator::Gate;

boost::asio::awaitable<Status> runAfter(std::shared_ptr<Gate> previous, std::shared_ptr<Gate> gate,
                                        RoutingRuntimeApplyCoordinator::Operation operation) {
    // Opening from a destructor covers a normal return, a failed status and an exception alike; a
    // gate left closed would block every later apply.
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        ~OpenOnExit() { gate->openNow(); }
    } openOnExit{gate};
    co_await previous->wait(previous);
    co_return co_await operation();
}

}  // namespace

// The first gate starts open, so the first apply has nothing to wait for and busy() is false until
// then.
RoutingRuntimeApplyCoordinator::RoutingRuntimeApplyCoordinator() : tail_(std::make_shared<Gate>()) {
    tail_->open = true;
}

RoutingRuntimeApplyCoordinator::~RoutingRuntimeApplyCoordinator() = default;

bool RoutingRuntimeApplyCoordinator::busy() const {
    return !tail_->open;
}

boost::asio::awaitable<Status> RoutingRuntimeApplyCoordinator::apply(std::int64_t revision,
                                                                     Operation operation) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Taking the tail and replacing it happen without a suspension: the queue keeps the order in
    // which apply was entered.
    auto previous = tail_;
    auto gate = std::make_shared<Gate>();
    tail_ = gate;
    auto start = [executor, previous, gate, operation = std::move(operation)](
                     std::shared_ptr<AsyncCompletion<Status>> completion) mutable {
        auto finished = [completion](std::exception_ptr error, Status status) {
            if (error) {
                completion->fail(error);
            } else {
                completion->succeed(std::move(status));
            }
        };
        boost::asio::co_spawn(executor, runAfter(previous, gate, std::move(operation)),
                              std::move(finished));
    };
    auto result = co_await awaitCompletion<Status>(std::move(start), false);
    Status status = std::move(*result);
    // Keeps the maximum because revisions may come out of order: 7 and then 5 leaves 7. A failed
    // apply changes nothing.
    if (status) lastCompletedRevision_ = std::max(lastCompletedRevision_, revision);
    co_return status;
}

}  // namespace tavrin
