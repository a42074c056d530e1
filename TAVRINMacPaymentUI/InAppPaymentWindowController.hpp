#pragma once
#include "TAVRINMacPaymentUI/InAppPaymentPolicies.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

// One checkout window with its web view, as a toolkit builds it. The controller decides; the
// backend only does.
class InAppPaymentBackend {
public:
    virtual ~InAppPaymentBackend() = default;
    // Builds the window (a sheet on a visible parent, else centred, and fronted).
    virtual void open(const InAppPaymentCopy& copy, bool attachToParent) = 0;
    // Loads `url` in place, stopping the load after 60 s.
    virtual void load(const std::string& url) = 0;
    virtual void front() = 0;
    virtual void setBannerShown(bool shown) = 0;
    virtual void setSpinning(bool spinning) = 0;
    virtual void setBackEnabled(bool enabled) = 0;
    virtual bool canGoBack() const = 0;
    virtual void goBack() = 0;
    virtual std::optional<std::string> currentURL() const = 0;
    virtual bool isVisible() const = 0;
    // Stops loading, drops its handlers, ends the sheet and closes; no event follows.
    virtual void close() = 0;
    // False when the desktop refused the page.
    virtual bool openInBrowser(const std::string& url) = 0;
};

// The checkout window's state rules: one window at a time, reports by order id, a failure
// reported once per URL in a row, callbacks told after the state changed. One thread only (the
// toolkit's).
class InAppPaymentWindowController {
public:
    using Report = std::function<void(std::int64_t orderID)>;
    using BackendFactory = std::function<std::unique_ptr<InAppPaymentBackend>()>;

    explicit InAppPaymentWindowController(BackendFactory makeBackend);

    bool present(const PlanPaymentSession& session, const InAppPaymentCopy& copy,
                 bool parentVisible, Report onUserClose, Report onLoadFailure);
    bool complete(std::int64_t orderID);
    void cancelCurrentPayment();
    bool retryCurrentPayment();
    void handleLoadFailure(const Error& error, std::optional<std::string> url);

    std::optional<std::int64_t> presentedOrderID() const;
    std::optional<std::string> presentedURL() const { return currentURL_; }
    bool isPresenting() const { return backend_ && backend_->isVisible(); }
    bool isShowingLoadError() const { return backend_ && bannerShown_; }

    // The backend's events.
    // A navigation of any frame; false: refused (and reported).
    bool decideNavigation(const std::optional<std::string>& url);
    void provisionalNavigationStarted();
    void navigationFinished();
    void navigationFailed(const Error& error);
    // A link or script asking for a new window: loaded in place when allowed.
    void newWindowRequested(bool hasTargetFrame, const std::optional<std::string>& url);
    // The window's own close button; the window is closed by the dismissal.
    bool windowShouldClose();
    void goBack();
    void openInBrowser();

private:
    void reportLoadFailure(const std::optional<std::string>& url);
    void dismiss(bool reportUserClose);
    void showBanner(bool shown);

    BackendFactory makeBackend_;
    std::unique_ptr<InAppPaymentBackend> backend_;
    std::optional<PlanPaymentSession> session_;
    std::optional<std::string> currentURL_;
    std::optional<std::string> lastReportedFailureURL_;
    Report onUserClose_;
    Report onLoadFailure_;
    bool bannerShown_ = false;
};

}  // namespace tavrin
