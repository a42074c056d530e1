// The checkout window from `present` to the payment page's finished load (load-changed
// FINISHED), against the stand-in's checkout page on 127.0.0.1 over TLS. The first checkout of
// the process starts the checkout web context's processes; the later ones reuse them, each in
// a new window and view. Run under Xvfb by bench/checkout-bench.sh; prints one line per run.
#include "TAVRINMacPaymentUI/gtk/GtkCheckout.hpp"
#include "standins/service/shop/CheckoutHost.hpp"
#include "standins/service/shop/ShopBook.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// Runs the default main context on the calling thread, so the GTK and WebKit callbacks that make
// `done` true are dispatched from here. `done` is tested first: a condition that already holds
// returns true without dispatching anything.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // TRUE lets the iteration sleep until a source is ready, so the wait does not spin and
        // take processor time from the page load being timed.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// An order is made in two steps, and the quote's id ties them together: `createOrder` gets the
// same user, plan and months that were quoted. `n` gives each run its own user (bench0, bench1,
// ...).
std::int64_t newOrder(standins::service::ShopBook& book, int n) {
    const auto user = "bench" + std::to_string(n);
    const boost::json::object plans{
        {"plans", boost::json::array{boost::json::object{
                      {"id", 3}, {"price_cents", 499}, {"duration_days", 30}}}}};
    auto quote = book.quote(user, plans, {{"planId", 3}, {"months", 1}});
    auto order = book.createOrder(
        user, {{"quoteId", quote.data.at("quoteId")}, {"planId", 3}, {"months", 1}});
    return order.data.at("id").as_int64();
}

}  // namespace

int main(int argc, char** argv) {
    // The argument counts the runs after the first. Text that is no number reads as 0 and is
    // raised to 1, which keeps `rest` below from being empty.
    const int later = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "CheckoutLoadBench needs a display (run it under xvfb-run)\n");
        return 1;
    }
    standins::service::ShopBook book;
    auto host = standins::service::CheckoutHost::start(book);
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().localizedDescription.c_str());
        return 1;
    }
    testing::TempDir folder;
    auto certificate = (*host)->writeCertificate(folder.path());
    if (!certificate) return 1;

    GtkWindow* parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(parent, 1000, 760);
    gtk_widget_show(GTK_WIDGET(parent));
    pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(parent)) != FALSE; },
              std::chrono::seconds(10));

    GtkCheckout::Options options;
    options.web.dataDirectory = folder.path() / "web";
    options.web.trustedHost = "127.0.0.1";
    options.web.trustedCertificateFile = *certificate;
    options.parentWindow = [parent] { return parent; };
    GtkCheckout checkout(std::move(options));
    const InAppPaymentCopy copy{"Secure payment", "TAVRIN",          "Back", "Reload", "Failed",
                                "Retry",          "Open in browser", "Close"};

    std::vector<double> times;
    // The bound is inclusive because run 0 is the first checkout: the default of 10 gives 11
    // times.
    for (int run = 0; run <= later; ++run) {
        const auto id = newOrder(book, run);
        PlanPaymentSession session;
        session.record.orderID = id;
        session.paymentURL = (*host)->baseURL() + "/checkout/" + std::to_string(id);
        bool finished = false;
        // Started ahead of `present`, so making the window and view counts towards the figure.
        const auto start = Clock::now();
        checkout.controller().present(session, copy, true, {}, {});
        // Connected in every run, as each checkout has its own view, and before the loop is pumped
        // below to wait for `finished`.
        g_signal_connect(checkout.webView(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                         }),
                         &finished);
        if (!pumpUntil([&] { return finished; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "checkout %lld never finished loading\n",
                         static_cast<long long>(id));
            return 1;
        }
        // Taken before `complete`, which leaves closing the checkout out of the time.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        checkout.controller().complete(id);
        // The closed window's view goes before the next one is timed.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    }
    // The first time is reported on its own. With ten later runs the median is `rest[5]`, the
    // upper of the two middle values, not their mean.
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    // Only presence counts for these two variables: one set to 0 still adds its label to the mode.
    const char* dmabuf = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    const char* compositing = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    std::printf(
        "first_ms=%.1f later_median_ms=%.1f later_max_ms=%.1f later_runs=%zu "
        "mode=hardware-acceleration-never%s%s\n",
        times.front(), rest[rest.size() / 2], rest.back(), rest.size(),
        dmabuf ? ",dmabuf-renderer-off" : "", compositing ? ",compositing-off" : "");
    gtk_widget_destroy(GTK_WIDGET(parent));
    return 0;
}
