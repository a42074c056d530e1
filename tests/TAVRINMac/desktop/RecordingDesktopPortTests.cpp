/*
 * Checks the test double that other desktop tests rely on, and the state mirror in its base
 * DesktopPort. Calls are recorded in order, and requests with a callback are answered either at
 * once from preset answers or, when holding is on, later by the answer functions. Whatever is
 * still held when the port is destroyed gets a negative answer, so a caller is not left waiting.
 */
#include "support/RecordingDesktopPort.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::desktop {
namespace {

using namespace std::chrono_literals;
using Kind = DesktopCall::Kind;

TEST(RecordingDesktopPort, RecordsEveryCallInOrder) {
    RecordingDesktopPort port;
    // The calls go through the base interface, as code that knows only DesktopPort would make
    // them.
    DesktopPort& desktop = port;
    StatusMenuState menu;
    menu.connected = true;
    menu.language = "pt";
    menu.selectedMode = "global";

    desktop.showWindow();
    desktop.pushSnapshot(R"({"a":1})");
    desktop.updateStatusMenu(menu);
    desktop.postNotification("Title", "Body");
    desktop.setClipboardText("vless://x");
    desktop.raiseWindow();
    // A second snapshot, so that lastSnapshot has to pick the newer of two: the calls at positions
    // 1 and 6 are both pushSnapshot, and the one at 6 counts.
    desktop.pushSnapshot(R"({"a":2})");
    desktop.hideWindow();
    desktop.chooseFile({"Pick", {"yaml"}}, [](std::optional<std::string>) {});
    CheckoutRequest checkout;
    checkout.orderID = 7;
    desktop.presentCheckout(checkout, {}, [](bool) {});

    const auto calls = port.calls();
    std::vector<Kind> kinds;
    for (const auto& call : calls) kinds.push_back(call.kind);
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::showWindow, Kind::pushSnapshot, Kind::updateStatusMenu,
                                 Kind::postNotification, Kind::setClipboardText, Kind::raiseWindow,
                                 Kind::pushSnapshot, Kind::hideWindow, Kind::chooseFile,
                                 Kind::presentCheckout}));
    // Positions count from 0 in the order above: 3 is the notification, 4 the clipboard text, 8
    // the file request and 9 the checkout.
    EXPECT_EQ(calls[3].text, "Title");
    EXPECT_EQ(calls[3].body, "Body");
    EXPECT_EQ(calls[4].text, "vless://x");
    EXPECT_EQ(calls[8].fileRequest, (FileChooserRequest{"Pick", {"yaml"}}));
    EXPECT_EQ(calls[9].checkoutRequest.orderID, 7);
    EXPECT_EQ(port.lastSnapshot(), R"({"a":2})");
    EXPECT_EQ(port.lastStatusMenu(), menu);

    // Clearing drops the remembered snapshot together with the calls, so a test can start a new
    // phase without seeing old state.
    port.clearCalls();
    EXPECT_TRUE(port.calls().empty());
    EXPECT_FALSE(port.lastSnapshot().has_value());
}

TEST(RecordingDesktopPort, AnswersRequestsWithCannedAnswers) {
    RecordingDesktopPort port;
    // Starts with a text because the preset answer is nullopt: an empty start would look the same
    // if the callback had never run.
    std::optional<std::string> path = "unset";
    port.chooseFile({}, [&](std::optional<std::string> p) { path = std::move(p); });
    EXPECT_EQ(path, std::nullopt);

    port.setChooseFileAnswer("/home/u/app");
    port.chooseFile({}, [&](std::optional<std::string> p) { path = std::move(p); });
    EXPECT_EQ(path, "/home/u/app");

    std::optional<bool> shown;
    std::vector<std::string> reports;
    CheckoutEvents events;
    // Both callbacks write to one list, so the final comparison checks their order and the order
    // number each was given.
    events.onUserClose = [&](std::int64_t id) { reports.push_back("close " + std::to_string(id)); };
    events.onLoadFailure = [&](std::int64_t id) {
        reports.push_back("fail " + std::to_string(id));
    };
    CheckoutRequest seven;
    seven.orderID = 7;
    port.presentCheckout(seven, events, [&](bool s) { shown = s; });
    EXPECT_EQ(shown, true);
    EXPECT_EQ(port.desktopState().presentedOrderID, 7);
    // A failed load is reported but does not close the window: order 7 is still presented
    // afterwards and the user can still close it.
    EXPECT_TRUE(port.failCheckoutLoad());
    port.completeCheckout(8);  // another order's window is not this one
    EXPECT_EQ(port.desktopState().presentedOrderID, 7);
    EXPECT_TRUE(port.closeCheckoutAsUser());
    // The window went with the first close, so the second returns false and adds no report. The
    // list therefore ends at "fail 7", "close 7".
    EXPECT_FALSE(port.closeCheckoutAsUser());
    EXPECT_EQ(reports, (std::vector<std::string>{"fail 7", "close 7"}));
    // From here on a checkout is answered with false. Order 9 is then not presented, and
    // presentedOrderID stays 0, the value for no window.
    port.setCheckoutShown(false);
    CheckoutRequest nine;
    nine.orderID = 9;
    port.presentCheckout(nine, {}, [&](bool s) { shown = s; });
    EXPECT_EQ(shown, false);
    EXPECT_EQ(port.desktopState().presentedOrderID, 0);
    EXPECT_EQ(port.pendingRequestCount(), 0u);
}

