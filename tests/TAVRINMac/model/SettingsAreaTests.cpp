/*
 * Checks how settings are saved, restored at launch and sent to the account, along with start on
 * boot and the LAN password. SettingsFixture builds an AppModel with recording doubles for the
 * connection, account and update areas; SyncFixture adds an HTTP transport that answers by method
 * and path. A save goes from the form to the state and the store, and with a token set on to the
 * server, while a restore goes from the store to the state. Building the model again replaces the
 * doubles and refreshes the fixture's pointers, but the store and the secrets are kept.
 */
#include "TAVRINMac/model/areas/SettingsArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/keychain/LANProxyCredentialStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/api/ProductionEndpointPolicy.hpp"
#include "TAVRINMacRoutingCore/auth/AuthCredentialVault.hpp"
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/secrets/InMemorySecretStore.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"
#include "platform/login/LoginItem.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "support/HTTPResponses.hpp"
#include "support/RecordingDesktopPort.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"
#include "support/TestClock.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using desktop::DesktopCall;

// Counts the calls, so that a test can tell a skipped registration from a repeated one.
class FakeLoginItem final : public platform::LoginItem {
public:
    bool isEnabled() const override { return enabled; }
    Status registerItem() override {
        ++registrations;
        // The attempt is counted before it fails, and enabled stays false, so the wanted and the
        // actual state still differ afterwards.
        if (failNext) return Error("LoginItem", 9, "autostart folder is read-only");
        enabled = true;
        return {};
    }
    Status unregisterItem() override {
        ++unregistrations;
        enabled = false;
        return {};
    }
    bool enabled = false;
    // Stays set after a failure: further registrations fail as well until a test clears it.
    bool failNext = false;
    int registrations = 0;
    int unregistrations = 0;
};

// A connection whose stop can fail or end the session meanwhile.
class ScriptedConnection final : public ConnectionArea {
public:
    using ConnectionArea::ConnectionArea;
    // The hook runs first, while the state still says connected, and it runs even for a stop that
    // is going to fail. A failed stop leaves connected true, so a test can try the same operation
    // again.
    asio::awaitable<Status> stopProxy(std::optional<bool>,
                                      std::optional<UsageReportSessionScope>) override {
        ++stops;
        if (onStop) onStop();
        if (failStop) co_return Error("Connection", 2, "still running");
        model_.set(&AppState::connected, false);
        co_return Status{};
    }
    // Connects at once, so after a restart the state is connected again and only the counter shows
    // that it was interrupted.
    Task startProxy() override {
        ++starts;
        model_.set(&AppState::connected, true);
        co_return;
    }
    int stops = 0;
    int starts = 0;
    bool failStop = false;
    std::function<void()> onStop;
};

class SigningOutAccount final : public AccountArea {
public:
    using AccountArea::AccountArea;
    // Moves the session generation on as well as clearing the tokens. The save that signs out
    // because of a server change has to carry on after this, and not take it for a session that
    // ended under it.
    Task logout() override {
        ++logouts;
        model_.set(&AppState::token, std::string());
        model_.set(&AppState::refreshToken, std::string());
        model_.advanceSessionGeneration();
        co_return;
    }
    int logouts = 0;
};

// Records the update checks and the persistent log lines of the update area.
class RecordingUpdates final : public UpdatesArea {
public:
    // Sends the persistent lines to a vector. The closure keeps a pointer to this object, which
    // therefore must stay where it is; the model holds it through a unique_ptr.
    explicit RecordingUpdates(AppModel& m) : UpdatesArea(m) {
        persistentLog = [this](std::string_view line) { logLines.emplace_back(line); };
    }
    // The body runs only when the coroutine does, so a check that was merely started does not show
    // in the list until the actor is polled.
    Task checkUpdate(bool silent, std::optional<bool> presentRecommended) override {
        checks.push_back({silent, presentRecommended});
        co_return;
    }
    std::vector<std::pair<bool, std::optional<bool>>> checks;
    std::vector<std::string> logLines;
};

struct SettingsFixture : ::testing::Test {
    MainActor actor;
    desktop::RecordingDesktopPort port;
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    // Passed to the settings area as it is. No test fills it, and the sync tests go through the
    // model's own session.
    std::shared_ptr<AccountSession> session;
    AppModel::AccountServices accountServices;
    ScriptedConnection* connection = nullptr;
    SigningOutAccount* account = nullptr;
    RecordingUpdates* updates = nullptr;
    // Declared last and so destroyed first: the model holds plain pointers to the actor and the
    // port above.
    std::unique_ptr<AppModel> model;

    // May be called again for a fresh model. The account services are taken as they stand at the
    // call, so a fixture that fills them has to do so first.
    void makeModel() {
        AppModel::AreaFactories factories;
        factories.connection = [this](AppModel& m) {
            auto area = std::make_unique<ScriptedConnection>(m);
            connection = area.get();
            return area;
        };
        factories.account = [this](AppModel& m) {
            auto area = std::make_unique<SigningOutAccount>(m);
            account = area.get();
            return area;
        };
        factories.updates = [this](AppModel& m) {
            auto area = std::make_unique<RecordingUpdates>(m);
            updates = area.get();
            return area;
        };
        factories.settings = [this](AppModel& m) {
            SettingsArea::Services services;
            services.loginItem = loginItem;
            services.session = session;
            // A fixed name, so that the saved and the sent device name do not depend on the
            // machine.
            services.deviceName = [] { return std::string("Linux (6.1.0)"); };
            return std::make_unique<SettingsArea>(m, services);
        };
        model = std::make_unique<AppModel>(
            AppModel::Services{&actor, &port, store, secrets, std::make_shared<TestClock>()},
            std::move(factories), accountServices);
    }

    void SetUp() override { makeModel(); }

    void run(Task task) {
        auto done = testing::spawn(actor.executor(), std::move(task));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        ASSERT_FALSE(done->error);
    }

    SettingsArea& page() { return model->settingsPage(); }
    const AppState& state() const { return model->state(); }

    // Copies the current state into a form, so that the field a test then alters is the only
    // change in the save. The device name is left at its default.
    SettingsForm form() const {
        SettingsForm f;
        f.apiBase = state().apiBase;
        f.language = state().language;
        f.mixedPort = state().mixedPort;
        f.autoCheckUpdate = state().autoCheckUpdate;
        f.activationTelemetry = state().activationTelemetryEnabled;
        f.startOnBoot = state().startOnBoot;
        f.autoConnect = state().autoConnect;
        f.lanSharing = state().lanSharing;
        return f;
    }

    bool hasLog(std::string_view level, std::string_view message) const {
        for (const auto& line : state().logs)
            if (line.level == level && line.message == message) return true;
        return false;
    }

    // Reads the secret store directly, past the state, and gives an empty string on a failed read.
    // It also creates the password if there is none: the test of switching sharing on calls this
    // first and expects the save to find the same value.
    std::string storedPassword() {
        auto password = LANProxyCredentialStore::password(secrets, false);
        return password ? *password : std::string();
    }
};

// MARK: - Mixed port

TEST_F(SettingsFixture, SavedPortsAreBoundedAndARefusedPortKeepsTheOldOneWithAToast) {
    struct Case {
        std::int64_t typed;  // the bridge reads "" and "abc" as 0
        std::int64_t expected;
        bool toast;
    };
    // Accepted are 1024 to 65535 without 19090 to 19121, so 19089 and 19122 pass while 19090 and
    // 19121 do not. A 0 gives 20260 without a toast; any other refused value keeps the old port
    // and shows one. The low 32 bits of 1 << 40 are zero, so a check made after narrowing would
    // see 0 and show no toast; the expected toast rules that out.
    const Case cases[] = {
        {0, 20260, false},    {80, 20260, true},    {1023, 20260, true},      {1024, 1024, false},
        {19090, 20260, true}, {19121, 20260, true}, {19122, 19122, false},    {65535, 65535, false},
        {65536, 20260, true}, {-5, 20260, true},    {1LL << 40, 20260, true}, {19089, 19089, false},
    };
    for (const auto& c : cases) {
        // The port and the toast are put back before each case, since a port or a toast left by
        // the case before would make the next check meaningless.
        model->set(&AppState::mixedPort, std::int64_t{20260});
        model->set(&AppState::toast, boost::json::object());
        auto f = form();
        f.mixedPort = c.typed;
        f.autoConnect = true;  // the rest of the save goes on
        model->set(&AppState::autoConnect, false);
        run(page().saveSettings(f));
        EXPECT_EQ(state().mixedPort, c.expected) << c.typed;
        // A refused port does not leave the key out: the port that was kept is written.
        EXPECT_EQ(store->integer("mixed_port"), c.expected) << c.typed;
        EXPECT_TRUE(state().autoConnect) << c.typed;
        EXPECT_EQ(state().toast.contains("level"), c.toast) << c.typed;
        if (c.toast) {
            EXPECT_EQ(state().toast.at("level"), "err");
        }
    }
}

