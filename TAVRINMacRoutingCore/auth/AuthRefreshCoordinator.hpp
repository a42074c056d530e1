#pragma once
#include "TAVRINMacRoutingCore/auth/AuthCredentialPair.hpp"
#include "TAVRINMacRoutingCore/auth/AuthRefreshScope.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin {

// One token refresh per scope at a time, however many requests find the access token expired
// together.
//  - A call with the scope of the refresh in flight joins it and gets the same pair or failure,
//    also when that refresh ends between the call's join and its wait: a refresh runs once.
//  - A finished refresh leaves no record, success or failure: the next call with the same scope
//    fetches again (a service that does not rotate refresh tokens still gets a real refresh).
//  - A call with another scope cancels the refresh in flight (its waiters end with
//    CancellationError) and starts its own.
//  - A refresh runs `fetch`, then, unless cancelled meanwhile, `commit` with the pair; each at
//    most once. Cancelled after `fetch` it never commits; cancelled after `commit` it still
//    ends with CancellationError.
//  - A refresh the service refuses for good (a terminal code, AuthSessionFailureClassifier) is
//    reported to the owner of the session once per scope, however many callers shared it.
//  - A waiter that is cancelled leaves with CancellationError; the refresh goes on.
//
// The record lives on the coordinator's own strand; the refresh itself runs on the executor
// given at construction, off the strand, so joiners are served while the service call runs.
// Callers may be on any executors and resume on their own. Failures of `fetch` and `commit`
// arrive unchanged as the result's error; cancellation is thrown as CancellationError.
class AuthRefreshCoordinator {
public:
    using Fetch = std::function<boost::asio::awaitable<Result<AuthCredentialPair>>()>;
    using Commit = std::function<boost::asio::awaitable<Status>(AuthCredentialPair)>;
    // Called on the coordinator's strand; must not block (hop to the owner's executor).
    using TerminalRefusalHandler =
        std::function<void(const AuthRefreshScope& scope, const Error& refusal)>;

    explicit AuthRefreshCoordinator(boost::asio::any_io_executor executor,
                                    TerminalRefusalHandler onTerminalRefusal = {});
    // Cancels a refresh in flight.
    ~AuthRefreshCoordinator();
    AuthRefreshCoordinator(const AuthRefreshCoordinator&) = delete;
    AuthRefreshCoordinator& operator=(const AuthRefreshCoordinator&) = delete;

    boost::asio::awaitable<Result<AuthCredentialPair>> credentials(AuthRefreshScope scope,
                                                                   Commit commit, Fetch fetch);

    // Cancels and forgets a refresh whose session generation is older than `generation`.
    boost::asio::awaitable<void> reset(std::uint64_t generation);
    // The fire-and-forget form, for callers that cannot wait.
    void resetInBackground(std::uint64_t generation);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavrin
