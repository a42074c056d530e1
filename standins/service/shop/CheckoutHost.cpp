/*
 * Runs two loopback servers side by side: a TLS one that serves the checkout pages and takes the
 * button posts, and a plain HTTP canary whose address is written into those pages. Requests reach
 * the order through the path, which is split into an order id and a remainder that picks the page
 * or the action. GET handlers only build HTML and never look the order up, while POST handlers
 * write the new status into the shared ShopBook. The book is held by reference, so it has to
 * outlive the host.
 */
#include "standins/service/shop/CheckoutHost.hpp"

#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>

namespace tavrin::standins::service {

namespace {

// The order id of "/checkout/<id>[/rest]" (decimal digits only) and the rest.
std::optional<std::pair<std::int64_t, std::string>> orderPath(std::string_view path) {
    // "/checkout/42/pay" gives 42 and "/pay", "/checkout/42" gives 42 and an empty rest, and
    // "/checkout/42/" gives 42 and "/", which no handler matches.
    constexpr std::string_view prefix = "/checkout/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    const auto digits = path.substr(0, slash);
    // Eighteen digits reach at most 999999999999999999, which fits in int64, so the parse below
    // cannot overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character it can't use, so "12a" is caught by the end check;
    // it also accepts a minus sign, so "-5" is caught by the id check.
    if (ec != std::errc() || end != digits.data() + digits.size() || id < 1) return std::nullopt;
    return std::pair{
        id, slash == std::string_view::npos ? std::string() : std::string(path.substr(slash))};
}

StandinResponse page(std::string body) {
    auto response = StandinResponse::text(200, std::move(body), "text/html; charset=utf-8");
    // Keeps the page out of caches, so a reload reaches the server again.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// The id is an integer, so its text can go into the markup and script without escaping. The
// buttons post to the page's own path plus the action, for example "/checkout/42/pay", and put the
// reply text into the state paragraph; a 404 text lands there too, since fetch doesn't reject on
// an HTTP error status.
std::string checkoutPage(std::int64_t id, const std::string& canary) {
    const auto order = std::to_string(id);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Checkout " + order +
           "</title></head><body><h1>Order " + order +
           "</h1><p id=\"state\">pending</p>"
           "<button id=\"pay\" onclick=\"act('pay')\">Pay</button> "
           "<button id=\"fail\" onclick=\"act('fail')\">Fail</button> "
           "<button id=\"cancel\" onclick=\"act('cancel')\">Cancel</button>"
           "<ul>"
           "<li><a id=\"http-link\" href=\"" +
           canary +
           "/http-link\">plain http</a></li>"
           "<li><a id=\"data-link\" href=\"data:text/html,%3Cp%3Edata%3C%2Fp%3E\">data</a></li>"
           "<li><a id=\"app-link\" href=\"tavrin-app://app/dashboard.html\">app page</a></li>"
           "<li><a id=\"framed-link\" href=\"/checkout/" +
           order +
           "/framed\">framed</a></li>"
           "<li><a id=\"blank-link\" href=\"/checkout/" +
           order +
           "/popup\" target=\"_blank\">new window</a></li>"
           "<li><button id=\"open\" onclick=\"window.open('/checkout/" +
           order +
           "/opened')\">window.open</button></li>"
           "</ul><script>"
           "function act(what) {"
           "  fetch(location.pathname + '/' + what, {method: 'POST'})"
           "    .then(function (r) { return r.text(); })"
           "    .then(function (t) { document.getElementById('state').textContent = t; });"
           "}"
           "</script></body></html>";
}

}  // namespace

Result<std::unique_ptr<CheckoutHost>> CheckoutHost::start(ShopBook& shop) {
    auto authority = TestCertificateAuthority::create("TAVRIN Checkout Test Root");
    if (!authority) return authority.error();
    auto leaf = authority->issue({"checkout.test"}, {"127.0.0.1"});
    if (!leaf) return leaf.error();
    // The constructor is private, so make_unique can't be used here.
    std::unique_ptr<CheckoutHost> host(new CheckoutHost(shop, std::move(*leaf)));
    auto canary = LoopbackHTTPServer::start({});
    if (!canary) return canary.error();
    host->canary_ = std::move(*canary);
    // Answers whatever path is asked for, so a stray fetch succeeds instead of failing on a
    // missing route.
    host->canary_->route(
        "*", "/*", [](const StandinRequest&) { return StandinResponse::text(200, "canary"); });
    LoopbackHTTPServer::Options options;
    options.tls = LoopbackHTTPServer::TLS{host->leaf_.certificatePEM, host->leaf_.privateKeyPEM};
    auto server = LoopbackHTTPServer::start(std::move(options));
    if (!server) return server.error();
    host->server_ = std::move(*server);
    // Has to come after both servers are in place: it copies the canary's base URL and registers
    // on server_.
    host->addRoutes();
    return host;
}

CheckoutHost::CheckoutHost(ShopBook& shop, IssuedCertificate leaf)
    : shop_(shop), leaf_(std::move(leaf)) {}

CheckoutHost::~CheckoutHost() {
    // The TLS server goes first because its POST handler holds this and works through shop_.
    server_.reset();
    canary_.reset();
}

Result<std::filesystem::path> CheckoutHost::writeCertificate(
    const std::filesystem::path& directory) const {
    // The error code isn't checked here; a directory that couldn't be made shows up as a failed
    // open and is reported below.
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    const auto path = directory / "checkout.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << leaf_.certificatePEM;
    // Closing before the test flushes the buffer, so a late write error also sets the stream's
    // fail state.
    out.close();
    if (!out) return Error("StandinCheckout", 1, "cannot write " + path.string());
    return path;
}

void CheckoutHost::addRoutes() {
    // Captured by value, so the GET handler doesn't touch canary_ while serving.
    const std::string canary = canary_->baseURL();
    server_->route("GET", "/checkout/*", [canary](const StandinRequest& request) {
        const auto parsed = orderPath(request.path);
        if (!parsed) return StandinResponse::text(404, "no such order");
        const auto& [id, rest] = *parsed;
        const auto order = std::to_string(id);
        if (rest.empty()) return page(checkoutPage(id, canary));
        if (rest == "/framed") {
            return page("<!doctype html><title>Framed " + order +
                        "</title><p>framed</p><iframe id=\"frame\" src=\"" + canary +
                        "/iframe\"></iframe>");
        }
        // Opens a window with no click behind it, unlike the button and the link on the main page.
        if (rest == "/self-opening") {
            return page("<!doctype html><title>Self-opening " + order +
                        "</title><p>self-opening</p><script>window.open('/checkout/" + order +
                        "/opened');</script>");
        }
        if (rest == "/receipt") {
            auto file =
                StandinResponse::text(200, std::string(4096, 'x'), "application/octet-stream");
            // The attachment disposition makes a browser download the body instead of showing it.
            file.headers.emplace_back("Content-Disposition", "attachment; filename=receipt.bin");
            return file;
        }
        if (rest == "/popup" || rest == "/opened") {
            // Dropping the leading slash gives the page name, so "/popup" for order 42 is titled
            // "popup 42".
            return page("<!doctype html><title>" + rest.substr(1) + " " + order + "</title><p>" +
                        rest.substr(1) + "</p>");
        }
        return StandinResponse::text(404, "no such page");
    });
    server_->route("POST", "/checkout/*", [this](const StandinRequest& request) {
        const auto parsed = orderPath(request.path);
        if (!parsed) return StandinResponse::text(404, "no such order");
        const auto& [id, rest] = *parsed;
        // The remainder must match exactly; anything else leaves a null pointer and gets 404
        // before the book is touched.
        const char* status = rest == "/pay"      ? "paid"
                             : rest == "/fail"   ? "failed"
                             : rest == "/cancel" ? "cancelled"
                                                 : nullptr;
        if (!status) return StandinResponse::text(404, "no such action");
        // The book finds the order by id alone, and a first move to "paid" runs its paid hook
        // before this reply is returned.
        if (!shop_.setOrderStatus(id, status)) return StandinResponse::text(404, "no such order");
        return StandinResponse::text(200, status);
    });
}

}  // namespace tavrin::standins::service
