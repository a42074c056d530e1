/*
 * Stands in for a desktop by appending calls to a list and answering requests through their
 * completions. A request either gets a stored answer before it returns or, while holding is on,
 * has its completion queued until an answer method, or the destructor, takes it out. One mutex
 * guards the list, the answers and the queues; it is released before a completion or checkout
 * event runs, so that code may call the port again. The presented checkout order lives in the
 * desktop state, which is read and updated outside that mutex.
 */
#include "support/RecordingDesktopPort.hpp"

#include <utility>

namespace tavrin::desktop {
namespace {

DesktopCall makeCall(DesktopCall::Kind kind, std::string text = {}, std::string body = {}) {
    // The empty braces are the status menu, file request and checkout request; `orderID` keeps its
    // default of 0. Callers fill in the one field their kind needs.
    DesktopCall call{kind, std::move(text), std::move(body), {}, {}, {}};
    return call;
}

// The caller holds `mutex_`. The completion is moved out, so it can run after the lock is gone,
// and no second answer can find it.
template <class Completion>
std::optional<Completion> popFront(std::deque<Completion>& queue) {
    if (queue.empty()) return std::nullopt;
    Completion first = std::move(queue.front());
    queue.pop_front();
    return first;
}

}  // namespace

const char* toString(DesktopCall::Kind kind) {
    switch (kind) {
        case DesktopCall::Kind::showWindow:
            return "showWindow";
        case DesktopCall::Kind::hideWindow:
            return "hideWindow";
        case DesktopCall::Kind::raiseWindow:
            return "raiseWindow";
        case DesktopCall::Kind::pushSnapshot:
            return "pushSnapshot";
        case DesktopCall::Kind::updateStatusMenu:
            return "updateStatusMenu";
        case DesktopCall::Kind::postNotification:
            return "postNotification";
        case DesktopCall::Kind::setClipboardText:
            return "setClipboardText";
        case DesktopCall::Kind::openURL:
            return "openURL";
        case DesktopCall::Kind::chooseFile:
            return "chooseFile";
        case DesktopCall::Kind::presentCheckout:
            return "presentCheckout";
        case DesktopCall::Kind::completeCheckout:
            return "completeCheckout";
        case DesktopCall::Kind::requestQuit:
            return "requestQuit";
        case DesktopCall::Kind::openFolder:
            return "openFolder";
    }
    // Reached only by a value outside the enumerators. Without a `default` case, compilers that
    // check enum switches can point out a kind added later.
    return "unknown";
}

RecordingDesktopPort::~RecordingDesktopPort() {
    std::deque<OpenURLCompletion> openURL;
    std::deque<ChooseFileCompletion> chooseFile;
    std::deque<CheckoutPresentCompletion> checkout;
    {
        // Swapping empties the queues under the lock, and the completions run after it: one that
        // called back into the port with `mutex_` held would deadlock.
        std::lock_guard lock(mutex_);
        openURL.swap(pendingOpenURL_);
        chooseFile.swap(pendingChooseFile_);
        checkout.swap(pendingCheckout_);
    }
    for (auto& completion : openURL) completion(false);
    for (auto& completion : chooseFile) completion(std::nullopt);
    for (auto& completion : checkout) completion(false);
}

void RecordingDesktopPort::record(DesktopCall call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // The waiters test their condition under `mutex_`, and the call was appended under it, so
    // notifying after the unlock loses no wake-up.
    changed_.notify_all();
}

void RecordingDesktopPort::showWindow() {
    record(makeCall(DesktopCall::Kind::showWindow));
}
void RecordingDesktopPort::hideWindow() {
    record(makeCall(DesktopCall::Kind::hideWindow));
}
void RecordingDesktopPort::raiseWindow() {
    record(makeCall(DesktopCall::Kind::raiseWindow));
}

void RecordingDesktopPort::requestQuit() {
    record(makeCall(DesktopCall::Kind::requestQuit));
}

void RecordingDesktopPort::openFolder(std::string path) {
    auto call = makeCall(DesktopCall::Kind::openFolder);
    // The folder path is kept in `text`.
    call.text = std::move(path);
    record(std::move(call));
}

void RecordingDesktopPort::pushSnapshot(std::string json) {
    record(makeCall(DesktopCall::Kind::pushSnapshot, std::move(json)));
}

void RecordingDesktopPort::updateStatusMenu(StatusMenuState state) {
    auto call = makeCall(DesktopCall::Kind::updateStatusMenu);
    call.statusMenu = std::move(state);
    record(std::move(call));
}

void RecordingDesktopPort::postNotification(std::string title, std::string body) {
    record(makeCall(DesktopCall::Kind::postNotification, std::move(title), std::move(body)));
}

void RecordingDesktopPort::setClipboardText(std::string text) {
    record(makeCall(DesktopCall::Kind::setClipboardText, std::move(text)));
}

void RecordingDesktopPort::openURL(std::string url, OpenURLCompletion completion) {
    bool answer = false;
    bool held = false;
    {
        // Recording the call, reading `holding_` and queueing the completion share one lock. A
        // thread that sees the call in the list therefore finds its held completion already
        // queued.
        std::lock_guard lock(mutex_);
        calls_.push_back(makeCall(DesktopCall::Kind::openURL, std::move(url)));
        held = holding_;
        if (held) {
            pendingOpenURL_.push_back(std::move(completion));
        } else {
            answer = openURLAnswer_;
        }
    }
    changed_.notify_all();
    // Runs on the caller's thread, before `openURL` returns, with the answer copied under the
    // lock.
    if (!held) completion(answer);
}

void RecordingDesktopPort::chooseFile(FileChooserRequest request, ChooseFileCompletion completion) {
    std::optional<std::string> answer;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        auto call = makeCall(DesktopCall::Kind::chooseFile);
        call.fileRequest = std::move(request);
        calls_.push_back(std::move(call));
        held = holding_;
        if (held) {
            pendingChooseFile_.push_back(std::move(completion));
        } else {
            answer = chooseFileAnswer_;
        }
    }
    changed_.notify_all();
    if (!held) completion(std::move(answer));
}

