#pragma once
#include "TAVRINPrivilegedHelper/TunSessionCoordinator.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunCodeIdentity.hpp"
#include "TAVRINPrivilegedProtocol/PrivilegedTunServiceProtocol.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::helper {

struct ListenerOptions {
    privileged::PeerRequirement client;
    // Connections served at once; more are closed unserved.
    std::size_t maxClients = 8;
    // One deadline for a whole message once its first byte arrived, and for a reply.
    std::chrono::milliseconds messageDeadline{10000};
    std::chrono::milliseconds idleDelay{1000};
};

// Serves the three requests of one owner; each answer is the reply's JSON body.
std::string handleRequest(TunSessionCoordinator& coordinator,
                          const TunSessionCoordinator::Owner& owner,
                          const privileged::Request& request);

// Accepts clients on a listening Unix stream socket: each is checked against the client
// requirement, bound to an owner, and served on a thread of its own.
class PrivilegedTunListener {
public:
    PrivilegedTunListener(int listenFd, ListenerOptions options,
                          std::shared_ptr<TunSessionCoordinator> coordinator,
                          std::function<void()> exitWhenIdle);
    ~PrivilegedTunListener();
    PrivilegedTunListener(const PrivilegedTunListener&) = delete;
    PrivilegedTunListener& operator=(const PrivilegedTunListener&) = delete;

    // Runs until requestStop(); then waits for the connection threads to end.
    void run();
    void requestStop();

private:
    void serve(int fd);
    void tellRefusal(int fd, const Error& refusal, int wait);
    void scheduleIdleCheck();
    bool clientWaiting() const;

    int listenFd_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    ListenerOptions options_;
    std::shared_ptr<TunSessionCoordinator> coordinator_;
    std::function<void()> exitWhenIdle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t active_ = 0;
    std::size_t idleChecks_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace tavrin::helper
