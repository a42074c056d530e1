/*
 * Exercises asynchronous waits and line reading on Boost.Asio against real child processes. A
 * typical test spawns a child, starts a coroutine that stores its outcome in an optional, and runs
 * the context until no work is left; an optional still empty then means the coroutine never
 * finished. The cancellation tests go on using the child afterwards, to show that giving up a wait
 * or a read neither ends nor reaps it.
 */
#include "platform/process/LineReader.hpp"
#include "platform/process/Process.hpp"
#include "platform/process/ProcessError.hpp"
#include "platform/process/ProcessTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::optionsOf;
using testing::ProcessTest;
using testing::shell;

// ADD_FAILURE records the problem and lets the function go on; the ASSERT macros cannot be used in
// a function that returns a value. The caller then gets an empty Process.
Process spawnOrFail(const ProcessOptions& options) {
    auto spawned = Process::spawn(options);
    if (!spawned) {
        ADD_FAILURE() << spawned.error().localizedDescription;
        return {};
    }
    return std::move(*spawned);
}

// Completion handler for co_spawn: an exception that escaped the coroutine is thrown again from
// context.run(), so it fails the test instead of vanishing.
void rethrowIfFailed(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
}

TEST_F(ProcessTest, AsyncWaitResumesTheCoroutineWithTheExit) {
    asio::io_context context;
    auto child = spawnOrFail(shell("exit 3"));
    std::optional<Result<ExitStatus>> result;
    // The coroutine reaches its captures through the lambda object, so the lambda needs a name
    // that lives until run() returns. A temporary would be gone before the coroutine first
    // resumes.
    auto waiter = [&]() -> asio::awaitable<void> { result = co_await child.asyncWait(); };
    asio::co_spawn(context, waiter(), rethrowIfFailed);
    context.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok());
    // The first star opens the optional, the second the Result.
    EXPECT_EQ(**result, ExitStatus::exitedWith(3));
    EXPECT_FALSE(child.running());
}

TEST_F(ProcessTest, AsyncWaitSeesAnExitThatCameBeforeTheWait) {
    asio::io_context context;
    auto child = spawnOrFail(optionsOf("/bin/true"));
    // Exited but not reaped: the pidfd is readable before the descriptor is ever watched.
    pollfd entry{child.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 60'000), 1);
    std::optional<Result<ExitStatus>> result;
    auto waiter = [&]() -> asio::awaitable<void> { result = co_await child.asyncWait(); };
    asio::co_spawn(context, waiter(), rethrowIfFailed);
    context.run();
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_TRUE((*result)->success());
}

// A coroutine function, not a lambda: its frame owns copies of the references it needs.
asio::awaitable<void> waitInto(Process& child, std::optional<Result<ExitStatus>>& slot,
                               std::mutex& mutex) {
    auto status = co_await child.asyncWait();
    // Locked after the co_await: a mutex held across a suspension could stall the other pool
    // threads, or be released on a thread that does not own it.
    std::lock_guard lock(mutex);
    slot = std::move(status);
}

TEST_F(ProcessTest, AsyncWaitsOnAContextRunByManyThreads) {
    // Exits racing the registration of their pidfds with the reactor must not be missed.
    constexpr std::size_t count = 24;
    // Filled completely before any coroutine takes a reference to an element, since a later
    // push_back could move the elements. The results vector gets its full size up front for the
    // same reason.
    std::vector<Process> children;
    for (std::size_t i = 0; i < count; ++i)
        children.push_back(spawnOrFail(shell("exit " + std::to_string(i))));
    // The pool's threads start running right away, so early waits are already in progress while
    // later ones are being spawned.
    asio::thread_pool pool(4);
    std::mutex mutex;
    std::vector<std::optional<Result<ExitStatus>>> results(count);
    for (std::size_t i = 0; i < count; ++i)
        asio::co_spawn(pool, waitInto(children[i], results[i], mutex), rethrowIfFailed);
    // Returns when all the waits are done, so the results can be read below without the mutex.
    pool.join();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& result = results[i];
        ASSERT_TRUE(result.has_value()) << i;
        ASSERT_TRUE(result->ok()) << i << ": " << result->error().localizedDescription;
        // Each child exits with its own index, so a status delivered to the wrong wait would show:
        // child 7 has to report 7.
        EXPECT_EQ(**result, ExitStatus::exitedWith(static_cast<int>(i)));
    }
}

// An async wait on the child, cancelled as soon as it has begun; what it ended with.
std::optional<Result<ExitStatus>> cancelledAsyncWait(Process& child) {
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::optional<Result<ExitStatus>> result;
    // Result has no empty state, so co_spawn takes a coroutine that stores it.
    auto waiter = [&]() -> asio::awaitable<void> { result = co_await child.asyncWait(); };
    // Binding the slot to the completion handler ties the signal to the coroutine, and co_spawn
    // forwards a cancellation to whatever the coroutine is awaiting.
    asio::co_spawn(context, waiter(), asio::bind_cancellation_slot(cancel.slot(), rethrowIfFailed));
    auto emit = [&] { cancel.emit(asio::cancellation_type::terminal); };
    // Queued behind the start of the coroutine on a single thread, so the wait is already pending
    // when the signal fires.
    asio::post(context, emit);
    context.run();
    return result;
}

TEST_F(ProcessTest, CancellingAnAsyncWaitLeavesTheChildRunning) {
    auto child = spawnOrFail(optionsOf("/bin/sleep", {"30"}));
    const auto result = cancelledAsyncWait(child);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(isProcessError(result->error(), ProcessErrorCode::cancelled));
    EXPECT_TRUE(child.running());
    const auto polled = child.tryWait();
    ASSERT_TRUE(polled.ok());
    // An ok result holding an empty optional means "not exited yet", so the cancelled wait did not
    // consume an exit status.
    EXPECT_FALSE(polled->has_value());
    // sleep dies of SIGTERM at once; the 30 seconds are an upper bound, not a delay.
    EXPECT_EQ(*child.terminate(30s), ExitStatus::killedBy(SIGTERM));
}

TEST_F(ProcessTest, ABlockingWaitStillBlocksAfterAnAsyncWait) {
    // The async wait must not leave our own pidfd non-blocking: a later wait has to block until
    // the exit instead of failing at once.
    auto child = spawnOrFail(optionsOf("/bin/sleep", {"0.3"}));
    ASSERT_TRUE(cancelledAsyncWait(child).has_value());
    const auto waited = child.wait();
    ASSERT_TRUE(waited.ok()) << waited.error().localizedDescription;
    EXPECT_EQ(*waited, ExitStatus::exitedWith(0));
}

TEST_F(ProcessTest, AsyncWaitRacesATimerWithAwaitableOperators) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context context;
    auto child = spawnOrFail(optionsOf("/bin/sleep", {"30"}));
    bool timedOut = false;
    auto waiter = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The operator takes the first side to finish and cancels the other, and the variant index
        // names the winner: 0 for the child, 1 for the timer. It also waits for the cancelled side
        // to end, so a wait that ignored cancellation would hold run() until the sleep was over.
        auto winner = co_await (child.asyncWait() || timer.async_wait(asio::use_awaitable));
        timedOut = winner.index() == 1;
    };
    asio::co_spawn(context, waiter(), rethrowIfFailed);
    context.run();
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(*child.terminate(30s), ExitStatus::killedBy(SIGTERM));
}