TEST(SettingsPortFromThePage, TheActsPortFieldIsReadByTheIntegerRuleThenBounded) {
    // The same bounds, reached from the page's JSON. The value is first turned into an integer:
    // "7890" gives 7890, 7890.9 is cut to 7890, and "", "abc" and 1e30 give 0, which falls back to
    // 20260 without a toast.
    struct Case {
        boost::json::value typed;
        std::int64_t expected;
        bool toast;
    };
    const Case cases[] = {
        {boost::json::value(0), 20260, false},
        {boost::json::value(""), 20260, false},
        {boost::json::value("abc"), 20260, false},
        {boost::json::value(80), 20260, true},
        {boost::json::value(1023), 20260, true},
        {boost::json::value(1024), 1024, false},
        {boost::json::value(19090), 20260, true},
        {boost::json::value(19121), 20260, true},
        {boost::json::value(19122), 19122, false},
        {boost::json::value(65535), 65535, false},
        {boost::json::value(65536), 20260, true},
        {boost::json::value("7890"), 7890, false},
        {boost::json::value(7890.9), 7890, false},
        {boost::json::value(1e30), 20260, false},  // out of range reads as 0
    };
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto loginItem = std::make_shared<FakeLoginItem>();
    for (const auto& c : cases) {
        AppModel::AreaFactories factories;
        factories.settings = [loginItem](AppModel& m) {
            return std::make_unique<SettingsArea>(m, SettingsArea::Services{loginItem, {}, {}});
        };
        // A new model for each value, without a store of its own being passed in, so the starting
        // port is the default one. The stored value is then read through the model's settings().
        auto model = std::make_shared<AppModel>(AppModel::Services{&actor, &port, {}, {}, {}},
                                                std::move(factories));
        // Only the port is sent. The save goes through the dispatcher, because the reading of the
        // field is what is tested here.
        boost::json::object body{{"act", "saveSettings"}, {"mixedPort", c.typed}};
        auto done = testing::spawn(
            actor.executor(),
            bridge::BridgeDispatcher::dispatch(
                model, std::make_shared<const bridge::BridgeDispatcher::Hooks>(), std::move(body)));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        EXPECT_EQ(model->state().mixedPort, c.expected) << boost::json::serialize(c.typed);
        EXPECT_EQ(model->settings().integer("mixed_port"), c.expected)
            << boost::json::serialize(c.typed);
        EXPECT_EQ(model->state().toast.contains("level"), c.toast)
            << boost::json::serialize(c.typed);
    }
}

TEST_F(SettingsFixture, TheRefusedPortToastFollowsTheLanguage) {
    auto f = form();
    f.language = "pt-BR";
    // One save changes the language and has its port refused. "pt-BR" is stored as "pt", and the
    // toast already uses the new language, not the one the page had when the save began.
    f.mixedPort = 80;
    run(page().saveSettings(f));
    EXPECT_EQ(state().language, "pt");
    EXPECT_EQ(state().toast.at("message").as_string(),
              "A porta deve estar entre 1024 e 65535 e fora de 19090–19121; a porta anterior foi "
              "mantida.");
}

TEST_F(SettingsFixture, RestoreTakesOnlyAnAcceptablePort) {
    struct Case {
        std::optional<boost::json::value> stored;
        std::int64_t expected;
    };
    // On restore a refused port gives 20260, whatever the state held before. The bounds are those
    // of a save, and a stored text such as "7890" is read as a number.
    const Case cases[] = {
        {std::nullopt, 20260},
        {boost::json::value(0), 20260},
        {boost::json::value(""), 20260},
        {boost::json::value("abc"), 20260},
        {boost::json::value(80), 20260},
        {boost::json::value(1023), 20260},
        {boost::json::value(1024), 1024},
        {boost::json::value(19090), 20260},
        {boost::json::value(19121), 20260},
        {boost::json::value(19122), 19122},
        {boost::json::value(65535), 65535},
        {boost::json::value(65536), 20260},
        {boost::json::value(-1), 20260},
        {boost::json::value("7890"), 7890},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            store->set("mixed_port", *c.stored);
        } else {
            store->remove("mixed_port");
        }
        // No case expects 1, so a restore that left the field alone would be noticed.
        model->set(&AppState::mixedPort, std::int64_t{1});
        page().restore();
        EXPECT_EQ(state().mixedPort, c.expected)
            << (c.stored ? boost::json::serialize(*c.stored) : "absent");
    }
}

// MARK: - API base

TEST(SettingsAPIBase, EveryTypedBaseResolvesToTheProductionBase) {
    const std::string production = ProductionEndpointPolicy::apiBaseURLString();
    const std::string host = ProductionEndpointPolicy::canonicalAPIHost();
    // What is typed has no influence on the result: an empty text, another spelling, a loopback
    // address, a foreign host and plain nonsense all give the production base.
    const std::string typed[] = {
        "",
        production,
        production + "/",
        "https://" + host,
        "https://" + host + "/",
        "https://" + host + "/API/V1",
        "http://127.0.0.1:8080",
        "http://evil.example/api/v1",
        "//https://dev.tavrin.test//",
        "not a url",
    };
    for (const auto& t : typed) EXPECT_EQ(SettingsArea::resolvedAPIBase(t), production) << t;
}

TEST_F(SettingsFixture, ATypedHostNeverReachesTheModelEvenWhenTheSaveEndsEarly) {
    model->set(&AppState::token, std::string("tok"));
    // The generation moves while the telemetry switch is awaited: the save stops there.
    class Interrupting final : public TelemetryArea {
    public:
        using TelemetryArea::TelemetryArea;
        Task setActivationTelemetryEnabled(bool) override {
            // The save compares the generation after this wait and finds that the session is no
            // longer the one it started with.
            model_.advanceSessionGeneration();
            co_return;
        }
    };
    AppModel::AreaFactories factories;
    // Collects the base seen at each change notification, so that a typed host that was set only
    // for a moment would be caught too.
    std::vector<std::string> seenBases;
    factories.telemetry = [](AppModel& m) { return std::make_unique<Interrupting>(m); };
    factories.settings = [this](AppModel& m) {
        SettingsArea::Services services;
        services.loginItem = loginItem;
        return std::make_unique<SettingsArea>(m, services);
    };
    // A second model beside the fixture's, because the telemetry area has to be replaced. It
    // shares the store, which is how the test sees that nothing was written.
    AppModel interrupted(AppModel::Services{&actor, &port, store, secrets, {}},
                         std::move(factories));
    interrupted.observeWillChange([&] { seenBases.push_back(interrupted.state().apiBase); });
    auto f = form();
    f.apiBase = "http://evil.example:8080";
    run(interrupted.settingsPage().saveSettings(f));
    // The observer sees only what the state holds when it is called, so the final value is added
    // by hand.
    seenBases.push_back(interrupted.state().apiBase);
    for (const auto& base : seenBases)
        EXPECT_EQ(base, ProductionEndpointPolicy::apiBaseURLString());
    EXPECT_FALSE(store->contains("api_base")) << "an interrupted save persists nothing";
}

TEST_F(SettingsFixture, AModelWithoutItsBaseRunsTheChangeStepsAndSignsOutFirst) {
    model->set(&AppState::apiBase, std::string());
    model->set(&AppState::token, std::string("tok"));
    model->set(&AppState::connected, true);
    model->set(&AppState::usingOfflineManifest, true);
    // The form copies the empty base, which resolves to the production one. That differs from the
    // state, so the save takes the path of a server change: sign out because a token is set, drop
    // the offline manifest, and stop the connection.
    run(page().saveSettings(form()));
    EXPECT_EQ(account->logouts, 1);
    EXPECT_EQ(state().apiBase, ProductionEndpointPolicy::apiBaseURLString());
    EXPECT_FALSE(state().usingOfflineManifest);
    EXPECT_EQ(connection->stops, 1) << "rule mode carries the old server's rules";
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(hasLog("warn",
                       "Server changed. Rules from the previous server were disabled; "
                       "reconnect to continue."));
}

// Global mode does not depend on the server's rules, so a server change leaves the connection up.
// There is no token here, hence no sign-out either.
TEST_F(SettingsFixture, AServerChangeInGlobalModeKeepsTheConnection) {
    model->set(&AppState::apiBase, std::string("https://dev.tavrin.test/api/v1"));
    model->set(&AppState::selectedMode, ProxyMode::global);
    model->set(&AppState::connected, true);
    run(page().saveSettings(form()));
    EXPECT_EQ(connection->stops, 0);
    EXPECT_TRUE(state().connected);
    EXPECT_EQ(account->logouts, 0) << "signed out already";
}

// MARK: - Persist step

TEST_F(SettingsFixture, ASaveWritesTheNineKeysAndNeverTheDeviceIdOrEmail) {
    // The form differs from the defaults in its switches, and carries a base and a device name
    // that must be ignored. The blank language falls back to the current "es".
    auto f = form();
    f.apiBase = "https://elsewhere.test/";
    f.deviceName = "typed name";
    f.language = "  ";
    f.mixedPort = 7890;
    f.autoCheckUpdate = false;
    f.activationTelemetry = false;
    f.startOnBoot = true;
    f.autoConnect = true;
    f.lanSharing = true;
    model->set(&AppState::language, std::string("es"));
    run(page().saveSettings(f));
    // The whole store is compared, not key by key, so an additional key such as a device id or an
    // email would fail the test.
    const auto snapshot = store->snapshot();
    const std::string expected = R"j({
        "api_base": ")j" + ProductionEndpointPolicy::apiBaseURLString() +
                                 R"j(",
        "device_name": "Linux (6.1.0)", "language": "es", "mixed_port": 7890,
        "auto_check_update": false, "tavrin.activation.telemetry_enabled": false,
        "start_on_boot": true, "auto_connect": true, "lan_sharing": true})j";
    EXPECT_EQ(snapshot, boost::json::parse(expected));
    EXPECT_EQ(state().deviceName, "Linux (6.1.0)");
    // Switching sharing on has fetched a password of 32 characters. It is in the state but, as the
    // comparison above shows, not in the settings store.
    EXPECT_EQ(state().lanSharingPassword.size(), 32u);
    EXPECT_TRUE(hasLog("ok", "Configuración guardada"));
    EXPECT_FALSE(state().lanCredentialsBusy);
}

TEST_F(SettingsFixture, LanguagesFallBackToTheCurrentOneThenEnglish) {
    struct Case {
        std::string current, typed, expected;
    };
    // The typed language is reduced to a known one, "zh_CN" to "zh". If it is unknown or empty the
    // current one stays, and if that is unknown as well, as with "xx", the result is "en".
    const Case cases[] = {
        {"en", "zh_CN", "zh"},
        {"pt", "", "pt"},
        {"id", "klingon", "id"},
        {"xx", "klingon", "en"},
    };
    for (const auto& c : cases) {
        model->set(&AppState::language, c.current);
        auto f = form();
        f.language = c.typed;
        run(page().saveSettings(f));
        EXPECT_EQ(state().language, c.expected) << c.typed;
    }
}

TEST_F(SettingsFixture, AStoredBaseThatDiffersMovesTheSessionOn) {
    // The first call finds another base in the store than in the state, moves the generation on
    // and writes the state's base. The second finds them equal, so the generation rises by one and
    // not by two.
    store->set("api_base", boost::json::value("https://dev.tavrin.test/api/v1"));
    const auto before = model->sessionGeneration();
    page().saveSettings();
    EXPECT_EQ(model->sessionGeneration(), before + 1);
    page().saveSettings();
    EXPECT_EQ(model->sessionGeneration(), before + 1);
}

// MARK: - Start on boot

TEST_F(SettingsFixture, StartOnBootRegistersOrRemovesOnlyWhenTheStateDiffers) {
    // The second call in each pair finds the login item already in the wanted state and does
    // nothing, so each count stays at 1.
    model->set(&AppState::startOnBoot, true);
    page().applyStartOnBootSetting();
    page().applyStartOnBootSetting();
    EXPECT_EQ(loginItem->registrations, 1);
    model->set(&AppState::startOnBoot, false);
    page().applyStartOnBootSetting();
    page().applyStartOnBootSetting();
    EXPECT_EQ(loginItem->unregistrations, 1);

    // A failed registration is only logged: there is no toast, and the setting is not switched
    // back.
    loginItem->failNext = true;
    model->set(&AppState::startOnBoot, true);
    page().applyStartOnBootSetting();
    EXPECT_TRUE(hasLog("warn", "Start on boot setup failed: autostart folder is read-only"));
    EXPECT_TRUE(state().startOnBoot) << "the wanted state is kept for the next save";
    EXPECT_FALSE(state().toast.contains("level"));
}

