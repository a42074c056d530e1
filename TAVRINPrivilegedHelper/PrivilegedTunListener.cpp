#include "TAVRINPrivilegedHelper/PrivilegedTunListener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tavrin::helper {

namespace {

using namespace privileged;

// Waits until fd has bytes or the wake pipe fires, for at most `limit` (-1: no limit); false
// on the wake, an error or the time running out.
bool waitReadable(int fd, int wake, int limit = -1) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(fds, 2, limit);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
        return true;
    }
}

// Whether accepting failed only for this client: a signal, a client gone before it was taken.
bool passingAcceptFailure(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EAGAIN ||
           error == EWOULDBLOCK;
}

constexpr int kAcceptBackoffMs = 100;

}  // namespace

std::string handleRequest(TunSessionCoordinator& coordinator,
                          const TunSessionCoordinator::Owner& owner, const Request& request) {
    if (const auto* start = std::get_if<StartRequest>(&request)) {
        auto pid = coordinator.start(owner, start->configuration);
        if (!pid) return encodeReply(StartReply{0, pid.error().localizedDescription});
        return encodeReply(StartReply{*pid, std::nullopt});
    }
    if (std::holds_alternative<StopRequest>(request)) {
        auto stopped = coordinator.stop(owner);
        if (!stopped) return encodeReply(StopReply{stopped.error().localizedDescription});
        return encodeReply(StopReply{std::nullopt});
    }
    const auto status = coordinator.status(owner);
    return encodeReply(StatusReply{status.pid, status.log});
}

PrivilegedTunListener::PrivilegedTunListener(int listenFd, ListenerOptions options,
                                             std::shared_ptr<TunSessionCoordinator> coordinator,
                                             std::function<void()> exitWhenIdle)
    : listenFd_(listenFd),
      options_(std::move(options)),
      coordinator_(std::move(coordinator)),
      exitWhenIdle_(std::move(exitWhenIdle)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

PrivilegedTunListener::~PrivilegedTunListener() {
    requestStop();
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return active_ == 0 && idleChecks_ == 0; });
    guard.unlock();
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void PrivilegedTunListener::requestStop() {
    if (stopping_.exchange(true)) return;
    if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
    changed_.notify_all();
}

void PrivilegedTunListener::run() {
    while (!stopping_) {
        if (!waitReadable(listenFd_, wakeRead_)) break;
        // Accepted and counted in one step: an idle check never sees a client in between.
        std::unique_lock guard(mutex_);
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            guard.unlock();
            // No descriptor or memory left: the listener stays readable, so wait a little
            // rather than spin on it.
            if (!passingAcceptFailure(error)) {
                pollfd wake{wakeRead_, POLLIN, 0};
                (void)::poll(&wake, 1, kAcceptBackoffMs);
            }
            continue;
        }
        if (active_ >= options_.maxClients) {
            guard.unlock();
            ::close(fd);
            continue;
        }
        ++active_;
        guard.unlock();
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one client is closed, the helper goes on.
            ::close(fd);
            std::lock_guard again(mutex_);
            --active_;
            changed_.notify_all();
        }
    }
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return active_ == 0; });
}

void PrivilegedTunListener::serve(int fd) {
    platform::UniqueFd connection(fd);
    auto peer = verifyPeer(fd, options_.client);
    std::optional<TunSessionCoordinator::Owner> owner;
    if (peer) {
        auto connected = coordinator_->connect();
        if (connected) owner = std::move(*connected);
    }
    // A client that has sent nothing by the deadline gives up its place; once it has made a
    // request it may stay silent, since its connection holds its session.
    bool asked = false;
    const int firstWait = static_cast<int>(options_.messageDeadline.count());
    if (!peer) tellRefusal(fd, peer.error(), firstWait);
    while (owner && !stopping_) {
        if (!waitReadable(fd, wakeRead_, asked ? -1 : firstWait)) break;
        asked = true;
        auto body = readMessage(fd, options_.messageDeadline);
        if (!body) break;
        // A peer that exec()ed another program since it was checked is no longer the app.
        if (!stillSameProgram(*peer)) break;
        auto request = decodeRequest(*body);
        if (!request) break;
        if (!writeMessage(fd, handleRequest(*coordinator_, *owner, *request),
                          options_.messageDeadline))
            break;
    }
    connection.reset();
    if (owner) coordinator_->disconnect(*owner);
    {
        std::lock_guard guard(mutex_);
        --active_;
        changed_.notify_all();
    }
    // A refused client ends a socket-activated helper as an accepted one does.
    scheduleIdleCheck();
}

void PrivilegedTunListener::tellRefusal(int fd, const Error& refusal, int wait) {
    // The app's own user learns why its program was refused (a file mode it can mend) instead
    // of a closed connection; anyone else is told nothing.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != options_.client.uid) {
        return;
    }
    if (!waitReadable(fd, wakeRead_, wait)) return;
    auto body = readMessage(fd, options_.messageDeadline);
    if (!body) return;
    auto request = decodeRequest(*body);
    if (!request) return;
    const std::string text = refusal.localizedDescription;
    std::string reply;
    if (std::holds_alternative<StartRequest>(*request)) {
        reply = encodeReply(StartReply{0, text});
    } else if (std::holds_alternative<StopRequest>(*request)) {
        reply = encodeReply(StopReply{text});
    } else {
        reply = encodeReply(StatusReply{0, ""});
    }
    (void)writeMessage(fd, reply, options_.messageDeadline);
}

bool PrivilegedTunListener::clientWaiting() const {
    pollfd p{listenFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void PrivilegedTunListener::scheduleIdleCheck() {
    {
        std::lock_guard guard(mutex_);
        ++idleChecks_;
    }
    std::thread([this] {
        bool exiting = false;
        {
            std::unique_lock guard(mutex_);
            changed_.wait_for(guard, options_.idleDelay, [this] { return stopping_.load(); });
            // A client still being checked, or not yet accepted, has no owner yet but is not
            // idle: ending now would reset its connection.
            exiting =
                !stopping_ && active_ == 0 && !clientWaiting() && coordinator_->beginIdleShutdown();
        }
        if (exiting && exitWhenIdle_) exitWhenIdle_();
        std::lock_guard guard(mutex_);
        --idleChecks_;
        changed_.notify_all();
    }).detach();
}

}  // namespace tavrin::helper
