#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin {

// Runs the applies of routing to the running core strictly one after another, in the order
// `apply` was entered, and records the highest revision applied without error. Used on one
// executor (the main actor) only.
class RoutingRuntimeApplyCoordinator {
public:
    using Operation = std::function<boost::asio::awaitable<Status>()>;

    RoutingRuntimeApplyCoordinator();
    ~RoutingRuntimeApplyCoordinator();
    RoutingRuntimeApplyCoordinator(const RoutingRuntimeApplyCoordinator&) = delete;
    RoutingRuntimeApplyCoordinator& operator=(const RoutingRuntimeApplyCoordinator&) = delete;

    // Waits for every apply queued before, then runs `operation` on its own (cancelling the
    // caller does not cancel it, nor the wait for it) and returns its result. A failure does not
    // stop the queue. No apply is skipped or merged because of its revision.
    boost::asio::awaitable<Status> apply(std::int64_t revision, Operation operation);

    std::int64_t lastCompletedRevision() const { return lastCompletedRevision_; }
    // Whether an apply is queued or running.
    bool busy() const;

    struct Gate;

private:
    std::shared_ptr<Gate> tail_;
    std::int64_t lastCompletedRevision_ = 0;
};

}  // namespace tavrin