TEST_F(SettingsFixture, ASaveAppliesStartOnBootToARealAutostartFolder) {
    // Here the login item writes a real desktop entry into a temporary folder. The path of the
    // program has a space in it, so the Exec line must quote it; unquoted, it would be split into
    // a program and an argument.
    tavrin::testing::TempDir temp;
    auto item = std::make_shared<platform::XDGAutostartLoginItem>(
        temp.path() / "autostart", "com.tavrin.macos", "/opt/tavrin bin/TAVRINMac");
    AppModel::AreaFactories factories;
    factories.settings = [item](AppModel& m) {
        return std::make_unique<SettingsArea>(m, SettingsArea::Services{item, nullptr, {}});
    };
    AppModel real(AppModel::Services{&actor, &port, store, secrets, {}}, std::move(factories));
    SettingsForm f;
    f.startOnBoot = true;
    run(real.settingsPage().saveSettings(f));
    const auto entry = temp.path() / "autostart" / "com.tavrin.macos.desktop";
    EXPECT_NE(tavrin::testing::readFile(entry).find("Exec=\"/opt/tavrin bin/TAVRINMac\"\n"),
              std::string::npos);
    EXPECT_EQ(tavrin::testing::modeOf(entry), 0644u);
    // The same area turns it off again, and the entry has to be removed, not just changed.
    f.startOnBoot = false;
    run(real.settingsPage().saveSettings(f));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// A variable of this process set for one test.
class ScopedVariable {
public:
    // Only the pointer to the name is kept, so the name must outlive this object. The old value is
    // copied before setenv, which may invalidate what getenv returned.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // An empty optional means that the variable did not exist, and it is then removed again;
    // setting it to an empty text would not be the same.
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// Each launch is a new model whose settings area has not looked the item up; the user's real
// autostart entry is found from XDG_CONFIG_HOME and the executable beside the others.
TEST_F(SettingsFixture, ALaterLaunchTurnsStartOnBootOffInTheUsersAutostartFolder) {
    if (!deployment::development) GTEST_SKIP() << "release builds read no resource root override";
    tavrin::testing::TempDir temp;
    std::filesystem::create_directories(temp.path() / "root" / "bin");
    tavrin::testing::writeFile(temp.path() / "root" / "bin" / "TAVRINMac", "");
    // Both variables have to be set before the first launch, since the paths are worked out from
    // them. They are declared after the temporary folder, so they are put back before it is
    // deleted.
    ScopedVariable config("XDG_CONFIG_HOME", (temp.path() / "config").string());
    ScopedVariable root(platform::ResourceLocator::kRootOverrideVariable,
                        (temp.path() / "root").string());
    const auto entry = temp.path() / "config" / "autostart" / "com.tavrin.macos.desktop";
    // Builds a model with its own default areas, so the real login item is used and nothing is
    // remembered from the launch before; only the store and the files are shared.
    auto launch = [&](bool startOnBoot) {
        AppModel launched(AppModel::Services{&actor, &port, store, secrets, {}});
        SettingsForm f;
        f.startOnBoot = startOnBoot;
        run(launched.settingsPage().saveSettings(f));
        // Runs what the save has left on the actor while the model still exists.
        actor.poll();
    };
    launch(true);
    ASSERT_TRUE(std::filesystem::exists(entry));
    // A second launch with the setting still on must leave the entry in place.
    launch(true);
    EXPECT_TRUE(std::filesystem::exists(entry));
    launch(false);
    EXPECT_FALSE(std::filesystem::exists(entry)) << "removed by a launch that never registered it";
    launch(false);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// MARK: - LAN credentials

TEST_F(SettingsFixture, RevealAndCopyNeedSharingOnAndNoBusyOperation) {
    // With sharing off neither action does anything. They must not even read the password, because
    // a read would create one.
    page().toggleLANPassword();
    page().copyLANPassword();
    EXPECT_FALSE(state().lanPasswordVisible);
    EXPECT_TRUE(port.calls(DesktopCall::Kind::setClipboardText).empty());
    EXPECT_EQ(secrets->itemCount(), 0u) << "nothing is created while sharing is off";

    model->set(&AppState::lanSharing, true);
    // Now sharing is on and only the busy flag stands in the way, so this checks the second guard
    // by itself.
    model->set(&AppState::lanCredentialsBusy, true);
    page().toggleLANPassword();
    page().copyLANPassword();
    EXPECT_FALSE(state().lanPasswordVisible);
    EXPECT_TRUE(port.calls(DesktopCall::Kind::setClipboardText).empty());

    model->set(&AppState::lanCredentialsBusy, false);
    // The first press fetches the password into the state and shows it, the second one hides it.
    page().toggleLANPassword();
    EXPECT_TRUE(state().lanPasswordVisible);
    EXPECT_EQ(state().lanSharingPassword, storedPassword());
    page().toggleLANPassword();
    EXPECT_FALSE(state().lanPasswordVisible);

    // Copying works while the password is hidden and leaves it hidden. The toast and the log line
    // share one text in the current language.
    model->set(&AppState::language, std::string("id"));
    page().copyLANPassword();
    const auto copies = port.calls(DesktopCall::Kind::setClipboardText);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].text, storedPassword());
    EXPECT_EQ(state().toast.at("message"), "Kata sandi disalin");
    EXPECT_TRUE(hasLog("ok", "Kata sandi disalin"));
    EXPECT_FALSE(state().lanPasswordVisible);
}

TEST_F(SettingsFixture, AFailedReadShowsTheStoreErrorAndChangesNothing) {
    model->set(&AppState::lanSharing, true);
    // A value that differs from the stored one shows whether the failed read has touched the
    // state: "old" has to stay, and hidden.
    model->set(&AppState::lanSharingPassword, std::string("old"));
    secrets->failNextRead(-25308);
    page().toggleLANPassword();
    EXPECT_EQ(state().toast.at("level"), "err");
    EXPECT_FALSE(state().toast.at("message").as_string().empty());
    EXPECT_EQ(state().lanSharingPassword, "old");
    EXPECT_FALSE(state().lanPasswordVisible);
}

TEST_F(SettingsFixture, RotateWhileConnectedStopsReplacesHidesAndReconnects) {
    model->set(&AppState::lanSharing, true);
    model->set(&AppState::connected, true);
    model->set(&AppState::lanPasswordVisible, true);
    const std::string old = storedPassword();
    std::vector<bool> busyDuringStop;
    // Looks at the busy flag from inside the stop. The flag has to be set before the stop begins,
    // or a save or a second rotation could start in between.
    connection->onStop = [&] { busyDuringStop.push_back(state().lanCredentialsBusy); };
    run(page().rotateLANPassword());
    EXPECT_EQ(connection->stops, 1);
    EXPECT_EQ(connection->starts, 1);
    EXPECT_EQ(busyDuringStop, std::vector<bool>{true});
    // The order is stop, replace, start, so the proxy does not come up again with the old
    // password. The new one is hidden even though the old one was visible.
    EXPECT_NE(storedPassword(), old);
    EXPECT_EQ(state().lanSharingPassword, storedPassword());
    EXPECT_EQ(state().lanSharingPassword.size(), 32u);
    EXPECT_FALSE(state().lanPasswordVisible);
    EXPECT_FALSE(state().lanCredentialsBusy);
}

TEST_F(SettingsFixture, RotateGuardsAndEarlyEnds) {
    model->set(&AppState::lanSharing, true);
    const std::string old = storedPassword();

    model->set(&AppState::loading, true);
    run(page().rotateLANPassword());
    EXPECT_EQ(storedPassword(), old) << "not while the page is loading";
    model->set(&AppState::loading, false);

    // A failed stop leaves the state connected, so the next step of this test enters the stop path
    // again without further set-up.
    model->set(&AppState::connected, true);
    connection->failStop = true;
    run(page().rotateLANPassword());
    EXPECT_EQ(storedPassword(), old) << "a failed stop changes nothing";
    EXPECT_EQ(connection->starts, 0);

    connection->failStop = false;
    // This stop succeeds, but the session moves on during it. The rotation has to notice that
    // before it replaces the password, and must not reconnect for a session that is over.
    connection->onStop = [&] { model->advanceSessionGeneration(); };
    run(page().rotateLANPassword());
    EXPECT_EQ(storedPassword(), old) << "the session ended during the stop";
    EXPECT_EQ(connection->starts, 0);
    // The busy flag is cleared on the early ends too; if it stayed set, reveal, copy and save
    // would be blocked from then on.
    EXPECT_FALSE(state().lanCredentialsBusy);

    connection->onStop = nullptr;
    // The stop before has left the state disconnected, so this rotation goes straight to the
    // replacement. It must not start a connection that was not there before.
    run(page().rotateLANPassword());
    EXPECT_NE(storedPassword(), old) << "disconnected: rotated";
    EXPECT_EQ(connection->starts, 0) << "and not connected afterwards";
}

// MARK: - LAN switch and restart

TEST_F(SettingsFixture, ASaveDuringABusyOperationIsDropped) {
    // The flag belongs to another operation that is under way. The save is dropped as a whole and
    // not queued, so neither the state nor the store gets the new switch.
    model->set(&AppState::lanCredentialsBusy, true);
    auto f = form();
    f.autoConnect = true;
    run(page().saveSettings(f));
    EXPECT_FALSE(state().autoConnect);
    EXPECT_FALSE(store->contains("auto_connect"));
}

TEST_F(SettingsFixture, SwitchingSharingOffWhileConnectedStopsAppliesAndReconnects) {
    model->set(&AppState::lanSharing, true);
    model->set(&AppState::connected, true);
    model->set(&AppState::lanPasswordVisible, true);
    auto f = form();
    f.lanSharing = false;
    run(page().saveSettings(f));
    // The connection is stopped before the switch is applied and started once afterwards. That
    // restart already covers the change, so the general reload line must be missing and the counts
    // stay at one.
    EXPECT_EQ(connection->stops, 1);
    EXPECT_EQ(connection->starts, 1);
    EXPECT_FALSE(state().lanSharing);
    EXPECT_FALSE(state().lanPasswordVisible);
    EXPECT_FALSE(store->boolean("lan_sharing"));
    EXPECT_FALSE(hasLog("info", "Connection settings changed. Reloading TAVRINService."));
}

// The stop comes before anything else is applied. When it fails the save ends there: sharing stays
// on, the new port is not taken over although it is valid, and the store is still empty.
TEST_F(SettingsFixture, AFailedStopForSharingOffEndsTheSaveWithItsToast) {
    model->set(&AppState::lanSharing, true);
    model->set(&AppState::connected, true);
    connection->failStop = true;
    auto f = form();
    f.lanSharing = false;
    f.mixedPort = 7890;
    run(page().saveSettings(f));
    EXPECT_EQ(state().toast.at("message"), "LAN sharing could not be stopped. Please retry.");
    EXPECT_TRUE(state().lanSharing);
    EXPECT_EQ(state().mixedPort, 20260);
    EXPECT_TRUE(store->snapshot().empty());
    EXPECT_FALSE(state().lanCredentialsBusy);
}

TEST_F(SettingsFixture, ChangingThePortWhileConnectedRestarts) {
    model->set(&AppState::connected, true);
    auto f = form();
    f.mixedPort = 7890;
    run(page().saveSettings(f));
    EXPECT_EQ(connection->starts, 1);
    // Built after the first save, so it holds port 7890 and equals the state; a restart needs a
    // real difference.
    auto same = form();
    run(page().saveSettings(same));
    EXPECT_EQ(connection->starts, 1) << "nothing changed: no restart";
}

TEST_F(SettingsFixture, SwitchingSharingOnReadsOrCreatesThePasswordWithoutRotating) {
    // Creates the password before sharing is switched on. The save has to use this one, as a new
    // password would lock out devices that already have the old one.
    const std::string existing = storedPassword();
    auto f = form();
    f.lanSharing = true;
    run(page().saveSettings(f));
    EXPECT_EQ(state().lanSharingPassword, existing);
    // Sharing is set off again, so the second save has to read the password anew, and that read
    // fails. The save ends with an error toast before the port is applied.
    secrets->failNextRead(-25308);
    model->set(&AppState::lanSharing, false);
    f.mixedPort = 7890;
    run(page().saveSettings(f));
    EXPECT_EQ(state().toast.at("level"), "err");
    EXPECT_EQ(state().mixedPort, 20260) << "nothing is applied after a failed read";
}

// MARK: - Server sync

class NoCredentialStore final : public SecureAuthCredentialStoring,
                                public LegacyAuthCredentialStoring,
                                public AuthCredentialRecoveryStateStoring {
public:
    // A successful result with an empty optional means that nothing is stored, which is not the
    // same as a failed read.
    Result<std::optional<AuthCredentialPair>> readCredentials() override {
        return std::optional<AuthCredentialPair>();
    }
    Status writeCredentials(const AuthCredentialPair&) override { return {}; }
    Status deleteCredentials() override { return {}; }
    Result<std::optional<AuthCredentialPair>> readLegacyCredentials() override {
        return std::optional<AuthCredentialPair>();
    }
    Status deleteLegacyCredentials() override { return {}; }
    bool requiresReauthentication() const override { return false; }
    Status setRequiresReauthentication(bool) override { return {}; }
};

// A service double for "/me/*"; each path answers its planned reply.
struct SyncFixture : SettingsFixture {
    // Taken by the transport and by the readers of the request list. The replies are changed
    // without it, so a test may change them only before it starts a save.
    std::mutex mutex;
    std::vector<HTTPRequest> sent;
    std::map<std::string, HTTPResponse> replies;

    // Does not call the base set-up, because the account services have to be filled before the
    // model is built.
    void SetUp() override {
        replies["PUT /me/sessions"] = testing::httpResponse(200, R"({"success":true})");
        replies["POST /me/settings"] = testing::httpResponse(200, R"({"success":true})");
        replies["GET /me/profile"] = testing::httpResponse(200, R"({"data":{"email":"a@b.test"}})");
        replies["GET /me/sessions"] =
            testing::httpResponse(200, R"({"data":{"items":[{"id":1}]}})");
        replies["GET /me/settings"] =
            testing::httpResponse(200, R"({"data":{"settings":{"language":"zh"}}})");
        APISession api;
        api.transport = [this](HTTPRequest request) -> asio::awaitable<Result<HTTPResponse>> {
            // The lock is held until co_return. There is no co_await in between, and none may be
            // added, as the coroutine would then be suspended with the mutex locked.
            std::lock_guard lock(mutex);
            // "/api/v1" has seven characters, so the rest of ".../api/v1/me/profile" is
            // "/me/profile", which is the form the replies are keyed by.
            const auto path = request.url.substr(request.url.find("/api/v1") + 7);
            // The ticker a save refreshes is no part of the account's sync.
            if (path.starts_with("/ticker-messages/")) co_return testing::httpResponse(200, "{}");
            sent.push_back(request);
            // at() throws for a request without a planned reply, so an unexpected call does not
            // get a made-up answer.
            co_return replies.at(request.method + " " + path);
        };
        auto none = std::make_shared<NoCredentialStore>();
        accountServices.api = api;
        // One object serves as the secure store, the legacy store and the recovery flag, so the
        // vault finds nothing to restore.
        accountServices.credentialVault = std::make_shared<AuthCredentialVault>(none, none, none);
        // The sync goes through the model's own session.
        makeModel();
        model->set(&AppState::token, std::string("tok"));
        model->set(&AppState::deviceId, std::string("DEV-1"));
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : sent) out.push_back(r.method + " " + r.url.substr(r.url.find("/me")));
        return out;
    }
};