void RecordingDesktopPort::presentCheckout(CheckoutRequest request, CheckoutEvents events,
                                           CheckoutPresentCompletion completion) {
    bool held = false;
    bool shown = false;
    // Copied first, because `request` is moved into the recorded call below.
    const auto orderID = request.orderID;
    {
        std::lock_guard lock(mutex_);
        auto call = makeCall(DesktopCall::Kind::presentCheckout);
        call.checkoutRequest = std::move(request);
        calls_.push_back(std::move(call));
        held = holding_;
        if (held) {
            pendingCheckout_.push_back(std::move(completion));
            heldCheckoutOrder_ = orderID;
        } else {
            shown = checkoutShown_;
        }
        // Replaces the events of an earlier checkout, also when this one is held or not shown.
        checkoutEvents_ = std::move(events);
    }
    changed_.notify_all();
    if (held) return;
    // The state changes before the completion runs: order 42 is presented as 42 when shown, while
    // a refusal sets 0, which means no open checkout.
    auto state = desktopState();
    state.presentedOrderID = shown ? orderID : 0;
    updateDesktopState(state);
    completion(shown);
}

void RecordingDesktopPort::completeCheckout(std::int64_t orderID) {
    {
        std::lock_guard lock(mutex_);
        auto call = makeCall(DesktopCall::Kind::completeCheckout);
        call.orderID = orderID;
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    auto state = desktopState();
    // Only the order on display is taken down: completing 7 while 9 is presented records the call
    // and leaves 9 open. The test for 0 keeps "none" from matching itself.
    if (orderID != 0 && state.presentedOrderID == orderID) {
        state.presentedOrderID = 0;
        updateDesktopState(state);
    }
}

bool RecordingDesktopPort::closeCheckoutAsUser() {
    auto state = desktopState();
    const auto orderID = state.presentedOrderID;
    if (orderID == 0) return false;
    // Cleared before the report, so a second close returns false unless a checkout was presented
    // in between.
    state.presentedOrderID = 0;
    updateDesktopState(state);
    std::function<void(std::int64_t)> report;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, since the handler may present another
        // checkout and so replace `checkoutEvents_`.
        report = checkoutEvents_.onUserClose;
    }
    if (report) report(orderID);
    return true;
}

// Unlike a close by the user, this leaves the order presented, so a later close or
// `completeCheckout` still finds it.
bool RecordingDesktopPort::failCheckoutLoad() {
    const auto orderID = desktopState().presentedOrderID;
    if (orderID == 0) return false;
    std::function<void(std::int64_t)> report;
    {
        std::lock_guard lock(mutex_);
        report = checkoutEvents_.onLoadFailure;
    }
    if (report) report(orderID);
    return true;
}

void RecordingDesktopPort::setOpenURLAnswer(bool accepted) {
    // Applies to later requests that are not held; a held one gets the value passed to
    // `answerOpenURL`.
    std::lock_guard lock(mutex_);
    openURLAnswer_ = accepted;
}

void RecordingDesktopPort::setChooseFileAnswer(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    chooseFileAnswer_ = std::move(path);
}

void RecordingDesktopPort::setCheckoutShown(bool shown) {
    std::lock_guard lock(mutex_);
    checkoutShown_ = shown;
}

void RecordingDesktopPort::setHoldingRequests(bool holding) {
    std::lock_guard lock(mutex_);
    // Turning this off releases nothing: requests already queued still wait for their answer or
    // the destructor.
    holding_ = holding;
}

