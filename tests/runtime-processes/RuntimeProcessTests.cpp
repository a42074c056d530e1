// The runtime manager with the real TAVRINService and stand-in TAVRINCore on loopback. As root
// (CI) the whole program runs as the unprivileged user 65534 (see run-unprivileged.sh), so the
// service and the core do too.
#include "TAVRINMac/runtime/CoreLogStream.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMac/runtime/RuntimeProcesses.hpp"
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedControllerCredentials.hpp"
#include "TAVRINPrivilegedHelper/TunConfiguration.hpp"
#include "platform/proc/ProcFS.hpp"
#include "platform/process/Process.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "standins/common/LoopbackHTTPServer.hpp"
#include "support/LoopbackPorts.hpp"
#include "support/StagedRuntime.hpp"
#include "support/TempDir.hpp"
#include "support/TestNodeRecords.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder comes from the build as a macro. SetUp hands it to stageRuntime, so a test works on
// an installation under its own temporary folder.
const fs::path kStage = TAVRIN_TEST_STAGE_DIR;

using testing::freeLoopbackPort;

// Runs a flow to its end and hands its value or exception to a thread blocked on the matching
// future. The flow is taken by value, so it lives in this coroutine's frame while it is suspended;
// the promise stays on the stack of Caller::await, which waits for it.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> flow, std::promise<T>* promise) {
    try {
        // std::promise<void>::set_value takes no argument, so a flow without a result has to be
        // awaited first and signalled separately.
        if constexpr (std::is_void_v<T>) {
            co_await std::move(flow);
            promise->set_value();
        } else {
            promise->set_value(co_await std::move(flow));
        }
    } catch (...) {
        // The coroutine is spawned detached, where nobody would see an escaping exception: without
        // this the waiting thread would block forever. The future rethrows it in the test's own
        // thread instead.
        promise->set_exception(std::current_exception());
    }
}

// Routing that sends one domain direct: the reload faults of the stand-in core match on it.
AccountRoutingSnapshot routingWith(const std::string& domain) {
    AccountRoutingSnapshot routing;
    AccountRoutingRule rule;
    rule.id = 1;
    rule.domain = domain;
    rule.action = AccountRoutingAction::direct;
    routing.rules.push_back(rule);
    return routing;
}

