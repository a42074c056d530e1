// The purchase road as a user walks it, in the desktop shell under a real X server: the page's
// acts quote and buy against the stand-in service, the checkout window opens modal over the main
// window with the stand-in's checkout page (its certificate trusted through the development
// variable), Pay on the page is seen by the order poll, which closes the window and shows the
// success toast; a second order's page goes to the desktop's browser (a test handler of https
// links) and its window, closed by the user, leaves the order pending. No refused page reaches
// the canary.
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "gui/GtkLoop.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "standins/service/shop/CheckoutHost.hpp"
#include "support/TempDir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::gui {
namespace {

using namespace std::chrono_literals;
using standins::service::CheckoutHost;
using standins::service::ServiceAPIStandin;

using guitest::pumpUntil;

std::string evaluate(WebKitWebView* view, const std::string& script) {
    return guitest::evaluateScript(view, script);
}

struct Road {
    testing::TempDir home;
    std::filesystem::path browserLog;
    std::unique_ptr<ServiceAPIStandin> service;
    std::unique_ptr<CheckoutHost> checkout;
    std::unique_ptr<DesktopSession> session;

    DesktopApplication& app() { return session->app(); }
    template <class F>
    auto onModel(F fn) {
        using R = decltype(fn(*session->model()));
        std::promise<R> answer;
        auto future = answer.get_future();
        auto model = session->model();
        session->actor().post([&answer, model, fn] { answer.set_value(fn(*model)); });
        while (future.wait_for(0ms) != std::future_status::ready) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(2ms);
        }
        return future.get();
    }
    // An act as the page posts it.
    void post(const std::string& message) {
        ASSERT_EQ(evaluate(app().webView(), "window.webkit.messageHandlers.tavrin.postMessage(" +
                                                message + "); 'sent'"),
                  "sent");
    }
    std::string toast() {
        return onModel(
            [](AppModel& m) { return json::text(m.state().toast.if_contains("message")); });
    }
    bool pending() {
        return onModel([](AppModel& m) {
            return m.payments()
                .planPaymentSessions()
                .currentRecord(m.planPaymentScope())
                .has_value();
        });
    }
    WebKitWebView* checkoutView() {
        return app().checkout() ? app().checkout()->webView() : nullptr;
    }
    std::string checkoutTitle() {
        const char* title = checkoutView() ? webkit_web_view_get_title(checkoutView()) : nullptr;
        return title ? title : "";
    }
};

Road* road = nullptr;

class CheckoutRoadTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        road = new Road();
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (road->home / name).c_str(), 1);
        // The default browser is a test handler of https links that writes down what it got.
        road->browserLog = road->home / "browser.log";
        const auto browser = road->home / "test-browser";
        std::filesystem::create_directories(road->home / "XDG_DATA_HOME/applications");
        std::filesystem::create_directories(road->home / "XDG_CONFIG_HOME");
        testing::writeFile(browser,
                           "#!/bin/sh\nprintf %s \"$1\" > '" + road->browserLog.string() + "'\n");
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        testing::writeFile(road->home / "XDG_DATA_HOME/applications/tavrin-test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Test browser\n"
                           "MimeType=x-scheme-handler/https;\nExec=" +
                               browser.string() + " %u\n");
        testing::writeFile(road->home / "XDG_CONFIG_HOME/mimeapps.list",
                           "[Default Applications]\n"
                           "x-scheme-handler/https=tavrin-test-browser.desktop\n");
        auto service = ServiceAPIStandin::start({});
        ASSERT_TRUE(service) << service.error().localizedDescription;
        road->service = std::move(*service);
        const auto trust = road->home / "trust";
        ASSERT_TRUE(road->service->writeTrustFiles(trust));
        auto checkout = CheckoutHost::start(road->service->shop());
        ASSERT_TRUE(checkout) << checkout.error().localizedDescription;
        road->checkout = std::move(*checkout);
        road->service->shop().setCheckoutBase(road->checkout->baseURL());
        auto certificate = road->checkout->writeCertificate(trust);
        ASSERT_TRUE(certificate);
        ::setenv("TAVRIN_DEV_HOST_MAP", road->service->hostMapSpec().c_str(), 1);
        ::setenv("TAVRIN_DEV_EXTRA_ROOTS", (trust / "ca.pem").c_str(), 1);
        ::setenv("TAVRIN_DEV_CHECKOUT_CERT", ("127.0.0.1=" + certificate->string()).c_str(), 1);

        // The test thread owns the GTK loop throughout, as g_application_run does: a port
        // call from the model's thread between two turns would otherwise run on that thread.
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        limitMallocArenas();
        keepGraphicsDriversOut();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
        DesktopSession::Options options;
        options.desktop.applicationId =
            "com.tavrin.macos.checkoutroad" + std::to_string(::getpid());
        options.desktop.webDirectory =
            std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "share/tavrin/web";
        options.desktop.checkoutDataDirectory = road->home / "checkout";
        options.desktop.terminate = [] {};
        options.arguments = {"TAVRINMac"};
        options.refreshEndpointList = {};
        options.openStores = [] { return openUserStores([](std::string_view) {}); };
        road->session = std::make_unique<DesktopSession>(std::move(options));
        ASSERT_FALSE(road->session->remote());
        road->session->start();
        ASSERT_TRUE(road->app().startForTesting());
    }
    static void TearDownTestSuite() {
        road->session->stop();
        road->session.reset();
        delete road;
        road = nullptr;
        g_main_context_release(nullptr);
    }
};

