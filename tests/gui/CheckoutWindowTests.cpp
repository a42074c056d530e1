// The checkout window on a real X server (xvfb-run) with WebKitGTK, against the stand-in's
// checkout page on 127.0.0.1 over TLS (its certificate trusted for that host only) and its
// canary, which every refused link points at: refused pages show the banner once per URL and
// are never fetched, new windows load in place, failed loads, bad certificates, stalled loads and
// a lost web process show the banner, retry starts over at the payment URL, both close paths
// report once, and paying on the page reaches the order book.
#include "TAVRINMacPaymentUI/gtk/GtkCheckout.hpp"
#include "gui/GtkLoop.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"
#include "standins/service/shop/CheckoutHost.hpp"
#include "standins/service/shop/ShopBook.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using standins::LoopbackHTTPServer;
using standins::service::CheckoutHost;
using standins::service::ShopBook;

using guitest::pumpUntil;

// Runs the main loop for the whole span whatever happens, for checks that something does not
// occur. Where there is an event to wait for, the tests use pumpUntil instead.
void pumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        // The iterations do not block, so an idle loop falls through to the sleep and the deadline
        // is looked at about every 5 ms. Sources that are ready are drained first, so a slow one
        // can stretch the span a little.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
    return guitest::evaluateScript(view, script);
}

// The id is pasted into a single-quoted script string, so it must hold no quote or backslash.
// False means the element is not in the current page; true says only that the click was sent, as a
// navigation it starts goes on afterwards.
bool click(WebKitWebView* view, const std::string& id) {
    return evaluate(view, "(function () { var e = document.getElementById('" + id +
                              "'); if (!e) return 'missing'; e.click(); return 'clicked'; })()") ==
           "clicked";
}

// A null view or a view without a URI gives an empty string, so this can be used in failure
// messages at any moment.
std::string uriOf(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
}

// The tests take the title as the sign of which page is showing, since it carries the order's
// number, as in "Checkout 12". Null is handled as in uriOf, so a wait simply goes on until a title
// arrives.
std::string titleOf(WebKitWebView* view) {
    const char* title = view ? webkit_web_view_get_title(view) : nullptr;
    return title ? title : "";
}

// A pending order of a new account each time (an account has one pending order at most).
std::int64_t newOrder(ShopBook& book) {
    // Static, because the tests share one book: the accounts run u1, u2, u3 across the whole suite
    // and no test meets another's pending order.
    static int accounts = 0;
    const auto user = "u" + std::to_string(++accounts);
    // The one plan on offer: id 3 at 499 cents for 30 days. The quote and the order below must
    // name this same plan and one month, and the quoteId ties the order to its quote.
    const boost::json::object plans{
        {"plans", boost::json::array{boost::json::object{
                      {"id", 3}, {"price_cents", 499}, {"duration_days", 30}}}}};
    auto quote = book.quote(user, plans, {{"planId", 3}, {"months", 1}});
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(quote.status, 200u);
    auto order = book.createOrder(
        user, {{"quoteId", quote.data.at("quoteId")}, {"planId", 3}, {"months", 1}});
    EXPECT_EQ(order.status, 200u) << order.apiCode;
    return order.data.at("id").as_int64();
}

