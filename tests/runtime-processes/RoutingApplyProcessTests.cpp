// Routing edits applied by the model to the real TAVRINService and stand-in TAVRINCore.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/Process.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <random>

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStage = TAVRIN_TEST_STAGE_DIR;

// A manifest entry with one VLESS protocol on the loopback address. The id is derived from the
// name: "Tokyo 1" becomes "n-Tokyo 1".
boost::json::object node(const std::string& name) {
    return {{"id", "n-" + name},
            {"name", name},
            {"region", "Japan"},
            {"protocols",
             boost::json::array{boost::json::object{
                 {"type", "vless"},
                 {"server", "127.0.0.1"},
                 {"port", 443},
                 {"auth", boost::json::object{{"uuid", "u-1"}}},
                 {"reality", boost::json::object{
                                 {"publicKey", "6zECpstYZ2XQH60yRSPsC8Z7nv1qLZWJwTWt_t95Isw"}}}}}}};
}

// One GET on a loopback port; the body, or empty without a 200 answer.
std::string loopbackGet(int port, const std::string& target, const std::string& secret) {
    // A failed connect leaves `answer` empty, which the status check below turns into the same
    // empty result as any answer other than 200.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // "Connection: close" lets the reader take the end of the stream as the end of the answer,
        // so no length has to be parsed.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    "Authorization: Bearer " + secret +
                                    "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), 0);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!answer.starts_with("HTTP/1.1 200")) return {};
    // An empty line ends the headers; the 4 skips its "\r\n\r\n". From "HTTP/1.1 200 OK\r\n\r\n{}"
    // the result is "{}".
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// Runs a model, a runtime manager and the real service in one temporary folder. Each test calls
// connect() itself, because faults reach the service through its environment and have to be known
// before it starts.
class RoutingOnRealCore : public ::testing::Test {
protected:
    // A fixed locale keeps the sort order independent of the machine's settings.
    void SetUp() override { ASSERT_TRUE(text::setCollationLocale("C.UTF-8")); }

    // Starts the runtime in rule mode and the model connected to it as a guest.
    void connect(std::map<std::string, std::string> faults = {}) {
        bin = dir.path() / "bin";
        home = dir.path() / "home";
        support = home / ".local/share/TAVRINTesk";
        fs::create_directories(bin);
        fs::create_directories(support);
        // The programs run from a folder of their own, and the manifest goes with them because the
        // runtime is started as packaged, with keys for the manifest.
        for (const char* name : {"TAVRINService", "TAVRINCore"})
            fs::copy_file(kStage / "bin" / name, bin / name);
        fs::copy_file(kStage / "bin" / std::string(platform::ResourceLocator::kManifestName),
                      bin / std::string(platform::ResourceLocator::kManifestName));
        // The connectivity probe is answered with 204 from this process, so the check does not
        // depend on an outside network.
        auto origin = standins::LoopbackHTTPServer::start({});
        ASSERT_TRUE(origin);
        probe = std::move(*origin);
        probe->route("GET", "/generate_204", [](const standins::StandinRequest&) {
            return standins::StandinResponse::text(204, "");
        });

        RuntimeManagerOptions options;
        options.supportDirectory = support;
        options.executableDirectory = bin;
        options.packaged = true;
        options.manifestKeys = trustedManifestKeys();
        options.language = [] { return std::string("en"); };
        options.serviceEnvironment["HOME"] = home.string();
        // Applied after HOME, so an entry of the same name in `faults` would win.
        for (const auto& [name, value] : faults) options.serviceEnvironment[name] = value;
        options.controllerPorts = testing::freeLoopbackPorts(3);
        options.connectivityProbeURLs = {probe->baseURL() + "/generate_204"};
        manager = std::make_shared<RuntimeManager>(options);

        model = std::make_unique<AppModel>(AppModel::Services{&actor, &port, store, {}, {}});
        model->connection().setRuntimeManager(manager);
        // The same manifest goes into the model's state and into the start request below, so that
        // a later edit in the model builds on the nodes the core was started with.
        const boost::json::object manifest{{"nodes", boost::json::array{node("Tokyo 1")}}};
        model->set(&AppState::manifest, manifest);
        model->set(&AppState::mixedPort,
                   static_cast<std::int64_t>(testing::freeLoopbackPorts(1)[0]));
        model->set(&AppState::selectedMode, ProxyMode::rule);
        model->guest().applyGuestAuthorization(GuestAuthorization{});

        RuntimeStartRequest start;
        start.mode = ProxyMode::rule;
        start.manifest = manifest;
        start.mixedPort = static_cast<int>(model->state().mixedPort);
        // Mode, port and routing also match the model's state. The port is drawn once, stored
        // there and read back, as a second draw could give another number.
        start.routing = model->routing().routingForRuntime();
        Status started;
        // The coroutine reaches its captures through the lambda object, which therefore needs a
        // name and must live until the coroutine ends. run() returns only after that, or after its
        // time limit; a lambda called as a temporary would be gone at the first suspension.
        auto starting = [&]() -> boost::asio::awaitable<void> {
            started = co_await manager->startAsync(start);
        };
        run(starting());
        ASSERT_TRUE(started) << started.error().localizedDescription << manager->tail();
        // The start went straight to the manager, so the model has to be told that it is
        // connected.
        model->set(&AppState::connected, true);
    }
    void TearDown() override {
        // Without a connect() that got as far as creating the manager there is nothing to stop.
        if (!manager) return;
        auto stopping = [this]() -> boost::asio::awaitable<void> {
            (void)co_await manager->stopAsync(false);
        };
        // The runtime is stopped while the model still exists; the model goes next, before the
        // actor and the port it points to.
        run(stopping());
        model.reset();
    }
    // Blocks the test while the actor works, for at most 60 s. A failed ASSERT here leaves this
    // function only, and the calling test goes on with its next line.
    void run(Task task) {
        auto done = testing::spawn(actor.executor(), std::move(task));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }, 60s));
        ASSERT_FALSE(done->error);
    }
    std::string activeFile() const { return testing::readFile(support / "TAVRINService.yaml"); }
    // Asks the running core itself, not the model or the file, which its checks are meant to
    // confirm. Port and secret are taken from a new snapshot on each call. An answer that is
    // missing or no JSON object gives an empty list.
    std::vector<std::string> coreRules() {
        const auto endpoint = manager->snapshot();
        auto parsed = json::parseJSON(
            loopbackGet(endpoint.activeControllerPort, "/rules", endpoint.controllerSecret));
        std::vector<std::string> rules;
        if (!parsed || !parsed->is_object()) return rules;
        for (const auto& rule : json::asArray(parsed->as_object().if_contains("rules"))) {
            const auto& object = json::asObject(rule);
            // Joined as type, payload and target, for example
            // "DomainSuffix,shop.example.com,DIRECT".
            rules.push_back(json::text(object.if_contains("type")) + "," +
                            json::text(object.if_contains("payload")) + "," +
                            json::text(object.if_contains("proxy")));
        }
        return rules;
    }
    bool coreHasRule(const std::string& rule) {
        const auto rules = coreRules();
        return std::find(rules.begin(), rules.end(), rule) != rules.end();
    }
    std::string toast() const { return json::text(model->state().toast.if_contains("message")); }

    // Members are destroyed in reverse order, so the model and the manager go before the store,
    // port and actor, and the folder with the programs and settings goes last.
    tavrin::testing::TempDir dir;
    fs::path bin, home, support;
    std::unique_ptr<standins::LoopbackHTTPServer> probe;
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>();
    std::shared_ptr<RuntimeManager> manager;
    std::unique_ptr<AppModel> model;
};

