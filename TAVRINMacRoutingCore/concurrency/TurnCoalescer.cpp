/*
 * Folds requests into one posted handler through an atomic flag, kept in a State that the handler
 * shares so it can outlive the coalescer.
 */
#include "TAVRINMacRoutingCore/concurrency/TurnCoalescer.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

namespace tavrin {

struct TurnCoalescer::State {
    std::function<void()> action;
    std::atomic<bool> pending{false};
    std::atomic<bool> alive{true};
};

TurnCoalescer::TurnCoalescer(boost::asio::any_io_executor executor, std::function<void()> action)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->action = std::move(action);
}

TurnCoalescer::~TurnCoalescer() {
    state_->alive.store(false);
}

void TurnCoalescer::request() {
    // Of three requests made before the handler starts, the first reads false and posts; the other
    // two read true and return.
    if (state_->pending.exchange(true)) return;
    boost::asio::post(executor_, [state = state_] {
        state->pending.store(false);  // before the action: what it requests is a new turn
        if (state->alive.load()) state->action();
    });
}

bool TurnCoalescer::isPending() const {
    return state_->pending.load();
}

}  // namespace tavrin
