/*
 * Keeps the state of one checkout at a time: the session, the last known URL, the last failure
 * reported and the backend that shows the page. present() fills this state and starts the load;
 * the backend's events then come back through the navigation methods, which update the URL,
 * spinner and banner. Failures meet in reportLoadFailure(), and dismiss() takes a payment down,
 * whether it was completed, closed by the user or replaced by another order.
 */
#include "TAVRINMacPaymentUI/InAppPaymentWindowController.hpp"

#include <utility>

namespace tavrin {

namespace {

bool allowed(const std::string& url) {
    return InAppPaymentNavigationPolicy::destination(url) ==
           InAppPaymentNavigationDestination::inWebView;
}

}  // namespace

InAppPaymentWindowController::InAppPaymentWindowController(BackendFactory makeBackend)
    : makeBackend_(std::move(makeBackend)) {}

std::optional<std::int64_t> InAppPaymentWindowController::presentedOrderID() const {
    if (!session_) return std::nullopt;
    return session_->orderID();
}

bool InAppPaymentWindowController::present(const PlanPaymentSession& session,
                                           const InAppPaymentCopy& copy, bool parentVisible,
                                           Report onUserClose, Report onLoadFailure) {
    if (!allowed(session.paymentURL)) {
        if (onLoadFailure) onLoadFailure(session.orderID());
        return false;
    }
    // The same order keeps its window and page: the new callbacks replace the old ones, while the
    // copy and URL passed this time are not used.
    if (session_ && backend_ && session_->orderID() == session.orderID()) {
        onUserClose_ = std::move(onUserClose);
        onLoadFailure_ = std::move(onLoadFailure);
        backend_->front();
        return true;
    }
    // Another order's window goes without a user-close report, since the user did not close it.
    dismiss(false);
    backend_ = makeBackend_();
    if (!backend_) return false;
    // The state is filled in before the backend opens, so an event raised during open() or load()
    // finds its session.
    session_ = session;
    currentURL_ = session.paymentURL;
    onUserClose_ = std::move(onUserClose);
    onLoadFailure_ = std::move(onLoadFailure);
    lastReportedFailureURL_.reset();
    bannerShown_ = false;
    backend_->open(copy, parentVisible);
    backend_->setBannerShown(false);
    backend_->load(session.paymentURL);
    return backend_->isVisible();
}

bool InAppPaymentWindowController::complete(std::int64_t orderID) {
    if (!session_ || session_->orderID() != orderID) return false;
    dismiss(false);
    return true;
}

void InAppPaymentWindowController::cancelCurrentPayment() {
    dismiss(true);
}

// Goes back to the order's payment URL, not to the page that failed. Forgetting the last reported
// URL lets the same failure be reported again.
bool InAppPaymentWindowController::retryCurrentPayment() {
    if (!backend_ || !session_) return false;
    showBanner(false);
    lastReportedFailureURL_.reset();
    currentURL_ = session_->paymentURL;
    backend_->load(session_->paymentURL);
    return true;
}

void InAppPaymentWindowController::handleLoadFailure(const Error& error,
                                                     std::optional<std::string> url) {
    if (!InAppPaymentNavigationPolicy::isUserVisibleFailure(error)) return;
    // The argument can be a reference to currentURL_ itself, which dismiss() resets, so
    // reportLoadFailure() must not read it once the callback has run.
    reportLoadFailure(url ? url : currentURL_);
}

void InAppPaymentWindowController::showBanner(bool shown) {
    bannerShown_ = shown;
    if (backend_) backend_->setBannerShown(shown);
}

void InAppPaymentWindowController::reportLoadFailure(const std::optional<std::string>& url) {
    if (backend_) backend_->setSpinning(false);
    if (!session_) return;
    // Failures at A, A, B, A give three reports: A, B, A. A failure without a URL is not held
    // back.
    if (url && url == lastReportedFailureURL_) return;
    lastReportedFailureURL_ = url;
    showBanner(true);
    // Told after the state changed; the callback may dismiss the window.
    auto report = onLoadFailure_;
    // A copy is called because dismiss() clears onLoadFailure_, possibly while the callback is
    // still running.
    if (report) report(session_->orderID());
}

void InAppPaymentWindowController::dismiss(bool reportUserClose) {
    if (!session_) return;
    const auto orderID = session_->orderID();
    // The backend and callback move into locals and the members are cleared first, so a callback
    // that calls present() starts from an empty controller, and a nested dismiss() finds no
    // session and does nothing.
    auto report = std::move(onUserClose_);
    auto backend = std::move(backend_);
    session_.reset();
    currentURL_.reset();
    lastReportedFailureURL_.reset();
    onUserClose_ = nullptr;
    onLoadFailure_ = nullptr;
    bannerShown_ = false;
    if (backend) backend->close();
    if (reportUserClose && report) report(orderID);
}

bool InAppPaymentWindowController::decideNavigation(const std::optional<std::string>& url) {
    if (!url) {
        reportLoadFailure(std::nullopt);
        return false;
    }
    if (!allowed(*url)) {
        reportLoadFailure(url);
        return false;
    }
    currentURL_ = url;
    return true;
}

void InAppPaymentWindowController::provisionalNavigationStarted() {
    showBanner(false);
    if (backend_) backend_->setSpinning(true);
}

// Leaves the banner alone: WebKit signals the finish after a failed load too, and the failure
// message has to stay.
void InAppPaymentWindowController::navigationFinished() {
    if (!backend_) return;
    backend_->setSpinning(false);
    backend_->setBackEnabled(backend_->canGoBack());
    if (auto url = backend_->currentURL()) currentURL_ = std::move(url);
}

void InAppPaymentWindowController::navigationFailed(const Error& error) {
    if (!InAppPaymentNavigationPolicy::isUserVisibleFailure(error)) return;
    std::optional<std::string> url = backend_ ? backend_->currentURL() : std::nullopt;
    reportLoadFailure(url ? url : currentURL_);
}

void InAppPaymentWindowController::newWindowRequested(bool hasTargetFrame,
                                                      const std::optional<std::string>& url) {
    if (hasTargetFrame || !url || !backend_) return;
    if (!allowed(*url)) {
        reportLoadFailure(url);
        return;
    }
    backend_->load(*url);
}

bool InAppPaymentWindowController::windowShouldClose() {
    dismiss(true);
    // False keeps the toolkit from closing a window that dismiss() has already closed.
    return false;
}

void InAppPaymentWindowController::goBack() {
    if (backend_ && backend_->canGoBack()) backend_->goBack();
}

void InAppPaymentWindowController::openInBrowser() {
    if (!backend_ || !session_) {
        if (backend_) backend_->setSpinning(false);
        return;
    }
    auto page = backend_->currentURL();
    auto target =
        InAppPaymentExternalBrowserPolicy::targetURL(*session_, page ? page : currentURL_);
    // The window stays open either way; a refused hand-off shows like a failed load.
    if (target && allowed(*target) && backend_->openInBrowser(*target)) return;
    reportLoadFailure(target);
}

}  // namespace tavrin
