#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {

// Something suspended in an execution context waiting for work done elsewhere (a transfer, a
// shared task) to answer it.
class ContextWaiter {
public:
    virtual ~ContextWaiter() = default;
    // The context shuts down: destroy the waiting flow here, while the context is still whole,
    // and leave the context alone from now on.
    virtual void letGo() = 0;
};

// The waiters of one execution context. A context that shuts down (an actor that ends) destroys
// the flows suspended in it, its queued handlers and these alike, while it is still whole; an
// answer that comes later has no one left to resume and leaves the context alone.
class ContextWaiters : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit ContextWaiters(boost::asio::execution_context& context) : service(context) {}

    // Registers `waiter` with the context `executor` belongs to.
    static void add(const boost::asio::any_io_executor& executor,
                    const std::shared_ptr<ContextWaiter>& waiter) {
        boost::asio::use_service<ContextWaiters>(
            boost::asio::query(executor,
                               boost::asio::execution::context_as<boost::asio::execution_context&>))
            .insert(waiter);
    }

private:
    void insert(const std::shared_ptr<ContextWaiter>& waiter) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [](const std::weak_ptr<ContextWaiter>& w) { return w.expired(); });
        waiting_.push_back(waiter);
    }

    void shutdown() override {
        std::vector<std::weak_ptr<ContextWaiter>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(waiting_);
        }
        for (const auto& weak : waiting) {
            if (auto waiter = weak.lock()) waiter->letGo();
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ContextWaiter>> waiting_;
};

}  // namespace tavrin
