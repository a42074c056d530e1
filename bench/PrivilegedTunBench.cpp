// The privileged helper's figures: a controller request through the gate against the same
// request straight to the controller (32 clients), once with a lean controller of the bench's own
// and once with the real supervisor service and the stand-in core behind it, and a full-traffic
// start through the real daemon to the first packet the core reads from its TUN device (root
// only).
#define TAVRIN_HELPER_STAGE_DIR TAVRIN_BENCH_STAGE_DIR
#define TAVRIN_HELPER_SOURCE_DIR TAVRIN_BENCH_SOURCE_DIR
#include "TAVRINPrivilegedHelper/BundledTunRuntime.hpp"
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "platform/process/Process.hpp"
#include "support/HelperSession.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/StagedRuntime.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace tavrin;
using namespace tavrin::helper;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request a connection, as the app sends them.
std::string versionRequest(std::string_view secret) {
    return "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(secret) + "\r\nConnection: close\r\n\r\n";
}
constexpr std::string_view kAppSecret = "bench-secret";

// A controller that answers every request with a short body. Like the core's, it keeps a
// connection open for the next request unless asked to close it, and a connection costs it
// no new thread (the core runs one goroutine a connection): a fixed set of threads take turns
// at accepting, each serving its connection to the end.
struct Controller {
    static constexpr int threads = 128;
    int listenFd = ControllerGate::listen(0).value();
    std::uint16_t port = 0;
    Controller() {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) & ~O_NONBLOCK);
        for (int i = 0; i < threads; ++i) {
            std::thread([fd = listenFd] {
                for (;;) {
                    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) serve(client);
                }
            }).detach();
        }
    }
    static void serve(int client) {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            std::size_t end;
            while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) return (void)::close(client);
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            const bool close =
                bytes.substr(0, end).find("\r\nConnection: close") != std::string::npos;
            bytes.erase(0, end + 4);
            const std::string answer = std::string(
                                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 19\r\n") +
                                       (close ? "Connection: close\r\n" : "") +
                                       "\r\n{\"version\":\"1.0.0\"}";
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (close) return (void)::close(client);
        }
    }
};

