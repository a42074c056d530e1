#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrin {

struct CancellationHandle::State {
    std::mutex mutex;
    std::condition_variable callbackReturned;
    std::atomic<bool> cancelled{false};
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;  // ordered by registration
    std::uint64_t runningId = 0;
    std::thread::id runningThread;
};

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

CancellationHandle::CancellationHandle() : state_(std::make_shared<State>()) {}

void CancellationHandle::cancel() const noexcept {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load()) return;
    state_->cancelled.store(true);
    state_->runningThread = std::this_thread::get_id();
    while (!state_->callbacks.empty()) {
        auto first = state_->callbacks.begin();
        state_->runningId = first->first;
        std::function<void()> callback = std::move(first->second);
        state_->callbacks.erase(first);
        lock.unlock();
        callback();
        callback = nullptr;  // what it owns is released out of the lock, too
        lock.lock();
        state_->runningId = 0;
        state_->callbackReturned.notify_all();
    }
}

bool CancellationHandle::isCancelled() const noexcept {
    return state_->cancelled.load();
}

void CancellationHandle::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationHandle::onCancel(std::function<void()> callback) const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled.load()) {
        lock.unlock();
        callback();
        return {};
    }
    const std::uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(callback));
    return CancellationRegistration(state_, id);
}

boost::asio::awaitable<void> CancellationHandle::wait() const {
    CancellationHandle handle = *this;
    auto registerWaiter = [handle](std::shared_ptr<AsyncCompletion<detail::Unit>> completion) {
        // The registration owns the callback, the callback the completion; a waiter that leaves
        // drops the registration through the hook.
        auto registration = std::make_shared<CancellationRegistration>();
        completion->onCancelled([registration] { registration->reset(); });
        *registration = handle.onCancel([completion] { completion->succeed(detail::Unit{}); });
    };
    co_await awaitCompletion<detail::Unit>(std::move(registerWaiter));
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::reset() noexcept {
    const std::uint64_t id = std::exchange(id_, 0);
    auto state = state_.lock();
    state_.reset();
    if (!state || id == 0) return;
    std::function<void()> callback;
    std::unique_lock lock(state->mutex);
    auto found = state->callbacks.find(id);
    if (found != state->callbacks.end()) {
        callback = std::move(found->second);
        state->callbacks.erase(found);
    } else {
        state->callbackReturned.wait(lock, [&] {
            return state->runningId != id || state->runningThread == std::this_thread::get_id();
        });
    }
    lock.unlock();
}

CancellationBinding::CancellationBinding(const CancellationHandle& handle,
                                         boost::asio::any_io_executor executor)
    : state_(std::make_shared<detail::BoundSignal>()) {
    registration_ = handle.onCancel([state = state_, executor] {
        boost::asio::post(executor, [state] {
            if (state->active) state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    });
}

CancellationBinding::~CancellationBinding() {
    state_->active = false;
    registration_.reset();
}

namespace {

boost::asio::awaitable<void> runUnlessCancelled(CancellationHandle handle,
                                                boost::asio::awaitable<void> flow) {
    handle.throwIfCancelled();
    co_await std::move(flow);
}

struct SpawnedFlow {
    detail::BoundSignal bound;  // touched only on the executor
    std::mutex mutex;
    bool finished = false;
    CancellationRegistration registration;
};

}  // namespace

void spawnCancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> flow,
                      CancellationHandle handle, std::function<void(std::exception_ptr)> done) {
    if (handle.isCancelled()) {
        // Not spawned at all: Asio's co_spawn throws out of its own entry point when a coroutine
        // is cancelled before its first step and ends without suspending.
        auto refuse = [done = std::move(done)] {
            if (done) done(std::make_exception_ptr(CancellationError()));
        };
        boost::asio::post(executor, std::move(refuse));
        return;
    }
    auto spawned = std::make_shared<SpawnedFlow>();
    auto finished = [spawned, executor, done = std::move(done)](std::exception_ptr error) mutable {
        spawned->bound.active = false;
        CancellationRegistration registration;
        {
            std::lock_guard lock(spawned->mutex);
            spawned->finished = true;
            registration = std::move(spawned->registration);
        }
        registration.reset();
        // The spawned coroutine still refers to the signal until it has unwound: release it in
        // a later turn.
        boost::asio::post(executor, [spawned = std::move(spawned)] {});
        if (done) {
            done(error);
        } else if (error && !isCancellation(error)) {
            std::rethrow_exception(error);
        }
    };
    boost::asio::co_spawn(
        executor, runUnlessCancelled(handle, std::move(flow)),
        boost::asio::bind_cancellation_slot(spawned->bound.signal.slot(), std::move(finished)));

    // Registered only now, so an emitted cancellation is always queued behind the coroutine's
    // first step (which checks the handle itself).
    CancellationRegistration registration = handle.onCancel([spawned, executor] {
        boost::asio::post(executor, [spawned] {
            if (spawned->bound.active)
                spawned->bound.signal.emit(boost::asio::cancellation_type::terminal);
        });
    });
    std::unique_lock lock(spawned->mutex);
    if (!spawned->finished) spawned->registration = std::move(registration);
    lock.unlock();  // a registration of a finished flow is dropped out of the lock
}

}  // namespace tavrin
