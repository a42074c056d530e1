#include "TAVRINMacRoutingCore/auth/AuthRefreshCoordinator.hpp"

#include "TAVRINMacRoutingCore/auth/AuthSessionFailureClassifier.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/SharedTask.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

using RefreshTask = SharedTask<Result<AuthCredentialPair>>;

struct AuthRefreshCoordinator::State {
    State(asio::any_io_executor runExecutor, TerminalRefusalHandler handler)
        : executor(runExecutor),
          strand(asio::make_strand(runExecutor)),
          onTerminalRefusal(std::move(handler)) {}

    struct InFlight {
        AuthRefreshScope scope;
        std::uint64_t id = 0;
        std::shared_ptr<RefreshTask> task;
        // Checked by the refresh between its steps; cancelled together with the task.
        CancellationHandle cancellation;

        void cancel() const {
            cancellation.cancel();
            task->cancel();
        }
    };

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    TerminalRefusalHandler onTerminalRefusal;

    // Touched on the strand only.
    std::optional<InFlight> inFlight;
    std::uint64_t lastID = 0;
    std::optional<AuthRefreshScope> reportedTerminalScope;
};

namespace {

using State = AuthRefreshCoordinator::State;

asio::awaitable<Result<AuthCredentialPair>> runSteps(AuthRefreshCoordinator::Commit commit,
                                                     AuthRefreshCoordinator::Fetch fetch,
                                                     CancellationHandle cancellation) {
    Result<AuthCredentialPair> pair = co_await fetch();
    if (!pair) co_return pair;
    cancellation.throwIfCancelled();
    Status committed = co_await commit(*pair);
    if (!committed) co_return committed.takeError();
    cancellation.throwIfCancelled();
    co_return pair;
}

// On the strand: forget the finished refresh (a success too, so a service that keeps its refresh
// token still gets a real refresh at the next expiry) and tell the owner about a refusal for good.
void finishRefresh(const std::shared_ptr<State>& state, std::uint64_t id,
                   const AuthRefreshScope& scope, const std::optional<Error>& failure) {
    if (state->inFlight && state->inFlight->id == id) state->inFlight.reset();
    if (!failure || !AuthSessionFailureClassifier::isTerminal(*failure)) return;
    if (state->reportedTerminalScope == scope) return;
    state->reportedTerminalScope = scope;
    if (state->onTerminalRefusal) state->onTerminalRefusal(scope, *failure);
}

// How one refresh ended, kept for the waiters that were handed it just before it ended: they
// start the shared task again, and must get this outcome instead of spending the token twice.
struct RefreshOutcome {
    std::mutex mutex;
    bool ended = false;
    std::optional<Result<AuthCredentialPair>> value;
    std::exception_ptr thrown;
};

asio::awaitable<Result<AuthCredentialPair>> runRefresh(std::weak_ptr<State> weak, std::uint64_t id,
                                                       AuthRefreshScope scope,
                                                       AuthRefreshCoordinator::Commit commit,
                                                       AuthRefreshCoordinator::Fetch fetch,
                                                       CancellationHandle cancellation) {
    std::optional<Error> failure;
    std::exception_ptr thrown;
    std::optional<Result<AuthCredentialPair>> outcome;
    try {
        // A refresh cancelled before it began (its waiters are gone) does not begin late.
        cancellation.throwIfCancelled();
        outcome.emplace(co_await runSteps(std::move(commit), std::move(fetch), cancellation));
        if (!outcome->ok()) failure = outcome->error();
    } catch (...) {
        thrown = std::current_exception();
    }
    if (auto state = weak.lock()) {
        auto forget = [state, id, scope, failure] { finishRefresh(state, id, scope, failure); };
        asio::post(state->strand, std::move(forget));
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*outcome);
}

// The refresh at most once: a later start of the same task replays how the first one ended.
asio::awaitable<Result<AuthCredentialPair>> runRefreshOnce(std::shared_ptr<RefreshOutcome> kept,
                                                           std::weak_ptr<State> weak,
                                                           std::uint64_t id, AuthRefreshScope scope,
                                                           AuthRefreshCoordinator::Commit commit,
                                                           AuthRefreshCoordinator::Fetch fetch,
                                                           CancellationHandle cancellation) {
    {
        std::lock_guard lock(kept->mutex);
        if (kept->ended) {
            if (kept->thrown) std::rethrow_exception(kept->thrown);
            co_return *kept->value;
        }
    }
    std::optional<Result<AuthCredentialPair>> value;
    std::exception_ptr thrown;
    try {
        value.emplace(co_await runRefresh(std::move(weak), id, std::move(scope), std::move(commit),
                                          std::move(fetch), cancellation));
    } catch (...) {
        // However the awaits of a cancelled run ended, its waiters hear of a cancellation.
        thrown = cancellation.isCancelled() ? std::make_exception_ptr(CancellationError())
                                            : std::current_exception();
    }
    {
        std::lock_guard lock(kept->mutex);
        kept->ended = true;
        kept->value = value;
        kept->thrown = thrown;
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*value);
}

// On the strand: the refresh to wait for, joined or newly recorded. The wait itself happens on
// the caller's executor, where the caller's own cancellation reaches it.
asio::awaitable<std::shared_ptr<RefreshTask>> chooseOnStrand(std::shared_ptr<State> state,
                                                             AuthRefreshScope scope,
                                                             AuthRefreshCoordinator::Commit commit,
                                                             AuthRefreshCoordinator::Fetch fetch) {
    if (state->inFlight && state->inFlight->scope == scope) co_return state->inFlight->task;
    if (state->inFlight) state->inFlight->cancel();
    const std::uint64_t id = ++state->lastID;
    CancellationHandle cancellation;
    std::weak_ptr<State> weak = state;
    auto kept = std::make_shared<RefreshOutcome>();
    auto factory = [kept, weak, id, scope, commit = std::move(commit), fetch = std::move(fetch),
                    cancellation] {
        return runRefreshOnce(kept, weak, id, scope, commit, fetch, cancellation);
    };
    auto task =
        std::make_shared<RefreshTask>(state->executor, std::move(factory), SharedTaskPolicy::fresh);
    state->inFlight = State::InFlight{scope, id, task, cancellation};
    co_return task;
}

// Hops onto the strand and back. Not cancellable: the work there is short, and Asio's
// forwarding of a cancellation into a spawned coroutine may outlive that coroutine.
template <class T>
asio::awaitable<T> onStrand(const std::shared_ptr<State>& state, asio::awaitable<T> work) {
    co_return co_await asio::co_spawn(
        state->strand, std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> resetOnStrand(std::shared_ptr<State> state, std::uint64_t generation) {
    if (state->inFlight && state->inFlight->scope.sessionGeneration < generation) {
        state->inFlight->cancel();
        state->inFlight.reset();
    }
    co_return;
}

}  // namespace

AuthRefreshCoordinator::AuthRefreshCoordinator(asio::any_io_executor executor,
                                               TerminalRefusalHandler onTerminalRefusal)
    : state_(std::make_shared<State>(std::move(executor), std::move(onTerminalRefusal))) {}

AuthRefreshCoordinator::~AuthRefreshCoordinator() {
    auto cancelAll = [state = state_] {
        if (state->inFlight) state->inFlight->cancel();
        state->inFlight.reset();
    };
    asio::post(state_->strand, std::move(cancelAll));
}

asio::awaitable<Result<AuthCredentialPair>> AuthRefreshCoordinator::credentials(
    AuthRefreshScope scope, Commit commit, Fetch fetch) {
    std::shared_ptr<RefreshTask> task = co_await onStrand(
        state_, chooseOnStrand(state_, std::move(scope), std::move(commit), std::move(fetch)));
    co_return co_await task->get();
}

asio::awaitable<void> AuthRefreshCoordinator::reset(std::uint64_t generation) {
    co_await onStrand(state_, resetOnStrand(state_, generation));
}

void AuthRefreshCoordinator::resetInBackground(std::uint64_t generation) {
    asio::co_spawn(state_->strand, resetOnStrand(state_, generation), asio::detached);
}

}  // namespace tavrin
