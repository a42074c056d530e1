#pragma once
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/ContextWaiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrin {

namespace detail {
struct Unit {};
// The value an awaitable of T carries internally: Unit stands in for void.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
}  // namespace detail

// The awaiter's completion was dropped by whoever held it without being called (a callback
// that is never invoked, an operation destroyed with its owner).
class AbandonedOperationError : public std::exception {
public:
    const char* what() const noexcept override {
        return "the operation was abandoned without completing";
    }
};

// A suspended awaiter, completed once from any thread.
//  - `complete` resumes the awaiter on its own executor (always through a post); the first call
//    wins, later ones return false. An error resumes it by throwing.
//  - While pending the awaiter's executor counts the operation as outstanding work.
//  - A cancellable completion is completed with CancellationError when the awaiting coroutine is
//    cancelled (Asio's slot) or its CancellationHandle is; the hook given to `onCancelled` then
//    runs once (on the cancelling thread) so the owner can forget the awaiter.
//  - Dropping the last reference to a pending completion completes it with
//    AbandonedOperationError.
//  - When the awaiter's execution context shuts down first (an actor that ends), the awaiter is
//    destroyed there with it; completing it later does nothing and returns false.
template <class R>
class AsyncCompletion {
public:
    virtual ~AsyncCompletion() = default;

    virtual bool complete(std::exception_ptr error, std::optional<R> value) = 0;
    bool succeed(R value) { return complete(nullptr, std::optional<R>(std::move(value))); }
    bool fail(std::exception_ptr error) { return complete(std::move(error), std::nullopt); }

    virtual bool isDone() const = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual void onCancelled(std::function<void()> hook) = 0;
};

namespace detail {

template <class R, class Handler>
class AsyncCompletionImpl final
    : public AsyncCompletion<R>,
      public ContextWaiter,
      public std::enable_shared_from_this<AsyncCompletionImpl<R, Handler>> {
public:
    explicit AsyncCompletionImpl(Handler handler)
        : handler_(std::move(handler)),
          executor_(boost::asio::get_associated_executor(*handler_)),
          work_(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked)) {}

    ~AsyncCompletionImpl() override {
        if (!isDone()) finish(std::make_exception_ptr(AbandonedOperationError()), std::nullopt);
    }

    bool complete(std::exception_ptr error, std::optional<R> value) override {
        return finish(std::move(error), std::move(value));
    }

    bool isDone() const override {
        std::lock_guard lock(mutex_);
        return done_;
    }

    boost::asio::any_io_executor executor() const override { return executor_; }

    void onCancelled(std::function<void()> hook) override {
        std::unique_lock lock(mutex_);
        if (!done_) hook_ = std::move(hook);
    }

    // Goes with the awaiter's context from here on.
    void registerWithContext() {
        ContextWaiters::add(executor_,
                            std::static_pointer_cast<ContextWaiter>(this->shared_from_this()));
    }

    void letGo() override {
        boost::asio::any_io_executor work;
        CancellationRegistration registration;
        std::function<void()> hook;
        std::optional<Handler> handler;  // destroyed first
        std::unique_lock lock(mutex_);
        if (done_) return;
        done_ = true;
        handler.emplace(std::move(*handler_));
        handler_.reset();
        work = std::move(work_);
        registration = std::move(registration_);
        hook = std::move(hook_);
        if (slot_.is_connected()) slot_.clear();
        lock.unlock();  // the awaiter's frame is destroyed out of the lock
    }

    // Installs the awaiter's own cancellation; runs on the awaiter's executor.
    void armSlot() {
        slot_ = boost::asio::get_associated_cancellation_slot(*handler_);
        if (!slot_.is_connected()) return;
        std::weak_ptr<AsyncCompletionImpl> weak = this->shared_from_this();
        slot_.assign([weak](boost::asio::cancellation_type type) {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto self = weak.lock()) self->cancel();
        });
    }

    void watch(const CancellationHandle& handle) {
        std::weak_ptr<AsyncCompletionImpl> weak = this->shared_from_this();
        auto registration = handle.onCancel([weak] {
            if (auto self = weak.lock()) self->cancel();
        });
        std::unique_lock lock(mutex_);
        if (!done_) std::swap(registration_, registration);
        lock.unlock();  // a registration of a finished completion is dropped out of the lock
    }

    void cancel() {
        std::function<void()> hook;
        if (finish(std::make_exception_ptr(CancellationError()), std::nullopt, &hook) && hook)
            hook();
    }

private:
    bool finish(std::exception_ptr error, std::optional<R> value,
                std::function<void()>* hookOut = nullptr) {
        std::unique_lock lock(mutex_);
        if (done_) return false;
        done_ = true;
        Handler handler = std::move(*handler_);
        handler_.reset();
        boost::asio::any_io_executor work = std::move(work_);
        CancellationRegistration registration = std::move(registration_);
        std::function<void()> hook = std::move(hook_);
        if (hookOut) *hookOut = std::move(hook);

        // The slot is cleared on the awaiter's executor, where it is emitted, right before the
        // awaiter resumes: never from inside its own handler.
        boost::asio::cancellation_slot slot = slot_;
        auto resume = [handler = std::move(handler), slot, error = std::move(error),
                       value = std::move(value)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error, std::move(value));
        };
        // Posted under the lock: the awaiter's context can not shut down in between.
        boost::asio::post(work, std::move(resume));
        lock.unlock();  // the registration and the work guard are dropped out of the lock
        return true;
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<Handler> handler_;
    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor work_;
    boost::asio::cancellation_slot slot_;
    CancellationRegistration registration_;
    std::function<void()> hook_;
};

template <class R>
struct InitiateCompletion {
    bool cancellable;

    template <class Handler, class Initiate>
    void operator()(Handler&& handler, Initiate initiate,
                    std::optional<CancellationHandle> handle) const {
        using Impl = AsyncCompletionImpl<R, std::decay_t<Handler>>;
        auto completion = std::make_shared<Impl>(std::forward<Handler>(handler));
        completion->registerWithContext();
        if (cancellable) {
            completion->armSlot();
            if (handle) completion->watch(*handle);
        }
        if (completion->isDone()) return;  // cancelled before it started
        try {
            initiate(std::shared_ptr<AsyncCompletion<R>>(completion));
        } catch (...) {
            completion->fail(std::current_exception());
        }
    }
};

}  // namespace detail

// Suspends the calling coroutine and calls `initiate(completion)` with a
// shared_ptr<AsyncCompletion<R>>; whoever holds the completion resumes the coroutine with a
// value or an exception. A cancellable wait also ends with CancellationError when the coroutine
// or `handle` is cancelled (including before it starts); Asio's "operation aborted" is reported
// as CancellationError too. Bind `initiate` to a named local before passing it.
template <class R, class Initiate>
boost::asio::awaitable<std::optional<R>> awaitCompletion(
    Initiate initiate, bool cancellable = true,
    std::optional<CancellationHandle> handle = std::nullopt) {
    try {
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
            detail::InitiateCompletion<R>{cancellable}, boost::asio::use_awaitable,
            std::move(initiate), std::move(handle));
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted) throw CancellationError();
        throw;
    }
}

}  // namespace tavrin
