#pragma once
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrin {

// The callback type a callback API takes: std::function<void(T)>, or std::function<void()>.
template <class T>
struct CallbackOf {
    using type = std::function<void(T)>;
};
template <>
struct CallbackOf<void> {
    using type = std::function<void()>;
};

// Awaits a callback API, the coroutine form of "a continuation around a callback":
//
//     auto open = [&](std::function<void(bool)> reply) { port.openLink(url, std::move(reply)); };
//     bool accepted = co_await awaitCallback<bool>(std::move(open));
//
// `start` gets the callback and hands it to the API. The awaiter resumes on its own executor
// whichever thread calls the callback; calls after the first are ignored; an exception thrown
// by `start` reaches the awaiter. If every copy of the callback is dropped uncalled, the await
// throws AbandonedOperationError. Cancelling the awaiting coroutine (or `handle`) ends the wait
// with CancellationError and a later callback is ignored.
template <class T, class Start>
boost::asio::awaitable<T> awaitCallback(Start start,
                                        std::optional<CancellationHandle> handle = std::nullopt) {
    using Stored = detail::Stored<T>;
    auto hand =
        [start = std::move(start)](std::shared_ptr<AsyncCompletion<Stored>> completion) mutable {
            typename CallbackOf<T>::type callback;
            if constexpr (std::is_void_v<T>) {
                callback = [completion] { completion->succeed(Stored{}); };
            } else {
                callback = [completion](T value) { completion->succeed(std::move(value)); };
            }
            completion.reset();  // the callback's copies alone keep the wait alive
            start(std::move(callback));
        };
    auto result = co_await awaitCompletion<Stored>(std::move(hand), true, std::move(handle));
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace tavrin
