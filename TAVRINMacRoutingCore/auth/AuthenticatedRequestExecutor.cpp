#include "TAVRINMacRoutingCore/auth/AuthenticatedRequestExecutor.hpp"

namespace tavrin {

namespace {

// A failure is an Error or, for a cancellation or a fault, a thrown exception.
struct Failure {
    std::optional<Error> error;
    std::exception_ptr exception;
};

Status raise(Failure failure) {
    if (failure.exception) std::rethrow_exception(failure.exception);
    return std::move(*failure.error);
}

}  // namespace

boost::asio::awaitable<Status> AuthenticatedRequestExecutor::performAttempts(
    Validate validate, CurrentCredential currentCredential, ShouldRefresh shouldRefresh,
    Refresh refresh, Attempt attempt) {
    if (Status checked = co_await check(validate); !checked) co_return checked;
    const std::string before = currentCredential();

    Failure first;
    try {
        Status done = co_await attempt();
        if (done) {
            Status checked = co_await check(validate);
            if (checked) co_return done;
            first.error = checked.takeError();
        } else {
            first.error = done.takeError();
        }
    } catch (...) {
        first.exception = std::current_exception();
    }

    if (Status checked = co_await check(validate); !checked) co_return checked;
    if (first.exception || !shouldRefresh(*first.error)) co_return raise(std::move(first));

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
            Status done = co_await attempt();
            if (!done) {
                second.error = done.takeError();
            } else if (Status after = co_await check(validate); !after) {
                second.error = after.takeError();
            } else {
                co_return done;
            }
        }
    } catch (...) {
        second.exception = std::current_exception();
    }

    if (Status checked = co_await check(validate); !checked) co_return checked;
    co_return raise(std::move(second));
}

}  // namespace tavrin