TEST_F(ProcessTest, PipesDeliverTheChildsLinesToCallbacks) {
    // As the app logs its supervisor: standard output as "info", standard error as "warn".
    auto options = shell(
        "printf 'out 1\\nout 2\\n'; printf 'err 1\\n' >&2; head -c 150000 /dev/zero | tr '\\0' a;"
        " printf '\\nlast'");
    options.standardOutput = StdioMode::pipe;
    options.standardError = StdioMode::pipe;
    auto child = spawnOrFail(options);

    asio::io_context context;
    // These need no lock, because the callbacks all run on the one thread inside context.run().
    std::vector<std::string> log;
    std::vector<std::string> ends;
    const LineCallback info = [&](std::string_view line) {
        log.push_back("info " + (line.size() > 20 ? std::to_string(line.size()) + " bytes"
                                                  : std::string(line)));
    };
    const LineCallback warn = [&](std::string_view line) {
        log.push_back("warn " + std::string(line));
    };
    const auto ended = [&](const char* name) {
        // The returned handler outlives this call, so it copies the name and refers just to the
        // vector of the test.
        return [&ends, name](Status status) {
            ends.push_back(std::string(name) + (status ? " ok" : " failed"));
        };
    };
    // The last argument caps a line at 65536 bytes. A longer one arrives in pieces with nothing
    // lost: 150000 = 65536 + 65536 + 18928.
    startReadingLines(context.get_executor(), child.takeStandardOutput(), info, ended("out"),
                      64 * 1024);
    startReadingLines(context.get_executor(), child.takeStandardError(), warn, ended("err"));
    std::optional<Result<ExitStatus>> result;
    auto waiter = [&]() -> asio::awaitable<void> { result = co_await child.asyncWait(); };
    asio::co_spawn(context, waiter(), rethrowIfFailed);
    context.run();

    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_TRUE((*result)->success());
    // Nothing orders the two pipes against each other, so standard output is checked in sequence
    // on its own and the warning just for its presence. The final "last" has no newline and is
    // still delivered when the stream ends.
    std::vector<std::string> infos;
    std::copy_if(log.begin(), log.end(), std::back_inserter(infos),
                 [](const std::string& entry) { return entry.starts_with("info"); });
    EXPECT_THAT(infos, ElementsAre("info out 1", "info out 2", "info 65536 bytes",
                                   "info 65536 bytes", "info 18928 bytes", "info last"));
    EXPECT_THAT(log, ::testing::Contains("warn err 1"));
    EXPECT_THAT(ends, ::testing::UnorderedElementsAre("out ok", "err ok"));
}

TEST_F(ProcessTest, CancellingAnAsyncReadStopsIt) {
    // exec puts sleep in the shell's place under the same pid. The pipe therefore stays open with
    // nothing more to read, and the terminate below reaches sleep directly.
    auto options = shell("echo first; exec sleep 30");
    options.standardOutput = StdioMode::pipe;
    auto child = spawnOrFail(options);
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::vector<std::string> lines;
    std::optional<Status> result;
    // The cancel is posted, not emitted here, so that this callback returns to the reader that
    // called it before the reader is told to stop.
    const LineCallback collect = [&](std::string_view line) {
        lines.emplace_back(line);
        auto emit = [&] { cancel.emit(asio::cancellation_type::terminal); };
        asio::post(context, emit);
    };
    // A coroutine with a return value completes with an exception pointer and that value; the
    // exception goes first, as the status means nothing after a throw.
    auto completion = [&](std::exception_ptr failure, Status status) {
        rethrowIfFailed(failure);
        result = std::move(status);
    };
    asio::co_spawn(context, readLinesAsync(child.takeStandardOutput(), collect),
                   asio::bind_cancellation_slot(cancel.slot(), completion));
    context.run();
    EXPECT_THAT(lines, ElementsAre("first"));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    // Cancellation comes back as an ordinary error status, not as an exception, and the line read
    // before it is kept.
    EXPECT_TRUE(isProcessError(result->error(), ProcessErrorCode::cancelled));
    EXPECT_EQ(*child.terminate(30s), ExitStatus::killedBy(SIGTERM));
}

}  // namespace
}  // namespace tavrin::platform