TEST_F(SyncFixture, ASignedInSaveSendsTheDeviceAndSettingsThenReadsTheAccountBack) {
    model->set(&AppState::connected, true);
    auto f = form();
    f.mixedPort = 7890;
    f.lanSharing = false;
    f.autoConnect = true;
    run(page().saveSettings(f));
    // The two writes come before the three reads, so what is read back already includes this save.
    // The order is part of the check.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"PUT /me/sessions", "POST /me/settings", "GET /me/profile",
                                        "GET /me/sessions", "GET /me/settings"}));
    {
        // The lock covers the direct reads of the request list only.
        std::lock_guard lock(mutex);
        EXPECT_EQ(boost::json::parse(*sent[0].body),
                  boost::json::parse(R"j({"device_id":"DEV-1","device_name":"Linux (6.1.0)"})j"));
        // The switches are sent under two spellings each, in camel case and with underscores,
        // while the language and the port have one. The bodies are compared as parsed JSON, so the
        // order of the keys does not matter.
        EXPECT_EQ(boost::json::parse(*sent[1].body), boost::json::parse(R"({"settings":{
            "language":"en","mixedPort":7890,"autoCheckUpdate":true,"auto_check_update":true,
            "startOnBoot":false,"start_on_boot":false,"autoConnect":true,"auto_connect":true,
            "lanSharing":false,"lan_sharing":false}})"));
    }
    // The state keeps the content of "data" without its wrapper, and for the settings the inner
    // "settings" object.
    EXPECT_EQ(state().profile, boost::json::parse(R"({"email":"a@b.test"})"));
    EXPECT_EQ(state().sessions, boost::json::parse(R"({"items":[{"id":1}]})"));
    EXPECT_EQ(state().userSettings, boost::json::parse(R"({"language":"zh"})"));
    EXPECT_TRUE(hasLog("ok", "Settings synced"));
    EXPECT_TRUE(hasLog("info", "Connection settings changed. Reloading TAVRINService."));
    EXPECT_EQ(connection->starts, 1);
}

TEST_F(SyncFixture, SettingsWithoutAnObjectGiveAnEmptyObject) {
    replies["GET /me/settings"] = testing::httpResponse(200, R"({"data":{"other":1}})");
    // The stale entry shows that a reply without a "settings" object replaces the old value by an
    // empty one and does not leave it standing.
    model->set(&AppState::userSettings, boost::json::object{{"stale", true}});
    run(page().saveSettings(form()));
    EXPECT_TRUE(state().userSettings.empty());
}

TEST_F(SyncFixture, AFailedSyncIsReportedKeepsTheLocalSaveAndStillRestarts) {
    replies["POST /me/settings"] =
        testing::httpResponse(500, R"({"success":false,"message":"Server busy"})");
    model->set(&AppState::connected, true);
    auto f = form();
    f.mixedPort = 7890;
    run(page().saveSettings(f));
    // The device request succeeds and the settings request fails, so the three reads are not sent.
    EXPECT_EQ(lines().size(), 2u) << "the first failure ends the sequence";
    // The store was written before the sync, so the port survives the server's error, and the
    // restart that it calls for still takes place.
    EXPECT_EQ(store->integer("mixed_port"), 7890);
    EXPECT_EQ(state().errorMessage.rfind("Failed to sync settings: ", 0), 0u)
        << state().errorMessage;
    EXPECT_EQ(state().toast.at("level"), "err");
    EXPECT_FALSE(hasLog("ok", "Settings synced"));
    EXPECT_EQ(connection->starts, 1);
}

// MARK: - Restore and restart