// An executor for the awaitable members, as the model's would be.
class Caller {
public:
    // The work guard keeps run() from returning while no flow is pending, so the thread is there
    // for the first await and between later ones. The members are declared in the order context,
    // guard, thread because the thread uses the context as soon as it starts.
    Caller() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~Caller() {
        // Dropping the guard lets run() return once nothing is pending. Joining before that would
        // wait forever.
        work_.reset();
        thread_.join();
    }
    // Turns an awaitable into a blocking call. It must not be called from a flow that runs on this
    // context: the only thread that could finish the inner flow would then be the one waiting for
    // it.
    template <class T>
    T await(boost::asio::awaitable<T> flow) {
        std::promise<T> promise;
        auto future = promise.get_future();
        boost::asio::co_spawn(context_, fulfil(std::move(flow), &promise), boost::asio::detached);
        return future.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// One installation (bin/ with the signed manifest) and one user's support folder.
class Runtime : public ::testing::Test {
protected:
    // googletest makes a new fixture object for each test, so folders, ports and faults do not
    // carry over from one test to the next.
    void SetUp() override {
        const auto staged = testing::stageRuntime(dir.path(), kStage);
        bin = staged.bin;
        home = staged.home;
        support = staged.support;
        mixedPort = freeLoopbackPort();
    }
    // Runs after a failed ASSERT too, so a test that left early still has its service stopped
    // before the folder goes. A test that plays a killed application has reset the manager itself,
    // and then there is nothing to stop here.
    void TearDown() override {
        if (manager) (void)caller.await(manager->stopAsync(false));
        manager.reset();
    }

    // Built afresh on each call from the fixture's present fields. A test must therefore set
    // faults and controllerPorts before make(), since a manager that already exists does not see
    // later changes to them.
    RuntimeManagerOptions options() const {
        RuntimeManagerOptions result;
        result.supportDirectory = support;
        result.executableDirectory = bin;
        result.packaged = true;
        result.manifestKeys = trustedManifestKeys();
        result.language = [] { return std::string("en"); };
        // The core reloads files only under its home (or SAFE_PATHS).
        result.serviceEnvironment["HOME"] = home.string();
        for (const auto& [name, value] : faults) result.serviceEnvironment[name] = value;
        result.controllerPorts = controllerPorts;
        // The node checks and the core's own health check ask a closed loopback port.
        result.nodeProbeTargets = {"http://127.0.0.1:9/generate_204"};
        result.healthCheckTarget = "http://127.0.0.1:9/generate_204";
        return result;
    }
    // Replaces the manager, so a reference from an earlier make() dangles afterwards. A test that
    // makes a second one stops the first or deliberately drops it before.
    RuntimeManager& make(std::vector<std::string> probeURLs = {}) {
        auto o = options();
        // Checks through the core reach only loopback servers of the test.
        o.connectivityProbeURLs = std::move(probeURLs);
        // Only constructs the manager. No service runs until start().
        manager = std::make_unique<RuntimeManager>(o);
        return *manager;
    }
    // No node is selected, so the runtime takes the first of the list, "Tokyo 1". Each call builds
    // a new manifest object with the same contents: two requests are equal in text but do not
    // share a pointer.
    RuntimeStartRequest request(ProxyMode mode = ProxyMode::rule) const {
        RuntimeStartRequest r;
        r.mode = mode;
        r.manifest = std::make_shared<const boost::json::object>(boost::json::object{
            {"nodes", boost::json::array{testing::realityAndHysteriaNode("Tokyo 1"),
                                         testing::realityAndHysteriaNode("Osaka 2")}}});
        r.mixedPort = mixedPort;
        return r;
    }
    Status start(ProxyMode mode = ProxyMode::rule) {
        return caller.await(manager->startAsync(request(mode)));
    }
    // What the running manager renders for a reload of `manifest` with no routing, as the
    // active file then holds it.
    std::string renderedFor(ProxyMode mode, const SharedManifest& manifest,
                            const std::optional<ProxyNode>& selected) {
        // The text carries the controller's port and secret and the active scene, which belong to
        // the present run. The manager must therefore be running, and the result is only good for
        // comparing with a file of that same run.
        const auto running = caller.await(manager->snapshotAsync());
        config::RuntimeControllerFields fields;
        fields.activeControllerPort = running.activeControllerPort;
        fields.controllerSecret = running.controllerSecret;
        const config::CoreConfigRenderer renderer(fields, manager->options().configEnvironment);
        // The selection takes part twice: in making the node list and in choosing the node to run.
        // The same value has to go to both, as a different one would render another file than the
        // reload did.
        const auto nodes = config::RuntimeNodeChoice::manifestNodes(*manifest, selected);
        const auto node = config::RuntimeNodeChoice::selectRuntimeNode(nodes, selected);
        auto text = renderer.renderConfig(mode, running.activeProtocolScene, nodes, *node,
                                          mixedPort, false, {}, std::nullopt);
        // A failed rendering gives an empty string, which then shows up as a mismatch with the
        // active file and not as a crash.
        return text ? *text : std::string();
    }

    // Nothing of the runtime is left: no process of ours, nothing on its ports, no pid file,
    // no configuration copy.
    void expectNothingLeft(const RuntimeManager::Snapshot& before) {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(support)) {
            const auto name = entry.path().filename().string();
            // The active configuration is the one entry allowed to stay. Anything else directly in
            // the folder counts as left over, hidden files and subfolders included.
            if (name != "TAVRINService.yaml") left.push_back(name);
        }
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(left.empty()) << "left in the support folder: " << left.front();
        EXPECT_TRUE(platform::proc::tcpListeners(
                        {before.activeControllerPort, static_cast<int>(before.activeMixedPort)})
                        .empty());
        if (before.servicePID) {
            EXPECT_FALSE(platform::proc::isAlive(*before.servicePID));
        }
        // The pid check above covers the service alone. This scan also finds a process that is
        // ours but whose pid the snapshot does not name, such as a core that outlived its service.
        EXPECT_FALSE(ownProcessRuns());
    }
    // Looks through /proc and does not consult the pid files, so it also finds a process whose pid
    // file is already gone. Ownership is judged by this test's support and bin folders; entries
    // that give no pid are skipped.
    bool ownProcessRuns() const {
        const RuntimeOwnedFolders folders{support, bin};
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto pid = platform::proc::parsePID(entry.path().filename().string());
            if (pid && isOwnedServiceProcess(*pid, folders)) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order: the manager first, then the caller with its thread,
    // and this folder last, after everything that may still use paths in it.
    testing::TempDir dir;
    fs::path bin, home, support;
    int mixedPort = 0;
    std::map<std::string, std::string> faults;
    // These are the candidates a manager may choose its controller port from. Tests therefore read
    // the port in use from the snapshot, except where the list is cut to a single one.
    std::vector<int> controllerPorts = testing::freeLoopbackPorts(3);
    Caller caller;
    std::unique_ptr<RuntimeManager> manager;
};

// Walks one session from start to stop: start, hot reload, rollback, scene switch, stop. Each step
// builds on the state the one before left, so a failed step ends the test through ASSERT.
TEST_F(Runtime, StartsSelectsReloadsAndLeavesNothingWhenStopped) {
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();
    // Kept for the end of the test: after the stop it tells expectNothingLeft which ports and
    // which pid must be gone.
    const auto running = caller.await(runtime.snapshotAsync());
    EXPECT_TRUE(running.processRunning);
    ASSERT_TRUE(running.servicePID);
    EXPECT_TRUE(fs::exists(support / "TAVRINService.yaml"));
    EXPECT_FALSE(fs::exists(support / "TAVRINService.yaml.candidate"));
    EXPECT_EQ(testing::modeOf(support / "TAVRINService.yaml"), 0600u);
    // The pid file must name the very process the manager reports, as a later launch has only this
    // file and /proc to find the service by.
    EXPECT_EQ(readPIDFile(support / "TAVRINService.pid"), running.servicePID);

    // The node's scene group is selected in PROXY.
    EXPECT_TRUE(caller.await(runtime.activeNodeSelectionMatchesAsync("Tokyo 1")));
    EXPECT_EQ(caller.await(runtime.selectedProxyNameAsync("PROXY")), "TAVRIN · Tokyo 1 · 自动");
    auto totals = caller.await(runtime.traffic());
    ASSERT_TRUE(totals) << totals.error().localizedDescription;
    // The result has two layers. An error is a failed request, while success without a value means
    // that no reading was available. A running core has to give a real reading.
    EXPECT_TRUE(totals->has_value());
    EXPECT_TRUE(caller.await(runtime.isTunRunningAsync()));

    // A hot reload of another mode: the core takes it, the active file follows.
    const std::string before = testing::readFile(support / "TAVRINService.yaml");
    // The result of the reload keeps the bytes of the file it replaced. The rollback further down
    // works from that result, so it has to be kept until then.
    auto reloaded = caller.await(
        runtime.hotSwitchConnectedModeAsync(ProxyMode::global, ProxyMode::rule, request().manifest,
                                            std::nullopt, mixedPort, false, {}));
    ASSERT_TRUE(reloaded) << reloaded.error().localizedDescription;
    EXPECT_TRUE(reloaded->hadPreviousConfig);
    EXPECT_EQ(reloaded->exactPreviousConfig, before);
    EXPECT_NE(testing::readFile(support / "TAVRINService.yaml"), before);
    // In global mode traffic follows the GLOBAL group. It has to point at PROXY, or the node
    // chosen there would have no effect.
    EXPECT_EQ(caller.await(runtime.selectedProxyNameAsync("GLOBAL")), "PROXY");
    // ... and its rollback puts the exact bytes back.
    ASSERT_TRUE(caller.await(runtime.rollbackHotReloadAsync(*reloaded)));
    EXPECT_EQ(testing::readFile(support / "TAVRINService.yaml"), before);

    // The scene switch moves PROXY to another group of the same node.
    ASSERT_TRUE(caller.await(runtime.switchProtocolSceneAsync(ProtocolScene::game, "Tokyo 1")));
    EXPECT_EQ(caller.await(runtime.selectedProxyNameAsync("PROXY")), "TAVRIN · Tokyo 1 · 游戏");

    // The rollback and the scene switch have changed the run by now, so this also shows that a
    // stop after them still clears everything.
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
    expectNothingLeft(running);
    ASSERT_TRUE(caller.await(runtime.verifyCompleteShutdownAsync(mixedPort, 3s)));
    auto idle = caller.await(runtime.traffic());
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->has_value());
    // A stopped runtime reports a true reading of zero, unlike a core that runs but answers badly,
    // which gives no reading at all.
    EXPECT_EQ((*idle)->up + (*idle)->down, 0.0);
}

// A reload the core turns down must end with the old file in place and the old session still
// working.
TEST_F(Runtime, ARefusedReloadRestoresThePreviousConfiguration) {
    // The core refuses any configuration that routes this domain.
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "refuse-me.example";
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();
    const std::string before = testing::readFile(support / "TAVRINService.yaml");
    const auto routing = routingWith("refuse-me.example");
    auto reloaded = caller.await(runtime.hotReloadRoutingAsync(
        ProxyMode::rule, request().manifest, std::nullopt, mixedPort, false, routing));
    ASSERT_FALSE(reloaded);
    // This domain tells the caller that the reload failed but the previous configuration is in
    // force again. When the way back fails as well, the domain is RuntimeConfigRollbackFatal.
    EXPECT_EQ(reloaded.error().domain, "RuntimeConfigReloadRecovered");
    EXPECT_EQ(testing::readFile(support / "TAVRINService.yaml"), before);
    // The refusal must not cost the user the connection: the runtime still has to report itself as
    // running.
    EXPECT_TRUE(caller.await(runtime.isTunRunningAsync()));
    // The new text is tried from a candidate file beside the active one. A refused one must not
    // stay behind, as it holds a configuration nobody accepted.
    for (const auto& entry : fs::directory_iterator(support))
        EXPECT_EQ(entry.path().filename().string().find("candidate"), std::string::npos);
}

// The active file after a reload holds what the manager rendered for it, byte for byte, and a
// refused reload after it leaves those bytes alone.
TEST_F(Runtime, TheActiveFileTakesExactlyTheBytesTheCoreTookAndKeepsThemWhenRefused) {
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "refuse-me.example";
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();
    const fs::path active = support / "TAVRINService.yaml";
    const std::string started = testing::readFile(active);
    // Call it after the reload it is compared with, since renderedFor reads port, secret and scene
    // from the running manager.
    const auto rendered = [&](ProxyMode mode) {
        return renderedFor(mode, request().manifest, std::nullopt);
    };
    const auto expectOnlyTheActiveFile = [&] {
        for (const auto& entry : fs::directory_iterator(support)) {
            const auto name = entry.path().filename().string();
            // The two patterns cover temporary names made by adding a suffix to the active name
            // and by putting a dot before it. The copy named .tavrin-core- matches neither, as it
            // belongs there while the service runs.
            EXPECT_EQ(name.find("TAVRINService.yaml."), std::string::npos) << name;
            EXPECT_EQ(name.find(".TAVRINService.yaml"), std::string::npos) << name;
        }
    };

    auto reloaded = caller.await(runtime.hotReloadRoutingAsync(
        ProxyMode::global, request().manifest, std::nullopt, mixedPort, false, {}));
    ASSERT_TRUE(reloaded) << reloaded.error().localizedDescription;
    EXPECT_EQ(reloaded->exactPreviousConfig, started);
    const std::string global = rendered(ProxyMode::global);
    // Were the two texts the same, the next check would pass even if the reload had never touched
    // the file.
    ASSERT_NE(global, started);
    EXPECT_EQ(testing::readFile(active), global);
    EXPECT_EQ(testing::modeOf(active), 0600u);
    expectOnlyTheActiveFile();

    // Asks for rule mode together with the refused domain, so the turned-down text differs from
    // the active one in mode as well as in routing.
    auto refused = caller.await(runtime.hotReloadRoutingAsync(ProxyMode::rule, request().manifest,
                                                              std::nullopt, mixedPort, false,
                                                              routingWith("refuse-me.example")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, "RuntimeConfigReloadRecovered");
    // The file must go back to the last accepted bytes, those of the global reload, and not to the
    // ones the session started with.
    EXPECT_EQ(testing::readFile(active), global);
    EXPECT_EQ(testing::modeOf(active), 0600u);
    expectOnlyTheActiveFile();
}

// Nodes made for one act serve the next only while it brings the same manifest: another
// selected node, a new list and a refused reload in between each end in exactly the bytes
// rendered for what the act brought.
TEST_F(Runtime, EachReloadCarriesTheNodesOfTheManifestItBrings) {
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "refuse-me.example";
    RuntimeManager& runtime = make();
    // Kept in a variable so that the steps can bring the very manifest object the start used;
    // request().manifest would be a new object with equal contents.
    const auto started = request();
    ASSERT_TRUE(caller.await(runtime.startAsync(started))) << runtime.tail();
    const fs::path active = support / "TAVRINService.yaml";
    const auto manifestOf = [](std::initializer_list<const char*> names) {
        boost::json::array list;
        for (const char* name : names) list.push_back(testing::realityAndHysteriaNode(name));
        return std::make_shared<const boost::json::object>(
            boost::json::object{{"nodes", std::move(list)}});
    };
    // "Tokyo 1" stands second here, so selecting it later gives another result than selecting
    // nothing, which takes "Nagoya 3".
    const auto nagoya = manifestOf({"Nagoya 3", "Tokyo 1"});
    const auto kobe = manifestOf({"Kobe 4"});
    const auto osaka = ProxyNode::from(testing::realityAndHysteriaNode("Osaka 2"), "");
    const auto tokyo = ProxyNode::from(testing::realityAndHysteriaNode("Tokyo 1"), "");
    // One reload and the state it must leave. For a refused step the last two fields repeat those
    // of the step before it, because the active file does not move.
    struct Step {
        const char* what;
        SharedManifest manifest;
        std::optional<ProxyNode> selected;
        bool refused;
        // What the active file then holds.
        SharedManifest activeManifest;
        std::optional<ProxyNode> activeSelected;
    };
    // The order matters, as each step runs on what the earlier ones left. The Kobe list is refused
    // in the fourth step, so the file still holds the Nagoya list; the fifth selects "Tokyo 1"
    // from that list, and the sixth brings the same Kobe object again, which is now taken.
    const Step steps[] = {
        {"another node selected", started.manifest, osaka, false, started.manifest, osaka},
        {"the first node again", started.manifest, std::nullopt, false, started.manifest,
         std::nullopt},
        {"a new list", nagoya, std::nullopt, false, nagoya, std::nullopt},
        {"another list, refused", kobe, std::nullopt, true, nagoya, std::nullopt},
        {"the list before it", nagoya, tokyo, false, nagoya, tokyo},
        {"the refused list, taken", kobe, std::nullopt, false, kobe, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Only the routing decides whether the core refuses: a refused step adds the domain named
        // in the fault, the others send no rule at all.
        auto reloaded = caller.await(runtime.hotReloadRoutingAsync(
            ProxyMode::rule, step.manifest, step.selected, mixedPort, false,
            step.refused ? routingWith("refuse-me.example") : AccountRoutingSnapshot{}));
        // A plain EXPECT, so one wrong step is reported under its trace and the steps after it
        // still run.
        EXPECT_EQ(reloaded.ok(), !step.refused);
        EXPECT_EQ(testing::readFile(active),
                  renderedFor(ProxyMode::rule, step.activeManifest, step.activeSelected));
    }
}

// When the core dies during a reload there is nothing left to restore the old configuration in.
// The manager has to give up the session and clear it away itself.
TEST_F(Runtime, ACoreThatDiesDuringTheReloadIsStoppedCleanly) {
    faults["TAVRIN_CORE_FAULT_RELOAD_MATCH"] = "die-on-me.example";
    // With this action the match on the domain ends the core, where the other tests have it answer
    // with a refusal.
    faults["TAVRIN_CORE_FAULT_RELOAD_ACTION"] = "die";
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();
    // Taken before the reload, since the failure clears the session and with it the ports and the
    // pid to check.
    const auto running = caller.await(runtime.snapshotAsync());
    const auto routing = routingWith("die-on-me.example");
    auto reloaded = caller.await(runtime.hotReloadRoutingAsync(
        ProxyMode::rule, request().manifest, std::nullopt, mixedPort, false, routing));
    ASSERT_FALSE(reloaded);
    // Tells the caller that neither the new nor the old configuration is running, so the session
    // is over and a new start is needed.
    EXPECT_EQ(reloaded.error().domain, "RuntimeConfigRollbackFatal");
    EXPECT_EQ(reloaded.error().code, 67);
    EXPECT_FALSE(caller.await(runtime.isTunRunningAsync()));
    // The test has not asked for a stop at this point: the failed reload alone must have ended the
    // service and removed its files.
    expectNothingLeft(running);
}

TEST_F(Runtime, AServiceKilledAfterNoGraceLeavesNoCopy) {
    // The stop's SIGKILL follows its SIGTERM at once: the service gets no time to clean up.
    auto o = options();
    // Options are handed over when the manager is constructed, so this test builds its own instead
    // of using make().
    o.serviceGracePeriod = 0ms;
    manager = std::make_unique<RuntimeManager>(o);
    RuntimeManager& runtime = *manager;
    ASSERT_TRUE(start()) << runtime.tail();
    const auto running = caller.await(runtime.snapshotAsync());
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
    // The service cannot have removed its own copy of the configuration, so a clean folder here
    // shows that the manager sweeps up after it.
    expectNothingLeft(running);
}

TEST_F(Runtime, AForeignProgramOnTheMixedPortFailsTheStartAndIsNotSignalled) {
    // This test program is the foreign one: were it signalled, the test would end here.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(mixedPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    // Made without probe addresses: the start has to fail on the port before any traffic could be
    // checked.
    make();
    const auto started = start();
    ASSERT_FALSE(started);
    // The error has a code of its own and its text names the program that holds the port, so the
    // user can tell what to close.
    EXPECT_TRUE(started.error().is("Runtime", 49)) << started.error().localizedDescription;
    EXPECT_NE(started.error().localizedDescription.find("TAVRINRuntimeProcessTests"),
              std::string::npos)
        << started.error().localizedDescription;
    EXPECT_FALSE(fs::exists(support / "TAVRINService.yaml.candidate"));
    EXPECT_FALSE(ownProcessRuns());
    // The launch clean-up leaves it alone too.
    RuntimeManager::cleanupForAppLaunch(options(), mixedPort);
    // The port still cannot be bound, so the listener above survived both the failed start and the
    // clean-up.
    EXPECT_FALSE(canBindLoopback(mixedPort));
    ::close(fd);
}

// Plays an application that was killed and launched again: the first manager vanishes without a
// stop, and the clean-up of the next launch must find and end what it left.
TEST_F(Runtime, ALaunchAfterAKilledRunEndsItsServiceAndSweepsItsFiles) {
    {
        RuntimeManager& first = make();
        ASSERT_TRUE(start()) << first.tail();
        const auto running = caller.await(first.snapshotAsync());
        // The application is killed: its manager goes without stopping anything.
        manager.reset();
        ASSERT_TRUE(running.servicePID);
        ASSERT_TRUE(platform::proc::isAlive(*running.servicePID));
        // While the service runs, a copy whose name begins with .tavrin-core- lies in the folder.
        // Finding it first makes sure that the sweep below has something real to remove.
        bool copyFound = false;
        for (const auto& entry : fs::directory_iterator(support))
            copyFound |= entry.path().filename().string().rfind(".tavrin-core-", 0) == 0;
        EXPECT_TRUE(copyFound);
        // A copy a killed service could not remove, and pid files no one should trust.
        testing::writeFile(support / ".tavrin-core-stale.yaml", "secret: old\n");
        // The number is larger than a 32-bit pid can be (at most 2147483647), so it must be
        // rejected when read and not cut down to the pid of some other process.
        testing::writeFile(support / "TAVRINService.tun.pid", "99999999999\n");

        RuntimeManager::cleanupForAppLaunch(options(), mixedPort);
        // Polls for up to 50 × 100 ms, about five seconds, and leaves as soon as the process is
        // gone.
        for (int i = 0; i < 50 && platform::proc::isAlive(*running.servicePID); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(platform::proc::isAlive(*running.servicePID));
        // A second wait, as the core may need a little longer to end than the service whose pid
        // was watched above.
        for (int i = 0; i < 50 && ownProcessRuns(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ownProcessRuns());
        for (const char* name :
             {"TAVRINService.pid", "TAVRINService.tun.pid", ".tavrin-core-stale.yaml"})
            EXPECT_FALSE(fs::exists(support / name)) << name;
    }
    RuntimeManager& second = make();
    // Uses the same mixed port and folders as the killed run, so it succeeds only if the clean-up
    // really freed them.
    ASSERT_TRUE(start()) << second.tail();
}

// The same path can be spelled through the link or resolved. A service started under one spelling
// must still be recognised as ours when it is met under the other.
TEST_F(Runtime, ADataFolderBehindALinkKeepsAKilledRunsServiceOurs) {
    // The user's data folder is a link: every path the runtime is given runs through it.
    const fs::path share = home / ".local/share";
    fs::rename(share, home / "share-elsewhere");
    // A relative link target is resolved from the folder the link lies in: from .local,
    // "../share-elsewhere" leads to share-elsewhere in the home folder, where the data was just
    // moved.
    fs::create_directory_symlink("../share-elsewhere", share);
    // Makes sure the support folder is still reached, now through the link. Without this a wrong
    // link would look like a failure of the runtime.
    ASSERT_TRUE(fs::is_directory(support));
    {
        RuntimeManager& first = make();
        ASSERT_TRUE(start()) << first.tail();
        const auto running = caller.await(first.snapshotAsync());
        ASSERT_TRUE(running.servicePID);
        // Killed: its service and core keep running.
        manager.reset();
        // Without this check the test could pass for the wrong reason: were the processes not
        // recognised through the link, the wait below would end at once and report that nothing
        // runs.
        EXPECT_TRUE(ownProcessRuns());
        RuntimeManager::cleanupForAppLaunch(options(), mixedPort);
        for (int i = 0; i < 50 && ownProcessRuns(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(platform::proc::isAlive(*running.servicePID));
        EXPECT_FALSE(ownProcessRuns());
    }
    RuntimeManager& second = make();
    ASSERT_TRUE(start()) << second.tail();
}

// A pid in our file may belong to some other program by now. The clean-up has to look at the
// process itself before it signals, and drop the file either way.
TEST_F(Runtime, APIDFileOfAnotherProgramIsRemovedWithoutASignal) {
    platform::ProcessOptions sleeper;
    sleeper.executable = "/bin/sleep";
    sleeper.arguments = {"60"};
    auto other = platform::Process::spawn(sleeper);
    ASSERT_TRUE(other);
    testing::writeFile(support / "TAVRINService.pid", std::to_string(other->pid()) + "\n");
    // The second pid file is a link to the first, so it leads to the same foreign process and must
    // be removed as a link.
    fs::create_symlink(support / "TAVRINService.pid", support / "TAVRINService.tun.pid");
    RuntimeManager::cleanupForAppLaunch(options(), mixedPort);
    // tryWait gives a value once the child has ended. Success without a value therefore means that
    // the sleeper is still running and got no deadly signal.
    auto still = other->tryWait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value());
    EXPECT_FALSE(fs::exists(support / "TAVRINService.pid"));
    // symlink_status looks at the link itself. A plain exists() follows it, and as the target was
    // just removed it would say "gone" even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / "TAVRINService.tun.pid")));
}

// One stream is opened once and must go on delivering after the core it was connected to has been
// stopped and another one started.
TEST_F(Runtime, TheLogStreamFollowsTheCoreAcrossARestart) {
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();
    std::mutex lock;
    std::vector<std::string> lines;
    // Lines may arrive while the test reads the list, so both sides take the mutex. The callback
    // refers to the locals above, which have to outlive the stream.
    auto stream = runtime.connectionLogEvents([&](std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
    });
    // Waits for a total number of lines, not for new ones. The mutex is released before the
    // reload, so the callback can add the line that the reload causes. With 100 rounds of 50 ms it
    // gives up after five seconds plus the time of the reloads.
    const auto waitForLines = [&](std::size_t count) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard guard(lock);
                if (lines.size() >= count) return true;
            }
            // A reload makes the core log a line.
            (void)caller.await(runtime.hotReloadRoutingAsync(ProxyMode::rule, request().manifest,
                                                             std::nullopt, mixedPort, false, {}));
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(waitForLines(1));
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
    // Counted after the stop, so that asking for one line more can be met only by something that
    // arrived since then.
    std::size_t seen = 0;
    {
        std::lock_guard guard(lock);
        seen = lines.size();
    }
    ASSERT_TRUE(start()) << runtime.tail();
    EXPECT_TRUE(waitForLines(seen + 1));
    // One connection for each of the two runs at least. More are allowed, as the stream may need
    // several tries while the core is down.
    EXPECT_GE(stream->connections(), 2);
    // Ends the stream while the mutex and the list its callback uses still exist.
    stream.reset();
}

// Each stop leaves the controller port's last connections waiting out their close; a quick
// toggle must still find the port the app itself just released, even with one candidate.
TEST_F(Runtime, ARestartRightAfterAStopTakesTheReleasedControllerPortAgain) {
    // Replaced before make(), which copies the list into the options. With a single candidate the
    // manager cannot avoid the problem by moving to another port.
    controllerPorts = testing::freeLoopbackPorts(1);
    RuntimeManager& runtime = make();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(start()) << "round " << round << "\n" << runtime.tail();
        EXPECT_EQ(caller.await(runtime.snapshotAsync()).activeControllerPort, controllerPorts[0]);
        // Asks the controller for something in every round, so there has been a connection on its
        // port whose close can get in the way of the next start.
        auto totals = caller.await(runtime.traffic());
        ASSERT_TRUE(totals) << totals.error().localizedDescription;
        ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
    }
}

TEST_F(Runtime, ACoreThatAnswersBadlyIsBoundedAndReportedClearly) {
    // The core is given the path once, through its environment, and the file then decides which
    // answers go wrong. So one running session can be led through many faults by rewriting the
    // file.
    const fs::path faultFile = dir.path() / "faults";
    testing::writeFile(faultFile, "");
    faults["TAVRIN_CORE_FAULT_FILE"] = faultFile.string();
    RuntimeManager& runtime = make();
    ASSERT_TRUE(start()) << runtime.tail();

    // A hiccup of the counters is no reading, never a reset to zero: neither a 5xx nor a 2xx
    // whose body is no object.
    for (const char* fault : {"status /connections 503\n", "garbage /connections\n"}) {
        testing::writeFile(faultFile, fault);
        auto hiccup = caller.await(runtime.traffic());
        // Both layers count: the call succeeds, but carries no reading. A zero here would look
        // like counters that had started again.
        ASSERT_TRUE(hiccup) << fault;
        EXPECT_FALSE(hiccup->has_value()) << fault;
    }
    testing::writeFile(faultFile, "");
    // With the fault gone the very next call must give a reading again; a hiccup leaves no lasting
    // mark.
    auto healthy = caller.await(runtime.traffic());
    ASSERT_TRUE(healthy);
    EXPECT_TRUE(healthy->has_value());

    for (const char* fault : {"garbage /proxies\n", "truncate /proxies\n", "huge /proxies\n"}) {
        testing::writeFile(faultFile, fault);
        // An unreadable, cut off or oversized answer gives no name at all, so the caller never
        // acts on part of one.
        EXPECT_EQ(caller.await(runtime.selectedProxyNameAsync("PROXY")), std::nullopt) << fault;
    }
    testing::writeFile(faultFile, "huge /connections\n");
    auto huge = caller.await(runtime.traffic());
    // Unlike the hiccups above, an answer that breaks the size limit is an error and not merely a
    // missing reading.
    EXPECT_FALSE(huge) << "a 100 MB answer was read whole";

    // A controller that never answers: the ping gives up within its wait.
    testing::writeFile(faultFile, "hang /version\n");
    const auto askedAt = std::chrono::steady_clock::now();
    // The ping is a plain blocking call, so it is run on the manager's own queue like its other
    // work and only its result is awaited.
    auto block = [&runtime] { return runtime.controllerPing(); };
    EXPECT_FALSE(caller.await(runtime.runOnRuntimeQueue(block)));
    // The limit is generous on purpose: it tells a bounded wait from an endless one without
    // depending on the speed of the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 5s);

    testing::writeFile(faultFile, "status /proxies 500\n");
    auto refused = caller.await(runtime.runOnRuntimeQueue(
        [&runtime] { return runtime.selectProxyGroup("PROXY", "x", false); }));
    ASSERT_FALSE(refused);
    // The controller's HTTP status becomes the error's code, here 500, and the text repeats it for
    // the user.
    EXPECT_TRUE(refused.error().is("Runtime", 500));
    EXPECT_EQ(refused.error().localizedDescription, "Controller returned 500");

    // The faults are cleared first, so the stop talks to a controller that answers normally.
    testing::writeFile(faultFile, "");
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
}

TEST_F(Runtime, TrafficChecksGoThroughTheMixedPortAndNameWhatFailed) {
    auto server = standins::LoopbackHTTPServer::start({});
    ASSERT_TRUE(server);
    (*server)->route("GET", "/generate_204", [](const standins::StandinRequest&) {
        return standins::StandinResponse::text(204, "");
    });
    // A loopback port that was just found free has no listener, so a connection to it is refused.
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/generate_204";
    const std::string live = (*server)->baseURL() + "/generate_204";

    // The dead address comes first: the check must go on to the next one after a failure and not
    // give up at once.
    RuntimeManager& runtime = make({dead, live});
    auto notRunning = caller.await(runtime.probeNode("Tokyo 1", 800));
    ASSERT_FALSE(notRunning);
    // Before any start the node check must name the real cause, that the service is not running,
    // and not report a failure of the node.
    EXPECT_TRUE(notRunning.error().is("Runtime", 20));
    EXPECT_EQ(notRunning.error().localizedDescription, "TAVRINService is not running");

    ASSERT_TRUE(start()) << runtime.tail();
    auto checked = caller.await(runtime.verifyMixedPortTraffic(2500));
    EXPECT_TRUE(checked) << checked.error().localizedDescription;
    // A success alone could come from a check that never went out. The request recorded by the
    // server shows that traffic really arrived.
    EXPECT_FALSE((*server)->requests().empty());
    auto status = caller.await(runtime.diagnoseHTTPViaTun(live, 2500, true));
    ASSERT_TRUE(status) << status.error().localizedDescription;
    EXPECT_EQ(*status, 204);

    // The node itself does not exist: the core's delay test fails and says so.
    auto probed = caller.await(runtime.probeNode("Tokyo 1", 800));
    ASSERT_FALSE(probed);
    // Code 20 is the error for a stopped service. Any other code shows that the check got past
    // that point and failed on the node.
    EXPECT_NE(probed.error().code, 20);
    EXPECT_FALSE(probed.error().localizedDescription.empty());
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));

    // The new manager takes the place of the first, which was stopped just before; the reference
    // runtime must not be used from here on. Both addresses are dead now, so no fallback is left.
    RuntimeManager& failing = make({dead, dead});
    ASSERT_TRUE(start()) << failing.tail();
    auto failed = caller.await(failing.verifyMixedPortTraffic(800));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is("Runtime", 52));
    // The core's own output names the cause, which wins over the list of failures.
    EXPECT_EQ(failed.error().localizedDescription, "The node port refused the connection");
}

// The helper's part of a full-traffic session, played by this program: it runs the build's
// service with the configuration it was sent (as the user here; the helper runs it as root)
// and reports its pid and output as the helper's status does.
class LocalTunService final : public PrivilegedTunService {
public:
    LocalTunService(fs::path bin, fs::path folder)
        : bin_(std::move(bin)), folder_(std::move(folder)) {}
    // Joins the reader threads through stop(), as destroying a thread that is still joinable ends
    // the program. It also counts as a stop, so tests read the counter while the object lives.
    ~LocalTunService() override { (void)stop(); }

