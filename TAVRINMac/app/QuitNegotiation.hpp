#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tavrin::app {

enum class TerminationCleanupOutcome { succeeded, failed, timedOut };

// Quit unless the clean-up failed outside an update restart.
bool shouldTerminate(TerminationCleanupOutcome outcome, bool updateRestartPending);

// Starts the termination clean-up and calls `done(ok)` once, from any thread. A hook that never
// calls `done` is cut off by the time limit.
using CleanupHook = std::function<void(std::function<void(bool ok)> done)>;

// The bounded quit: a request to quit is answered "later", the clean-up runs against a time
// limit (20 s, 6 s during an update restart), and the pending quit is then confirmed or
// cancelled through `reply`. Lives on one thread (the GUI's); the environment's `post` and
// `startTimer` bring work back onto it.
class QuitNegotiation {
public:
    struct Environment {
        // Runs `fn` on the owning thread after `delay`.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> startTimer;
        // Runs `fn` on the owning thread soon; callable from any thread.
        std::function<void(std::function<void()> fn)> post;
        std::function<void(std::string_view line)> log;
        // The decision on the pending quit: true quits, false keeps the application running.
        std::function<void(bool quit)> reply;
    };
    struct Limits {
        std::chrono::milliseconds normal{std::chrono::seconds(20)};
        std::chrono::milliseconds updateRestart{std::chrono::seconds(6)};
    };
    enum class Answer { now, later };

    explicit QuitNegotiation(Environment environment);
    QuitNegotiation(Environment environment, Limits limits);
    ~QuitNegotiation();
    QuitNegotiation(const QuitNegotiation&) = delete;
    QuitNegotiation& operator=(const QuitNegotiation&) = delete;

    // An isolated launch quits now without clean-up. A request while a negotiation runs is
    // answered later and settled by the running one.
    Answer requestQuit(bool isolatedLaunch, bool updateRestartPending, const CleanupHook& cleanup);
    bool cleanupStarted() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::app