TEST_F(SettingsFixture, AFirstRestoreFixesTheDeviceIdAndTheDefaults) {
    page().restore();
    const auto& s = state();
    EXPECT_EQ(s.apiBase, ProductionEndpointPolicy::apiBaseURLString());
    EXPECT_EQ(store->string("api_base"), s.apiBase);
    // 36 characters is the length of a UUID in text form, 32 digits and 4 hyphens. It is kept in
    // upper case and written to the store, so that later launches use the same one.
    ASSERT_EQ(s.deviceId.size(), 36u);
    EXPECT_EQ(s.deviceId, text::uppercased(s.deviceId));
    EXPECT_EQ(store->string("device_id"), s.deviceId);
    // The default scene is written back, but the default mode is not, and neither is the device
    // name.
    EXPECT_EQ(store->string("tavrin.protocol_scene"), "automatic");
    EXPECT_FALSE(store->contains("selected_mode"));
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.mixedPort, 20260);
    EXPECT_TRUE(s.autoCheckUpdate);
    EXPECT_TRUE(s.activationTelemetryEnabled);
    EXPECT_FALSE(s.startOnBoot || s.autoConnect || s.lanSharing);
    EXPECT_FALSE(store->contains("device_name"));
    EXPECT_TRUE(s.liveTrafficEnabled);
    EXPECT_EQ(s.networkDiagnostics.at("host"), "https://www.example.com/");
    EXPECT_TRUE(model->nodes().awaitingInitialFastestSelection) << "the fastest pick is pending";
    EXPECT_TRUE(model->nodes().selectedNodeWasAutomatic);
    EXPECT_FALSE(model->nodes().initialFastestSelectionAttempted);
    EXPECT_EQ(s.routingSyncState, "offline-cache");
    EXPECT_EQ(s.page, TeskPage::dashboard);
    // Records the running version and build. The next launch compares with them to tell whether
    // the app was updated.
    EXPECT_EQ(store->string("tavrin.update.last-launched-version"),
              model->connection().appVersion());
    EXPECT_EQ(store->string("tavrin.update.last-launched-build"), model->connection().appBuild());
    EXPECT_FALSE(store->contains("tavrin.update.connection-resume"));
    EXPECT_FALSE(model->connection().updateConnectionResume);
    EXPECT_TRUE(updates->logLines.empty()) << "no cached decision, no line";

    EXPECT_TRUE(updates->checks.empty()) << "the silent check starts after the restore's turn";
    // Changed between the restore and the poll: the expected false shows that the setting is read
    // when the check runs, not when it was started.
    store->set("auto_check_update", boost::json::value(false));
    model->set(&AppState::autoCheckUpdate, false);  // read when the check runs
    actor.poll();
    ASSERT_EQ(updates->checks.size(), 1u);
    EXPECT_TRUE(updates->checks[0].first);
    EXPECT_EQ(updates->checks[0].second, std::optional<bool>(false));
}

TEST_F(SettingsFixture, RestoreStartsTheEndpointListRefreshAndOpensTheLaunchPage) {
    int refreshes = 0;
    // Passes the page as two arguments; the second call uses the "--page=" form, with an empty
    // refresh callback that must not be called.
    SettingsArea::LaunchContext launch{{"TAVRINMac", "--page", "nodes"}, [&] { ++refreshes; }};
    page().restore(launch);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(state().page, TeskPage::nodes);

    model->set(&AppState::page, TeskPage::dashboard);
    page().restore({{"TAVRINMac", "--page=nowhere"}, {}});
    EXPECT_EQ(state().page, TeskPage::dashboard) << "an unknown page changes nothing";
}

TEST_F(SettingsFixture, TheDiagnosticsTargetIsTheStoredOneWhenUsable) {
    struct Case {
        std::optional<std::string> stored;
        std::string host;
    };
    const Case cases[] = {
        {std::nullopt, "https://www.example.com/"},
        {"", "https://www.example.com/"},
        {"probe.tavrin.test/generate_204", "https://probe.tavrin.test/generate_204"},
        {"  http://probe.tavrin.test/check \n", "http://probe.tavrin.test/check"},
        {"ftp://probe.tavrin.test", "https://www.example.com/"},
        {"https://", "https://www.example.com/"},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            store->set("tavrin.health_probe_url", boost::json::value(*c.stored));
        } else {
            store->remove("tavrin.health_probe_url");
        }
        // Old results belong to the old target, so the restore has to empty the list. The stale
        // entry makes that visible.
        model->mutate(&AppState::networkDiagnostics,
                      [](auto& d) { d["items"] = boost::json::array{"stale"}; });
        page().restore();
        EXPECT_EQ(state().networkDiagnostics,
                  (boost::json::object{{"host", c.host}, {"items", boost::json::array{}}}))
            << c.stored.value_or("<absent>");
    }
}

TEST_F(SettingsFixture, TheNodeSelectionDecidesWhetherTheFastestNodeIsPicked) {
    struct Case {
        std::string node;
        std::optional<boost::json::value> automatic;
        bool wasAutomatic;
        bool awaiting;
    };
    // Without a stored flag the choice counts as automatic only if no node is stored. The fastest
    // node is awaited if the choice was automatic or there is no node: an empty id with a stored
    // false is not automatic but is still awaited.
    const Case cases[] = {
        {"", std::nullopt, true, true},
        {"n1", std::nullopt, false, false},
        {"n1", boost::json::value(true), true, true},
        {"n1", boost::json::value(false), false, false},
        {"", boost::json::value(false), false, true},
        {"n1", boost::json::value(1), false, false},  // only a stored Boolean counts
    };
    for (const auto& c : cases) {
        store->set("selected_node_id", boost::json::value(c.node));
        if (c.automatic) {
            store->set("tavrin.selected_node_automatic", *c.automatic);
        } else {
            store->remove("tavrin.selected_node_automatic");
        }
        // Set to true so that the reset done by the restore can be seen.
        model->nodes().initialFastestSelectionAttempted = true;
        page().restore();
        const auto& nodes = model->nodes();
        EXPECT_EQ(state().selectedNodeId, c.node);
        EXPECT_EQ(nodes.selectedNodeWasAutomatic, c.wasAutomatic) << c.node;
        EXPECT_EQ(nodes.awaitingInitialFastestSelection, c.awaiting) << c.node;
        EXPECT_FALSE(nodes.initialFastestSelectionAttempted);
    }
}

TEST_F(SettingsFixture, FavouritesAreReadFromEitherFormTrimmedUniqueAndAtMostFive) {
    using Ids = std::vector<std::string>;
    struct Case {
        boost::json::value stored;
        Ids favorites;
    };
    // The list is normally a text holding a JSON array, and a real array is read too. One element
    // that is not a text discards the whole list. The limit of five is applied after trimming and
    // removing blanks and repeats: the third row has seven entries, of which " " and the second
    // "1" are dropped, and all the remaining five fit.
    const Case cases[] = {
        {boost::json::value(R"(["a"," b\n","a","","c"])"), Ids{"a", "b", "c"}},
        {boost::json::value(R"(["1","2","3","4","5","6"])"), Ids{"1", "2", "3", "4", "5"}},
        {boost::json::value(R"([" ","1","1","2","3","4","5"])"), Ids{"1", "2", "3", "4", "5"}},
        {boost::json::array{"x", " y "}, Ids{"x", "y"}},  // the older stored list
        {boost::json::value(R"(["a",1])"), Ids{}},
        {boost::json::value("not json"), Ids{}},
        {boost::json::value(7), Ids{}},
    };
    for (const auto& c : cases) {
        store->set("tavrin.favorite_nodes", c.stored);
        // Makes the difference between an empty result and a list that was not touched.
        model->set(&AppState::favoriteNodeIds, Ids{"stale"});
        page().restore();
        EXPECT_EQ(state().favoriteNodeIds, c.favorites) << boost::json::serialize(c.stored);
    }
    // The last case stored the number 7, and it is still there after the restore.
    EXPECT_EQ(store->value("tavrin.favorite_nodes"), boost::json::value(7))
        << "nothing is written back";
}

TEST_F(SettingsFixture, RestoreReadsTheGuestFlagAndDropsTheOldestPendingOrders) {
    // The pending flag is only read and stays in the store, while the old payment entry is
    // deleted. Without the key the flag goes back to false, even on a model that had it set.
    store->set("tavrin.guest.monitoring.authenticated_connection.pending",
               boost::json::value(true));
    store->set("tavrin.pending_plan_payments.v1", boost::json::value("old"));
    page().restore();
    EXPECT_TRUE(model->guest().pendingGuestAuthenticatedConnection);
    EXPECT_FALSE(store->contains("tavrin.pending_plan_payments.v1"));

    store->remove("tavrin.guest.monitoring.authenticated_connection.pending");
    page().restore();
    EXPECT_FALSE(model->guest().pendingGuestAuthenticatedConnection);
}