    Result<pid_t> start(const std::string& configuration) override {
        std::lock_guard guard(lock_);
        // Recorded before a possible refusal, so a test can see what was sent even when the start
        // fails.
        received.push_back(configuration);
        if (failStart) return Error("TunHelperError", 3, "refused");
        fs::create_directories(folder_);
        const fs::path config = folder_ / "runtime.yaml";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the service is started with it.
        std::ofstream(config) << configuration;
        platform::ProcessOptions options;
        options.executable = (bin_ / "TAVRINService").string();
        // The service is told this program's pid as its parent's, since this program plays the
        // helper that would have launched it.
        options.arguments = {"--parent-pid", std::to_string(::getpid()),
                             "-d",           folder_.string(),
                             "-f",           config.string()};
        options.standardOutput = platform::StdioMode::pipe;
        options.standardError = platform::StdioMode::pipe;
        auto child = platform::Process::spawn(options);
        if (!child) return child.takeError();
        child_ = std::move(*child);
        // Each pipe is shared with the thread that reads it, so it stays open until that thread is
        // done, although this list goes at the end of the function.
        std::vector<std::shared_ptr<platform::UniqueFd>> streams;
        streams.push_back(std::make_shared<platform::UniqueFd>(child_->takeStandardOutput()));
        streams.push_back(std::make_shared<platform::UniqueFd>(child_->takeStandardError()));
        for (auto& stream : streams) {
            readers_.emplace_back([this, stream] {
                char buffer[4096];
                // Reads until the pipe reports its end or an error, which happens once no process
                // holds the writing side any more. Reading all the time also keeps the service
                // from blocking on a full pipe.
                for (ssize_t n; (n = ::read(stream->get(), buffer, sizeof buffer)) > 0;) {
                    std::lock_guard g(lock_);
                    log_.append(buffer, static_cast<std::size_t>(n));
                }
            });
        }
        return child_->pid();
    }
    Status stop() override {
        std::unique_lock guard(lock_);
        ++stops;
        if (child_ && child_->running()) (void)child_->terminate(std::chrono::milliseconds(2000));
        // The readers need the same mutex to store their last output. Joining them while holding
        // it would wait forever.
        guard.unlock();
        for (auto& reader : readers_) reader.join();
        // Cleared so that a second stop, from a test or from the destructor, finds no thread to
        // join twice.
        readers_.clear();
        return {};
    }
    Result<PrivilegedStatus> status() override {
        std::lock_guard guard(lock_);
        // An empty status has neither a pid nor output: to the manager the session looks as if it
        // had ended, whatever the child is really doing.
        if (reportGone) return PrivilegedStatus{};
        // Collects the exit of a child that has ended, so that the next line does not report it as
        // running. A pid of 0 stands for no process.
        if (child_) (void)child_->tryWait();
        return PrivilegedStatus{child_ && child_->running() ? child_->pid() : 0, log_};
    }
    void disconnect() override { ++disconnects; }
    std::string output() {
        std::lock_guard guard(lock_);
        return log_;
    }