// Requests wait in order within their own kind, not in one common queue. The checkout came last
// but can be answered first, while the two openURL requests are answered a before b, giving
// "pay+", "a-", "b+".
TEST(RecordingDesktopPort, HeldRequestsWaitForTheirAnswerOldestFirst) {
    RecordingDesktopPort port;
    port.setHoldingRequests(true);
    std::vector<std::string> answers;
    port.openURL("https://a.example/", [&](bool ok) { answers.push_back(ok ? "a+" : "a-"); });
    port.openURL("https://b.example/", [&](bool ok) { answers.push_back(ok ? "b+" : "b-"); });
    port.presentCheckout({}, {}, [&](bool shown) { answers.push_back(shown ? "pay+" : "pay-"); });
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(port.pendingRequestCount(), 3u);

    EXPECT_FALSE(port.answerChooseFile("/x"));  // none pending of that kind
    EXPECT_TRUE(port.answerCheckout(true));
    EXPECT_TRUE(port.answerOpenURL(false));
    EXPECT_TRUE(port.answerOpenURL(true));
    // Both openURL requests have been used up, so an answer finds nothing to go to and returns
    // false.
    EXPECT_FALSE(port.answerOpenURL(true));
    EXPECT_EQ(answers, (std::vector<std::string>{"pay+", "a-", "b+"}));
}

TEST(RecordingDesktopPort, ShuttingDownAnswersWhatIsStillHeld) {
    // Declared outside the block because the callbacks still append to it while the port is being
    // destroyed at the block's end.
    std::vector<std::string> answers;
    {
        RecordingDesktopPort port;
        port.setHoldingRequests(true);
        port.openURL("https://a.example/",
                     [&](bool ok) { answers.push_back(ok ? "url+" : "url-"); });
        port.chooseFile(
            {}, [&](std::optional<std::string> p) { answers.push_back(p ? "file" : "nofile"); });
        port.presentCheckout({}, {},
                             [&](bool shown) { answers.push_back(shown ? "shown" : "cancelled"); });
    }
    // The negative answers are false for a URL, no path for a file and false for a checkout, given
    // here in the order of the requests.
    EXPECT_EQ(answers, (std::vector<std::string>{"url-", "nofile", "cancelled"}));
}

TEST(RecordingDesktopPort, RequestsFromAnotherThreadCanBeAwaitedAndAnswered) {
    RecordingDesktopPort port;
    port.setHoldingRequests(true);
    // Atomic because the request and its answer come from different threads. The -1 stands for no
    // answer yet, apart from 0 for refused and 1 for accepted.
    std::atomic<int> answer{-1};
    std::thread model(
        [&] { port.openURL("https://a.example/", [&](bool ok) { answer = ok ? 1 : 0; }); });
    // Answering before the other thread has made its request would find nothing pending, so this
    // wait has to come first. The 30 seconds are only an upper limit.
    ASSERT_TRUE(port.waitForPendingRequests(1, 30s));
    EXPECT_TRUE(port.waitForCallCount(1, 30s));
    EXPECT_TRUE(port.answerOpenURL(true));
    model.join();
    EXPECT_EQ(answer.load(), 1);
}

TEST(DesktopPort, MirrorsTheDesktopStateAndReportsChanges) {
    RecordingDesktopPort port;
    EXPECT_EQ(port.desktopState(), DesktopState{});
    std::vector<DesktopState> seen;
    // Setting the observer does not report the current state: the list checked at the end begins
    // with the first change.
    port.setDesktopStateObserver([&](const DesktopState& s) { seen.push_back(s); });

    DesktopState shown{true, false, true, true};
    port.updateDesktopState(shown);
    port.updateDesktopState(shown);  // unchanged: not reported again
    DesktopState minimised{true, true, false, true};
    port.updateDesktopState(minimised);

    EXPECT_EQ(port.desktopState(), minimised);
    EXPECT_EQ(seen, (std::vector<DesktopState>{shown, minimised}));
}

}  // namespace
}  // namespace tavrin::desktop
