#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace tavrin {

// Thrown where a flow stops because it was cancelled: by `throwIfCancelled()` and by every
// awaitable of this folder that is cancelled (sleeps, shared tasks, callback waits).
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
};

// True for a CancellationError and for Asio's own "operation aborted" (a cancelled timer or
// socket), the two shapes a cancelled await takes.
bool isCancellation(const std::exception_ptr& error) noexcept;

class CancellationRegistration;

// Terminal, sticky cancellation shared by every copy of the handle.
//  - `cancel()` may come from any thread; once cancelled the handle stays cancelled.
//  - Callbacks registered with `onCancel` run once, on the cancelling thread, in registration
//    order; registering on a cancelled handle runs the callback at once on the caller's thread.
//    Dropping the registration removes the callback; if it is running on another thread, the
//    drop waits for it to return (as std::stop_callback does). Callbacks must not throw.
//  - A cancellation reaches Asio operations through a CancellationBinding or through
//    spawnCancellable, always emitted on the operation's executor.
class CancellationHandle {
public:
    CancellationHandle();

    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    // Throws CancellationError once the handle is cancelled.
    void throwIfCancelled() const;

    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

    // Completes when the handle is cancelled (at once if it already is), resuming on the
    // awaiter's executor. Cancelling the awaiting coroutine throws CancellationError instead.
    boost::asio::awaitable<void> wait() const;

    bool sharesStateWith(const CancellationHandle& other) const { return state_ == other.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Keeps a callback registered on a handle; dropping it deregisters. Move-only.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration() { reset(); }

    void reset() noexcept;

private:
    friend class CancellationHandle;
    CancellationRegistration(std::weak_ptr<CancellationHandle::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}

    std::weak_ptr<CancellationHandle::State> state_;
    std::uint64_t id_ = 0;
};

namespace detail {
// The Asio signal behind a binding; touched only on the binding's executor.
struct BoundSignal {
    boost::asio::cancellation_signal signal;
    bool active = true;
};
}  // namespace detail

// Bridges a handle to Asio's per-operation cancellation:
//
//     CancellationBinding binding(handle, co_await boost::asio::this_coro::executor);
//     co_await timer.async_wait(binding.bind(boost::asio::use_awaitable));
//
// The handle's cancellation is emitted (terminal) on `executor`, always through a post, so an
// operation started in the same turn as the binding aborts even when the handle was cancelled
// before the operation started. The executor must be serial (one thread or a strand), and the
// binding must outlive the operations bound to it. A bound slot replaces the coroutine's own for
// that operation: to honour both, spawn the flow with spawnCancellable instead.
class CancellationBinding {
public:
    CancellationBinding(const CancellationHandle& handle, boost::asio::any_io_executor executor);
    ~CancellationBinding();
    CancellationBinding(const CancellationBinding&) = delete;
    CancellationBinding& operator=(const CancellationBinding&) = delete;

    boost::asio::cancellation_slot slot() { return state_->signal.slot(); }
    template <class CompletionToken>
    auto bind(CompletionToken&& token) {
        return boost::asio::bind_cancellation_slot(slot(), std::forward<CompletionToken>(token));
    }

private:
    std::shared_ptr<detail::BoundSignal> state_;
    CancellationRegistration registration_;
};

// Starts `flow` on `executor`, tied to `handle`: cancelling the handle cancels every await of
// the flow (Asio terminal cancellation, emitted on `executor`); a handle cancelled before the
// flow starts keeps it from running. `done` runs on `executor` with the flow's exception (null
// on success). Without `done`, a cancellation ends quietly and any other exception propagates
// out of the executor's run loop, as an uncaught handler's exception does.
void spawnCancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> flow,
                      CancellationHandle handle, std::function<void(std::exception_ptr)> done = {});

}  // namespace tavrin