    std::vector<std::string> received;
    bool failStart = false;
    bool reportGone = false;
    int stops = 0;
    int disconnects = 0;

private:
    fs::path bin_, folder_;
    std::mutex lock_;
    std::optional<platform::Process> child_;
    std::vector<std::thread> readers_;
    std::string log_;
};

class TunRuntime : public Runtime {
protected:
    RuntimeManager& makeTun() {
        // The session gets a folder apart from the support folder, so the copy of the
        // configuration holding the real secret does not mix with the app's own files.
        helper = std::make_shared<LocalTunService>(bin, dir.path() / "helper-session");
        auto o = options();
        o.connectivityProbeURLs = {};
        o.privilegedService = helper;
        manager = std::make_unique<RuntimeManager>(o);
        return *manager;
    }
    // This overload hides the start() of the base fixture, so tests here always name the mode and
    // a log. The log may be null; otherwise it must outlive the messages of the session.
    Status start(ProxyMode mode, std::vector<std::string>* log) {
        auto r = request(mode);
        r.onLog = [log](std::string_view level, std::string_view message) {
            if (log) log->push_back(std::string(level) + ": " + std::string(message));
        };
        return caller.await(manager->startAsync(r));
    }
    std::shared_ptr<LocalTunService> helper;
};

TEST_F(TunRuntime, StartsThroughTheHelperWithTheSessionsSecretOnly) {
    RuntimeManager& runtime = makeTun();
    std::vector<std::string> log;
    ASSERT_TRUE(start(ProxyMode::tun, &log)) << runtime.tail();
    const auto snapshot = caller.await(runtime.snapshotAsync());
    EXPECT_TRUE(snapshot.usesPrivilegedHelper);
    ASSERT_TRUE(snapshot.privilegedPID);
    // This flag speaks only of a service the manager launched itself. In a full-traffic session
    // the process belongs to the helper and appears as privilegedPID.
    EXPECT_FALSE(snapshot.processRunning);
    // The helper got the real secret; the file on disk keeps the placeholder.
    ASSERT_EQ(helper->received.size(), 1u);
    EXPECT_NE(helper->received[0].find("secret: " + snapshot.controllerSecret + "\n"),
              std::string::npos)
        << helper->received[0];
    EXPECT_EQ(helper->received[0].find(PrivilegedControllerCredentials::persistedPlaceholder),
              std::string::npos);
    // What the app sends is what the helper admits.
    auto admitted = helper::TunConfiguration::validate(helper->received[0]);
    EXPECT_TRUE(admitted) << helper->received[0];
    const std::string active = testing::readFile(support / "TAVRINService.yaml");
    EXPECT_NE(active.find(PrivilegedControllerCredentials::persistedPlaceholder),
              std::string::npos);
    EXPECT_EQ(active.find(snapshot.controllerSecret), std::string::npos);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "info: Full Traffic (TUN) started through the approved background service"),
              log.end());
    // The output of the helper's service reaches the app's log with a prefix of its own, so what
    // the core says about its device can be read there too.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("TAVRINService: ") != std::string::npos &&
               line.find("[TUN] Tun adapter listening at:") != std::string::npos;
    }));

    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
    // The core switched its device off before the session was stopped.
    EXPECT_NE(helper->output().find("[TUN] Tun adapter closed"), std::string::npos);
    // Exactly one stop and one disconnect: ending the session must not be repeated, and the
    // connection to the helper must not stay open after it.
    EXPECT_EQ(helper->stops, 1);
    EXPECT_EQ(helper->disconnects, 1);
    const auto after = caller.await(runtime.snapshotAsync());
    EXPECT_FALSE(after.usesPrivilegedHelper);
    EXPECT_FALSE(after.privilegedPID);
}

