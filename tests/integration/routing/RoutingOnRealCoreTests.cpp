// Routing edits applied by the model to the real TAVRINService and stand-in TAVRINCore, through
// the bridge, on the switches' rig.
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "integration/connection/ConnectRoadRig.hpp"
#include "integration/connection/ModeSwitchFixture.hpp"
#include "integration/standins/CoreProcess.hpp"
#include "support/RequiredTools.hpp"

#include <csignal>
#include <random>

namespace tavrin::testing {
namespace {

class RoutingOnRealCore : public ModeSwitchFixture {
protected:
    // Connected in rule mode as a guest.
    void connectAsGuest() {
        makeModel();
        model->guest().applyGuestAuthorization(GuestAuthorization{});
        connect(ProxyMode::rule);
    }
    std::string activeFile() const { return readFile(support / "TAVRINService.yaml"); }
    // The core's own list ("DomainSuffix,example.com,DIRECT").
    std::vector<std::string> coreRules() {
        const auto endpoint = manager->snapshot();
        const auto reply =
            core::httpRequest(static_cast<std::uint16_t>(endpoint.activeControllerPort), "GET",
                              "/rules", {{"Authorization", "Bearer " + endpoint.controllerSecret}});
        std::vector<std::string> rules;
        auto parsed = json::parseJSON(reply.body);
        if (reply.status != 200 || !parsed || !parsed->is_object()) return rules;
        for (const auto& rule : json::asArray(parsed->as_object().if_contains("rules"))) {
            const auto& object = json::asObject(rule);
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

    // A DIRECT rule for a fresh program name reaches the core, and a real child of that name
    // asking for a host only the rule decides has its dial chosen by it (the name does not
    // resolve; the core's line says which rule chose the dial).
    void expectAProgramRuleDecidesTheChildsDial() {
        std::random_device seed;
        const std::string program = "RoutingChild" + std::to_string(seed() % 1000000);
        act(R"({"act":"applicationRoutingAdd","applicationDisplayName":"Child","applicationProcessName":")" +
            program + R"(","action":"DIRECT"})");
        EXPECT_EQ(toast(), "Application routing rules saved.") << manager->tail();
        EXPECT_TRUE(coreHasRule("Process," + program + ",DIRECT")) << manager->tail();

        const fs::path fixture =
            fs::read_symlink("/proc/self/exe").parent_path() / "TAVRINProxyClientFixture";
        const fs::path child = dir.path() / program;
        fs::copy_file(fixture, child);
        platform::ProcessOptions options;
        options.executable = child.string();
        options.arguments = {std::to_string(mixedPort), "routing-child.invalid:80", "/"};
        auto spawned = platform::Process::spawn(options);
        ASSERT_TRUE(spawned);
        EXPECT_TRUE(standins::LoopbackHTTPServer::waitUntil([&] {
            return manager->tail().find("dial DIRECT (match Process/" + program + ")") !=
                   std::string::npos;
        })) << manager->tail();
        ::kill(spawned->pid(), SIGKILL);
        (void)spawned->wait();
    }
};

TEST_F(RoutingOnRealCore, AGuestEditReachesTheRunningCore) {
    if (ranUnprivileged()) return;
    connectAsGuest();
    act(R"({"act":"routingUpsert","domain":"https://Shop.Example.com/cart","action":"direct"})");
    EXPECT_EQ(model->state().routingSyncState, "local") << toast() << manager->tail();
    EXPECT_TRUE(coreHasRule("DomainSuffix,shop.example.com,DIRECT")) << manager->tail();
    EXPECT_NE(activeFile().find("DOMAIN-SUFFIX,shop.example.com,DIRECT"), std::string::npos);
    EXPECT_TRUE(model->state().connected);
}

// A user's direct rule for the check's own host does not steer the check: the core still sends
// it through the proxy (a check sent direct where direct cannot reach fails every connect).
TEST_F(RoutingOnRealCore, ADirectRuleForTheCheckHostLeavesTheCheckOnTheProxy) {
    if (ranUnprivileged()) return;
    makeModel();
    // A named check target first: it resolves nowhere, so the check goes on to the loopback
    // target; the core's line for it names the rule that chose its dial.
    runtime::RuntimeManagerOptions options = manager->options();
    options.connectivityProbeURLs.insert(options.connectivityProbeURLs.begin(),
                                         "http://check-host.invalid:9/generate_204");
    manager = std::make_shared<runtime::RuntimeManager>(std::move(options));
    model->connection().setRuntimeManager(manager);
    model->guest().applyGuestAuthorization(GuestAuthorization{});
    connect(ProxyMode::rule);
    act(R"({"act":"routingUpsert","domain":"check-host.invalid","action":"direct"})");
    EXPECT_EQ(model->state().routingSyncState, "local") << toast() << manager->tail();
    EXPECT_TRUE(model->state().connected);
    const std::string file = activeFile();
    const auto check = file.find("DOMAIN,check-host.invalid,PROXY");
    ASSERT_NE(check, std::string::npos) << file;
    EXPECT_LT(check, file.find("DOMAIN-SUFFIX,check-host.invalid,DIRECT"));
    EXPECT_TRUE(standins::LoopbackHTTPServer::waitUntil([&] {
        return manager->tail().find("(match Domain/check-host.invalid)") != std::string::npos;
    })) << manager->tail();
    EXPECT_EQ(manager->tail().find("(match DomainSuffix/check-host.invalid)"), std::string::npos)
        << manager->tail();
}

TEST_F(RoutingOnRealCore, AFailedTrafficCheckPutsTheExactPreviousFileBack) {
    if (ranUnprivileged()) return;
    faults["TAVRIN_CORE_FAULT_BREAK_MIXED_AFTER_RELOAD"] = "1";
    connectAsGuest();
    const std::string before = activeFile();
    const AccountRoutingSnapshot routingBefore = model->state().routing;
    act(R"({"act":"routingUpsert","domain":"broken.example.com","action":"direct"})");
    EXPECT_EQ(activeFile(), before);
    EXPECT_EQ(model->state().routing, routingBefore);
    EXPECT_FALSE(coreHasRule("DomainSuffix,broken.example.com,DIRECT"));
    EXPECT_TRUE(model->state().connected);
    EXPECT_EQ(json::text(model->state().toast.if_contains("level")), "err");
    EXPECT_TRUE(
        logged("warn", "Candidate validation failed. The exact previous config was restored."));
}

TEST_F(RoutingOnRealCore, AProgramRuleDecidesTheRenamedChildsConnection) {
    if (ranUnprivileged()) return;
    connectAsGuest();
    expectAProgramRuleDecidesTheChildsDial();
}

// Global mode with a program rule: the core runs by rules, the program's first and everything
// else to the global group.
TEST_F(RoutingOnRealCore, InGlobalModeAProgramDirectRuleIsHonoured) {
    if (ranUnprivileged()) return;
    makeModel();
    model->guest().applyGuestAuthorization(GuestAuthorization{});
    connect(ProxyMode::global);
    expectAProgramRuleDecidesTheChildsDial();
    EXPECT_EQ(model->state().selectedMode, ProxyMode::global);
    const std::string file = activeFile();
    EXPECT_NE(file.find("\nmode: rule\n"), std::string::npos) << file;
    EXPECT_NE(file.find("- MATCH,GLOBAL"), std::string::npos) << file;
    EXPECT_TRUE(coreHasRule("Match,,GLOBAL")) << manager->tail();
}

// Signed in at the stand-in service, connecting through the page's toggle on the connect road.
class RoutingAtConnect : public RoutingOnRealCore {
protected:
    void SetUp() override {
        RoutingOnRealCore::SetUp();
        if (ranUnprivileged() || IsSkipped() || HasFatalFailure()) return;
        TAVRIN_REQUIRE_TOOLS("v2ray", "trojan");
        Status started = road.start(dir.path());
        ASSERT_TRUE(started) << started.error().localizedDescription;
        road.makeModel(*this);
        act(ConnectRoadRig::loginAct());
        ASSERT_TRUE(model->signedIn()) << model->state().errorMessage;
    }
    // Another device's edit: straight into the service's store, no revision check.
    void editElsewhere(const std::string& domain) {
        auto& service = road.standin();
        const auto user = service.accounts().userByEmail(ConnectRoadRig::email);
        ASSERT_TRUE(user);
        (void)service.routingRules().upsertRule(user->id, domain, "direct", std::nullopt);
    }
    void toggle() {
        ASSERT_TRUE(
            actor.runUntil([&] { return !model->state().loading; }, std::chrono::seconds(20)));
        act(R"({"act":"toggle"})");
    }

    ConnectRoadRig road;
};

TEST_F(RoutingAtConnect, AnEditFromAnotherDeviceBeforeConnectReachesTheCoreOnceConnected) {
    if (ranUnprivileged()) return;
    ASSERT_TRUE(actor.runUntil([&] { return model->state().routingSyncState == "synced"; },
                               std::chrono::seconds(20)))
        << model->state().routingSyncState;
    const auto revision = model->state().routing.revision;
    editElsewhere("elsewhere.example.com");
    model->set(&AppState::selectedMode, ProxyMode::rule);
    toggle();
    ASSERT_TRUE(model->state().connected) << model->state().errorMessage << manager->tail();
    // The check runs once the connection is up and applies the newer revision to the core.
    EXPECT_TRUE(actor.runUntil(
        [&] {
            return model->state().routing.revision > revision &&
                   model->state().routingSyncState == "synced" &&
                   coreHasRule("DomainSuffix,elsewhere.example.com,DIRECT");
        },
        std::chrono::seconds(20)))
        << model->state().routingSyncState << manager->tail();
    toggle();
    EXPECT_FALSE(model->state().connected);
}

}  // namespace
}  // namespace tavrin::testing
