#pragma once
// The connect road's parts beside the switches' rig: Debian's real node servers (v2ray,
// trojan) with a target that only they resolve, the stand-in service with an account whose
// nodes they are, and the application's model with its real areas over that service. Shared by
// the connect road's tests and its bench.
#include "integration/connection/ModeSwitchRig.hpp"
#include "support/HeldGuestArea.hpp"
#include "support/StandinHTTPClient.hpp"
#include "support/nodes/NodeServers.hpp"

#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/SystemClock.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "standins/service/accountdata/DemoNodes.hpp"

#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace tavrin::testing {

class ConnectRoadRig {
public:
    static constexpr const char* host = "api.tavrin-a.test";
    static constexpr const char* base = "https://api.tavrin-a.test/api/v1";
    static constexpr const char* email = "road@tavrin.test";
    static constexpr const char* password = "Correct-Horse-9";

    static bool serversInstalled() {
        return nodes::nodeProgramInstalled(nodes::NodeProtocol::vless) &&
               nodes::nodeProgramInstalled(nodes::NodeProtocol::trojan);
    }

    // The node servers "road-vless" (target seen from 127.0.0.2) and "road-trojan"
    // (127.0.0.3), and the stand-in service with the account listing them.
    // With `brokenRecord`, a third node "road-broken" whose only entry has no server and no
    // port, as a service might hand one out.
    Status start(const fs::path& directory, bool brokenRecord = false) {
        auto certificates = nodes::NodeCertificates::create(directory / "tls");
        if (!certificates) return certificates.takeError();
        certificates_ = *certificates;
        std::vector<std::string> addresses;
        for (std::size_t i = 0; i < 2 + extraServers.size(); ++i) {
            addresses.push_back("127.0.0." + std::to_string(2 + i));
        }
        auto target = nodes::NodeTarget::start(addresses);
        if (!target) return target.takeError();
        target_ = std::move(*target);
        const std::vector<std::pair<nodes::NodeProtocol, std::string>> servers{
            {nodes::NodeProtocol::vless, "b831381d-6324-4d53-ad4f-8cda48b30811"},
            {nodes::NodeProtocol::trojan, "trojan-pass-1"}};
        boost::json::array records;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            nodes::NodeServerOptions options;
            options.protocol = servers[i].first;
            options.secret = servers[i].second;
            options.targetAddress = "127.0.0." + std::to_string(2 + i);
            const std::string protocol = nodes::protocolName(options.protocol);
            auto server = nodes::NodeServer::start(options, certificates_, directory / protocol);
            if (!server) return server.takeError();
            records.push_back(boost::json::object{
                {"id", "road-" + protocol},
                {"name", "Road " + protocol},
                {"region", "JP"},
                {"tier", "Standard"},
                {"protocols", boost::json::array{(*server)->protocolObject()}}});
            servers_.push_back(std::move(*server));
        }
        for (std::size_t i = 0; i < extraServers.size(); ++i) {
            nodes::NodeServerOptions options = extraServers[i];
            options.targetAddress = addresses[2 + i];
            auto server =
                nodes::NodeServer::start(options, certificates_,
                                         directory / ("extra-" + std::to_string(i) + "-" +
                                                      nodes::protocolName(options.protocol)));
            if (!server) return server.takeError();
            servers_.push_back(std::move(*server));
        }
        if (brokenRecord)
            records.push_back(boost::json::object{
                {"id", "road-broken"},
                {"name", "Road broken"},
                {"region", "JP"},
                {"tier", "Standard"},
                {"protocols",
                 boost::json::array{boost::json::object{
                     {"type", "vless"}, {"auth", boost::json::object{{"uuid", "not-a-uuid"}}}}}}});
        standins::service::ServiceAPIStandin::Options options;
        options.apiHosts = {host};
        options.apiHosts.insert(options.apiHosts.end(), coreOnlyHosts.begin(), coreOnlyHosts.end());
        options.serveMirrors = false;
        auto started = standins::service::ServiceAPIStandin::start(std::move(options));
        if (!started) return started.takeError();
        standin_ = std::move(*started);
        userID_ = standin_->accounts().addUser(email, password);
        standins::service::giveNodes(standin_->accountData(), userID_, email, records);
        platform::HTTPClient::Options client;
        for (const auto& [name, port] : standin_->hostPorts()) {
            if (std::find(coreOnlyHosts.begin(), coreOnlyHosts.end(), name) != coreOnlyHosts.end())
                continue;
            client.hostMap.push_back({name, 443, "127.0.0.1", port});
        }
        client.extraRootsPEM = standin_->rootCertificatePEM();
        http_ = std::make_unique<platform::HTTPClient>(std::move(client));
        return {};
    }

    // The rig and the node servers started as the benches run them: none, or why they cannot
    // run here.
    std::optional<std::string> startForBench(ModeSwitchRig& rig) {
        if (::geteuid() == 0)
            return "run as an unprivileged user: as root the service takes its root road";
        if (!serversInstalled()) return "v2ray or trojan is not installed";
        if (!useKeyfileProxySettings(rig.dir.path() / "config"))
            return "GNOME's proxy schema is not installed";
        for (Status step : {rig.prepare(), start(rig.dir.path())}) {
            if (!step) return step.error().localizedDescription;
        }
        return std::nullopt;
    }

    // The application's model with its real areas over the rig's installation, the checks
    // through the core going through the node to the target. Signed out; the settings and
    // the stored credentials outlive it (a restart makes it again).
    void makeModel(ModeSwitchRig& rig) {
        rig.faults["SSL_CERT_FILE"] = certificates_.authority.string();
        rig.makeModel();
        rig.model.reset();
        const std::string probe = target_->url("/generate_204");
        runtime::RuntimeManagerOptions options = rig.manager->options();
        options.connectivityProbeURLs = {probe};
        options.nodeProbeTargets = {probe};
        options.healthCheckTarget = probe;
        // Each stop leaves its controller port waiting a while before it binds again: enough
        // for repeated connects (the bench's).
        options.controllerPorts = freeLoopbackPorts(64);
        rig.manager = std::make_shared<runtime::RuntimeManager>(std::move(options));

        AppModel::AccountServices account;
        platform::HTTPClient* raw = http_.get();
        account.api.transport = [raw](HTTPRequest r) { return raw->send(std::move(r)); };
        account.api.clock = std::make_shared<SystemClock>();
        AppModel::Services services;
        services.actor = &rig.actor;
        services.desktop = &rig.desktop;
        services.settings = settings_;
        services.secrets = secrets_;
        AppModel::AreaFactories factories;
        factories.guest = [](AppModel& m) { return std::make_unique<testing::HeldGuestArea>(m); };
        if (messagesArea) factories.messages = messagesArea;
        rig.model = std::make_shared<AppModel>(services, std::move(factories), std::move(account));
        rig.model->connection().setRuntimeManager(rig.manager);
        rig.model->set(&AppState::apiBase, std::string(base));
        rig.model->set(&AppState::deviceId, std::string("DEV-ROAD"));
        rig.model->set(&AppState::mixedPort, static_cast<std::int64_t>(rig.mixedPort));
        rig.model->set(&AppState::language, std::string("en"));
    }

    static std::string loginAct() {
        return std::string(R"({"act":"login","email":")") + email + R"(","password":")" + password +
               R"("})";
    }

    // One request through the mixed port: the answer, and the address the target saw it
    // arrive at (which names the node), empty when it did not arrive.
    struct Relayed {
        std::string answer;
        std::string arrival;
        // When the answer's first byte came back.
        std::chrono::steady_clock::time_point firstByteAt;
    };
    Relayed requestThroughMixedPort(int mixedPort, const std::string& path) {
        const std::string request =
            "GET " + target_->url(path) + " HTTP/1.1\r\nHost: " + nodes::kTargetName + ":" +
            std::to_string(target_->port()) + "\r\nConnection: close\r\n\r\n";
        Relayed out = sendThroughMixedPort(mixedPort, request);
        const auto arrivals = target_->arrivals(path);
        if (!arrivals.empty()) out.arrival = arrivals.back();
        return out;
    }
    // One request as written, through the mixed port: the answer (no arrival).
    static Relayed sendThroughMixedPort(int mixedPort, const std::string& request) {
        Relayed out;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(mixedPort));
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval patience{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
            char chunk[4096];
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
                if (out.answer.empty()) out.firstByteAt = std::chrono::steady_clock::now();
                out.answer.append(chunk, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }

    // Names the stand-in also serves that the client does not map to it: only the core's hosts
    // table leads there (through the mixed port). Set before `start`.
    std::vector<std::string> coreOnlyHosts;
    // The model's messages area, when a test needs its own; set before `makeModel`.
    std::function<std::unique_ptr<MessagesArea>(AppModel&)> messagesArea;

    // Servers that are no node of the account (the user's own nodes), started by `start` after
    // the account's two; the target sees each from 127.0.0.4 on, in this order.
    std::vector<nodes::NodeServerOptions> extraServers;
    nodes::NodeServer& extraServer(std::size_t index) { return *servers_.at(2 + index); }
    static std::string extraAddress(std::size_t index) {
        return "127.0.0." + std::to_string(4 + index);
    }
    const std::string& userID() const { return userID_; }
    // "target.nodes.test:<port>", as a tunnel through the mixed port names the target.
    std::string targetAuthority() const {
        return nodes::kTargetName + ":" + std::to_string(target_->port());
    }

    standins::service::ServiceAPIStandin& standin() { return *standin_; }
    std::uint16_t targetPort() const { return target_->port(); }
    std::vector<std::string> targetArrivals(const std::string& path) const {
        return target_->arrivals(path);
    }
    // Ends the node server of `index` (0 VLESS, 1 Trojan).
    void stopServer(std::size_t index) { servers_.at(index).reset(); }

private:
    std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets_ = std::make_shared<InMemorySecretStore>();
    nodes::NodeCertificates certificates_;
    std::unique_ptr<nodes::NodeTarget> target_;
    std::vector<std::unique_ptr<nodes::NodeServer>> servers_;
    std::unique_ptr<standins::service::ServiceAPIStandin> standin_;
    std::unique_ptr<platform::HTTPClient> http_;
    std::string userID_;
};

}  // namespace tavrin::testing
