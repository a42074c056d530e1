#pragma once
#include "TAVRINMacRoutingCore/concurrency/AnyExecutor.hpp"
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <string>
#include <thread>
#include <type_traits>

namespace tavrin {

// A serial queue: blocks posted here run one after another on the executor's own thread.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string name);
    ~SerialExecutor();  // runs what was already posted, then joins
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    const std::string& name() const { return name_; }
    boost::asio::any_io_executor executor() { return anyExecutor(context_); }
    void post(std::function<void()> block);
    // True when called from this executor's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Waits until every block posted before this call has run. Never call from the queue itself.
    void drain();

    // Runs `block` on the queue, after everything posted before, and resumes the awaiting
    // coroutine on its own executor with the block's result (or by throwing what the block
    // threw). The wait is not cancellable: the caller resumes only once the block has run, so
    // the block may use what the caller owns; check cancellation after the await.
    template <class F>
    boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> run(F block);

private:
    std::string name_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

template <class F>
boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> SerialExecutor::run(F block) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    using Stored = detail::Stored<R>;
    auto enqueue = [this, block = std::move(block)](
                       std::shared_ptr<AsyncCompletion<Stored>> completion) mutable {
        auto job = [completion = std::move(completion), block = std::move(block)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    block();
                    completion->succeed(Stored{});
                } else {
                    completion->succeed(block());
                }
            } catch (...) {
                completion->fail(std::current_exception());
            }
        };
        boost::asio::post(context_, std::move(job));
    };
    auto result = co_await awaitCompletion<Stored>(std::move(enqueue), false);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tavrin
