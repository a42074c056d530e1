// The stand-in of the service's HTTPS API, for the demo and real-process tests.
//
//   TAVRINServiceAPIStandin [--state-dir DIR] [--country CC] [--nodes FILE]
//                           [--user EMAIL:PASSWORD]...
//
// Serves the deployment's API and mirror hosts on free loopback ports until SIGINT or SIGTERM.
// On standard output it prints the environment a development build of the client needs
// (TAVRIN_DEV_HOST_MAP, and TAVRIN_DEV_EXTRA_ROOTS when --state-dir is given, where the test
// authority's ca.pem is written), a "user" line with a fresh token pair for each --user, and
// "ready". With --nodes, every --user account lists the node records of FILE (a JSON array), and
// guests get them too with the last one locked, as
// the demo does with its local node servers.
#include "standins/service/ServiceAPIStandin.hpp"
#include "standins/service/accountdata/DemoNodes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: TAVRINServiceAPIStandin [--state-dir DIR] [--country CC] "
                 "[--nodes FILE] [--user EMAIL:PASSWORD]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin::standins::service;
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<std::filesystem::path> stateDir;
    std::optional<std::filesystem::path> nodesFile;
    ServiceAPIStandin::Options options;
    std::vector<std::pair<std::string, std::string>> users;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (i + 1 >= args.size()) return usage();
        const std::string value(args[++i]);
        if (arg == "--state-dir") {
            stateDir = value;
        } else if (arg == "--nodes") {
            nodesFile = value;
        } else if (arg == "--country") {
            options.country = value;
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
    for (const auto& [email, password] : users) {
        const auto id = service.accounts().addUser(email, password);
        if (nodesFile) giveNodes(service.accountData(), id, email, nodes);
        const auto pair = service.accounts().issue(id);
        std::cout << "user " << email << " " << pair.accessToken << " " << pair.refreshToken
                  << "\n";
    }
    // The usage reports as they arrive: a repeat of a report already counted says so.
    service.usage().setObserver(
        [](const UsageReportBook::Received& report, const UsageReportBook::Totals& totals) {
            std::cout << "usage report " << report.key << (report.counted ? " counted" : " repeat")
                      << "; account " << report.userID << " total " << totals.uploadBytes << " up "
                      << totals.downloadBytes << " down in " << totals.reports << " reports"
                      << std::endl;
        });
    std::cout << "ready" << std::endl;

    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}