// The book, the host, its certificate file and the temporary folder are made once for the suite;
// each test has its own parent window, checkout and report lists. Whatever is read from the shared
// objects must therefore be compared with a value taken in the same test.
class CheckoutWindowTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // gtk_init_check returns false where there is no display, so the suite fails with this
        // message instead of the process being ended by GTK.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
        book = new ShopBook();
        auto started = CheckoutHost::start(*book);
        ASSERT_TRUE(started) << started.error().localizedDescription;
        // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
        host = started->release();
        // The base URL is known only once the host is listening, so the book learns it after the
        // start and before the first order is made.
        book->setCheckoutBase(host->baseURL());
        folder = new testing::TempDir();
        auto written = host->writeCertificate(folder->path());
        ASSERT_TRUE(written);
        certificate = new std::filesystem::path(*written);
    }
    static void TearDownTestSuite() {
        // The host was started on this book and a payment on its page changes it, so the host goes
        // first.
        delete host;
        delete book;
        delete certificate;
        delete folder;
    }

    void SetUp() override {
        parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(parent, 1000, 760);
        gtk_widget_show(GTK_WIDGET(parent));
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(parent)); }));
        // The canary's count runs on through the suite; this baseline lets TearDown judge the
        // current test alone.
        canarySeen = host->canary().requests().size();
        checkout = makeCheckout(std::chrono::seconds(60));
    }
    void TearDown() override {
        // The checkout goes before the parent: its window may be transient for the parent, and its
        // parentWindow callback hands that pointer out.
        checkout.reset();
        gtk_widget_destroy(GTK_WIDGET(parent));
        // Gives a late request time to arrive before the canary is counted.
        pumpFor(50ms);
        // No refused page was ever fetched.
        EXPECT_EQ(host->canary().requests().size(), canarySeen);
    }

    // Each checkout gets a data directory of its own (web-1, web-2 and so on), so no cookies or
    // cache pass between tests. The callbacks capture the fixture, so the checkout must not
    // outlive it.
    std::unique_ptr<GtkCheckout> makeCheckout(std::chrono::milliseconds timeout) {
        GtkCheckout::Options options;
        options.web.dataDirectory = folder->path() / ("web-" + std::to_string(++made));
        options.web.trustedHost = "127.0.0.1";
        options.web.trustedCertificateFile = *certificate;
        options.parentWindow = [this] { return parent; };
        // browserAccepts is read at the time of the call, so a test can change the browser's
        // answer between two clicks.
        options.launchURL = [this](const std::string& url) {
            launched.push_back(url);
            return browserAccepts;
        };
        options.loadTimeout = timeout;
        return std::make_unique<GtkCheckout>(std::move(options));
    }

    // Both callbacks write to one list, as "close 12" or "fail 12", so a single comparison checks
    // the kind, the order and the number of reports. The session carries only the order's id and
    // its URL.
    bool present(std::int64_t orderID, const std::string& url, bool parentVisible = true) {
        PlanPaymentSession session;
        session.record.orderID = orderID;
        session.paymentURL = url;
        return checkout->controller().present(
            session, copy, parentVisible,
            [this](std::int64_t id) { reports.push_back("close " + std::to_string(id)); },
            [this](std::int64_t id) { reports.push_back("fail " + std::to_string(id)); });
    }
    // Presents a new order's page and waits until it is shown.
    std::int64_t presentOrder(bool parentVisible = true) {
        const auto id = newOrder(*book);
        EXPECT_TRUE(present(id, pageURL(id), parentVisible));
        // A page that does not come is recorded with the URI reached, and the test goes on, since
        // the id has to be returned.
        EXPECT_TRUE(pumpUntil([&] { return titleOf(view()) == "Checkout " + std::to_string(id); }))
            << uriOf(view());
        return id;
    }
    std::string pageURL(std::int64_t id) const {
        return host->baseURL() + "/checkout/" + std::to_string(id);
    }
    // Asks the current checkout on each call, so it stays right when a test replaces the checkout.
    // A pointer kept from an earlier call is for comparing views.
    WebKitWebView* view() const { return checkout->webView(); }
    // Reads the revealer's target state, which changes at once even while its animation still
    // runs; that is why tests can check it straight after a click. No banner counts as hidden.
    bool bannerShown() const {
        return checkout->banner() && gtk_revealer_get_reveal_child(checkout->banner());
    }

    static ShopBook* book;
    static CheckoutHost* host;
    static testing::TempDir* folder;
    static std::filesystem::path* certificate;
    static int made;

    GtkWindow* parent = nullptr;
    std::unique_ptr<GtkCheckout> checkout;
    std::vector<std::string> reports;
    std::vector<std::string> launched;
    bool browserAccepts = true;
    std::size_t canarySeen = 0;
    // Filled by position. The first string is the window title that the modal test expects.
    InAppPaymentCopy copy{"Secure payment", "TAVRIN · Pro",    "Back", "Reload", "The page failed",
                          "Try again",      "Open in browser", "Close"};
};

ShopBook* CheckoutWindowTest::book = nullptr;
CheckoutHost* CheckoutWindowTest::host = nullptr;
testing::TempDir* CheckoutWindowTest::folder = nullptr;
std::filesystem::path* CheckoutWindowTest::certificate = nullptr;
int CheckoutWindowTest::made = 0;

