// Whole-process figures of the supervisor service: GET /proxies (500 proxies) through the
// controller front against the same request straight to the core, from 32 concurrent keep-alive
// clients on loopback, and the service's resident memory when idle.
//
// ServiceFrontBench [seconds-per-round] [rounds]
// (TAVRIN_BENCH_SERVICE=path measures that build of the service instead of the staged one.)
// Runs TAVRINService with the test fake core beside it in a temporary folder (as user 65534
// when started as root, so the root-only start is never taken).
#include "platform/process/Process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 32;
constexpr int kProxies = 500;
const fs::path kStage = TAVRIN_BENCH_STAGE_DIR;

// Binding to port 0 lets the kernel pick an unused port, which is read back from the bound
// endpoint. The acceptor closes on return, so the service can bind the same number once it is
// written into its configuration.
std::uint16_t freePort() {
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Finds the line that starts with "VmRSS:" and converts what follows the six-character label:
// std::stol skips the blanks and stops at the unit. The result is -1 when the process has no
// status file or the line is absent.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Processor time (user and system) the process has used so far, in microseconds.
double cpuMicros(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the text now begins with the process state, the third field of
    // the stat line. Fields 14 and 15 are the user and system time in clock ticks, so the loop can
    // stop after the second of them.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    // Ticks become microseconds through the system's tick rate: at 100 ticks a second, 250 ticks
    // are 2,500,000 us.
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Serves at three levels: one client's share, the merged result of one load() and the sum over the
// rounds of a target. Only successful requests add to micros and bytes, so the size of micros is
// the count of successes.
struct Round {
    std::vector<double> micros;
    std::size_t bytes = 0;
    int failures = 0;
};

// kClients threads, each with one keep-alive connection, for `duration`.
Round load(std::uint16_t port, std::chrono::milliseconds duration) {
    // One slot per client, sized before the threads start. Each thread writes only to its own
    // slot, so no lock is needed, and the slots are read only after the joins.
    std::vector<Round> perClient(kClients);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto end = [&] { return Clock::now() + duration; };
    // A plain variable shared by the threads: it is written before go is set, and a client reads
    // it only after seeing go as true. That order must stay.
    Clock::time_point deadline;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            asio::io_context context;
            tcp::socket socket(context);
            boost::system::error_code error;
            // A failed connect is not counted here. The first write then fails on the unconnected
            // socket, and the client is recorded as one failure.
            socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
            socket.set_option(tcp::no_delay(true), error);
            http::request<http::empty_body> request{http::verb::get, "/proxies", 11};
            request.set(http::field::host, "127.0.0.1");
            request.set(http::field::authorization, "Bearer bench-secret");
            // Lives as long as the connection, because a read may take in bytes beyond the current
            // response, and the next read must find them here.
            boost::beast::flat_buffer buffer;
            while (!go.load()) std::this_thread::yield();
            // The deadline is tested only between requests, so one already under way is finished
            // and counted, and a load can run slightly past its duration.
            while (Clock::now() < deadline) {
                const auto start = Clock::now();
                http::write(socket, request, error);
                http::response<http::string_body> response;
                if (!error) http::read(socket, buffer, response, error);
                // A client stops at its first error or non-200 answer, so one load() reports at
                // most 32 failures, however long it runs.
                if (error || response.result_int() != 200) {
                    ++perClient[static_cast<std::size_t>(i)].failures;
                    return;
                }
                perClient[static_cast<std::size_t>(i)].micros.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                perClient[static_cast<std::size_t>(i)].bytes += response.body().size();
            }
        });
    }
    // Set once the threads have been created, so that their creation does not use up the measured
    // time.
    deadline = end();
    go.store(true);
    for (auto& thread : threads) thread.join();
    Round all;
    for (auto& round : perClient) {
        all.micros.insert(all.micros.end(), round.micros.begin(), round.micros.end());
        all.bytes += round.bytes;
        all.failures += round.failures;
    }
    return all;
}

