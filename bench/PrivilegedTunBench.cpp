// The privileged helper's figures: a controller request through the gate against the same
// request straight to the controller (32 clients), and a full-traffic start through the real
// daemon to the first packet the core reads from its TUN device (root only).
#define TAVRIN_HELPER_STAGE_DIR TAVRIN_BENCH_STAGE_DIR
#define TAVRIN_HELPER_SOURCE_DIR TAVRIN_BENCH_SOURCE_DIR
#include "TAVRINPrivilegedHelper/BundledTunRuntime.hpp"
#include "TAVRINPrivilegedHelper/ControllerGate.hpp"
#include "support/HelperSession.hpp"
#include "support/LoopbackPorts.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

using namespace tavrin;
using namespace tavrin::helper;

namespace {

// One request a connection, as the app sends them.
constexpr std::string_view kRequest =
    "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-secret\r\n"
    "Connection: close\r\n\r\n";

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

// The gate in front of the controller, with the session check a real session makes.
struct Gate {
    Controller controller;
    std::unique_ptr<ControllerGate> gate;
    std::uint16_t port = 0;
    Gate() {
        TunControllerIsolation isolation;
        isolation.publicPort = ControllerGate::reserveLoopbackPort().value();
        isolation.publicSecret = "bench-secret";
        isolation.upstreamPort = controller.port;
        isolation.upstreamSecret = "private";
        port = isolation.publicPort;
        auto check = std::make_shared<SessionListenerCheck>(
            std::make_shared<std::atomic<pid_t>>(::getpgrp()));
        gate = ControllerGate::open(isolation, [check](std::uint16_t p) {
                   return (*check)(p);
               }).value();
    }
};

Controller& directController() {
    static Controller controller;
    return controller;
}
Gate& gate() {
    static Gate g;
    return g;
}

void request(benchmark::State& state, std::uint16_t port) {
    std::size_t answered = 0;
    for (auto _ : state) {
        const int fd = testing::connectLoopback(port);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        char buffer[4096];
        std::size_t total = 0;
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            total += static_cast<std::size_t>(n);
        ::close(fd);
        if (total > 0) ++answered;
    }
    state.counters["answered"] =
        benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kAvgIterations);
}

void ControllerDirect(benchmark::State& state) {
    request(state, directController().port);
}
void ControllerThroughGate(benchmark::State& state) {
    request(state, gate().port);
}

// One listener check of a proved listener: what the gate adds to every request for it.
void SessionListenerCheckOfAProvedListener(benchmark::State& state) {
    SessionListenerCheck check(std::make_shared<std::atomic<pid_t>>(::getpgrp()));
    const std::uint16_t port = directController().port;
    if (!check(port)) state.SkipWithError("the listener is not this group's");
    for (auto _ : state) benchmark::DoNotOptimize(check(port));
}
BENCHMARK(SessionListenerCheckOfAProvedListener);

BENCHMARK(ControllerDirect)->Threads(32)->UseRealTime();
BENCHMARK(ControllerThroughGate)->Threads(32)->UseRealTime();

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