TEST_F(CheckoutWindowTest, OpensModalOverAVisibleMainWindowWithNothingOfTheAppsPage) {
    struct Case {
        bool parentVisible;
        bool transient;
    };
    // Both cases run on the same checkout, the second after complete() has closed the first one's
    // window.
    for (const auto& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.parentVisible);
        const auto id = presentOrder(c.parentVisible);
        GtkWindow* window = checkout->window();
        ASSERT_NE(window, nullptr);
        // With the main window hidden, the checkout must be neither transient for it nor modal.
        EXPECT_EQ(gtk_window_get_transient_for(window) == parent, c.transient);
        EXPECT_EQ(gtk_window_get_modal(window), c.transient ? TRUE : FALSE);
        EXPECT_STREQ(gtk_window_get_title(window), "Secure payment");
        EXPECT_EQ(checkout->controller().presentedOrderID(), id);
        // No bridge to the application and the scroll-bar sheet in place.
        EXPECT_EQ(evaluate(view(),
                           "typeof (window.webkit && window.webkit.messageHandlers && "
                           "window.webkit.messageHandlers.tavrin)"),
                  "undefined");
        EXPECT_EQ(evaluate(view(), "String(document.adoptedStyleSheets.length)"), "1");
        EXPECT_FALSE(bannerShown());
        // The view's data is the user's alone.
        const auto web = folder->path() / ("web-" + std::to_string(made));
        EXPECT_EQ(testing::modeOf(web / "data"), 0700u);
        EXPECT_EQ(testing::modeOf(web / "cache"), 0700u);
        // The same order again fronts the window and keeps the page.
        WebKitWebView* first = view();
        EXPECT_TRUE(present(id, pageURL(id), c.parentVisible));
        EXPECT_EQ(view(), first);
        // Another order replaces it without a report.
        const auto next = presentOrder(c.parentVisible);
        EXPECT_NE(next, id);
        // The list is not cleared between the cases, so the second pass also shows that complete()
        // in the first one reported nothing.
        EXPECT_TRUE(reports.empty());
        EXPECT_TRUE(checkout->controller().complete(next));
        EXPECT_EQ(checkout->window(), nullptr);
    }
}

TEST_F(CheckoutWindowTest, RefusedPagesShowTheBannerOncePerURLAndAreNeverFetched) {
    const auto id = presentOrder();
    const auto fail = "fail " + std::to_string(id);
    std::size_t expected = 0;
    for (const char* link : {"http-link", "data-link", "app-link"}) {
        SCOPED_TRACE(link);
        // Twice in a row: one report.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(click(view(), link));
            // Lets each click be dealt with before the next one, so a second report for the same
            // URL would be in the list when it is counted.
            pumpFor(300ms);
        }
        ++expected;
        // Waits for at least the expected number and then compares exactly: a surplus report fails
        // the comparison at once and not through a timeout. The three links bring the count to 1,
        // 2 and 3.
        ASSERT_TRUE(pumpUntil([&] { return reports.size() >= expected; }, 10s));
        EXPECT_EQ(reports.size(), expected);
        EXPECT_EQ(reports.back(), fail);
        EXPECT_TRUE(bannerShown());
        // A refused navigation leaves the payment page where it was.
        EXPECT_EQ(titleOf(view()), "Checkout " + std::to_string(id));
    }
    // An https page may load, but its http frame may not.
    ASSERT_TRUE(click(view(), "framed-link"));
    // The fourth report comes from the frame alone; the page around it still loads and shows its
    // title, with the banner over it.
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == expected + 1; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return titleOf(view()) == "Framed " + std::to_string(id); }));
    EXPECT_TRUE(bannerShown());
}

TEST_F(CheckoutWindowTest, NewWindowsLoadInTheSameView) {
    const auto id = presentOrder();
    // The caller owns the list but not the windows in it, so only the list is freed.
    GList* before = gtk_window_list_toplevels();
    const auto windows = g_list_length(before);
    g_list_free(before);
    WebKitWebView* first = view();
    ASSERT_TRUE(click(view(), "blank-link"));
    ASSERT_TRUE(pumpUntil([&] { return titleOf(view()) == "popup " + std::to_string(id); }, 20s))
        << uriOf(view());
    // Goes back to the payment page, which holds the next element to click.
    ASSERT_TRUE(checkout->controller().retryCurrentPayment());
    ASSERT_TRUE(pumpUntil([&] { return titleOf(view()) == "Checkout " + std::to_string(id); }));
    ASSERT_TRUE(click(view(), "open"));
    ASSERT_TRUE(pumpUntil([&] { return titleOf(view()) == "opened " + std::to_string(id); }, 20s))
        << uriOf(view());
    EXPECT_EQ(view(), first);
    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), windows);
    g_list_free(after);
    EXPECT_TRUE(reports.empty());
    // Back returns to the page before.
    gtk_button_clicked(checkout->button("go-previous-symbolic"));
    EXPECT_TRUE(pumpUntil([&] { return titleOf(view()) == "Checkout " + std::to_string(id); }));
}

