#include "TAVRINMacRoutingCore/auth/AuthorizationFailureCoordinator.hpp"

namespace tavrin {

boost::asio::awaitable<bool> AuthorizationFailureCoordinator::perform(
    std::function<bool()> isCurrent, std::function<void()> prepare,
    std::function<boost::asio::awaitable<void>()> stop, std::function<void()> finish) {
    if (!isCurrent()) co_return false;
    prepare();
    co_await stop();
    if (!isCurrent()) co_return false;
    finish();
    co_return true;
}

}  // namespace tavrin
