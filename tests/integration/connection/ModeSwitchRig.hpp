#pragma once
// A running connection for the switches, shared by their tests and their bench: the model
// driven through the bridge, the real TAVRINService with the stand-in core on loopback, and the
// system proxy on GNOME's keyfile settings with the real watchdog. Run as an unprivileged user:
// as root the service would take its root road.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxy.hpp"
#include "TAVRINMac/systemproxy/MacSystemProxyRuntimeAdapter.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/GSettingsKeyfile.hpp"
#include "support/HeldGuestArea.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/StagedRuntime.hpp"
#include "support/TempDir.hpp"
#include "support/TestNodeRecords.hpp"

#include <boost/json/parse.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace tavrin::testing {

namespace fs = std::filesystem;

inline boost::json::object switchTestNode(const std::string& name) {
    return realityAndHysteriaNode(name);
}

class ModeSwitchRig {
public:
    static inline const fs::path stage = TAVRIN_TEST_STAGE_DIR;

    ModeSwitchRig() = default;
    ModeSwitchRig(const ModeSwitchRig&) = delete;
    ModeSwitchRig& operator=(const ModeSwitchRig&) = delete;
    ~ModeSwitchRig() { stopAll(); }

    // The installation (bin/ with the signed manifest), the support folder and the loopback
    // target of the traffic checks; the user's proxy settings are GNOME's keyfile ones.
    Status prepare() {
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        const auto staged = stageRuntime(dir.path(), stage);
        bin = staged.bin;
        home = staged.home;
        support = staged.support;
        mixedPort = freeLoopbackPort();

        auto server = standins::LoopbackHTTPServer::start({});
        if (!server) return server.takeError();
        target = std::move(*server);
        target->route("GET", "/generate_204", [](const standins::StandinRequest&) {
            return standins::StandinResponse::text(204, "");
        });
        return {};
    }

    void stopAll() {
        // The runtime stops while the model still lives: a background stop of the model may be
        // waiting on it and resumes into the model when it ends.
        if (manager) {
            try {
                auto stop = manager->stopAsync(false);
                (void)run(std::move(stop));
            } catch (const std::exception&) {
                // The stop's own deadline has passed; what is left is the test's finding.
            }
        }
        if (model) {
            actor.runUntil([] { return false; }, std::chrono::milliseconds(200));
            model.reset();
            actor.poll();
        }
        manager.reset();
        proxy.reset();
    }

    // The runtime manager over this test's installation, the fault switches of the stand-in
    // core set, and the model that drives it.
    void makeModel() {
        runtime::RuntimeManagerOptions options;
        options.supportDirectory = support;
        options.executableDirectory = bin;
        options.packaged = true;
        options.manifestKeys = runtime::trustedManifestKeys();
        options.language = [] { return std::string("en"); };
        options.serviceEnvironment["HOME"] = home.string();
        for (const auto& [name, value] : faults) options.serviceEnvironment[name] = value;
        // Every check through the core goes to the loopback target, never further.
        options.connectivityProbeURLs = {target->baseURL() + "/generate_204"};
        options.nodeProbeTargets = options.connectivityProbeURLs;
        // A stopped service leaves its controller port in TIME_WAIT, which the choice counts as
        // taken: one port for each start a test may make.
        options.controllerPorts = freeLoopbackPorts(16);
        systemproxy::MacSystemProxy::Options proxyOptions;
        proxyOptions.store = std::make_shared<platform::GSettingsSystemProxyStore>();
        proxyOptions.watchdogExecutable = (stage / "bin" / "TAVRINSystemProxyWatchdog").string();
        proxyOptions.runtimeDirectory = support;
        proxy = std::make_shared<systemproxy::MacSystemProxy>(std::move(proxyOptions));
        options.systemProxy = std::make_shared<systemproxy::MacSystemProxyRuntimeAdapter>(proxy);
        manager = std::make_shared<runtime::RuntimeManager>(std::move(options));

        AppModel::Services services;
        services.actor = &actor;
        services.desktop = &desktop;
        AppModel::AreaFactories areas = factories;
        // A guest here is one over the rig's own nodes; the service is never asked.
        if (!areas.guest) {
            areas.guest = [](AppModel& m) { return std::make_unique<testing::HeldGuestArea>(m); };
        }
        model = std::make_shared<AppModel>(services, areas);
        model->connection().setRuntimeManager(manager);
        model->set(&AppState::mixedPort, static_cast<std::int64_t>(mixedPort));
        model->set(&AppState::language, std::string("en"));
        const boost::json::array nodes{switchTestNode("Tokyo 1"), switchTestNode("Osaka 2")};
        model->set(&AppState::manifest, boost::json::object{{"nodes", nodes}});
        std::vector<ProxyNode> list;
        for (const auto& node : nodes) list.push_back(ProxyNode::from(node.as_object(), "Japan"));
        model->set(&AppState::nodes, list);
        model->set(&AppState::selectedNodeId, std::string("n-Tokyo 1"));
    }