TEST_F(CheckoutRoadTest, PayingOnThePageEndsInTheToastAndAClosedWindowKeepsTheOrder) {
    ASSERT_TRUE(pumpUntil([] { return !road->app().lastSnapshot().empty(); }));
    auto& service = *road->service;
    const auto userID = service.accounts().addUser("road@example.com", "Secret-pass-1");
    road->onModel([&](AppModel& m) {
        const auto pair =
            service.accounts().issue(userID, {m.state().deviceId, m.state().deviceName});
        m.advanceSessionGeneration();
        m.set(&AppState::email, std::string("road@example.com"));
        m.set(&AppState::token, pair.accessToken);
        m.set(&AppState::refreshToken, pair.refreshToken);
        boost::asio::co_spawn(road->session->actor().executor(),
                              m.subscription().refreshPlans(true), boost::asio::detached);
        return 0;
    });
    ASSERT_TRUE(pumpUntil(
        [] { return road->onModel([](AppModel& m) { return m.state().plans.size(); }) == 2; }));

    // Pro, 12 months: the quote; Buy: the window, modal over the main window.
    road->post("{act: 'planQuote', planId: 2, months: 12}");
    ASSERT_TRUE(pumpUntil([] {
        return road->onModel([](AppModel& m) {
            return !json::text(m.state().planCheckoutQuote.if_contains("quoteId")).empty();
        });
    }));
    road->post("{act: 'plan', planId: 2, months: 12, channel: 'card'}");
    ASSERT_TRUE(pumpUntil([] { return road->checkoutTitle().rfind("Checkout ", 0) == 0; }))
        << road->toast();
    const auto orderID = road->app().port().desktopState().presentedOrderID;
    ASSERT_GT(orderID, 0);
    EXPECT_EQ(road->checkoutTitle(), "Checkout " + std::to_string(orderID));
    GtkWindow* window = road->app().checkout()->window();
    EXPECT_EQ(gtk_window_get_transient_for(window), road->app().window());
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_TRUE(road->pending());
    // The checkout's own web context brings no GL driver into the UI process either.
    const std::string maps = testing::readFile("/proc/self/maps");
    EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
    EXPECT_EQ(maps.find("libLLVM"), std::string::npos);

    // Pay: a poll or two later the window closes and the toast says so.
    ASSERT_EQ(evaluate(road->checkoutView(), "document.getElementById('pay').click(); 'ok'"), "ok");
    ASSERT_TRUE(pumpUntil(
        [] { return road->toast() == "Payment succeeded and plans refreshed automatically"; }, 30s))
        << road->toast();
    EXPECT_TRUE(pumpUntil([] { return road->app().checkout()->window() == nullptr; }, 10s));
    EXPECT_EQ(road->app().port().desktopState().presentedOrderID, 0);
    EXPECT_FALSE(road->pending());

    // Buy again and close the window: the order stays pending.
    road->post("{act: 'planQuote', planId: 2, months: 12}");
    ASSERT_TRUE(pumpUntil([] {
        return road->onModel([](AppModel& m) {
            return !json::text(m.state().planCheckoutQuote.if_contains("quoteId")).empty();
        });
    }));
    road->post("{act: 'plan', planId: 2, months: 12, channel: 'card'}");
    ASSERT_TRUE(pumpUntil([&] {
        const auto shown = road->app().port().desktopState().presentedOrderID;
        return shown != 0 && shown != orderID;
    }));
    // Open in browser hands the payment page to the desktop's browser.
    const auto secondOrder = road->app().port().desktopState().presentedOrderID;
    gtk_button_clicked(road->app().checkout()->button("web-browser-symbolic"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            std::error_code ec;
            return std::filesystem::file_size(road->browserLog, ec) > 0 && !ec;
        },
        20s));
    EXPECT_EQ(testing::readFile(road->browserLog),
              road->checkout->baseURL() + "/checkout/" + std::to_string(secondOrder));
    gtk_window_close(road->app().checkout()->window());
    ASSERT_TRUE(pumpUntil([] { return road->app().port().desktopState().presentedOrderID == 0; }));
    EXPECT_EQ(road->app().checkout()->window(), nullptr);
    EXPECT_TRUE(road->pending());

    // One order per Buy, each from its own quote; nothing reached the canary.
    const auto orders = service.shop().orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_NE(orders[0].at("quoteId"), orders[1].at("quoteId"));
    EXPECT_TRUE(road->checkout->canary().requests().empty());
}

}  // namespace
}  // namespace tavrin::gui
