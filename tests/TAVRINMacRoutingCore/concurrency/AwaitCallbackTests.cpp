/*
 * Checks that awaitCallback turns a callback API into an awaitable: the reply may come from
 * another thread, but the coroutine resumes on its own executor. FakeDesktop queues replies until
 * a test answers or drops them, which lets a test hold a coroutine in its wait. The usual order is
 * spawn, poll to reach the wait, act on the desktop or the handle, then pump the actor again. The
 * tests also cover a second reply, a lost callback, a start that throws and a cancelled wait.
 */
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"

#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "support/Spawned.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using testing::spawn;

// A callback API that answers later, from a thread of its own or from the test.
class FakeDesktop {
public:
    void openLink(std::string url, std::function<void(bool)> reply) {
        pending_.push_back([url = std::move(url), reply = std::move(reply)] {
            reply(url.rfind("https://", 0) == 0);
        });
    }
    void beep(std::function<void()> done) { pending_.push_back(std::move(done)); }

    void answerOnAnotherThread() {
        // The queue is emptied before any reply runs. After the join every reply has been called,
        // but the waiting coroutines still need the actor to be pumped before they go on.
        auto answers = std::move(pending_);
        pending_.clear();
        std::thread([answers = std::move(answers)] {
            for (const auto& answer : answers) answer();
        }).join();
    }
    std::size_t pending() const { return pending_.size(); }
    // Destroys the queued replies without calling them, as an API would that loses its callback.
    void drop() { pending_.clear(); }

private:
    std::vector<std::function<void()>> pending_;
};

class AwaitCallbackTest : public ::testing::Test {
protected:
    asio::awaitable<bool> open(std::string url) {
        auto start = [this, url](std::function<void(bool)> reply) {
            desktop.openLink(url, std::move(reply));
        };
        const bool accepted = co_await awaitCallback<bool>(std::move(start));
        // Runs after the reply arrived, possibly on another thread, so it proves that the
        // coroutine came back to the actor.
        EXPECT_TRUE(actor.isCurrent());
        co_return accepted;
    }

    MainActor actor;
    FakeDesktop desktop;
};

TEST_F(AwaitCallbackTest, ValueFromAnotherThreadResumesOnTheAwaitersExecutor) {
    auto accepted = spawn(actor.executor(), open("https://example.test"));
    auto refused = spawn(actor.executor(), open("file:///etc/passwd"));
    actor.poll();
    EXPECT_EQ(desktop.pending(), 2u);
    desktop.answerOnAnotherThread();
    ASSERT_TRUE(actor.runUntil([&] { return accepted->done && refused->done; }));
    EXPECT_TRUE(*accepted->value);
    EXPECT_FALSE(*refused->value);
    EXPECT_EQ(accepted->thread, std::this_thread::get_id());
}

TEST_F(AwaitCallbackTest, VoidCallbacks) {
    auto start = [this](std::function<void()> done) { desktop.beep(std::move(done)); };
    // The lambda has a name because its coroutine reads the captures through the closure object,
    // which must outlive the wait.
    auto flow = [&]() -> asio::awaitable<void> { co_await awaitCallback<void>(start); };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    EXPECT_FALSE(outcome->done);
    desktop.answerOnAnotherThread();
    ASSERT_TRUE(actor.runUntil([&] { return outcome->done.load(); }));
    EXPECT_FALSE(outcome->error);
}

TEST_F(AwaitCallbackTest, SecondCallIsIgnored) {
    std::function<void(int)> kept;
    auto start = [&](std::function<void(int)> reply) {
        kept = reply;
        // Replying inside start covers an answer that arrives before start has returned. The kept
        // copy makes the second call possible after the flow has ended.
        reply(1);
    };
    auto flow = [&]() -> asio::awaitable<int> { co_return co_await awaitCallback<int>(start); };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    kept(2);
    actor.poll();
    EXPECT_EQ(*outcome->value, 1);
}

TEST_F(AwaitCallbackTest, DroppedCallbackAndThrowingStartEndTheWait) {
    auto dropping = spawn(actor.executor(), open("https://example.test"));
    actor.poll();
    // This destroys the reply while the coroutine still waits for it. The wait must end with an
    // error rather than hang for ever.
    desktop.drop();
    actor.poll();
    ASSERT_TRUE(dropping->done);
    EXPECT_TRUE(dropping->threw<AbandonedOperationError>());

    // Here no reply is ever stored; the exception from start itself must surface at the co_await.
    auto throwing = [](std::function<void(int)>) { throw std::runtime_error("no desktop"); };
    auto flow = [&]() -> asio::awaitable<int> { co_return co_await awaitCallback<int>(throwing); };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    EXPECT_TRUE(outcome->threw<std::runtime_error>());
}

TEST_F(AwaitCallbackTest, CancelledWaitIgnoresTheLateCallback) {
    CancellationHandle handle;
    auto start = [this](std::function<void(bool)> reply) {
        desktop.openLink("https://example.test", std::move(reply));
    };
    auto flow = [&]() -> asio::awaitable<bool> {
        co_return co_await awaitCallback<bool>(start, handle);
    };
    auto outcome = spawn(actor.executor(), flow());
    actor.poll();
    // The desktop still holds the reply, so the wait ends through the handle and not through an
    // abandoned callback.
    handle.cancel();
    actor.poll();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->threw<CancellationError>());
    desktop.answerOnAnotherThread();  // nobody waits any more
    actor.poll();
}

}  // namespace
}  // namespace tavrin
