/*
 * Runs a piece of account work as a coroutine and turns the way it ends into success, silence, a
 * second run or a report. run() notes the session generation and API base, takes a ticket from the
 * loading gate unless the run is silent, and lets attempt() fold errors and exceptions into one
 * value. A failure is first compared with the noted session; what is left may lead to a token
 * refresh and a rerun, then to the subscription area or reportRunError(). The ticket is given back
 * last, after the awaits.
 */
#include "TAVRINMac/account/AccountOperationRunner.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"

#include <exception>
#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

// Code 0 cannot match the 401 test in run(), so work that ended in an exception is not answered
// with a token refresh.
Error errorFromException(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return Error("Exception", 0, exception.what());
    } catch (...) {
        return Error("Exception", 0, "Unknown failure");
    }
}

}  // namespace

asio::awaitable<AccountOperationRunner::Attempt> AccountOperationRunner::attempt(const Work& work) {
    std::exception_ptr thrown;
    Attempt outcome;
    try {
        Status status = co_await work();
        if (!status) outcome.error = status.error();
        co_return outcome;
    } catch (...) {
        thrown = std::current_exception();
    }
    if (isCancellation(thrown)) {
        outcome.cancelled = true;
    } else {
        outcome.error = errorFromException(thrown);
    }
    co_return outcome;
}

asio::awaitable<void> AccountOperationRunner::run(std::string label, AccountRunOptions options,
                                                  Work work) {
    // Both are copied before the first suspension, because the model may move to another session
    // or API base while the work is awaited.
    const std::uint64_t generation = model_.sessionGeneration();
    const std::string base = model_.state().apiBase;
    std::optional<std::uint64_t> ticket;
    if (!options.silent) {
        ticket = gate_.begin();
        model_.set(&AppState::loading, true);
    }
    if (options.reportFailure) model_.set(&AppState::errorMessage, std::string());

    // A failure of a session or API base that is no longer current, or a cancellation.
    auto stale = [this, generation, &base](const Attempt& outcome) {
        return model_.sessionGeneration() != generation || model_.state().apiBase != base ||
               outcome.cancelled;
    };

    Attempt outcome = co_await attempt(work);
    bool handled = !outcome.error && !outcome.cancelled;
    if (!handled && stale(outcome)) handled = true;
    // The error can be dereferenced here: an outcome still unhandled is not cancelled, since
    // stale() covers that, so it must hold an error.
    if (!handled && options.retryAuthentication && outcome.error->code == 401 &&
        !model_.state().refreshToken.empty()) {
        Attempt refreshed;
        try {
            Status status = co_await model_.session().refreshAccessToken();
            if (!status) refreshed.error = status.error();
        } catch (const CancellationError&) {
            refreshed.cancelled = true;
        }
        if (!refreshed.error && !refreshed.cancelled) {
            // The refresh suspended as well. If the session moved on meanwhile, the work is not
            // started again on behalf of the old one.
            if (model_.sessionGeneration() != generation || model_.state().apiBase != base) {
                handled = true;
            } else {
                // There is no loop, so a second 401 is treated like another failure and does not
                // cause a second refresh.
                outcome = co_await attempt(work);
                handled = !outcome.error && !outcome.cancelled;
            }
        } else {
            // The refresh's own error takes the place of the 401 and decides what happens below.
            outcome = std::move(refreshed);
        }
        if (!handled && stale(outcome)) handled = true;
    }

    if (!handled) {
        const Error& failure = *outcome.error;
        if (options.clearOfflineOnAuthorization &&
            OfflineAccessErrorPolicy::isAuthorization(failure)) {
            co_await model_.subscription().handleOfflineAuthorizationFailure(failure);
        } else if (options.allowOfflineManifestFallback &&
                   model_.subscription().fallbackToOfflineManifest(failure)) {
            // The client goes on with the offline manifest.
        } else {
            reportRunError(failure, label, options.reportFailure);
        }
    }

    if (ticket && gate_.finish(*ticket)) model_.set(&AppState::loading, false);
}

void AccountOperationRunner::reportRunError(const Error& error, const std::string& label,
                                            bool reportFailure) {
    const auto disposition =
        RunFailureReport::disposition(reportFailure, AccountSession::isTerminalAuthError(error));
    if (disposition == RunFailureReport::Disposition::handle) {
        model_.account().handleRunError(label, error);
        return;
    }
    model_.addLog("warn", RunFailureReport::message(label, error.localizedDescription,
                                                    model_.state().language));
}

}  // namespace tavrin