std::size_t RecordingDesktopPort::pendingRequestCount() const {
    std::lock_guard lock(mutex_);
    return pendingOpenURL_.size() + pendingChooseFile_.size() + pendingCheckout_.size();
}

bool RecordingDesktopPort::answerOpenURL(bool accepted) {
    std::optional<OpenURLCompletion> completion;
    {
        std::lock_guard lock(mutex_);
        completion = popFront(pendingOpenURL_);
    }
    // With nothing pending, the answer is dropped and not kept for the next request.
    if (!completion) return false;
    changed_.notify_all();
    (*completion)(accepted);
    return true;
}

bool RecordingDesktopPort::answerChooseFile(std::optional<std::string> path) {
    std::optional<ChooseFileCompletion> completion;
    {
        std::lock_guard lock(mutex_);
        completion = popFront(pendingChooseFile_);
    }
    if (!completion) return false;
    changed_.notify_all();
    (*completion)(std::move(path));
    return true;
}

void RecordingDesktopPort::cancelFileChooser() {
    // Each round pops one chooser and runs its completion unlocked, so a chooser that this
    // completion opens while holding is on gets cancelled too.
    while (answerChooseFile(std::nullopt)) {
    }
}

void RecordingDesktopPort::renderIcons(std::vector<IconRenderRequest> requests,
                                       IconRenderCompletion completion) {
    std::map<std::string, std::string> answers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& request : requests) {
            // An icon without a stored answer is left out of the result. With only icon x set,
            // requests a→x and b→y yield an entry for a alone.
            if (auto found = iconAnswers_.find(request.icon); found != iconAnswers_.end())
                answers[request.key] = found->second;
        }
        // Moved only after the loop has read it. Icon requests go into this list, not `calls_`,
        // and ignore `holding_`, so the wait methods don't count them.
        iconRequests_.push_back(std::move(requests));
    }
    changed_.notify_all();
    completion(std::move(answers));
}

void RecordingDesktopPort::setIconAnswer(const std::string& icon, std::string dataURL) {
    std::lock_guard lock(mutex_);
    iconAnswers_[icon] = std::move(dataURL);
}

std::vector<std::vector<IconRenderRequest>> RecordingDesktopPort::iconRequests() const {
    std::lock_guard lock(mutex_);
    return iconRequests_;
}

bool RecordingDesktopPort::answerCheckout(bool shown) {
    std::optional<CheckoutPresentCompletion> completion;
    std::int64_t orderID = 0;
    {
        std::lock_guard lock(mutex_);
        completion = popFront(pendingCheckout_);
        orderID = heldCheckoutOrder_;
    }
    if (!completion) return false;
    changed_.notify_all();
    // Same order as a checkout that was not held: state first, then the completion.
    auto state = desktopState();
    state.presentedOrderID = shown ? orderID : 0;
    updateDesktopState(state);
    (*completion)(shown);
    return true;
}

std::vector<DesktopCall> RecordingDesktopPort::calls() const {
    std::lock_guard lock(mutex_);
    // A copy, so the test can walk it while other threads go on recording.
    return calls_;
}

std::vector<DesktopCall> RecordingDesktopPort::calls(DesktopCall::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<DesktopCall> matching;
    for (const auto& call : calls_) {
        if (call.kind == kind) matching.push_back(call);
    }
    return matching;
}

std::optional<std::string> RecordingDesktopPort::lastSnapshot() const {
    std::lock_guard lock(mutex_);
    // Searches from the newest call back; a snapshot from before `clearCalls` is no longer found.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->kind == DesktopCall::Kind::pushSnapshot) return it->text;
    }
    return std::nullopt;
}

std::optional<StatusMenuState> RecordingDesktopPort::lastStatusMenu() const {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->kind == DesktopCall::Kind::updateStatusMenu) return it->statusMenu;
    }
    return std::nullopt;
}

void RecordingDesktopPort::clearCalls() {
    std::lock_guard lock(mutex_);
    // Icon requests, held completions, stored answers and the presented order stay as they are.
    calls_.clear();
}

bool RecordingDesktopPort::waitForCallCount(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // `count` is the total since the last clear, not the number of new calls: with 3 recorded,
    // waiting for 3 returns at once and waiting for one more takes 4.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool RecordingDesktopPort::waitForPendingRequests(std::size_t pending,
                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        // The kinds are added together, so one held link and one held chooser satisfy 2. Calling
        // `pendingRequestCount` here would lock `mutex_` a second time on this thread.
        return pendingOpenURL_.size() + pendingChooseFile_.size() + pendingCheckout_.size() >=
               pending;
    });
}

}  // namespace tavrin::desktop