TEST_F(RoutingOnRealCore, AGuestEditReachesTheRunningCore) {
    connect();
    run(model->routing().upsertRoutingRule("https://Shop.Example.com/cart",
                                           AccountRoutingAction::direct));
    EXPECT_EQ(model->state().routingSyncState, "local") << toast() << manager->tail();
    // The same rule in two spellings: the core reports DomainSuffix, while the file written for it
    // says DOMAIN-SUFFIX.
    EXPECT_TRUE(coreHasRule("DomainSuffix,shop.example.com,DIRECT")) << manager->tail();
    EXPECT_NE(activeFile().find("DOMAIN-SUFFIX,shop.example.com,DIRECT"), std::string::npos);
    EXPECT_TRUE(model->state().connected);
}

TEST_F(RoutingOnRealCore, AFailedTrafficCheckPutsTheExactPreviousFileBack) {
    connect({{"TAVRIN_CORE_FAULT_BREAK_MIXED_AFTER_RELOAD", "1"}});
    // Both are taken after the start and before the edit, so they hold the working state that has
    // to come back.
    const std::string before = activeFile();
    const AccountRoutingSnapshot routingBefore = model->state().routing;
    run(model->routing().upsertRoutingRule("broken.example.com", AccountRoutingAction::direct));
    // Compared as whole text, so a file rebuilt with the same meaning but another layout would
    // fail.
    EXPECT_EQ(activeFile(), before);
    EXPECT_EQ(model->state().routing, routingBefore);
    EXPECT_FALSE(coreHasRule("DomainSuffix,broken.example.com,DIRECT"));
    // A refused edit is reported as an error but must not end the connection.
    EXPECT_TRUE(model->state().connected);
    EXPECT_EQ(json::text(model->state().toast.if_contains("level")), "err");
    // The line may stand anywhere in the log, so the loop keeps a match once found.
    bool restoredLine = false;
    for (const auto& line : model->state().logs)
        restoredLine =
            restoredLine || line.message ==
                                "Candidate validation failed. The exact previous config was "
                                "restored.";
    EXPECT_TRUE(restoredLine);
}

