#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <memory>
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
    // One run of the operation; its value is kept aside so the attempts need no type.
    using Attempt = std::function<boost::asio::awaitable<Status>()>;
    static boost::asio::awaitable<Status> performAttempts(Validate validate,
                                                          CurrentCredential currentCredential,
                                                          ShouldRefresh shouldRefresh,
                                                          Refresh refresh, Attempt attempt);

    template <class T>
    static boost::asio::awaitable<Status> runAttempt(Operation<T> operation,
                                                     std::shared_ptr<std::optional<T>> value) {
        Result<T> result = co_await operation();
        if (!result) co_return result.takeError();
        *value = std::move(*result);
        co_return Status();
    }
};

template <class T>
boost::asio::awaitable<Result<T>> AuthenticatedRequestExecutor::perform(
    Validate validate, CurrentCredential currentCredential, ShouldRefresh shouldRefresh,
    Refresh refresh, Operation<T> operation) {
    auto value = std::make_shared<std::optional<T>>();
    Attempt attempt = [value, operation = std::move(operation)] {
        return runAttempt<T>(operation, value);
    };
    Status status =
        co_await performAttempts(std::move(validate), std::move(currentCredential),
                                 std::move(shouldRefresh), std::move(refresh), std::move(attempt));
    if (!status) co_return status.takeError();
    co_return std::move(**value);
}

}  // namespace tavrin