// Takes a copy because it sorts. The index is rounded down without interpolation: for 10 values,
// 0.9 gives 8.1 and so index 8, the ninth smallest. No values give 0.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool root = ::geteuid() == 0;

    std::string base = fs::temp_directory_path().string() + "/tavrin-front-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir(templ.data());
    // mkdtemp creates the folder with access for its owner alone; this lets other users enter and
    // read it.
    fs::permissions(dir, fs::perms(0755));
    fs::create_directories(dir / "bin");
    // TAVRIN_BENCH_SERVICE names another build of the service to measure, for comparisons.
    const char* serviceOverride = std::getenv("TAVRIN_BENCH_SERVICE");
    fs::copy_file(serviceOverride ? fs::path(serviceOverride) : kStage / "bin" / "TAVRINService",
                  dir / "bin" / "TAVRINService");
    fs::copy_file(kStage / "tests" / "TAVRINServiceFakeCore", dir / "bin" / "TAVRINCore");
    const std::uint16_t port = freePort();
    const fs::path config = dir / "TAVRINService.yaml";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the service starts.
    std::ofstream(config) << "external-controller: 127.0.0.1:" << port
                          << "\nsecret: bench-secret\nfake-core:\n  proxies: " << kProxies << "\n";
    if (root) {
        for (const auto& path : {dir, config}) {
            if (::chown(path.c_str(), 65534, 65534) != 0) std::perror("chown");
        }
    }

    tavrin::platform::ProcessOptions options;
    std::vector<std::string> command = {(dir / "bin" / "TAVRINService").string(), "-f",
                                        config.string()};
    if (root) {
        // setpriv changes the user and then executes the command in its own place, so the pid
        // measured below is the service's and not a wrapper's.
        options.executable = "/usr/bin/setpriv";
        options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    } else {
        options.executable = command[0];
        options.arguments.assign(command.begin() + 1, command.end());
    }
    options.environment.set("FAKE_CORE_RECORD", (dir / "record.json").string());
    options.standardOutput = tavrin::platform::StdioMode::null;
    auto service = tavrin::platform::Process::spawn(options);
    if (!service) {
        std::cerr << "cannot start the service: " << service.error().localizedDescription << "\n";
        return 1;
    }
    const auto started = Clock::now();
    // The record file is the sign that the core is up: polled every 20 ms for at most 30 seconds,
    // it supplies the core's address and pid.
    while (!fs::exists(dir / "record.json") && Clock::now() - started < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto record = boost::json::parse(readText(dir / "record.json")).as_object();
    const std::string controller(record.at("controller").as_string());
    const auto corePort =
        static_cast<std::uint16_t>(std::stoi(controller.substr(controller.rfind(':') + 1)));
    const pid_t corePID = static_cast<pid_t>(record.at("pid").as_int64());

    // Idle: started, the core listening, nothing asked yet.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idleKiB = residentKiB(service->pid());

    // Rounds alternate between the two targets so that drift of the machine hits both alike.
    Round front;
    Round direct;
    (void)load(port, std::chrono::milliseconds(500));  // warm-up
    (void)load(corePort, std::chrono::milliseconds(500));
    std::vector<double> roundRatios;
    double frontCPU = 0;  // the service's processor time during the rounds through it
    for (int r = 0; r < rounds; ++r) {
        const auto duration = std::chrono::milliseconds(seconds * 1000);
        // Sampled around the front's load alone, so the direct load and the warm-up do not enter
        // the service's processor time.
        const double before = cpuMicros(service->pid());
        Round f = load(port, duration);
        frontCPU += cpuMicros(service->pid()) - before;
        Round d = load(corePort, duration);
        roundRatios.push_back(percentile(f.micros, 0.5) / percentile(d.micros, 0.5));
        front.micros.insert(front.micros.end(), f.micros.begin(), f.micros.end());
        direct.micros.insert(direct.micros.end(), d.micros.begin(), d.micros.end());
        front.bytes += f.bytes;
        direct.bytes += d.bytes;
        front.failures += f.failures;
        direct.failures += d.failures;
    }
    const long loadedKiB = residentKiB(service->pid());

    // Seconds of load per target, 15 with the defaults, so 30,000 requests from all clients
    // together show as 2,000 per second.
    const double total = seconds * rounds;
    auto row = [&](const char* name, const Round& round) {
        std::printf("| %s | %zu | %.0f | %.0f | %.0f | %.0f | %d |\n", name, round.micros.size(),
                    static_cast<double>(round.micros.size()) / total, percentile(round.micros, 0.5),
                    percentile(round.micros, 0.9), percentile(round.micros, 0.99), round.failures);
    };
    std::printf("body %zu bytes, %d clients, %d rounds of %d s per target\n\n",
                front.micros.empty() ? 0 : front.bytes / front.micros.size(), kClients, rounds,
                seconds);
    std::printf("| target | requests | per second | median us | p90 us | p99 us | failures |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    row("through the front", front);
    row("straight to the core", direct);
    // Sorting puts the minimum first and the maximum last. With 5 rounds the median is index 2;
    // with an even count it is the upper of the two middle values.
    std::sort(roundRatios.begin(), roundRatios.end());
    std::printf(
        "\nratio of medians (front / core): %.3f overall; per round min %.3f, median %.3f, "
        "max %.3f\n",
        percentile(front.micros, 0.5) / percentile(direct.micros, 0.5), roundRatios.front(),
        roundRatios[roundRatios.size() / 2], roundRatios.back());
    std::printf("service resident memory: idle %ld KiB, after the load %ld KiB\n", idleKiB,
                loadedKiB);
    std::printf("service processor time per request through it: %.1f us\n",
                front.micros.empty() ? 0.0 : frontCPU / static_cast<double>(front.micros.size()));

    (void)service->signal(SIGTERM);
    (void)service->waitFor(std::chrono::seconds(30));
    // Signal 0 delivers nothing and only tests whether the pid still exists, which is why this
    // comes after the wait for the service.
    if (::kill(corePID, 0) == 0) std::printf("warning: the core outlived the service\n");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