TEST_F(RoutingOnRealCore, AProgramRuleMatchesTheRenamedChild) {
    connect();
    std::random_device seed;
    // A random name keeps other processes from matching the rule. With four or more digits it is
    // longer than the 15 characters Linux keeps as a process's short name, so "RoutingChild1234"
    // would be cut there and matching has to use the full file name.
    const std::string program = "RoutingChild" + std::to_string(seed() % 1000000);
    run(model->routing().addApplicationRoutingRule("Child", "", program,
                                                   ApplicationRoutingAction::direct));
    EXPECT_EQ(toast(), "Application routing rules saved.") << manager->tail();
    EXPECT_TRUE(coreHasRule("Process," + program + ",DIRECT")) << manager->tail();

    // A real child of that name asks for a host that only the program rule decides.
    const fs::path fixture =
        fs::read_symlink("/proc/self/exe").parent_path() / "TAVRINProxyClientFixture";
    // Copied under the name used in the rule, as the rule goes by the program's file name.
    const fs::path child = dir.path() / program;
    fs::copy_file(fixture, child);
    // Names under .invalid are reserved and never resolve, so the dial cannot reach a real host.
    const std::string origin = "routing-child.invalid";
    platform::ProcessOptions options;
    options.executable = child.string();
    options.arguments = {std::to_string(model->state().mixedPort), origin + ":80", "/"};
    auto spawned = platform::Process::spawn(options);
    ASSERT_TRUE(spawned);
    // The name cannot be resolved: the core's line says which rule decided the dial.
    EXPECT_TRUE(standins::LoopbackHTTPServer::waitUntil([&] {
        // Polled, because the core writes this line at some point after the child has asked for
        // the host. It names the rule as well as the route, so a direct dial decided by another
        // rule does not count.
        return manager->tail().find("dial DIRECT (match Process/" + program + ")") !=
               std::string::npos;
    })) << manager->tail();
    ::kill(spawned->pid(), SIGKILL);
    (void)spawned->wait();
}

}  // namespace
}  // namespace tavrin::runtime
