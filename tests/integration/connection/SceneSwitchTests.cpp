// The protocol scene switch of a running connection through the bridge, against the real
// service and the stand-in core with its fault switches.
#include "integration/connection/ModeSwitchFixture.hpp"

namespace tavrin::testing {
namespace {

using SceneSwitch = ModeSwitchFixture;

// The two group names share the node part and differ in the last word alone, so comparing one with
// the proxy the core has selected tells which scene's group is running. The comparison is exact,
// so the strings must match the names the core is given character for character.
constexpr const char* automaticGroup = "TAVRIN · Tokyo 1 · 自动";
constexpr const char* gameGroup = "TAVRIN · Tokyo 1 · 游戏";

// Gives "" both when the key is absent and when its value is not a string, so an expected "" means
// that no scene name was stored.
std::string storedScene(AppModel& model) {
    const auto value = model.settings().value("tavrin.protocol_scene");
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The scene goes into the JSON unescaped, so pass a plain word without quotes or backslashes. The
// tests read the model straight after this returns and so count on act having carried the switch
// to its end.
void switchScene(ModeSwitchFixture& fixture, std::string_view scene) {
    fixture.act(R"({"act":"scene","scene":")" + std::string(scene) + R"("})");
}

TEST_F(SceneSwitch, TheRunningCoreMovesToTheNodesGroupOfTheScene) {
    if (ranUnprivileged()) return;
    makeModel();
    connect(ProxyMode::rule);
    ASSERT_EQ(run(manager->selectedProxyNameAsync("PROXY")), automaticGroup);

    switchScene(*this, "game");
    const AppState& state = model->state();
    // The core itself is asked as well as the model, since a switch is right only when the running
    // group, the shown scene and the stored scene agree.
    EXPECT_EQ(run(manager->selectedProxyNameAsync("PROXY")), gameGroup);
    EXPECT_EQ(state.selectedScene, ProtocolScene::game);
    EXPECT_EQ(storedScene(*model), "game");
    EXPECT_FALSE(state.loading);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(json::text(state.toast.if_contains("message")), "Switched to the Game scene");
    EXPECT_TRUE(logged("ok", "Scene: Automatic \u2192 Game; core switch succeeded"));
    // Every toast of the scene switch is in the log too.
    EXPECT_TRUE(logged("ok", "Switched to the Game scene"));
    EXPECT_EQ(json::text(snapshot().if_contains("scene")), "game");
    // Still empty after a move to the game group; the way back to automatic below fills it in.
    EXPECT_EQ(model->nodes().lastAutomaticPhysicalProxy, "");

    switchScene(*this, "automatic");
    EXPECT_EQ(run(manager->selectedProxyNameAsync("PROXY")), automaticGroup);
    EXPECT_EQ(model->nodes().lastAutomaticPhysicalProxy, "Tokyo 1 · VLESS");
}

TEST_F(SceneSwitch, ARefusedSelectionKeepsTheSceneTheCoreRuns) {
    if (ranUnprivileged()) return;
    // The fault names the game group, so selecting the automatic group still works and the
    // connection can be made first.
    faults["TAVRIN_CORE_FAULT_REFUSE_SELECT"] = gameGroup;
    makeModel();
    connect(ProxyMode::rule);

    switchScene(*this, "game");
    const AppState& state = model->state();
    EXPECT_EQ(run(manager->selectedProxyNameAsync("PROXY")), automaticGroup);
    EXPECT_EQ(state.selectedScene, ProtocolScene::automatic);
    EXPECT_EQ(run(manager->snapshotAsync()).activeProtocolScene, ProtocolScene::automatic);
    // This test stored no scene before, so "" shows that the refused one was not written. A stored
    // "game" would outlive the failed switch.
    EXPECT_EQ(storedScene(*model), "");
    EXPECT_TRUE(state.connected);
    EXPECT_FALSE(state.loading);
    EXPECT_EQ(json::text(state.toast.if_contains("level")), "err");
    // rfind with position 0 gives 0 only when the message begins with this text. The failure's own
    // reason follows it and is left unchecked.
    EXPECT_EQ(json::text(state.toast.if_contains("message"))
                  .rfind("Scene switch failed; continuing with Automatic: ", 0),
              0u);
}

TEST_F(SceneSwitch, ACoreThatRefusesTheWayBackIsStoppedAndNothingIsLeft) {
    if (ranUnprivileged()) return;
    const fs::path faultFile = dir.path() / "core-faults";
    // The file is there and empty before the core starts, so the connection is made without a
    // fault. Its text is then changed while the core runs, which a value fixed at the start would
    // not allow.
    writeFile(faultFile, "");
    faults["TAVRIN_CORE_FAULT_FILE"] = faultFile.string();
    makeModel();
    connect(ProxyMode::rule);

    // Every selection is refused from now on: the target and the restore alike.
    writeFile(faultFile, "status /proxies/ 500\n");
    switchScene(*this, "game");
    // Emptied once the switch is over, so that the checks on what is left run without the fault.
    writeFile(faultFile, "");
    const AppState& state = model->state();
    EXPECT_FALSE(state.connected);
    EXPECT_FALSE(state.connectionStartedAt);
    EXPECT_FALSE(state.loading);
    EXPECT_EQ(state.selectedScene, ProtocolScene::automatic);
    EXPECT_EQ(
        json::text(state.toast.if_contains("message"))
            .rfind("The scene switch and rollback failed; TAVRIN was safely disconnected: ", 0),
        0u);
    expectNothingLeft();
}

TEST_F(SceneSwitch, AnOvertakenSwitchStillShowsTheSceneTheCoreRuns) {
    if (ranUnprivileged()) return;
    makeModel();
    connect(ProxyMode::rule);

    // Unlike act, post hands back a running action, which lets the test step in halfway.
    auto running = post(R"({"act":"scene","scene":"game"})");
    // The invalidation has to fall inside the switch. Waiting for loading ensures that the switch
    // has begun; without it the call below could come too early and overtake nothing.
    ASSERT_TRUE(actor.runUntil([&] { return model->state().loading; }, std::chrono::seconds(30)));
    model->connection().invalidateRuntimeHealthCheck();
    finish(running);
    const AppState& state = model->state();
    // The selection went through although the switch was overtaken, so the model must follow the
    // core to Game and must also drop its loading state.
    EXPECT_EQ(run(manager->selectedProxyNameAsync("PROXY")), gameGroup);
    EXPECT_EQ(state.selectedScene, ProtocolScene::game);
    EXPECT_FALSE(state.loading);
    // Nobody is told of a result whose connection is gone.
    EXPECT_FALSE(logged("ok", "core switch succeeded"));
}

TEST_F(SceneSwitch, WhileDisconnectedTheSceneIsStoredAndUnsupportedScenesAreRefused) {
    if (ranUnprivileged()) return;
    makeModel();
    switchScene(*this, "dedicated");
    EXPECT_EQ(model->state().selectedScene, ProtocolScene::dedicated);
    EXPECT_EQ(storedScene(*model), "dedicated");
    EXPECT_TRUE(logged("info",
                       "Selected the Dedicated scene; it will be applied on the next "
                       "connection"));

    // A node that offers only Hysteria2 cannot take the dedicated scene.
    auto manifest = model->state().manifest;
    // This edits a copy of the manifest, which set then puts back in the model. Erasing the first
    // protocol of the first node leaves it without the one the dedicated scene needs.
    auto& node = manifest["nodes"].as_array()[0].as_object();
    node["protocols"].as_array().erase(node["protocols"].as_array().begin());
    model->set(&AppState::manifest, manifest);
    // The scene is still Dedicated from the first half. Going to Automatic first makes a refusal
    // visible, because the scene then has to stay Automatic.
    switchScene(*this, "automatic");
    switchScene(*this, "dedicated");
    EXPECT_EQ(model->state().selectedScene, ProtocolScene::automatic);
    EXPECT_EQ(json::text(model->state().toast.if_contains("message")),
              "The current node does not support the selected scene protocol");
}

}  // namespace
}  // namespace tavrin::testing