TEST_F(SettingsFixture, ACachedDecisionIsRestoredOnlyForTheSameVersionAndBuild) {
    const std::string version = model->connection().appVersion();
    const std::string build = model->connection().appBuild();
    const ReleaseUpdateDecision recommended{ReleaseUpdateLevel::recommended, "9.0.0", "90", "n",
                                            ""};
    struct Case {
        std::string name;
        std::string data;
        std::optional<std::string> version;
        std::optional<std::string> build;
        std::optional<double> checkedAt;
        bool autoCheck;
        std::optional<ReleaseUpdateDecision> decision;
        bool bannerShown;
        std::vector<std::string> lines;
    };
    // The decision is stored as base64 over its encoded form, so the "undecodable" row is valid
    // base64 and fails only at the content.
    const std::string encoded = base64::encode(recommended.encoded());
    // Version and build must both match the running app, and a missing build counts as a mismatch.
    // With checks off the decision is restored but the banner stays hidden. A missing time is
    // logged as 0.0, and a record that cannot be decoded is passed over without a line.
    const Case cases[] = {
        {"same version",
         encoded,
         version,
         build,
         1700000000.5,
         true,
         recommended,
         true,
         {"Restored cached release update decision=recommended checkedAt=1700000000.5"}},
        {"checks off",
         encoded,
         version,
         build,
         std::nullopt,
         false,
         recommended,
         false,
         {"Restored cached release update decision=recommended checkedAt=0.0"}},
        {"other version",
         encoded,
         "0.0.1",
         build,
         1.0,
         true,
         std::nullopt,
         false,
         {"Ignored cached release update decision for a different client version"}},
        {"no build",
         encoded,
         version,
         std::nullopt,
         1.0,
         true,
         std::nullopt,
         false,
         {"Ignored cached release update decision for a different client version"}},
        {"undecodable",
         base64::encode(R"({"level":"soon"})"),
         version,
         build,
         1.0,
         true,
         std::nullopt,
         false,
         {}},
    };
    for (const auto& c : cases) {
        // A new model starts with an empty log list. The store is shared by the cases, so a key a
        // case does not have must be removed and not just left out.
        makeModel();
        store->set("auto_check_update", boost::json::value(c.autoCheck));
        store->set("tavrin.release-update.decision", boost::json::value(c.data));
        auto put = [&](std::string_view key, const std::optional<std::string>& v) {
            if (v)
                store->set(key, boost::json::value(*v));
            else
                store->remove(key);
        };
        put("tavrin.release-update.current-version", c.version);
        put("tavrin.release-update.current-build", c.build);
        if (c.checkedAt) {
            store->set("tavrin.release-update.checked-at", boost::json::value(*c.checkedAt));
        } else {
            store->remove("tavrin.release-update.checked-at");
        }
        page().restore();
        EXPECT_EQ(state().releaseDecision, c.decision) << c.name;
        EXPECT_EQ(state().recommendedUpdateVisible, c.bannerShown) << c.name;
        EXPECT_EQ(updates->logLines, c.lines) << c.name;
        if (c.decision) {
            EXPECT_EQ(state().releaseInfo.at("updateLevel"), "recommended") << c.name;
            EXPECT_EQ(state().releaseInfo.at("latestVersion"), "9.0.0") << c.name;
        }
        EXPECT_TRUE(store->contains("tavrin.release-update.decision")) << "nothing is deleted";
    }
}

TEST_F(SettingsFixture, ADevelopmentBaseDropsTheStoredCredentialsAndOfflineCopy) {
    // The vault is filled first, so that an empty read later on is the work of the restore.
    ASSERT_TRUE(model->credentialVault().replace({"access-1", "refresh-1"}).ok());
    OfflineManifestCacheRecord offline;
    offline.apiBase = "https://dev.tavrin.test/api/v1";
    model->set(&AppState::offlineManifestCache, offline);
    // The restore sees this base, drops what belongs to it and stores the production base. The
    // second restore below therefore finds nothing to drop.
    store->set("api_base", boost::json::value("https://dev.tavrin.test/api/v1"));
    page().restore();
    auto stored = model->credentialVault().restore();  // runs after the queued clear
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored.value().has_value());
    EXPECT_FALSE(state().offlineManifestCache);

    ASSERT_TRUE(model->credentialVault().replace({"access-2", "refresh-2"}).ok());
    page().restore();  // the production base now
    stored = model->credentialVault().restore();
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored.value().has_value()) << "a production base keeps the session";
}

TEST_F(SettingsFixture, RestoreNormalisesModeAndSceneAndTurnsSharingOffWithoutAPassword) {
    // The mode is trimmed and lowered, then written back as "global". The scene is treated more
    // strictly: " game" with its space is not recognised and becomes "automatic".
    store->set("selected_mode", boost::json::value("  GLOBAL \n"));
    store->set("tavrin.protocol_scene", boost::json::value(" game"));
    store->set("device_name", boost::json::value("stale name"));
    store->set("tavrin.activation.telemetry_enabled", boost::json::value("no"));
    store->set("email", boost::json::value("a@b.test"));
    store->set("lan_sharing", boost::json::value(true));
    // The failed read comes in the same restore that finds sharing switched on. Sharing must not
    // stay on without a known password, so it is turned off in the store too.
    secrets->failNextRead(-25308);
    page().restore();
    EXPECT_EQ(state().selectedMode, ProxyMode::global);
    EXPECT_EQ(store->string("selected_mode"), "global");
    EXPECT_EQ(state().selectedScene, ProtocolScene::automatic);
    EXPECT_EQ(store->string("tavrin.protocol_scene"), "automatic");
    EXPECT_EQ(state().deviceName, "Linux (6.1.0)");
    EXPECT_TRUE(state().activationTelemetryEnabled) << "only a stored Boolean counts";
    EXPECT_EQ(state().email, "a@b.test");
    EXPECT_FALSE(state().lanSharing) << "an unreadable password turns sharing off";
    EXPECT_FALSE(store->boolean("lan_sharing"));
}

TEST_F(SettingsFixture, RestoreDropsOnlyTheSessionOfADevelopmentBase) {
    struct Case {
        std::string stored;
        bool dropped;
    };
    // The base becomes the production one in every row, but only a development address also drops
    // the email and the offline user. An unknown host keeps them, and so does the development host
    // with the ftp scheme.
    const Case cases[] = {
        {"https://dev.tavrin.test/api/v1", true},
        {"http://127.0.0.1:8080/api/v1", true},
        {ProductionEndpointPolicy::apiBaseURLString(), false},
        {"http://evil.example/api/v1", false},
        {"ftp://dev.tavrin.test", false},
    };
    for (const auto& c : cases) {
        store->set("api_base", boost::json::value(c.stored));
        store->set("email", boost::json::value("a@b.test"));
        store->set("tavrin.offline.user_id", boost::json::value("u1"));
        page().restore();
        EXPECT_EQ(state().apiBase, ProductionEndpointPolicy::apiBaseURLString()) << c.stored;
        EXPECT_EQ(store->string("api_base"), state().apiBase) << c.stored;
        EXPECT_EQ(store->contains("email"), !c.dropped) << c.stored;
        EXPECT_EQ(store->contains("tavrin.offline.user_id"), !c.dropped) << c.stored;
        EXPECT_EQ(state().email, c.dropped ? "" : "a@b.test") << c.stored;
    }
}

