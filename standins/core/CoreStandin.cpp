#include "standins/core/CoreStandin.hpp"

#include "standins/core/CoreCommandLine.hpp"
#include "standins/core/CoreConfig.hpp"
#include "standins/core/CoreFaults.hpp"
#include "standins/core/CoreRuntime.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tavrin::standins::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Log lines before the runtime exists go out in the same form.
void printLog(LogLevel level, const std::string& message) {
    const auto line =
        CoreLog::formatLine(LogEvent{level, message, std::chrono::system_clock::now()}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void recordInvocation(const std::string& file, const std::vector<std::string>& arguments) {
    boost::json::array args;
    for (const auto& argument : arguments) args.push_back(boost::json::string(argument));
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    boost::json::object record{{"arguments", std::move(args)},
                               {"workingDirectory", ec ? std::string() : cwd.string()},
                               {"pid", static_cast<std::int64_t>(::getpid())}};
    if (auto written = files::AtomicFileWriter::write(file, boost::json::serialize(record), 0600);
        !written) {
        std::cerr << "cannot record the invocation: " << written.error().localizedDescription
                  << "\n";
    }
}

fs::path absolute(const fs::path& path) {
    std::error_code ec;
    auto result = fs::absolute(path, ec);
    return ec ? path : result.lexically_normal();
}

}  // namespace

int runCoreStandin(const std::vector<std::string>& arguments) {
    // A peer that goes away mid-write is an error of that write, not the end of the core.
    std::signal(SIGPIPE, SIG_IGN);
    const auto faults = CoreFaults::fromEnvironment();
    if (!faults.recordInvocation.empty()) recordInvocation(faults.recordInvocation, arguments);
    if (faults.exitAtStart) {
        std::cerr << "TAVRINCore: exiting at start with status " << *faults.exitAtStart << "\n";
        return *faults.exitAtStart;
    }

    auto parsed = parseCoreCommandLine(arguments);
    if (!parsed) {
        std::cerr << parsed.error().localizedDescription << "\n" << coreUsage();
        return 2;
    }
    const auto& line = *parsed;
    if (line.showHelp) {
        std::cerr << coreUsage();
        return 0;
    }
    if (line.showVersion) {
        std::cout << "TAVRINCore " << kCoreVersion << " linux with C++20" << std::endl;
        return 0;
    }

    // The home folder is -d, else the folder of the configuration file, else the working folder.
    fs::path configPath = line.configFile.empty() ? fs::path() : absolute(line.configFile);
    fs::path home;
    if (!line.homeDirectory.empty()) {
        home = absolute(line.homeDirectory);
    } else if (!configPath.empty()) {
        home = configPath.parent_path();
    } else {
        home = absolute(".");
    }
    if (configPath.empty()) configPath = home / "config.yaml";

    auto config = loadCoreConfig(configPath);
    if (line.testOnly) {
        if (faults.failTest && config) {
            config = Error(std::string(kCoreConfigErrorDomain), 1,
                           "configuration refused by TAVRIN_CORE_FAULT_FAIL_TEST");
        }
        if (!config) {
            printLog(LogLevel::error,
                     "configuration file test failed: " + config.error().localizedDescription);
            std::cout << "configuration file " << configPath.string() << " test failed"
                      << std::endl;
            return 1;
        }
        std::cout << "configuration file " << configPath.string() << " test is successful"
                  << std::endl;
        return 0;
    }
    if (!config) {
        printLog(LogLevel::error, "Parse config error: " + config.error().localizedDescription);
        return 1;
    }
    if (!line.externalController.empty()) {
        auto address = parseControllerAddress(line.externalController);
        if (!address) {
            printLog(LogLevel::error,
                     "Parse config error: " + address.error().localizedDescription);
            return 1;
        }
        config->externalController = *address;
    }
    if (line.secret) config->secret = *line.secret;

    asio::io_context io(1);
    CoreRuntime runtime(io, faults, home, configPath);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::function<void()> awaitSignal;
    awaitSignal = [&] {
        signals.async_wait([&](const boost::system::error_code& ec, int number) {
            if (ec) return;
            if (faults.ignoreSIGTERM) {
                runtime.log().warning("ignoring signal " + std::to_string(number));
                awaitSignal();
                return;
            }
            runtime.stop();
            io.stop();
        });
    };
    awaitSignal();
    if (auto started = runtime.start(std::move(*config)); !started) {
        runtime.stop();
        return 1;
    }
    io.run();
    return 0;
}

}  // namespace tavrin::standins::core