// After a failed full-traffic start the helper may still hold something. The next start in another
// mode has to clear that first, and must not carry on with the state of the failed one.
TEST_F(TunRuntime, AFailedStartIsReportedAndTheNextRuleStartStopsItFirst) {
    struct Case {
        const char* what;
        bool failStart;
        bool reportGone;
        std::string text;
    };
    // The first case fails in the helper's start() itself. In the second the start succeeds, but
    // the status shows no process, so the manager has to notice the loss while it waits.
    for (const auto& c : {Case{"the helper refuses", true, false, "refused"},
                          Case{"the session is gone at once", false, true,
                               "TAVRINService exited during TUN startup"}}) {
        SCOPED_TRACE(c.what);
        RuntimeManager& runtime = makeTun();
        helper->failStart = c.failStart;
        helper->reportGone = c.reportGone;
        auto failed = start(ProxyMode::tun, nullptr);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().localizedDescription.find(c.text), std::string::npos)
            << failed.error().localizedDescription;
        // A rule start after it stops the helper's side and runs with a secret of its own.
        helper->reportGone = false;
        // failStart is still set in the first case, so this can only succeed by launching the
        // service directly and not through the helper's start().
        ASSERT_TRUE(start(ProxyMode::rule, nullptr)) << runtime.tail();
        const auto snapshot = caller.await(runtime.snapshotAsync());
        EXPECT_FALSE(snapshot.usesPrivilegedHelper);
        EXPECT_TRUE(snapshot.processRunning);
        // At least one, not exactly one, because the failed start may already have stopped the
        // session before this start does so again.
        EXPECT_GE(helper->stops, 1);
        const std::string active = testing::readFile(support / "TAVRINService.yaml");
        // Here the service reads the active file directly, so the file must hold a working secret.
        // The placeholder is only for sessions where the helper gets the secret separately.
        EXPECT_EQ(active.find(PrivilegedControllerCredentials::persistedPlaceholder),
                  std::string::npos);
        ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
        manager.reset();
    }
}