// The whole answer of one request; empty when the connection failed.
std::string exchangeOnce(std::uint16_t port, std::string_view request) {
    const int fd = testing::connectLoopback(port);
    if (fd < 0) return {};
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// The real supervisor service with the stand-in core behind it, staged as the runtime tests
// stage it and started as a session starts it: the controller the gate forwards to in a
// full-traffic session, and the one the app asks directly without the helper. As root it runs
// as the unprivileged user 65534, as the service tests run it.
struct Service {
    static constexpr std::string_view secret = "bench-service-secret";
    testing::TempDir dir;
    platform::Process process;
    std::uint16_t port = testing::freeLoopbackPort();
    std::string failure;

    Service() {
        const bool root = ::geteuid() == 0;
        fs::permissions(dir.path(), fs::perms(0755));
        const auto staged = testing::stageRuntime(dir.path(), TAVRIN_BENCH_STAGE_DIR);
        const fs::path state = dir / "state";
        fs::create_directories(state);
        const fs::path config = state / "runtime.yaml";
        testing::writeFile(config,
                           "mixed-port: " + std::to_string(testing::freeLoopbackPort()) +
                               "\nexternal-controller: 127.0.0.1:" + std::to_string(port) +
                               "\nsecret: " + std::string(secret) +
                               "\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n");
        if (root) {
            for (const auto& path : {state, config, staged.home})
                (void)::chown(path.c_str(), 65534, 65534);
        }
        platform::ProcessOptions options;
        const std::vector<std::string> arguments = {(staged.bin / "TAVRINService").string(),
                                                    "--parent-pid",
                                                    std::to_string(::getpid()),
                                                    "-d",
                                                    state.string(),
                                                    "-f",
                                                    config.string()};
        if (root) {
            options.executable = "/usr/bin/setpriv";
            options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        } else {
            options.executable = arguments.front();
        }
        options.arguments.insert(options.arguments.end(), arguments.begin() + (root ? 0 : 1),
                                 arguments.end());
        options.environment = platform::ProcessEnvironment::exactly({{"PATH", "/usr/bin:/bin"},
                                                                     {"HOME", staged.home.string()},
                                                                     {"TMPDIR", state.string()}});
        options.workingDirectory = state.string();
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        auto spawned = platform::Process::spawn(options);
        if (!spawned) {
            failure = spawned.error().localizedDescription;
            return;
        }
        process = std::move(spawned.value());
        const std::string ask = versionRequest(secret);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (exchangeOnce(port, ask).rfind("HTTP/1.1 200", 0) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                failure = "the service's controller did not answer";
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Service() {
        // Asked to stop, the service ends its core as well.
        if (process.running()) (void)process.terminate(5s);
    }
};

// The gate in front of a controller, with the session check a real session makes: the
// listener must belong to `group`.
struct Gate {
    std::unique_ptr<ControllerGate> gate;
    std::uint16_t port = 0;
    Gate(std::uint16_t upstreamPort, std::string_view upstreamSecret, pid_t group) {
        TunControllerIsolation isolation;
        isolation.publicPort = ControllerGate::reserveLoopbackPort().value();
        isolation.publicSecret = kAppSecret;
        isolation.upstreamPort = upstreamPort;
        isolation.upstreamSecret = upstreamSecret;
        port = isolation.publicPort;
        auto check =
            std::make_shared<SessionListenerCheck>(std::make_shared<std::atomic<pid_t>>(group));
        gate = ControllerGate::open(isolation, [check](std::uint16_t p) {
                   return (*check)(p);
               }).value();
    }
};

Controller& leanController() {
    static Controller controller;
    return controller;
}
Gate& leanGate() {
    static Controller controller;
    static Gate g(controller.port, "private", ::getpgrp());
    return g;
}
Service& service() {
    static Service s;
    return s;
}
Gate& serviceGate() {
    static Gate g(service().port, Service::secret, service().process.pid());
    return g;
}

void request(benchmark::State& state, std::uint16_t port, std::string_view secret) {
    const std::string ask = versionRequest(secret);
    std::size_t answered = 0;
    for (auto _ : state) {
        const std::string answer = exchangeOnce(port, ask);
        if (answer.empty()) {
            state.SkipWithError("no answer");
            break;
        }
        if (answer.rfind("HTTP/1.1 200", 0) == 0) ++answered;
    }
    state.counters["answered"] =
        benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kAvgIterations);
}

enum class Upstream { lean, service };

void ControllerDirect(benchmark::State& state, Upstream upstream) {
    if (upstream == Upstream::lean) return request(state, leanController().port, kAppSecret);
    if (!service().failure.empty()) return state.SkipWithError(service().failure.c_str());
    request(state, service().port, Service::secret);
}
void ControllerThroughGate(benchmark::State& state, Upstream upstream) {
    if (upstream == Upstream::lean) return request(state, leanGate().port, kAppSecret);
    if (!service().failure.empty()) return state.SkipWithError(service().failure.c_str());
    request(state, serviceGate().port, kAppSecret);
}

// One listener check of a proved listener: what the gate adds to every request for it.
void SessionListenerCheckOfAProvedListener(benchmark::State& state) {
    SessionListenerCheck check(std::make_shared<std::atomic<pid_t>>(::getpgrp()));
    const std::uint16_t port = leanController().port;
    if (!check(port)) state.SkipWithError("the listener is not this group's");
    for (auto _ : state) benchmark::DoNotOptimize(check(port));
}
BENCHMARK(SessionListenerCheckOfAProvedListener);

BENCHMARK_CAPTURE(ControllerDirect, lean, Upstream::lean)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(ControllerThroughGate, lean, Upstream::lean)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(ControllerDirect, service, Upstream::service)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(ControllerThroughGate, service, Upstream::service)->Threads(32)->UseRealTime();

// From the app's start request to the first packet the core reads from its device, and to the
// core's own "adapter listening" line; each run in a network namespace of its own.
void TunStartToFirstPacket(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    std::vector<double> adapter;
    std::vector<double> packet;
    for (auto _ : state) {
        testing::ScopedNetworkNamespace ns;
        testing::HelperSession session;
        if (!ns.ok() || !session.startDaemon()) {
            state.SkipWithError("no namespace or daemon");
            break;
        }
        runtime::PrivilegedTunClient client(session.clientOptions());
        const auto begin = std::chrono::steady_clock::now();
        auto pid = client.start(session.configuration());
        if (!pid) {
            state.SkipWithError(pid.error().localizedDescription.c_str());
            break;
        }
        std::optional<double> sawAdapter;
        const bool sawPacket = testing::eventually(
            [&] {
                auto status = client.status();
                const auto now = std::chrono::steady_clock::now();
                if (!status) return false;
                if (!sawAdapter &&
                    status->log.find("[TUN] Tun adapter listening at:") != std::string::npos) {
                    sawAdapter = std::chrono::duration<double>(now - begin).count();
                }
                if (sawAdapter) testing::sendIntoTun();
                return status->log.find("[TUN] first packet: 198.18.0.1") != std::string::npos;
            },
            std::chrono::seconds(20));
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        (void)client.stop();
        if (!sawPacket || !sawAdapter) {
            state.SkipWithError("no packet reached the core");
            break;
        }
        state.SetIterationTime(total);
        adapter.push_back(*sawAdapter);
        packet.push_back(total);
    }
    if (!packet.empty()) {
        std::sort(adapter.begin(), adapter.end());
        std::sort(packet.begin(), packet.end());
        state.counters["adapter_ms"] = adapter[adapter.size() / 2] * 1000;
        state.counters["first_packet_ms"] = packet[packet.size() / 2] * 1000;
    }
}
BENCHMARK(TunStartToFirstPacket)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