TEST_F(SettingsFixture, AVersionChangeWritesAndAppliesTheResumeAndAForeignOneIsRemoved) {
    const std::string base = ProductionEndpointPolicy::apiBaseURLString();
    const std::string version = model->connection().appVersion();
    const std::string build = model->connection().appBuild();
    using Record = std::optional<UpdateConnectionResume>;
    using Text = std::optional<std::string>;
    // Each case is one launch: what the store holds beforehand, the arguments, and the resume that
    // must be applied and remain stored.
    struct Case {
        std::string name;
        Text lastVersion;
        Text lastBuild;
        Text releaseVersion;  // the update decision's version, the older fallback
        Record stored;
        std::string email;
        std::string node;
        std::vector<std::string> arguments;
        Record applied;  // also what stays stored
    };
    const UpdateConnectionResume written{"n1", "global", "game", "a@b.test", base};
    // A changed version or build, the confirm argument, or no recorded version together with an
    // email writes a resume, provided that a node is stored. A resume already stored wins over a
    // new one. It must have the same base to the letter, the same account, a node, a known mode
    // and an exact scene: " RULE " is accepted for the mode, " game" is refused for the scene.
    const Case cases[] = {
        {"new version", "0.0.1", build, {}, {}, " A@B.test ", "n1", {}, written},
        {"new build", version, "x", {}, {}, "a@b.test", "n1", {}, written},
        {"fallback version", {}, {}, "0.0.1", {}, "a@b.test", "n1", {}, written},
        {"same version", version, build, {}, {}, "a@b.test", "n1", {}, {}},
        {"confirming", version, build, {}, {}, "a@b.test", "n1", {"--confirm-update"}, written},
        {"legacy", {}, {}, {}, {}, "a@b.test", "n1", {}, written},
        {"legacy without email", {}, {}, {}, {}, "", "n1", {}, {}},
        {"no node", "0.0.1", build, {}, {}, "a@b.test", "", {}, {}},
        {"stored matches",
         version,
         build,
         {},
         UpdateConnectionResume{"n9", " RULE ", "dedicated", "a@b.test", base},
         "  A@b.Test",
         "n1",
         {},
         UpdateConnectionResume{"n9", " RULE ", "dedicated", "a@b.test", base}},
        {"stored kept over a new one",
         "0.0.1",
         build,
         {},
         UpdateConnectionResume{"n9", "tun", "automatic", "a@b.test", base},
         "a@b.test",
         "n1",
         {},
         UpdateConnectionResume{"n9", "tun", "automatic", "a@b.test", base}},
        {"other base",
         version,
         build,
         {},
         UpdateConnectionResume{"n9", "rule", "automatic", "a@b.test", base + "/"},
         "a@b.test",
         "n1",
         {},
         {}},
        {"other account",
         version,
         build,
         {},
         UpdateConnectionResume{"n9", "rule", "automatic", "c@b.test", base},
         "a@b.test",
         "n1",
         {},
         {}},
        {"empty node",
         version,
         build,
         {},
         UpdateConnectionResume{"", "rule", "automatic", "a@b.test", base},
         "a@b.test",
         "n1",
         {},
         {}},
        {"bad mode",
         version,
         build,
         {},
         UpdateConnectionResume{"n9", "direct", "automatic", "a@b.test", base},
         "a@b.test",
         "n1",
         {},
         {}},
        {"scene not exact",
         version,
         build,
         {},
         UpdateConnectionResume{"n9", "rule", " game", "a@b.test", base},
         "a@b.test",
         "n1",
         {},
         {}},
    };
    for (const auto& c : cases) {
        makeModel();
        // The store outlives the model, so the keys of the case before are cleared first; a
        // leftover version marker would change the outcome of the next launch.
        for (const auto& key : store->snapshot()) store->remove(key.key());
        auto put = [&](std::string_view key, const Text& v) {
            if (v) store->set(key, boost::json::value(*v));
        };
        put("tavrin.update.last-launched-version", c.lastVersion);
        put("tavrin.update.last-launched-build", c.lastBuild);
        put("tavrin.release-update.current-version", c.releaseVersion);
        if (c.stored) c.stored->save(*store);
        store->set("email", boost::json::value(c.email));
        store->set("selected_node_id", boost::json::value(c.node));
        store->set("selected_mode", boost::json::value("global"));
        store->set("tavrin.protocol_scene", boost::json::value("game"));
        std::vector<std::string> arguments{"TAVRINMac"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        page().restore({arguments, {}});

        EXPECT_EQ(UpdateConnectionResume::load(*store), c.applied) << c.name;
        EXPECT_EQ(store->contains("tavrin.update.connection-resume"), c.applied.has_value())
            << c.name;
        EXPECT_EQ(model->connection().updateConnectionResume, c.applied) << c.name;
        // Holds in every case, even where the resume was refused, so the next start of the same
        // build is not taken for an update.
        EXPECT_EQ(store->string("tavrin.update.last-launched-version"), version) << c.name;
        EXPECT_EQ(store->string("tavrin.update.last-launched-build"), build) << c.name;
        const auto& nodes = model->nodes();
        if (c.applied) {
            EXPECT_EQ(state().selectedNodeId, c.applied->nodeID) << c.name;
            // The stored record keeps the mode as it was written; only the state gets the trimmed,
            // lowered form, so " RULE " is applied as "rule".
            EXPECT_EQ(rawValue(state().selectedMode),
                      text::trimmed(text::lowercased(c.applied->mode)))
                << c.name;
            EXPECT_EQ(rawValue(state().selectedScene), c.applied->scene) << c.name;
            // A resumed node counts as a deliberate choice. The fastest pick is marked as already
            // attempted, so that it does not replace the node.
            EXPECT_FALSE(nodes.selectedNodeWasAutomatic) << c.name;
            EXPECT_FALSE(nodes.awaitingInitialFastestSelection) << c.name;
            EXPECT_TRUE(nodes.initialFastestSelectionAttempted) << c.name;
            EXPECT_EQ(store->string("selected_node_id"), c.node) << "the resume is not stored";
        } else {
            EXPECT_EQ(state().selectedNodeId, c.node) << c.name;
            EXPECT_EQ(state().selectedMode, ProxyMode::global) << c.name;
            EXPECT_FALSE(nodes.initialFastestSelectionAttempted) << c.name;
        }
    }
}

TEST_F(SettingsFixture, AnUndecodableResumeIsRemoved) {
    // Valid base64 around a JSON object that breaks off. The entry has to be deleted, since it
    // could not be read at a later launch either.
    store->set("tavrin.update.connection-resume",
               boost::json::value(base64::encode("{\"nodeID\":")));
    store->set("selected_node_id", boost::json::value("n1"));
    page().restore();
    EXPECT_FALSE(store->contains("tavrin.update.connection-resume"));
    EXPECT_FALSE(model->connection().updateConnectionResume);
}

// Two models share one settings file, one login item and one secret store, as two launches of the
// app would. The second has to read from disk everything that the first one saved.
TEST(SettingsRestart, AFreshModelRestoresWhatASaveWrote) {
    tavrin::testing::TempDir temp;
    const auto file = temp.path() / "settings.json";
    auto secrets = std::make_shared<InMemorySecretStore>();
    auto loginItem = std::make_shared<FakeLoginItem>();
    MainActor actor;
    desktop::RecordingDesktopPort port;
    auto factoriesFor = [&] {
        AppModel::AreaFactories factories;
        factories.settings = [loginItem](AppModel& m) {
            return std::make_unique<SettingsArea>(m, SettingsArea::Services{loginItem, {}, {}});
        };
        return factories;
    };
    // Kept outside the block, so that the id made by the first launch can be compared after its
    // model is gone.
    std::string deviceID;
    {
        // The block ends the first store and its model before the second store opens the file, so
        // nothing can come from memory.
        auto store =
            std::make_shared<SettingsStore>(std::make_shared<platform::FileSettingsBackend>(file));
        AppModel first(AppModel::Services{&actor, &port, store, secrets, {}}, factoriesFor());
        first.settingsPage().restore();
        deviceID = first.state().deviceId;
        SettingsForm f;
        f.language = "zh";
        f.mixedPort = 7891;
        f.autoCheckUpdate = false;
        f.activationTelemetry = false;
        f.startOnBoot = true;
        f.autoConnect = true;
        f.lanSharing = true;
        auto done = testing::spawn(actor.executor(), first.settingsPage().saveSettings(f));
        ASSERT_TRUE(actor.runUntil([&] { return done->done.load(); }));
        // Brings pending writes to the file, and checks that this worked, before the second launch
        // reads it.
        ASSERT_TRUE(store->flush().ok());
    }
    auto store =
        std::make_shared<SettingsStore>(std::make_shared<platform::FileSettingsBackend>(file));
    AppModel second(AppModel::Services{&actor, &port, store, secrets, {}}, factoriesFor());
    second.settingsPage().restore();
    const auto& s = second.state();
    EXPECT_EQ(s.deviceId, deviceID);
    EXPECT_EQ(s.language, "zh");
    EXPECT_EQ(s.mixedPort, 7891);
    EXPECT_FALSE(s.autoCheckUpdate);
    EXPECT_FALSE(s.activationTelemetryEnabled);
    EXPECT_TRUE(s.startOnBoot);
    EXPECT_TRUE(s.autoConnect);
    EXPECT_TRUE(s.lanSharing);
    // The password is not in the settings file; it comes from the secret store that both launches
    // share.
    EXPECT_EQ(s.lanSharingPassword.size(), 32u);
    EXPECT_EQ(s.apiBase, ProductionEndpointPolicy::apiBaseURLString());
}

}  // namespace
}  // namespace tavrin
