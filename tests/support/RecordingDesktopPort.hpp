#pragma once
#include "TAVRINMac/desktop/DesktopPort.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::desktop {

// One call made on the port, with its arguments.
struct DesktopCall {
    enum class Kind {
        showWindow,
        hideWindow,
        raiseWindow,
        pushSnapshot,
        updateStatusMenu,
        postNotification,
        setClipboardText,
        openURL,
        chooseFile,
        presentCheckout,
        completeCheckout,
        requestQuit,
        openFolder,
    };
    Kind kind;
    // The snapshot, the clipboard text or the URL; a notification's title.
    std::string text;
    // A notification's body.
    std::string body;
    StatusMenuState statusMenu;
    FileChooserRequest fileRequest;
    CheckoutRequest checkoutRequest;
    std::int64_t orderID = 0;  // completeCheckout
};

const char* toString(DesktopCall::Kind kind);

// The desktop of headless runs and tests: records every call in order and answers requests
// with canned answers, or holds them until the test answers them.
class RecordingDesktopPort final : public DesktopPort {
public:
    RecordingDesktopPort() = default;
    // Answers what is still held with the refusal, as a port that shuts down does.
    ~RecordingDesktopPort() override;

    void showWindow() override;
    void hideWindow() override;
    void raiseWindow() override;
    void requestQuit() override;
    void openFolder(std::string path) override;
    void pushSnapshot(std::string json) override;
    void updateStatusMenu(StatusMenuState state) override;
    void postNotification(std::string title, std::string body) override;
    void setClipboardText(std::string text) override;
    void openURL(std::string url, OpenURLCompletion completion) override;
    void chooseFile(FileChooserRequest request, ChooseFileCompletion completion) override;
    // Shown at once (or held) and mirrored as the presented order; the events are kept for
    // the test to fire.
    void presentCheckout(CheckoutRequest request, CheckoutEvents events,
                         CheckoutPresentCompletion completion) override;
    void completeCheckout(std::int64_t orderID) override;
    // The user closes the open checkout window / its page fails to load; false when none is open.
    bool closeCheckoutAsUser();
    bool failCheckoutLoad();
    // Answers every held file chooser with no file.
    void cancelFileChooser() override;
    // Answers at once from the canned icons (by the request's icon value).
    void renderIcons(std::vector<IconRenderRequest> requests,
                     IconRenderCompletion completion) override;

    // Canned answers, given before the call returns. Defaults: a link is accepted, no file is
    // chosen, the checkout window is shown.
    void setOpenURLAnswer(bool accepted);
    void setChooseFileAnswer(std::optional<std::string> path);
    void setCheckoutShown(bool shown);
    void setIconAnswer(const std::string& icon, std::string dataURL);
    // Every icon request so far, oldest first.
    std::vector<std::vector<IconRenderRequest>> iconRequests() const;

    // While holding, requests wait until answered below (oldest first, per kind).
    void setHoldingRequests(bool holding);
    std::size_t pendingRequestCount() const;
    // False when no request of that kind is pending.
    bool answerOpenURL(bool accepted);
    bool answerChooseFile(std::optional<std::string> path);
    bool answerCheckout(bool shown);

    std::vector<DesktopCall> calls() const;
    std::vector<DesktopCall> calls(DesktopCall::Kind kind) const;
    std::optional<std::string> lastSnapshot() const;
    std::optional<StatusMenuState> lastStatusMenu() const;
    void clearCalls();

    // Waits until at least `count` calls are recorded (or `pending` requests are held), for
    // calls made on another thread. False when the deadline passes first.
    bool waitForCallCount(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForPendingRequests(std::size_t pending, std::chrono::milliseconds timeout) const;

private:
    void record(DesktopCall call);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DesktopCall> calls_;

    bool openURLAnswer_ = true;
    std::optional<std::string> chooseFileAnswer_;
    bool checkoutShown_ = true;
    CheckoutEvents checkoutEvents_;
    std::int64_t heldCheckoutOrder_ = 0;
    std::map<std::string, std::string> iconAnswers_;
    std::vector<std::vector<IconRenderRequest>> iconRequests_;

    bool holding_ = false;
    std::deque<OpenURLCompletion> pendingOpenURL_;
    std::deque<ChooseFileCompletion> pendingChooseFile_;
    std::deque<CheckoutPresentCompletion> pendingCheckout_;
};

}  // namespace tavrin::desktop