// A runtime started by root cannot be signalled by the user, so it is told through files in the
// support folder: the keep file goes and a stop file appears.
TEST_F(TunRuntime, ARuleStartFirstTellsAnOlderRootRuntimeToLetGo) {
    RuntimeManager& runtime = makeTun();
    testing::writeFile(support / "TAVRINService.tun.keep", "keep\n");
    auto r = request(ProxyMode::rule);
    // The message has to go out without any password prompt, so the prompt is forbidden here.
    r.allowAdministratorPromptForPortCleanup = false;
    ASSERT_TRUE(caller.await(runtime.startAsync(r))) << runtime.tail();
    EXPECT_FALSE(fs::exists(support / "TAVRINService.tun.keep"));
    EXPECT_EQ(testing::readFile(support / "TAVRINService.tun.stop"), "stop\n");
    EXPECT_EQ(helper->stops, 0);  // no session of the helper was involved
    ASSERT_TRUE(caller.await(runtime.stopAsync(false)));
}

// Stands in for the administrator's clean-up program: the port holder ends when it runs.
class RecordingAdministrator final : public AdministratorRunner {
public:
    explicit RecordingAdministrator(std::function<void()> onRun) : onRun_(std::move(onRun)) {}
    Status run(const fs::path&, const std::vector<std::string>& arguments) override {
        // Kept so that a test can tell whether the administrator was asked at all. The program is
        // not run; the callback stands for its effect.
        calls.push_back(arguments);
        onRun_();
        return {};
    }
    std::vector<std::vector<std::string>> calls;

private:
    std::function<void()> onRun_;
};

