// The stand-in core's mixed port to the first proxied answer through Debian's real node servers:
// each iteration opens a new client connection, so it pays the node dial, the TLS handshake and
// the protocol's request, as the first request after a connect does.
//
// NodeRelayBench [benchmark options]
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/NodeServers.hpp"

#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

// Set by the build. The Rig expects the core's executable at bin/TAVRINCore below it.
const fs::path kStage = TAVRIN_BENCH_STAGE_DIR;
// The benchmark's argument is an index into this array, so the range registered at the end (0 to
// 2) has to follow its length. The Rig starts one server and writes one proxy entry for each
// element.
const nodes::NodeProtocol kProtocols[] = {nodes::NodeProtocol::vless, nodes::NodeProtocol::trojan,
                                          nodes::NodeProtocol::shadowsocks};

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until `marker` arrived; false on a close or error first.
bool exchange(std::uint16_t port, const std::string& request, const std::string& marker) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole benchmark process. A short send counts as a failure.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
    std::string received;
    char chunk[4096];
    // The search runs over everything received so far, so a marker split between two reads is
    // still found. Reading stops at the marker, not at the end of the response.
    while (ok && received.find(marker) == std::string::npos) {
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 is the peer's orderly close and a negative value an error; either one before the
        // marker makes the exchange fail.
        if (n <= 0) ok = false;
        if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// The proxy entry, the group's member list and the selection request all use this name. They must
// agree, or the controller could not find the node to select.
std::string nodeName(nodes::NodeProtocol protocol) {
    return "Node " + nodes::protocolName(protocol);
}

// Everything one run needs, started once by the constructor. Members are destroyed in reverse
// order: the core first, then the node servers and the target, and last the folder that holds
// their files. A non-empty `error` means that set-up stopped part-way and the ports must not be
// used.
struct Rig {
    TempDir dir;
    std::unique_ptr<nodes::NodeTarget> target;
    std::vector<std::unique_ptr<nodes::NodeServer>> servers;
    platform::Process core;
    std::uint16_t mixedPort = 0;
    std::uint16_t controllerPort = 0;
    std::string error;

    Rig() {
        auto certificates = nodes::NodeCertificates::create(dir / "tls");
        auto made = nodes::NodeTarget::start({"127.0.0.2"});
        if (!certificates || !made) {
            error = "set-up failed";
            return;
        }
        target = std::move(*made);
        std::string proxies;
        for (const auto protocol : kProtocols) {
            nodes::NodeServerOptions options;
            options.protocol = protocol;
            // A vless user is identified by a UUID; the other two protocols take a password.
            options.secret = protocol == nodes::NodeProtocol::vless
                                 ? "b831381d-6324-4d53-ad4f-8cda48b30811"
                                 : "bench-secret";
            auto server = nodes::NodeServer::start(options, *certificates,
                                                   dir / nodes::protocolName(protocol));
            if (!server) {
                error = server.error().localizedDescription;
                return;
            }
            // The entry has to be rendered before the push_back below, which moves the server out
            // of `server`.
            config::ProxyEntryRenderer::appendProxy(proxies, (*server)->protocolObject(),
                                                    nodeName(protocol));
            proxies += "\n";
            servers.push_back(std::move(*server));
        }
        mixedPort = freePort();
        controllerPort = freePort();
        std::string members;
        for (const auto protocol : kProtocols)
            members += "      - \"" + nodeName(protocol) + "\"\n";
        // The IP rule sends literal loopback destinations out directly. With no-resolve, a
        // destination given as a host name is not looked up for that rule and falls through to
        // MATCH, which leads to the PROXY group and so to the selected node.
        std::ofstream(dir / "config.yaml")
            << "mixed-port: " << mixedPort << "\nmode: rule\nlog-level: warning\n"
            << "external-controller: 127.0.0.1:" << controllerPort << "\nsecret: bench\n"
            << "proxies:\n"
            << proxies << "proxy-groups:\n  - name: PROXY\n    type: select\n"
            << "    proxies:\n"
            << members << "rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n  - MATCH,PROXY\n";
        platform::ProcessOptions options;
        options.executable = (kStage / "bin" / "TAVRINCore").string();
        options.arguments = {"-f", (dir / "config.yaml").string(), "-d", dir.path().string()};
        // Names the authority created above for this run, which the system's own certificate store
        // does not contain.
        options.environment.set("SSL_CERT_FILE", certificates->authority.string());
        options.standardOutput = platform::StdioMode::null;
        options.standardError = platform::StdioMode::null;
        auto spawned = platform::Process::spawn(options);
        if (!spawned) {
            error = spawned.error().localizedDescription;
            return;
        }
        core = std::move(*spawned);
        // Up to 200 tries 25 ms apart, so about 5 s. The first accepted connection shows that the
        // mixed port is listening, and returning here leaves `error` empty, which is how success
        // is told.
        for (int i = 0; i < 200; ++i) {
            const int fd = connectLoopback(mixedPort);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        error = "the core did not start";
    }

    // The port stays 0 in the zeroed address, so the kernel picks a free one at bind and
    // getsockname reads it back. The socket is closed so that the core can bind the port itself.
    static std::uint16_t freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
        socklen_t length = sizeof where;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
        ::close(fd);
        return ntohs(where.sin_port);
    }

    bool select(nodes::NodeProtocol protocol) {
        const std::string body =
            boost::json::serialize(boost::json::object{{"name", nodeName(protocol)}});
        // The bearer value must equal `secret` in the written config. 204 is the controller's
        // success status; with any other answer, "Connection: close" lets the exchange end with
        // false once the controller hangs up.
        return exchange(controllerPort,
                        "PUT /proxies/PROXY HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                        "bench\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                        "HTTP/1.1 204");
    }
};

// Built on the first call, which comes before the timed loop, and then shared, so the servers and
// the core start once for all three protocols.
Rig& rig() {
    static Rig instance;
    return instance;
}

void FirstProxiedAnswerOnANewConnection(benchmark::State& state) {
    const auto protocol = kProtocols[state.range(0)];
    state.SetLabel(nodes::protocolName(protocol));
    Rig& r = rig();
    // The Rig stops at the first server that fails to start, so one such failure skips all three
    // protocols, not just its own.
    if (!r.error.empty() || !nodes::nodeProgramInstalled(protocol)) {
        state.SkipWithError(r.error.empty() ? "node server missing" : r.error.c_str());
        return;
    }
    // The selection lives in the shared core and outlasts a run, so each run has to select its own
    // protocol before the loop.
    if (!r.select(protocol)) {
        state.SkipWithError("selection failed");
        return;
    }
    const std::string request =
        "GET " + r.target->url("/bench") + " HTTP/1.1\r\nHost: " + nodes::kTargetName + "\r\n\r\n";
    // Built from the address the target was started on; this text, not the status line, is what
    // ends an iteration.
    const std::string greeting = nodes::NodeTarget::greeting("127.0.0.2");
    for (auto _ : state) {
        if (!exchange(r.mixedPort, request, greeting)) {
            state.SkipWithError("no answer through the node");
            return;
        }
    }
}
// Real time is needed because the work happens in other processes while this thread sleeps in
// recv; its own CPU time would leave most of that out.
BENCHMARK(FirstProxiedAnswerOnANewConnection)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
