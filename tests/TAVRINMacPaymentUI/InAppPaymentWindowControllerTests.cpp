/*
 * Checks the payment window controller and its URL policies without a real window. The fixture
 * gives the controller a factory for fake backends; a fake writes what it is told into a shared
 * log, while the close and failure callbacks write into a list of reports. A test drives the
 * controller through calls such as present, decideNavigation and cancelCurrentPayment, then
 * compares both lists. Order within a test matters, since log and reports add up from its first
 * call to its last.
 */
#include "TAVRINMacPaymentUI/InAppPaymentWindowController.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin {
namespace {

// What the window was asked to do, and the page it shows.
struct FakeBackend final : InAppPaymentBackend {
    // Kept outside the backend because the controller owns what the factory returns and may
    // destroy it on close; the entries must still be readable then.
    struct Log {
        std::vector<std::string> calls;
        std::vector<std::string> loads;
        bool banner = false;
        bool visible = true;
        bool browserAccepts = true;
    };
    explicit FakeBackend(Log& shared) : log(shared) {}
    void open(const InAppPaymentCopy& copy, bool attach) override {
        log.calls.push_back(std::string(attach ? "sheet " : "centred ") + copy.title);
    }
    // The loaded address also becomes the page, so currentURL is empty until the first load.
    void load(const std::string& url) override {
        log.loads.push_back(url);
        page = url;
    }
    void front() override { log.calls.push_back("front"); }
    void setBannerShown(bool shown) override { log.banner = shown; }
    void setSpinning(bool) override {}
    void setBackEnabled(bool) override {}
    bool canGoBack() const override { return false; }
    void goBack() override {}
    std::optional<std::string> currentURL() const override { return page; }
    bool isVisible() const override { return log.visible; }
    void close() override { log.calls.push_back("close"); }
    bool openInBrowser(const std::string& url) override {
        log.calls.push_back("browser " + url);
        return log.browserAccepts;
    }
    Log& log;
    std::optional<std::string> page;
};

PlanPaymentSession session(std::int64_t orderID, std::string url) {
    PlanPaymentSession s;
    s.record.orderID = orderID;
    s.paymentURL = std::move(url);
    return s;
}

class Controller : public ::testing::Test {
public:
    FakeBackend::Log log;
    std::vector<std::string> reports;
    // Declared after log and reports, so it is destroyed before them and a backend call or report
    // during its destruction would still find both alive.
    InAppPaymentWindowController controller{[this] { return std::make_unique<FakeBackend>(log); }};
    InAppPaymentCopy copy{"Secure payment", "TAVRIN",          "Back", "Reload", "Failed",
                          "Try again",      "Open in browser", "Close"};

