/*
 * Drives the quit negotiation with a fake environment and checks how a request ends: at once, with
 * the result of the clean-up, or at the time limit. A test passes a clean-up hook to
 * requestQuit(), finishes it or lets the timer fire, runs the posted work and then reads the
 * replies and log lines.
 */
#include "TAVRINMac/app/QuitNegotiation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::app {
namespace {

// Timers and posts are queued and fired by hand.
struct Harness {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<std::function<void()>> posted;
    std::vector<std::string> lines;
    std::vector<bool> replies;
    // Declared last so that the vectors its callbacks write to already exist. The callbacks hold
    // this, so a Harness must stay where it was built.
    QuitNegotiation negotiation{QuitNegotiation::Environment{
        [this](std::chrono::milliseconds d, std::function<void()> fn) {
            timers.emplace_back(d, std::move(fn));
        },
        [this](std::function<void()> fn) { posted.push_back(std::move(fn)); },
        [this](std::string_view line) { lines.emplace_back(line); },
        [this](bool quit) { replies.push_back(quit); }}};
    void runPosted() {
        // The queue is taken out first, so work posted by a running function waits for the next
        // call and does not disturb the loop.
        auto now = std::move(posted);
        posted.clear();
        for (auto& fn : now) fn();
    }
};

TEST(QuitNegotiation, HangingCleanUpQuitsAtTheLimit) {
    for (bool update : {false, true}) {
        Harness h;
        int calls = 0;
        // The hook never calls its completion, which leaves the timer as the only way to end.
        CleanupHook hang = [&](std::function<void(bool)>) { ++calls; };
        EXPECT_EQ(h.negotiation.requestQuit(false, update, hang), QuitNegotiation::Answer::later);
        // A repeated request joins the one in progress: it starts neither a second clean-up nor a
        // second timer.
        EXPECT_EQ(h.negotiation.requestQuit(false, update, hang), QuitNegotiation::Answer::later);
        EXPECT_EQ(calls, 1);
        ASSERT_EQ(h.timers.size(), 1u);
        EXPECT_EQ(h.timers[0].first,
                  update ? std::chrono::milliseconds(6000) : std::chrono::milliseconds(20000));
        h.timers[0].second();
        EXPECT_EQ(h.replies, std::vector<bool>{true});
        EXPECT_EQ(h.lines,
                  std::vector<std::string>{
                      update ? "Update restart proceeding after bounded proxy cleanup timeout"
                             : "Application quit proceeding after bounded proxy cleanup timeout"});
    }
}

TEST(QuitNegotiation, FailureOutsideAnUpdateKeepsRunningAndAllowsAnotherTry) {
    Harness h;
    std::function<void(bool)> pending;
    // Keeps the completion so that the test decides when and how the clean-up ends.
    CleanupHook hook = [&](std::function<void(bool)> done) { pending = std::move(done); };
    (void)h.negotiation.requestQuit(false, false, hook);
    pending(false);
    h.runPosted();
    EXPECT_EQ(h.replies, std::vector<bool>{false});
    // The failed attempt is reset, which lets the next request call the hook again.
    EXPECT_FALSE(h.negotiation.cleanupStarted());
    h.timers[0].second();  // the old limit settles nothing
    EXPECT_EQ(h.replies.size(), 1u);
    (void)h.negotiation.requestQuit(false, false, hook);
    pending(true);
    h.runPosted();
    EXPECT_EQ(h.replies, (std::vector<bool>{false, true}));
    EXPECT_TRUE(h.lines.empty());
}

TEST(QuitNegotiation, FailureDuringAnUpdateQuitsWithALine) {
    Harness h;
    (void)h.negotiation.requestQuit(false, true,
                                    [](std::function<void(bool)> done) { done(false); });
    // The hook has already called done inside requestQuit(); the reply is checked once the posted
    // work has run.
    h.runPosted();
    EXPECT_EQ(h.replies, std::vector<bool>{true});
    EXPECT_EQ(h.lines,
              std::vector<std::string>{"Update restart proceeding after proxy cleanup failure"});
}

TEST(QuitNegotiation, IsolatedLaunchQuitsNow) {
    Harness h;
    int calls = 0;
    EXPECT_EQ(h.negotiation.requestQuit(true, false, [&](std::function<void(bool)>) { ++calls; }),
              QuitNegotiation::Answer::now);
    // An isolated launch skips the clean-up altogether.
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrin::app
