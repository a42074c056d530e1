// The stand-in of the service's HTTPS API, for the demo and real-process tests.
//
//   TAVRINServiceAPIStandin [--state-dir DIR] [--country CC] [--nodes FILE]
//                           [--own-nodes FILE] [--messages FILE] [--user EMAIL:PASSWORD]...
//                           [--checkout on] [--redeem CODE:PLAN]... [--release-dir DIR]
//                           [--handoff-ticket valid|42|44|padded|non-ascii|missing]
//
// Serves the deployment's API and mirror hosts on free loopback ports until SIGINT or SIGTERM.
// On standard output it prints the environment a development build of the client needs
// (TAVRIN_DEV_HOST_MAP, and TAVRIN_DEV_EXTRA_ROOTS when --state-dir is given, where the test
// authority's ca.pem is written), a "user" line with a fresh token pair for each --user, and
// "ready". With --nodes, every --user account lists the node records of FILE (a JSON array), and
// guests get them too with the last one locked, as the demo does with its local node servers.
// Guest authorizations and lifecycle events are logged on standard error, one line each.
// With --own-nodes, every --user account's plan allows own nodes, and the text of FILE is served
// as an own-node subscription at the address of the "own-node-subscription" line.
// With --messages, FILE is a JSON object whose "inbox" every --user account's inbox reply is,
// whose "ticker" the public ticker is and whose "ads" the test page's running ads are.
// With --checkout on (and --state-dir) it also serves the checkout page on 127.0.0.1 over TLS
// and its canary, prints TAVRIN_DEV_CHECKOUT_CERT (the page's certificate, written into the
// state folder) and, when it ends, the orders with their quote ids and the requests the canary saw.
// With --release-dir, the release check answers from DIR/release.json and the release host
// serves DIR's packages (releases/ReleaseFeed.hpp).
// With --handoff-ticket, the website hand-off answers with a ticket of that shape: 42 or 44
// characters, "+/=." in it, a non-ASCII letter in it, or none (default: a valid one).
// Usage reports ("usage report ..."), connection ratings ("feedback BODY") and activation
// milestones ("activation BODY") are printed as they arrive; SIGUSR1 holds the usage reports'
// answers for a minute, the next SIGUSR1 lets them through again.
#include "standins/service/ServiceAPIStandin.hpp"
#include "standins/service/accountdata/DemoNodes.hpp"
#include "standins/service/shop/CheckoutHost.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: TAVRINServiceAPIStandin [--state-dir DIR] [--country CC] "
                 "[--nodes FILE] [--own-nodes FILE] [--messages FILE] [--user EMAIL:PASSWORD]... "
                 "[--checkout on] [--redeem CODE:PLAN]... [--release-dir DIR] "
                 "[--handoff-ticket valid|42|44|padded|non-ascii|missing]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin::standins::service;
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<std::filesystem::path> stateDir;
    std::optional<std::filesystem::path> nodesFile;
    std::optional<std::filesystem::path> ownNodesFile;
    std::optional<std::filesystem::path> messagesFile;
    ServiceAPIStandin::Options options;
    std::vector<std::pair<std::string, std::string>> users;
    std::vector<std::pair<std::string, std::string>> redeemCodes;
    bool checkout = false;
    auto handoffTicket = AccountDataStore::HandoffTicket::valid;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[++i]);
        if (arg == "--state-dir") {
            stateDir = value;
        } else if (arg == "--nodes") {
            nodesFile = value;
        } else if (arg == "--own-nodes") {
            ownNodesFile = value;
        } else if (arg == "--release-dir") {
            options.releaseFolder = std::filesystem::absolute(value);
        } else if (arg == "--messages") {
            messagesFile = value;
        } else if (arg == "--handoff-ticket") {
            const auto shape = AccountDataStore::handoffTicketNamed(value);
            if (!shape) return usage();
            handoffTicket = *shape;
        } else if (arg == "--country") {
            options.country = value;
        } else if (arg == "--checkout") {
            checkout = value == "on";
        } else if (arg == "--redeem") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) return usage();
            redeemCodes.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (arg == "--user") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) return usage();
            users.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else {
            return usage();
        }
    }

    boost::json::array nodes;
    if (nodesFile) {
        auto read = readNodeRecords(*nodesFile);
        if (!read) {
            std::cerr << "TAVRINServiceAPIStandin: " << read.error().localizedDescription << "\n";
            return 1;
        }
        nodes = std::move(*read);
    }

    boost::json::object messages;
    if (messagesFile) {
        std::ifstream in(*messagesFile);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        boost::system::error_code ec;
        auto parsed = boost::json::parse(text, ec);
        if (ec || !parsed.is_object()) {
            std::cerr << "TAVRINServiceAPIStandin: " << messagesFile->string()
                      << " is not a JSON object\n";
            return 1;
        }
        messages = std::move(parsed.as_object());
    }

    auto standin = ServiceAPIStandin::start(std::move(options));
    if (!standin) {
        std::cerr << "TAVRINServiceAPIStandin: " << standin.error().localizedDescription << "\n";
        return 1;
    }
    auto& service = **standin;
    std::cout << "TAVRIN_DEV_HOST_MAP=" << service.hostMapSpec() << "\n";
    if (stateDir) {
        if (auto written = service.writeTrustFiles(*stateDir); !written) {
            std::cerr << "TAVRINServiceAPIStandin: " << written.error().localizedDescription
                      << "\n";
            return 1;
        }
        std::cout << "TAVRIN_DEV_EXTRA_ROOTS=" << (*stateDir / "ca.pem").string() << "\n";
    }
    if (nodesFile && !nodes.empty()) {
        // Guests get the same servers, the last one locked (shown, not usable).
        boost::json::array guestNodes = nodes;
        if (guestNodes.size() > 1 && guestNodes.back().is_object())
            guestNodes.back().as_object()["locked"] = true;
        service.guest().setNodes(std::move(guestNodes));
    }
    if (ownNodesFile) {
        std::ifstream in(*ownNodesFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            std::cerr << "TAVRINServiceAPIStandin: cannot read " << ownNodesFile->string() << "\n";
            return 1;
        }
        const std::string& host = service.apiHosts().front();
        service.server(host)->route("GET", "/own-nodes/subscription",
                                    [body = text.str()](const tavrin::standins::StandinRequest&) {
                                        return tavrin::standins::StandinResponse::text(200, body);
                                    });
        std::cout << "own-node-subscription https://" << host << "/own-nodes/subscription\n";
    }
    service.accountData().setHandoffTicket(handoffTicket);
    if (const auto* ticker = messages.if_contains("ticker"); ticker && ticker->is_object())
        service.accountData().setTicker(ticker->as_object());
    if (const auto* ads = messages.if_contains("ads"); ads && ads->is_object())
        service.accountData().setDocument("", "/test-ads/active", ads->as_object());
    for (const auto& [email, password] : users) {
        const auto id = service.accounts().addUser(email, password);
        if (nodesFile) giveNodes(service.accountData(), id, email, nodes);
        if (ownNodesFile) {
            auto subscription = service.accountData().subscription(id);
            subscription["allowImportOwnNodes"] = true;
            service.accountData().setSubscription(id, subscription);
        }
        if (const auto* inbox = messages.if_contains("inbox"); inbox && inbox->is_object())
            service.accountData().setDocument(id, "/me/messages", inbox->as_object());
        const auto pair = service.accounts().issue(id);
        std::cout << "user " << email << " " << pair.accessToken << " " << pair.refreshToken
                  << "\n";
    }
    service.guest().setActivityLog([](const std::string& line) { std::cerr << line << std::endl; });
    for (auto& [code, plan] : redeemCodes) {
        service.shop().addRedeemCode(code, plan);
        std::cout << "redeem " << code << " " << plan << "\n";
    }
    std::unique_ptr<CheckoutHost> checkoutHost;
    if (checkout) {
        if (!stateDir) return usage();
        auto started = CheckoutHost::start(service.shop());
        if (!started) {
            std::cerr << "TAVRINServiceAPIStandin: " << started.error().localizedDescription
                      << "\n";
            return 1;
        }
        checkoutHost = std::move(*started);
        auto certificate = checkoutHost->writeCertificate(*stateDir);
        if (!certificate) {
            std::cerr << "TAVRINServiceAPIStandin: " << certificate.error().localizedDescription
                      << "\n";
            return 1;
        }
        service.shop().setCheckoutBase(checkoutHost->baseURL());
        std::cout << "TAVRIN_DEV_CHECKOUT_CERT=127.0.0.1=" << certificate->string() << "\n";
        std::cout << "checkout " << checkoutHost->baseURL() << " canary "
                  << checkoutHost->canaryURL() << "\n";
    }
    // The usage reports as they arrive: a repeat of a report already counted says so.
    service.usage().setObserver(
        [](const UsageReportBook::Received& report, const UsageReportBook::Totals& totals) {
            std::cout << "usage report " << report.key << (report.counted ? " counted" : " repeat")
                      << "; account " << report.userID << " total " << totals.uploadBytes << " up "
                      << totals.downloadBytes << " down in " << totals.reports << " reports"
                      << std::endl;
        });
    service.usage().setEventObserver([](std::string_view kind, const std::string& body) {
        std::cout << kind << " " << body << std::endl;
    });
    std::cout << "ready" << std::endl;

    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    // SIGUSR1 holds every usage report's answer for a minute, the next one lets them through:
    // a slow service to kill the client under.
    boost::asio::signal_set toggle(io, SIGUSR1);
    bool delayed = false;
    std::function<void(const boost::system::error_code&, int)> flip =
        [&](const boost::system::error_code& error, int) {
            if (error) return;
            delayed = !delayed;
            AccountDataStore::FeedSwitch held;
            if (delayed) held.delay = std::chrono::minutes(1);
            service.accountData().setFeedSwitch("/client/usage/report", held);
            std::cout << "usage report answers " << (delayed ? "held for a minute" : "prompt")
                      << std::endl;
            toggle.async_wait(flip);
        };
    toggle.async_wait(flip);
    io.run();
    if (checkoutHost) {
        for (const auto& order : service.shop().orders()) {
            std::cout << "order " << boost::json::serialize(order.at("id")) << " quoteId "
                      << boost::json::serialize(order.at("quoteId")) << " status "
                      << boost::json::serialize(order.at("status")) << "\n";
        }
        std::cout << "canary requests " << checkoutHost->canary().requests().size() << std::endl;
    }
    return 0;
}
