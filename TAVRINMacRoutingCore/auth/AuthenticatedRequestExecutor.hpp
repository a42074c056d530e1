#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

// Runs one authenticated request: once, and when its failure asks for it, refreshes the access
// token and runs it a second time. Never a third attempt, never a second refresh.
//
// "Check" = throw CancellationError when the calling coroutine has been cancelled, then
// `validate` (whose failure, an Error or a thrown CancellationError, is the check's). A check
// runs before the first attempt and after every awaited step; whenever a failure is about to be
// returned or thrown, a failing check takes its place. The refresh is skipped when the current
// credential is no longer empty and differs from the one held before the first attempt: another
// request refreshed meanwhile. Runs on the caller's executor and calls everything there; the
// functions are used only while `perform` runs.
class AuthenticatedRequestExecutor {
public:
    AuthenticatedRequestExecutor() = delete;

    using Validate = std::function<Status()>;
    using CurrentCredential = std::function<std::string()>;
    using ShouldRefresh = std::function<bool(const Error&)>;
    using Refresh = std::function<boost::asio::awaitable<Status>()>;
    template <class T>
    using Operation = std::function<boost::asio::awaitable<Result<T>>()>;

    template <class T>
    static boost::asio::awaitable<Result<T>> perform(Validate validate,
                                                     CurrentCredential currentCredential,
                                                     ShouldRefresh shouldRefresh, Refresh refresh,
                                                     Operation<T> operation);

    static boost::asio::awaitable<Status> check(const Validate& validate) {
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) throw CancellationError();
        co_return validate();
    }

private:
    // A failure is an Error or, for a cancellation or a fault, a thrown exception.
    struct Failure {
        std::optional<Error> error;
        std::exception_ptr exception;
    };
    template <class T>
    static Result<T> raise(Failure failure) {
        if (failure.exception) std::rethrow_exception(failure.exception);
        return std::move(*failure.error);
    }
};

template <class T>
boost::asio::awaitable<Result<T>> AuthenticatedRequestExecutor::perform(
    Validate validate, CurrentCredential currentCredential, ShouldRefresh shouldRefresh,
    Refresh refresh, Operation<T> operation) {
    if (Status checked = co_await check(validate); !checked) co_return checked.takeError();
    const std::string before = currentCredential();

    Failure first;
    try {
        Result<T> value = co_await operation();
        if (value) {
            Status checked = co_await check(validate);
            if (checked) co_return value;
            first.error = checked.takeError();
        } else {
            first.error = value.takeError();
        }
    } catch (...) {
        first.exception = std::current_exception();
    }

    if (Status checked = co_await check(validate); !checked) co_return checked.takeError();
    if (first.exception || !shouldRefresh(*first.error)) co_return raise<T>(std::move(first));

    Failure second;
    try {
        const std::string now = currentCredential();
        std::optional<Error> refreshFailure;
        if (now.empty() || now == before) {
            Status refreshed = co_await refresh();
            if (!refreshed) refreshFailure = refreshed.takeError();
        }
        if (refreshFailure) {
            second.error = std::move(refreshFailure);
        } else if (Status checked = co_await check(validate); !checked) {
            second.error = checked.takeError();
        } else {
            Result<T> value = co_await operation();
            if (!value) {
                second.error = value.takeError();
            } else if (Status after = co_await check(validate); !after) {
                second.error = after.takeError();
            } else {
                co_return value;
            }
        }
    } catch (...) {
        second.exception = std::current_exception();
    }

    if (Status checked = co_await check(validate); !checked) co_return checked.takeError();
    co_return raise<T>(std::move(second));
}

}  // namespace tavrin