    // Connects in `mode` with the system proxy on, as the connect road leaves a connection.
    Status connect(ProxyMode mode) {
        model->set(&AppState::selectedMode, mode);
        auto& connection = model->connection();
        runtime::RuntimeStartRequest request;
        request.mode = mode;
        request.manifest = model->manifestSnapshot();
        request.selectedNode = model->nodes().selectedRuntimeNode();
        request.mixedPort = mixedPort;
        request.applySystemProxy = mode != ProxyMode::tun;
        auto started = std::make_shared<Status>();
        auto flow = [](ConnectionArea& area, runtime::RuntimeStartRequest r,
                       std::shared_ptr<Status> out) -> boost::asio::awaitable<void> {
            *out = co_await area.runScopedRuntimeStart(area.runtimeSessionScope(), std::move(r));
        };
        run(flow(connection, std::move(request), started));
        if (!*started) return *started;
        model->set(&AppState::connected, true);
        model->set(
            &AppState::connectionStartedAt,
            std::optional<std::chrono::system_clock::time_point>(std::chrono::system_clock::now()));
        return {};
    }

    // Starts an act as the page posts it.
    std::shared_ptr<Spawned<Nothing>> post(const std::string& json) {
        auto body = boost::json::parse(json).as_object();
        return spawn(actor.executor(),
                     bridge::BridgeDispatcher::dispatch(model, hooks, std::move(body)));
    }
    // Runs an act to its end on the model's actor; false when it did not end or threw.
    bool finishAct(const std::shared_ptr<Spawned<Nothing>>& running) {
        const bool ended =
            actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60));
        actor.poll();
        return ended && !running->error;
    }

    template <class T>
    T run(boost::asio::awaitable<T> flow) {
        auto running = spawn(actor.executor(), std::move(flow));
        if (!actor.runUntil([&] { return running->done.load(); }, std::chrono::seconds(60)))
            throw std::runtime_error("a flow did not end within 60 s");
        if constexpr (!std::is_void_v<T>) return std::move(*running->value);
    }

    // The last snapshot pushed to the page.
    boost::json::object snapshot() {
        actor.poll();
        const auto text = desktop.lastSnapshot();
        if (!text) return {};
        return boost::json::parse(*text).as_object();
    }
    bool logged(std::string_view level, std::string_view text) const {
        for (const auto& line : model->state().logs)
            if (line.level == level && line.message.find(text) != std::string::npos) return true;
        return false;
    }
    // The mode-switch records of the persistent log, oldest first.
    std::vector<boost::json::object> switchRecords() const {
        std::vector<boost::json::object> records;
        std::ifstream in(dir.path() / "state" / "TAVRIN" / "TAVRINMac.log");
        std::string line;
        while (std::getline(in, line)) {
            const auto brace = line.find('{');
            if (brace == std::string::npos) continue;
            auto value = boost::json::parse(line.substr(brace));
            if (value.is_object() && value.as_object().contains("event"))
                records.push_back(value.as_object());
        }
        return records;
    }
    std::string coreMode() {
        auto read = [](runtime::RuntimeManager& runtime) -> boost::asio::awaitable<std::string> {
            auto answer = co_await runtime.coreModeAsync();
            co_return answer ? answer->mode : std::string("unreadable");
        };
        return run(read(*manager));
    }
    bool systemProxyOnMixedPort() { return run(manager->hasTAVRINSystemProxyAsync(mixedPort)); }

    TempDir dir;
    fs::path bin, home, support;
    int mixedPort = 0;
    std::map<std::string, std::string> faults;
    std::unique_ptr<standins::LoopbackHTTPServer> target;
    std::string userProxy;
    std::shared_ptr<systemproxy::MacSystemProxy> proxy;
    std::shared_ptr<runtime::RuntimeManager> manager;
    MainActor actor;
    desktop::RecordingDesktopPort desktop;
    // Areas a test replaces (empty: the built-in ones).
    AppModel::AreaFactories factories;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks =
        std::make_shared<bridge::BridgeDispatcher::Hooks>();
};

}  // namespace tavrin::testing
