/*
 * Keeps at most one session and ties it to the connection that started it. connect hands out an
 * owner token, start demands a token that is still registered, and the other session calls compare
 * the token with the session's owner. Each public operation holds the same lock throughout, so a
 * slow start or stop holds up the rest.
 */
#include "TAVRINPrivilegedHelper/TunSessionCoordinator.hpp"

#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"

namespace tavrin::helper {

// The caller holds lock_ and has checked that session_ is set. After a failed stop the session is
// kept, so a later call can retry and no second runtime starts beside the first.
Status TunSessionCoordinator::stopSessionLocked() {
    auto stopped = session_->runtime->stop();
    if (!stopped) return stopped;
    if (session_->runtime->isRunning()) return makeError(TunHelperError::stopFailed);
    session_.reset();
    return {};
}

Result<TunSessionCoordinator::Owner> TunSessionCoordinator::connect() {
    std::lock_guard guard(lock_);
    if (shuttingDown_) return makeError(TunHelperError::disconnected);
    Owner owner = makeUUIDString();
    connections_.insert(owner);
    return owner;
}

void TunSessionCoordinator::disconnect(const Owner& owner) {
    std::lock_guard guard(lock_);
    connections_.erase(owner);
    if (session_ && session_->owner == owner) (void)stopSessionLocked();
}

Result<std::int32_t> TunSessionCoordinator::start(const Owner& owner,
                                                  std::string_view configuration) {
    std::lock_guard guard(lock_);
    if (!connections_.contains(owner)) return makeError(TunHelperError::disconnected);
    // Validated before the old session is touched, so a bad configuration leaves a running session
    // as it was.
    if (auto valid = TunConfiguration::validate(configuration); !valid) {
        return makeError(TunHelperError::invalidConfiguration);
    }
    if (session_) {
        // Only another owner's running session blocks. The same owner replaces its own, and anyone
        // may replace one whose runtime has died.
        if (session_->owner != owner && session_->runtime->isRunning())
            return makeError(TunHelperError::busy);
        if (auto stopped = stopSessionLocked(); !stopped) return stopped.takeError();
    }
    auto runtime = factory_(configuration);
    if (!runtime) return runtime.takeError();
    const std::int32_t pid = (*runtime)->pid();
    session_ = Session{owner, std::move(*runtime)};
    return pid;
}

Status TunSessionCoordinator::stop(const Owner& owner) {
    std::lock_guard guard(lock_);
    if (!session_) return {};
    if (session_->owner != owner) return makeError(TunHelperError::busy);
    return stopSessionLocked();
}

TunSessionStatus TunSessionCoordinator::status(const Owner& owner) {
    std::lock_guard guard(lock_);
    if (!session_ || session_->owner != owner) return {};
    const bool running = session_->runtime->isRunning();
    // A session whose processes are gone lets go of its gate, folder and secret at once; its
    // last output stays readable.
    if (!running) (void)session_->runtime->stop();
    return TunSessionStatus{running ? session_->runtime->pid() : 0, session_->runtime->log()};
}

bool TunSessionCoordinator::beginIdleShutdown() {
    std::lock_guard guard(lock_);
    if (shuttingDown_ || !connections_.empty()) return false;
    // A session can outlast its connection when its stop failed. Refusing here keeps the helper
    // running instead of abandoning that runtime.
    if (session_ && !stopSessionLocked()) return false;
    shuttingDown_ = true;
    return true;
}

Status TunSessionCoordinator::shutdown() {
    std::lock_guard guard(lock_);
    // Set before the stop and kept if it fails: connect refuses newcomers, while shutdown can be
    // called again.
    shuttingDown_ = true;
    connections_.clear();
    if (!session_) return {};
    return stopSessionLocked();
}

}  // namespace tavrin::helper