TEST_F(CheckoutWindowTest, APageOpensNoWindowAndDownloadsNothingOfItsOwnAccord) {
    const auto id = presentOrder();
    const auto order = std::to_string(id);
    // window.open while the page loads, with no click.
    ASSERT_EQ(evaluate(view(), "location.href = '/checkout/" + order + "/self-opening'; 'ok'"),
              "ok");
    ASSERT_TRUE(pumpUntil([&] { return titleOf(view()) == "Self-opening " + order; }, 20s));
    // The title can appear before a window opened by the page would, so the check is repeated a
    // second later.
    pumpFor(1s);
    EXPECT_EQ(titleOf(view()), "Self-opening " + order);
    // A file the view cannot show is not fetched into a download.
    ASSERT_EQ(evaluate(view(), "location.href = '/checkout/" + order + "/receipt'; 'ok'"), "ok");
    // Nothing visible marks a dropped download, so a fixed time is given. Afterwards the earlier
    // page must still stand, with no failure reported.
    pumpFor(1500ms);
    EXPECT_EQ(titleOf(view()), "Self-opening " + order);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(checkout->controller().isPresenting());
}

TEST_F(CheckoutWindowTest, UnloadablePagesShowTheBannerAndRetryStartsAtThePaymentURL) {
    // A port nothing listens on, and a server whose certificate is not the trusted one.
    auto closed = LoopbackHTTPServer::start({});
    ASSERT_TRUE(closed);
    // The port is read while the server still exists. Stopping it leaves a number that was free a
    // moment ago, so connecting is refused.
    const auto closedPort = (*closed)->port();
    closed->reset();
    auto other = standins::TestCertificateAuthority::create("Another Root");
    ASSERT_TRUE(other);
    auto leaf = other->issue({"checkout.test"}, {"127.0.0.1"});
    ASSERT_TRUE(leaf);
    LoopbackHTTPServer::Options tls;
    tls.tls = LoopbackHTTPServer::TLS{leaf->certificatePEM, leaf->privateKeyPEM};
    auto untrusted = LoopbackHTTPServer::start(tls);
    ASSERT_TRUE(untrusted);
    (*untrusted)->route("GET", "/*", [](const standins::StandinRequest&) {
        return standins::StandinResponse::text(200, "<title>should not show</title>", "text/html");
    });

    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"unreachable", "https://127.0.0.1:" + std::to_string(closedPort) + "/checkout/7"},
        {"untrusted", (*untrusted)->baseURL() + "/checkout/8"},
    };
    // The ids 701 and 702 are not in the book; neither page is reached, so no order is needed
    // behind them.
    std::int64_t order = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        ASSERT_TRUE(present(++order, c.url));
        const auto fail = "fail " + std::to_string(order);
        ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }, 30s));
        EXPECT_EQ(reports.front(), fail);
        EXPECT_TRUE(bannerShown());
        EXPECT_NE(titleOf(view()), "should not show");
        gtk_button_clicked(checkout->button("retry"));
        // Retry takes the banner down at once, before the new load has an outcome.
        EXPECT_FALSE(bannerShown());
        // The same URL is reported a second time: the limit of one report per URL starts afresh
        // with a retry.
        ASSERT_TRUE(pumpUntil([&] { return reports.size() == 2; }, 30s));
        EXPECT_TRUE(bannerShown());
        EXPECT_EQ(checkout->controller().presentedURL(), c.url);
    }
    // The certificate is turned down during the TLS handshake, so no HTTP request gets as far as
    // the server.
    EXPECT_TRUE((*untrusted)->requests().empty());
}

