#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tavrin {

// Orders the steps of stopping a session after an authorization failure: nothing happens for a
// session that is no longer current, and `finish` runs only when the session is still the same
// after `stop`. True when `finish` ran. Runs on the caller's executor.
class AuthorizationFailureCoordinator {
public:
    AuthorizationFailureCoordinator() = delete;
    static boost::asio::awaitable<bool> perform(std::function<bool()> isCurrent,
                                                std::function<void()> prepare,
                                                std::function<boost::asio::awaitable<void>()> stop,
                                                std::function<void()> finish);
};

}  // namespace tavrin