// An older root-run runtime nobody tracks any more that takes the mixed port while the core is
// still starting (after the start found the ports free), as a session being torn down late
// does. It lets go when told through its stop file, or when the administrator ends it.
class LatePortHolder {
public:
    LatePortHolder(fs::path support, int port, bool obeysStopFile)
        : support_(std::move(support)),
          port_(port),
          obeysStopFile_(obeysStopFile),
          thread_([this] { run(); }) {}
    // Tells the thread to end before joining, which would otherwise last until the stop file
    // appears or the deadline passes.
    ~LatePortHolder() {
        end();
        thread_.join();
    }
    void end() {
        // Only sets a flag. The port is closed by the thread at its next look, up to about 5 ms
        // later, so whoever calls this must still wait for the port.
        std::lock_guard guard(lock_);
        ended_ = true;
    }
    bool tookPort() const { return took_; }
    bool letGoOnStopFile() const { return letGoOnStopFile_; }

private:
    bool ended() {
        std::lock_guard guard(lock_);
        return ended_;
    }
    void run() {
        // The service's pid file appears once it is launched, before its core listens.
        while (!ended() && !fs::exists(support_ / "TAVRINService.pid"))
            std::this_thread::sleep_for(1ms);
        // The test may be over before a service was ever launched. In that case the port is not
        // touched.
        if (ended()) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Tells the test whether the clash it wants really took place. Without it a start that met
        // no obstacle would pass as a successful retry.
        took_ = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 4) == 0;
        // Lets go by itself after 30 seconds, so a manager that never tells the holder to stop
        // meets a slow failure and not a port that stays taken.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            if (obeysStopFile_ && fs::exists(support_ / "TAVRINService.tun.stop")) {
                // Set before the port is closed, so a start that succeeds on the freed port is
                // sure to be followed by the right answer to letGoOnStopFile().
                letGoOnStopFile_ = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
    }

    fs::path support_;
    int port_;
    bool obeysStopFile_;
    std::mutex lock_;
    bool ended_ = false;
    std::atomic<bool> took_{false};
    std::atomic<bool> letGoOnStopFile_{false};
    // Declared last, because the thread starts during construction and uses the members above it,
    // which must be initialised by then.
    std::thread thread_;
};