    bool present(std::int64_t orderID, std::string url, bool parent = true) {
        return controller.present(
            session(orderID, std::move(url)), copy, parent,
            [this](std::int64_t id) { reports.push_back("close " + std::to_string(id)); },
            [this](std::int64_t id) { reports.push_back("fail " + std::to_string(id)); });
    }
};

TEST(InAppPaymentNavigationPolicy, AllowsOnlyHTTPSAndAbout) {
    for (const char* url : {"https://pay.example/x", "HTTPS://pay.example", "about:blank"}) {
        EXPECT_EQ(InAppPaymentNavigationPolicy::destination(url),
                  InAppPaymentNavigationDestination::inWebView)
            << url;
    }
    for (const char* url : {"http://pay.example", "javascript:alert(1)", "data:text/html,x",
                            "file:///etc/passwd", "tavrin-app://app/x", "/relative", ""}) {
        EXPECT_EQ(InAppPaymentNavigationPolicy::destination(url),
                  InAppPaymentNavigationDestination::blocked)
            << url;
    }
}

TEST(InAppPaymentNavigationPolicy, ACancellationAnywhereInTheChainIsNotShown) {
    EXPECT_FALSE(InAppPaymentNavigationPolicy::isUserVisibleFailure(Error("URL", -999)));
    EXPECT_TRUE(InAppPaymentNavigationPolicy::isUserVisibleFailure(Error("URL", -1004)));
    // The outer error, WebKit 1, is not a cancellation; the policy has to follow underlyingError
    // down to URL -999 to hide it.
    Error wrapped("WebKit", 1, "", {{"underlyingError", {{"domain", "URL"}, {"code", -999}}}});
    EXPECT_FALSE(InAppPaymentNavigationPolicy::isUserVisibleFailure(wrapped));
    // The session's own payment URL wins over the second address, and a plain http one yields
    // nothing instead of a browser target.
    EXPECT_EQ(InAppPaymentExternalBrowserPolicy::targetURL(session(1, "https://p/x"), "https://q"),
              "https://p/x");
    EXPECT_FALSE(InAppPaymentExternalBrowserPolicy::targetURL(session(1, "http://p/x"), {}));
}

TEST_F(Controller, PresentsOneOrderAtATime) {
    // An http payment URL is refused before a window opens: it yields "fail 7" and no presented
    // order, and the call list checked further down starts with the later sheet.
    EXPECT_FALSE(present(7, "http://pay.example/7"));
    EXPECT_EQ(reports, std::vector<std::string>{"fail 7"});
    EXPECT_FALSE(controller.presentedOrderID());

    EXPECT_TRUE(present(7, "https://pay.example/7"));
    EXPECT_EQ(controller.presentedOrderID(), 7);
    EXPECT_TRUE(present(7, "https://pay.example/7"));  // fronted, not reloaded
    EXPECT_EQ(log.loads.size(), 1u);
    EXPECT_TRUE(present(8, "https://pay.example/8", false));  // replaces silently
    EXPECT_EQ(log.calls, (std::vector<std::string>{"sheet Secure payment", "front", "close",
                                                   "centred Secure payment"}));
    EXPECT_EQ(reports.size(), 1u);
    // Order 7 was replaced by 8, so completing it must not close the window that now belongs to 8.
    EXPECT_FALSE(controller.complete(7));
    EXPECT_TRUE(controller.complete(8));
    EXPECT_FALSE(controller.presentedOrderID());
    EXPECT_EQ(reports.size(), 1u) << "complete does not report a user close";
}

TEST_F(Controller, BothClosePathsReportOnce) {
    present(3, "https://pay.example/3");
    // A false result does not mean the request was ignored: the close has already been reported.
    // The cancel that follows finds nothing left to report; order 4 takes the two paths the other
    // way round.
    EXPECT_FALSE(controller.windowShouldClose());
    controller.cancelCurrentPayment();
    present(4, "https://pay.example/4");
    controller.cancelCurrentPayment();
    EXPECT_FALSE(controller.windowShouldClose());
    EXPECT_EQ(reports, (std::vector<std::string>{"close 3", "close 4"}));
}

TEST_F(Controller, AFailureIsReportedOncePerURLAndRetryReloadsThePaymentURL) {
    present(5, "https://pay.example/5");
    // Reports are counted by address: the repeat adds nothing, the data: address is new and adds
    // the second "fail 5", and the -999 cancellation adds none.
    EXPECT_FALSE(controller.decideNavigation("http://evil.example/"));
    EXPECT_FALSE(controller.decideNavigation("http://evil.example/"));
    EXPECT_TRUE(controller.isShowingLoadError());
    EXPECT_FALSE(controller.decideNavigation("data:text/html,x"));
    controller.navigationFailed(Error("URL", -999));
    EXPECT_EQ(reports, (std::vector<std::string>{"fail 5", "fail 5"}));
    EXPECT_TRUE(controller.decideNavigation("https://pay.example/step2"));
    EXPECT_EQ(controller.presentedURL(), "https://pay.example/step2");
    // Retry goes back to the session's payment URL, not to step2, and clears both the error and
    // the memory of reported addresses, so the same http address counts again as the third report.
    EXPECT_TRUE(controller.retryCurrentPayment());
    EXPECT_FALSE(controller.isShowingLoadError());
    EXPECT_EQ(log.loads.back(), "https://pay.example/5");
    // After a retry the same URL is reported again.
    EXPECT_FALSE(controller.decideNavigation("http://evil.example/"));
    EXPECT_EQ(reports.size(), 3u);

    // New windows load in place when allowed, are reported otherwise.
    controller.newWindowRequested(false, "https://pay.example/popup");
    EXPECT_EQ(log.loads.back(), "https://pay.example/popup");
    controller.newWindowRequested(false, "http://pay.example/popup");
    EXPECT_EQ(reports.size(), 4u);
    // The browser gets the payment URL although the popup was loaded last.
    controller.openInBrowser();
    EXPECT_EQ(log.calls.back(), "browser https://pay.example/5");
    EXPECT_EQ(reports.size(), 4u);
}

TEST_F(Controller, ARefusedBrowserHandOffShowsLikeAFailedLoadAndKeepsTheWindow) {
    present(6, "https://pay.example/6");
    log.browserAccepts = false;
    controller.openInBrowser();
    EXPECT_EQ(reports, (std::vector<std::string>{"fail 6"}));
    EXPECT_TRUE(controller.isShowingLoadError());
    EXPECT_EQ(controller.presentedOrderID(), 6);
}

}  // namespace
}  // namespace tavrin