TEST_F(CheckoutWindowTest, AStalledLoadIsStoppedAndReported) {
    // Replaces the checkout from SetUp, whose 60 s limit would outlast the waits here.
    checkout = makeCheckout(2s);
    auto stalled = LoopbackHTTPServer::start({});
    ASSERT_TRUE(stalled);
    (*stalled)->setFault(standins::ServerFault::hangBeforeHandshake);
    // The server leaves the handshake hanging, so neither a page nor an error arrives and the time
    // limit alone can end the load.
    ASSERT_TRUE(present(801, "https://127.0.0.1:" + std::to_string((*stalled)->port()) + "/x"));
    // Half of the 2 s limit: a report by now would have come too early.
    pumpFor(1s);
    EXPECT_TRUE(reports.empty());
    ASSERT_TRUE(pumpUntil([&] { return reports.size() == 1; }, 20s));
    EXPECT_EQ(reports.front(), "fail 801");
    EXPECT_TRUE(bannerShown());
    // The report and the end of loading need not fall in the same turn of the loop, so the stop is
    // awaited separately.
    EXPECT_TRUE(pumpUntil([&] { return !webkit_web_view_is_loading(view()); }, 10s));
}

TEST_F(CheckoutWindowTest, ALostWebProcessShowsTheBanner) {
    const auto id = presentOrder();
    // WebKit tells of the ended process through a signal, so the report is awaited and not
    // expected on return.
    webkit_web_view_terminate_web_process(view());
    ASSERT_TRUE(pumpUntil([&] { return !reports.empty(); }, 20s));
    EXPECT_EQ(reports.front(), "fail " + std::to_string(id));
    EXPECT_TRUE(bannerShown());
}

TEST_F(CheckoutWindowTest, BothClosePathsReportOnce) {
    struct Case {
        const char* name;
        std::function<void(GtkCheckout&)> close;
    };
    const Case cases[] = {
        {"close button",
         [](GtkCheckout& c) { gtk_button_clicked(c.button("window-close-symbolic")); }},
        {"window's close", [](GtkCheckout& c) { gtk_window_close(c.window()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        const auto id = presentOrder();
        c.close(*checkout);
        // Leaves time for a second report, which the comparison of the whole list would then
        // catch.
        pumpFor(200ms);
        EXPECT_EQ(reports, std::vector<std::string>{"close " + std::to_string(id)});
        EXPECT_EQ(checkout->window(), nullptr);
        EXPECT_FALSE(checkout->controller().presentedOrderID());
    }
}

TEST_F(CheckoutWindowTest, PayingOnThePageSetsTheOrdersStatus) {
    const auto id = presentOrder();
    ASSERT_TRUE(click(view(), "pay"));
    // The page's own text is polled first; once it says "paid", the book is read without a further
    // wait.
    ASSERT_TRUE(pumpUntil(
        [&] { return evaluate(view(), "document.getElementById('state').textContent") == "paid"; },
        20s));
    // Starts as false, so an order missing from the book fails the test as an unpaid one does.
    bool paid = false;
    for (const auto& order : book->orders()) {
        if (order.at("id").as_int64() == id) paid = order.at("status").as_string() == "paid";
    }
    EXPECT_TRUE(paid);
    // The window stays until the payment flow closes it.
    EXPECT_TRUE(checkout->controller().isPresenting());
    EXPECT_TRUE(reports.empty());
}

TEST_F(CheckoutWindowTest, OpenInBrowserHandsOverThePaymentURL) {
    const auto id = presentOrder();
    // Moves off the payment page first, so that the URL handed over can be told from the one on
    // show.
    ASSERT_TRUE(click(view(), "blank-link"));
    ASSERT_TRUE(pumpUntil([&] { return titleOf(view()) == "popup " + std::to_string(id); }, 20s));
    gtk_button_clicked(checkout->button("web-browser-symbolic"));
    EXPECT_EQ(launched, std::vector<std::string>{pageURL(id)});
    EXPECT_TRUE(reports.empty());
    // Now the browser declines: the same button reports a failure, yet the checkout stays open so
    // the user can still pay in it.
    browserAccepts = false;
    gtk_button_clicked(checkout->button("web-browser-symbolic"));
    EXPECT_EQ(reports, std::vector<std::string>{"fail " + std::to_string(id)});
    EXPECT_TRUE(checkout->controller().isPresenting());
}

}  // namespace
}  // namespace tavrin
