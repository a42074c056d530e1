/*
 * Races a clean-up against a timer and turns the first answer into a single reply for the pending
 * quit. Both answers go through State::settle, tagged with their attempt number, so the later one
 * finds the attempt settled and does nothing. The callbacks hold the state weakly, so an answer
 * that arrives after the negotiation is destroyed is dropped.
 */
#include "TAVRINMac/app/QuitNegotiation.hpp"

#include "TAVRINMacRoutingCore/runtime/UpdateTerminationPolicy.hpp"

#include <utility>

namespace tavrin::app {

// Translates the outcome into the routing core's enum, so the decision itself stays in
// UpdateTerminationPolicy. An outcome that is neither failed nor timedOut counts as succeeded.
bool shouldTerminate(TerminationCleanupOutcome outcome, bool updateRestartPending) {
    auto shared = ApplicationTerminationCleanupOutcome::succeeded;
    if (outcome == TerminationCleanupOutcome::failed)
        shared = ApplicationTerminationCleanupOutcome::failed;
    if (outcome == TerminationCleanupOutcome::timedOut)
        shared = ApplicationTerminationCleanupOutcome::timedOut;
    return UpdateTerminationPolicy::shouldTerminate(shared, updateRestartPending);
}

struct QuitNegotiation::State {
    Environment environment;
    Limits limits;
    bool started = false;
    // Identifies the running attempt, so a late answer of an earlier one settles nothing.
    unsigned attempt = 0;
    bool settled = true;

    void settle(unsigned which, TerminationCleanupOutcome outcome, bool updateRestart) {
        // Example: attempt 1 fails, a new request becomes attempt 2, and then attempt 1's timer
        // arrives with which = 1 and is ignored.
        if (which != attempt || settled) return;
        settled = true;
        switch (outcome) {
            case TerminationCleanupOutcome::succeeded:
                break;
            case TerminationCleanupOutcome::failed:
                // Clearing started lets a later request begin a new clean-up, since this quit is
                // called off and the application goes on running.
                if (updateRestart)
                    environment.log("Update restart proceeding after proxy cleanup failure");
                else
                    started = false;
                break;
            case TerminationCleanupOutcome::timedOut:
                environment.log(
                    updateRestart
                        ? "Update restart proceeding after bounded proxy cleanup timeout"
                        : "Application quit proceeding after bounded proxy cleanup timeout");
                break;
        }
        environment.reply(shouldTerminate(outcome, updateRestart));
    }
};

QuitNegotiation::QuitNegotiation(Environment environment, Limits limits)
    : state_(std::make_shared<State>()) {
    state_->environment = std::move(environment);
    state_->limits = limits;
}

QuitNegotiation::QuitNegotiation(Environment environment)
    : QuitNegotiation(std::move(environment), Limits{}) {}

QuitNegotiation::~QuitNegotiation() = default;

bool QuitNegotiation::cleanupStarted() const {
    return state_->started;
}

QuitNegotiation::Answer QuitNegotiation::requestQuit(bool isolatedLaunch, bool updateRestartPending,
                                                     const CleanupHook& cleanup) {
    if (isolatedLaunch) return Answer::now;
    if (state_->started) return Answer::later;
    state_->started = true;
    state_->settled = false;
    const unsigned which = ++state_->attempt;
    const bool updateRestart = updateRestartPending;
    std::weak_ptr<State> weak = state_;

    auto onTimeout = [weak, which, updateRestart] {
        if (auto s = weak.lock())
            s->settle(which, TerminationCleanupOutcome::timedOut, updateRestart);
    };
    // Armed before the clean-up starts, so the time the hook takes to start counts towards the
    // limit.
    state_->environment.startTimer(
        updateRestart ? state_->limits.updateRestart : state_->limits.normal, std::move(onTimeout));

    // Copied out so that done, which may be called on any thread, leaves the state alone there;
    // just the posted function locks it, on the owning thread.
    auto post = state_->environment.post;
    auto done = [weak, which, updateRestart, post](bool ok) {
        auto onOwner = [weak, which, updateRestart, ok] {
            if (auto s = weak.lock())
                s->settle(
                    which,
                    ok ? TerminationCleanupOutcome::succeeded : TerminationCleanupOutcome::failed,
                    updateRestart);
        };
        post(std::move(onOwner));
    };
    // Without a hook the clean-up counts as successful, but its answer still takes the posted
    // route.
    if (cleanup)
        cleanup(std::move(done));
    else
        done(true);
    return Answer::later;
}

}  // namespace tavrin::app
