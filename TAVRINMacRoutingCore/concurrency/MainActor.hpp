#pragma once
#include "TAVRINMacRoutingCore/concurrency/AnyExecutor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin {

// The model's executor: one io_context on which the view model, its timers and every model
// operation run, one handler at a time.
//  - `start()` runs it on the actor's own thread until `stop()`; an exception escaping a handler
//    is reported on standard error and the loop goes on.
//  - Tests leave it unstarted and drive it from the test thread with `poll()` / `runUntil()`.
//  - `stop()` leaves handlers that have not run queued: they run on the next start or poll, or
//    are destroyed with the actor. Called from the actor's own handler it only ends the loop; the
//    thread is joined by the next stop() or the destructor.
class MainActor {
public:
    MainActor();
    ~MainActor();
    MainActor(const MainActor&) = delete;
    MainActor& operator=(const MainActor&) = delete;

    void start();
    void stop();
    // Ends the loop for good, before what its handlers refer to goes: stops the thread, then
    // destroys every handler still queued or waiting (the coroutines suspended here), so none
    // of them outlives the objects it points into. Work posted later is dropped unrun. Not
    // from the actor's own thread.
    void end();
    bool isStarted() const { return thread_.joinable(); }

    boost::asio::any_io_executor executor() { return anyExecutor(context_); }
    boost::asio::io_context& context() { return context_; }
    void post(std::function<void()> block);
    // True while the calling thread runs this actor's handlers (its own thread, or a test
    // thread inside poll/runUntil).
    bool isCurrent() const { return context_.get_executor().running_in_this_thread(); }

    // Runs every ready handler on the calling thread, including those they post; returns how
    // many ran. Only while not started.
    std::size_t poll();
    // Runs handlers on the calling thread until `done()` holds, waiting for handlers posted
    // from other threads; false when `timeout` (real time, a generous safety net) passes first.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    // An io_context whose services can be shut down before it is destroyed.
    class Context : public boost::asio::io_context {
    public:
        using boost::asio::io_context::io_context;
        void shutdownServices() { shutdown(); }
    };
    mutable Context context_;  // mutable for isCurrent()
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tavrin
