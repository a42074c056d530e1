/*
 * Reads the standard clocks and implements a sleep that ends early with CancellationError, whether
 * the awaiting coroutine or the optional handle is cancelled.
 */
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>

namespace tavrin {

std::chrono::system_clock::time_point SystemClock::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steadyNow() const {
    return std::chrono::steady_clock::now();
}

boost::asio::awaitable<void> SystemClock::sleepFor(Duration duration,
                                                   std::optional<CancellationHandle> handle) {
    // A handle cancelled beforehand ends the call here, before a timer is made.
    if (handle) handle->throwIfCancelled();
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared, because the cancel posted below may run after this coroutine has finished and its
    // frame is gone.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
    CancellationRegistration registration;
    if (handle) {
        // Posted, so a cancellation that raced ahead of async_wait still finds the wait.
        registration = handle->onCancel(
            [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
    }
    boost::system::error_code error;
    try {
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    } catch (const boost::system::system_error& thrown) {
        // The coroutine was cancelled before the wait began.
        if (thrown.code() == boost::asio::error::operation_aborted) throw CancellationError();
        throw;
    }
    // An aborted wait arrives as a code through redirect_error. The handle is checked as well,
    // since its cancel may reach the timer after it has expired, when the wait reports no error.
    if (error == boost::asio::error::operation_aborted || (handle && handle->isCancelled()))
        throw CancellationError();
}

}  // namespace tavrin