TEST_F(Runtime, APortTakenByAStaleRootRuntimeIsFreedAndTheStartSucceedsOnRetry) {
    struct Case {
        const char* what;
        bool allowPrompt;
        bool obeysStopFile;
    };
    // Each way of freeing the port is tried alone: first the stop file with the prompt forbidden,
    // then the administrator with a holder that ignores the stop file.
    for (const auto& c : {Case{"the old runtime obeys its stop file", false, true},
                          Case{"only the administrator can end it", true, false}}) {
        SCOPED_TRACE(c.what);
        // A stop file left by the case before would satisfy the check at the end, and would make
        // an obedient holder let go at once.
        fs::remove(support / "TAVRINService.tun.stop");
        // The core takes a moment before it listens: the holder gets there first.
        faults["TAVRIN_CORE_FAULT_LISTEN_DELAY_MS"] = "400";
        // Running before the start, but it waits for the pid file. So the start's own check finds
        // the port free, and the holder looks every 1 ms while the core waits 400 ms before it
        // listens.
        LatePortHolder holder(support, mixedPort, c.obeysStopFile);
        // The administrator's run only ends the holder, so in the second case the port comes free
        // exactly because the prompt was used.
        auto administrator = std::make_shared<RecordingAdministrator>([&] { holder.end(); });
        auto o = options();
        o.connectivityProbeURLs = {};
        o.administrator = administrator;
        manager = std::make_unique<RuntimeManager>(o);
        auto r = request(ProxyMode::rule);
        r.allowAdministratorPromptForPortCleanup = c.allowPrompt;
        ASSERT_TRUE(caller.await(manager->startAsync(r))) << manager->tail();
        EXPECT_TRUE(holder.tookPort());
        EXPECT_TRUE(caller.await(manager->snapshotAsync()).processRunning);
        // A running process is not enough: the core's own message shows that it got the mixed port
        // in the end.
        EXPECT_NE(manager->tail().find("Mixed(http+socks) proxy listening at"), std::string::npos)
            << manager->tail();
        // The retry told the old runtime to stop, and asked the administrator only if allowed.
        EXPECT_EQ(testing::readFile(support / "TAVRINService.tun.stop"), "stop\n");
        // The flag must match the case. In the second one the holder has to be ended by the
        // administrator and not by its stop file.
        EXPECT_EQ(holder.letGoOnStopFile(), c.obeysStopFile);
        EXPECT_EQ(administrator->calls.empty(), !c.allowPrompt);
        ASSERT_TRUE(caller.await(manager->stopAsync(false)));
        // The manager goes first, before the administrator and the holder whose callback it could
        // still reach.
        manager.reset();
    }
}

}  // namespace
}  // namespace tavrin::runtime
