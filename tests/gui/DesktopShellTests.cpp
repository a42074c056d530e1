// The desktop shell under a real X server (xvfb-run) and session bus, wired as the ordinary
// launch wires it: the real view model, bridge and launch sequence over the settings file and
// the secret store chosen at start-up in a temporary home. The page loads through our scheme,
// the handshake reaches the model, snapshots render, clicks post their acts, navigations
// outside the folder are refused, the window's state reaches the model, and the bounded quit
// holds.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMac/gui/SnapshotPush.hpp"
#include "TAVRINMac/gui/StatusMenuController.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "gui/GtkLoop.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "support/TempDir.hpp"

#include <unistd.h>

#include <cstring>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tavrin::gui {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Records each message on the GTK thread and hands it on to the bridge.
class RecordingSink : public bridge::BridgeMessageSink {
public:
    explicit RecordingSink(bridge::BridgeMessageSink& next) : next_(next) {}
    void receiveScriptMessage(bridge::BridgeScriptMessage message) override {
        messages.push_back(message);
        if (message.body.is_object()) {
            const auto* act = message.body.as_object().if_contains("act");
            if (act && act->is_string() && held.count(std::string(act->as_string()))) return;
        }
        next_.receiveScriptMessage(std::move(message));
    }
    std::vector<bridge::BridgeScriptMessage> messages;
    // Acts recorded but not handed on (they would reach for the service).
    std::set<std::string> held;

    const bridge::BridgeScriptMessage* lastWithAct(std::string_view act) const {
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!it->body.is_object()) continue;
            auto found = it->body.as_object().find("act");
            if (found != it->body.as_object().end() && found->value().is_string() &&
                found->value().as_string() == act)
                return &*it;
        }
        return nullptr;
    }

private:
    bridge::BridgeMessageSink& next_;
};

// A quit time limit the shell asked for; the test fires it instead of waiting.
struct PendingTimer {
    std::chrono::milliseconds delay;
    std::function<void()> fire;
};

struct Shell {
    TempDir home;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::function<void(std::function<void(bool)>)> cleanup;  // swapped by the quit tests
    int cleanupCalls = 0;
    int terminations = 0;
    std::vector<PendingTimer> timers;
    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<RecordingSink> sink;

    DesktopApplication& app() { return session->app(); }
    void log(std::string_view line) {
        std::lock_guard lock(logMutex);
        logLines.emplace_back(line);
    }
    bool logged(std::string_view line) {
        std::lock_guard lock(logMutex);
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }
    std::size_t countLogged(std::string_view line) {
        std::lock_guard lock(logMutex);
        return static_cast<std::size_t>(std::count(logLines.begin(), logLines.end(), line));
    }
    std::string allLogged() {
        std::lock_guard lock(logMutex);
        std::string all;
        for (auto& l : logLines) all += l + "|";
        return all;
    }
    // Runs `fn` with the model on its own thread and waits for the answer.
    template <class F>
    auto onModel(F fn) {
        using R = decltype(fn(*session->model()));
        std::promise<R> answer;
        auto future = answer.get_future();
        auto model = session->model();
        session->actor().post([&answer, model, fn] { answer.set_value(fn(*model)); });
        return future.get();
    }
};

Shell* shell = nullptr;

using guitest::pumpUntil;

// Evaluates `script` in the page (of the suite's shell unless told) and returns its value as
// text.
std::string evaluate(const std::string& script, WebKitWebView* view = nullptr) {
    return guitest::evaluateScript(view ? view : shell->app().webView(), script);
}

// Clicks the first element matching `selector`; false while there is none.
bool click(const std::string& selector) {
    return evaluate("(function () { var e = document.querySelector('" + selector +
                    "'); if (!e) return 'missing'; e.click(); return 'clicked'; })()") == "clicked";
}

std::string snapshotField(const std::string& key) {
    auto parsed = json::parseJSON(shell->app().lastSnapshot(), 64);
    if (!parsed || !parsed->is_object()) return {};
    const auto* value = parsed->as_object().if_contains(key);
    if (!value) return {};
    return value->is_string() ? std::string(value->as_string()) : boost::json::serialize(*value);
}

DesktopOptions shellOptions(std::string id) {
    DesktopOptions options;
    options.applicationId = "com.tavrin.macos.guitest" + id + std::to_string(::getpid());
    options.webDirectory = std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "share/tavrin/web";
    options.log = [](std::string_view line) { shell->log(line); };
    options.cleanup = [](std::function<void(bool)> done) {
        ++shell->cleanupCalls;
        if (shell->cleanup)
            shell->cleanup(std::move(done));
        else
            done(true);
    };
    options.quitTimer = [](std::chrono::milliseconds delay, std::function<void()> fn) {
        shell->timers.push_back({delay, std::move(fn)});
    };
    options.terminate = [] { ++shell->terminations; };
    return options;
}

class DesktopShellTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        shell = new Shell();
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (shell->home / name).c_str(), 1);
        // The test page's exit-IP test asks loopback (a closed port), never the public echoes.
        ::setenv(
            "TAVRIN_DEV_IP_ECHO_URLS",
            "http://127.0.0.1:9/json http://127.0.0.1:9/geoip http://127.0.0.1:9/cdn-cgi/trace", 1);
        // A language stored by an earlier run: the restore must carry it into the page.
        std::filesystem::create_directories(shell->home / "XDG_CONFIG_HOME/tavrin");
        writeFile(shell->home / "XDG_CONFIG_HOME/tavrin/settings.v1.json", R"({"language":"zh"})");
        // As the ordinary launch starts.
        limitMallocArenas();
        keepGraphicsDriversOut();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
        DesktopSession::Options options;
        options.desktop = shellOptions("");
        options.arguments = {"TAVRINMac"};
        options.refreshEndpointList = {};  // the service's hosts are not reachable from here
        options.openStores = [] {
            return openUserStores([](std::string_view line) { shell->log(line); });
        };
        options.log = [](std::string_view line) { shell->log(line); };
        shell->session = std::make_unique<DesktopSession>(std::move(options));
        ASSERT_FALSE(shell->session->remote());
        shell->sink = std::make_unique<RecordingSink>(shell->session->dispatcher());
        shell->app().setMessageSink(shell->sink.get());
        shell->session->start();
        ASSERT_TRUE(shell->app().startForTesting());
    }
    static void TearDownTestSuite() {
        shell->session->stop();
        shell->session.reset();
        delete shell;
        shell = nullptr;
    }
};

TEST_F(DesktopShellTest, PageLoadsAndTheHandshakeReachesTheModel) {
    ASSERT_TRUE(pumpUntil([] { return shell->sink->lastWithAct("webviewReady") != nullptr; }))
        << "uri "
        << (webkit_web_view_get_uri(shell->app().webView())
                ? webkit_web_view_get_uri(shell->app().webView())
                : "-")
        << " log " << shell->allLogged();
    const auto* ready = shell->sink->lastWithAct("webviewReady");
    EXPECT_TRUE(ready->trusted);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->app().webView())),
              "tavrin-app://app/tesk-app.html#page=dashboard");
    EXPECT_TRUE(shell->logged("TAVRINMac main window configured"));
    EXPECT_EQ(shell->countLogged("TAVRINMac main window configured"), 1u);
    EXPECT_TRUE(shell->logged("TAVRIN status menu configured"));
}

// The page is drawn (see ScreenshotShowsThePage) with no GL driver in the UI process, and the
// variables that kept it out are gone again: the web processes, which need theirs, and programs
// the shell opens inherit none of them.
TEST_F(DesktopShellTest, TheUIProcessHoldsNoGLDriver) {
    ASSERT_TRUE(pumpUntil([] {
        return shell->sink->lastWithAct("webviewReady") &&
               !webkit_web_view_is_loading(shell->app().webView());
    }));
    const std::string maps = readFile("/proc/self/maps");
    EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
    EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
    EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

// The environment of each WebKit web process below `root` (NUL-separated entries).
void webProcessEnvironments(int root, std::vector<std::string>& out) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        if (std::atoi(stat.c_str() + close + 4) != root) continue;
        if (stat.find("(WebKitWebProces") != std::string::npos)
            out.push_back(readFile(entry.path() / "environ"));
        webProcessEnvironments(std::stoi(name), out);
    }
}

// The page's web process collects every generation at once (a young collection would leave a
// replaced snapshot's memory to a rare full one), and nothing else started later inherits that.
TEST_F(DesktopShellTest, OnlyTheWebProcessCollectsEveryGenerationAtOnce) {
    ASSERT_TRUE(pumpUntil([] {
        return shell->sink->lastWithAct("webviewReady") &&
               !webkit_web_view_is_loading(shell->app().webView());
    }));
    std::vector<std::string> environments;
    webProcessEnvironments(::getpid(), environments);
    ASSERT_FALSE(environments.empty());
    for (const auto& environment : environments) {
        std::set<std::string> entries;
        for (std::size_t at = 0; at < environment.size();) {
            const auto end = std::min(environment.find('\0', at), environment.size());
            entries.insert(environment.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_TRUE(entries.count("JSC_useGenerationalGC=false"));
    }
    EXPECT_EQ(std::getenv("JSC_useGenerationalGC"), nullptr);
}

// The keyring when the session has one (tests/support/run-with-keyring.sh), files otherwise;
// the choice is recorded for the next launch.
TEST_F(DesktopShellTest, SecretsLiveWhereTheStartUpChose) {
    const bool keyring = std::getenv("TAVRIN_KEYRING_TESTS") != nullptr;
    const auto& stores = shell->session->stores();
    ASSERT_TRUE(stores.secretBackend.has_value());
    EXPECT_EQ(*stores.secretBackend,
              keyring ? platform::SecretBackend::secretService : platform::SecretBackend::file);
    const std::string name(platform::SecretStoreSelector::backendName(*stores.secretBackend));
    EXPECT_TRUE(shell->logged("TAVRINMac secret store " + name)) << shell->allLogged();
    ASSERT_TRUE(stores.settings->flush());
    const auto saved =
        json::parseJSON(readFile(shell->home / "XDG_CONFIG_HOME/tavrin/settings.v1.json"), 64);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->as_object().at(platform::secretBackendSettingsKey), name.c_str());
    // The model writes through the chosen store.
    EXPECT_EQ(stores.secrets.get(), shell->session->model()->secrets().get());
    ASSERT_TRUE(stores.secrets->write("com.tavrin.macos.guitest", "probe", "x").isSuccess());
    EXPECT_EQ(stores.secrets->read("com.tavrin.macos.guitest", "probe").bytes, "x");
    (void)stores.secrets->remove("com.tavrin.macos.guitest", "probe");
}

// Nobody is signed in and the service cannot be reached: the start-up guest authorization
// fails and the model shows the account page; the dashboard is opened again for the checks.
// The shell is shared by the tests: the start is waited for once.
void openDashboardAfterTheGuestStart() {
    static bool started = false;
    if (!started) {
        ASSERT_TRUE(pumpUntil([&] { return snapshotField("page") == "account"; }))
            << snapshotField("page");
        started = true;
    }
    shell->onModel([](AppModel& m) {
        m.set(&AppState::page, TeskPage::dashboard);
        return 0;
    });
}

TEST_F(DesktopShellTest, SnapshotRendersInThePage) {
    openDashboardAfterTheGuestStart();
    // The restored language is drawn, and the loading placeholder gives way to the dashboard.
    const std::string drawn =
        "document.documentElement.lang + ' ' + (document.querySelector('#page-dashboard "
        ".hero') ? 'drawn' : 'loading') + ' ' + !document.getElementById('page-dashboard').hidden";
    ASSERT_TRUE(pumpUntil([&] { return evaluate(drawn) == "zh-CN drawn true"; }))
        << evaluate(drawn) << " " << evaluate("document.body.innerText.slice(0, 400)");
    EXPECT_EQ(snapshotField("language"), "zh");
    // The snapshot is pushed again after every finished load.
    webkit_web_view_reload(shell->app().webView());
    ASSERT_TRUE(pumpUntil([&] { return evaluate(drawn) == "zh-CN drawn true"; }));
}

// A control that changes under a resting pointer: the web view's tooltip follows the control
// as it is now (here the "Use" button, with its tooltip, becomes the "In use" mark, without one),
// not as it was when the pointer last moved.
TEST_F(DesktopShellTest, TheTooltipUnderARestingPointerFollowsTheControl) {
    openDashboardAfterTheGuestStart();
    shell->onModel([](AppModel& m) {
        std::vector<ProxyNode> nodes;
        for (const char* id : {"a", "b"}) {
            boost::json::object raw{{"id", id},
                                    {"name", std::string("Node ") + id},
                                    {"server", "s.example"},
                                    {"port", 443}};
            nodes.push_back(ProxyNode::from(raw, "", "en"));
        }
        m.set(&AppState::token, std::string("access"));
        m.set(&AppState::nodes, std::move(nodes));
        m.set(&AppState::selectedNodeId, std::string("a"));
        m.set(&AppState::page, TeskPage::nodes);
        return 0;
    });
    const std::string use = "#page-nodes [data-act=\"sel\"][data-node-id=\"b\"]";
    ASSERT_TRUE(pumpUntil(
        [&] {
            return evaluate("!!document.querySelector('" + use +
                            "') && !document.getElementById('page-nodes').hidden") == "true";
        },
        10s));
    const std::string where =
        evaluate("(function () { var r = document.querySelector('" + use +
                 "').getBoundingClientRect(); return Math.round(r.left + "
                 "r.width / 2) + ',' + Math.round(r.top + r.height / 2); })()");
    const int x = std::stoi(where.substr(0, where.find(',')));
    const int y = std::stoi(where.substr(where.find(',') + 1));
    GtkWidget* view = GTK_WIDGET(shell->app().webView());
    gtk_window_present(shell->app().window());
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &originX, &originY);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), originX + x, originY + y);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_has_tooltip(view); }, 10s))
        << "the pointer rests on the Use button at " << where;

    shell->onModel([](AppModel& m) {
        m.set(&AppState::selectedNodeId, std::string("b"));
        return 0;
    });
    ASSERT_TRUE(
        pumpUntil([&] { return evaluate("!document.querySelector('" + use + "')") == "true"; }));
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_has_tooltip(view); }, 5s))
        << "the Use button's tooltip stays over the In use mark";
    shell->onModel([](AppModel& m) {
        m.set(&AppState::nodes, std::vector<ProxyNode>{});
        m.set(&AppState::token, std::string());
        m.set(&AppState::page, TeskPage::dashboard);
        return 0;
    });
}

// The cards are first drawn without their soft shadows, which join once the first snapshot is on
// screen.
TEST_F(DesktopShellTest, TheCardsShadowsJoinOnceTheSnapshotIsDrawn) {
    openDashboardAfterTheGuestStart();
    const std::string shadow =
        "(function () { var c = document.querySelector('#page-dashboard .card'); return c ? "
        "(document.documentElement.classList.contains('decorated') ? 'decorated ' : 'plain ') + "
        "getComputedStyle(c).boxShadow : 'none yet'; })()";
    ASSERT_TRUE(pumpUntil([&] { return evaluate(shadow).rfind("decorated rgba", 0) == 0; }))
        << evaluate(shadow);
}

// What the page takes in from a pusher of the test's own, push by push: the value of the text
// pushed, whole or as a patch from the last; characters beyond ASCII as they were and a byte that
// is not UTF-8 as U+FFFD (not the whole push lost). The shell's own pusher, whose patch base the
// page no longer holds afterwards, is refused and sends its snapshot whole.
TEST_F(DesktopShellTest, PushesReachThePageAsTheSameValue) {
    ASSERT_TRUE(pumpUntil([] {
        return !webkit_web_view_is_loading(shell->app().webView()) &&
               evaluate("typeof window.TAVRINNative") == "object";
    }));
    evaluate(
        "window.__received = []; window.__normalize = TeskModel.normalizeSnapshot;"
        "TeskModel.normalizeSnapshot = function (raw) {"
        "  window.__received.push(JSON.stringify(raw)); return window.__normalize(raw); };"
        "'ok'");
    // Every value the page took in since the last call (the model may push meanwhile too).
    auto received = [] {
        return boost::json::parse(
                   evaluate("(function () { var all = '[' + window.__received.join(',') + ']';"
                            " window.__received = []; return all; })()"))
            .as_array();
    };
    auto tookIn = [](const boost::json::array& values, const boost::json::value& expected) {
        return std::find(values.begin(), values.end(), expected) != values.end();
    };
    SnapshotPusher pusher;
    std::vector<std::pair<bool, bool>> answers;  // took, patch
    pusher.setOnAnswer([&](bool took, bool patch) { answers.emplace_back(took, patch); });
    // Pushes `text` and waits for the page to take it; the first answer says how it went.
    auto push = [&](const std::string& text) {
        answers.clear();
        pusher.push(shell->app().webView(), text);
        EXPECT_TRUE(pumpUntil([&] { return !answers.empty() && answers.back().first; }));
        return answers.empty() ? false : answers.front().second;
    };

    auto snapshot = json::parseJSON(readFile(std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) /
                                             "tests/web/fixtures/nodes-2000.json"),
                                    64)
                        ->as_object();
    const std::string tokyo =
        "T\xC5\x8Dky\xC5\x8D \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    snapshot["deviceName"] = tokyo;
    auto& nodes = snapshot["nodes"].as_array();
    const auto allNodes = nodes;
    struct Step {
        const char* name;
        std::function<void()> change;
        bool patch;
    };
    const Step steps[] = {
        {"the first push", [] {}, false},
        {"every latency",
         [&] {
             int k = 0;
             for (auto& node : nodes) node.as_object()["latencyMs"] = 20 + (k++ * 7) % 300;
         },
         true},
        {"a name beyond ASCII, the last node gone",
         [&] {
             nodes[3].as_object()["name"] = "Z\xC3\xBCrich \xF0\x9F\x87\xA8\xF0\x9F\x87\xAD";
             nodes.pop_back();
         },
         true},
        {"a byte that is not UTF-8", [&] { snapshot["deviceName"] = "a\xFF!"; }, true},
        {"one other node left",
         [&] {
             nodes.clear();
             nodes.push_back({{"id", "node-x"}, {"name", tokyo}});
         },
         true},
        {"the 2,000 nodes back", [&] { nodes = allNodes; }, false},
    };
    for (const auto& step : steps) {
        step.change();
        const std::string text = boost::json::serialize(snapshot);
        received();
        EXPECT_EQ(push(text), step.patch) << step.name;
        const auto values = received();
        EXPECT_TRUE(tookIn(values, boost::json::parse(asciiJSON(text)))) << step.name;
        if (std::string_view(step.name) == "a byte that is not UTF-8") {
            boost::json::object replaced = snapshot;
            replaced["deviceName"] = "a\xEF\xBF\xBD!";
            EXPECT_TRUE(tookIn(values, replaced));
        }
    }

    // A patch the page cannot apply is refused, not failed, so the snapshot then goes whole.
    evaluate(
        "window.__applyPatch = TeskModel.applyPatch;"
        "TeskModel.applyPatch = function () { throw new TypeError('does not fit'); }; 'ok'");
    for (auto& node : nodes) node.as_object()["latencyMs"] = 5;
    {
        const std::string text = boost::json::serialize(snapshot);
        received();
        push(text);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front(), std::make_pair(false, true));
        EXPECT_EQ(answers.back(), std::make_pair(true, false));
        EXPECT_TRUE(tookIn(received(), boost::json::parse(asciiJSON(text))));
    }
    evaluate("TeskModel.applyPatch = window.__applyPatch; 'ok'");

    // The shell's own snapshot goes back in, refused as a patch and then sent whole.
    shell->app().applySnapshot(std::string(shell->app().lastSnapshot()));
    boost::json::array values;
    EXPECT_TRUE(pumpUntil([&] {
        for (auto& value : received()) values.push_back(value);
        return tookIn(values, boost::json::parse(shell->app().lastSnapshot()));
    }));
    evaluate("TeskModel.normalizeSnapshot = window.__normalize; 'ok'");
}

TEST_F(DesktopShellTest, ClickPostsItsActAndTheResultingSnapshotIsDrawn) {
    // A page switch: the act reaches the model, whose snapshot names the page.
    ASSERT_TRUE(pumpUntil([] { return click("[data-page=\\\"settings\\\"]"); }));
    ASSERT_TRUE(pumpUntil([] {
        auto* nav = shell->sink->lastWithAct("nav");
        return nav && nav->body.as_object().at("page") == "settings";
    }));
    const auto* nav = shell->sink->lastWithAct("nav");
    EXPECT_TRUE(nav->trusted);
    EXPECT_EQ(nav->body.as_object().at("ownNodeSourceType"), "subscription");
    ASSERT_TRUE(pumpUntil([] { return snapshotField("page") == "settings"; }));
    ASSERT_TRUE(pumpUntil([] {
        return evaluate("document.getElementById('page-settings').hidden ? 'hidden' : 'shown'") ==
               "shown";
    }));

    // A settings change: only the model's answer can turn the page Spanish, since saving drops
    // the page's own language choice.
    const std::string choose =
        "(function () { var f = document.getElementById('setting-language-page-value');"
        " if (!f) return 'missing'; f.value = 'es';"
        " f.dispatchEvent(new Event('change', { bubbles: true })); return f.value; })()";
    std::string chosen;
    ASSERT_TRUE(pumpUntil([&] { return (chosen = evaluate(choose)) == "es"; }, 10s)) << chosen;
    ASSERT_TRUE(click("#page-settings [data-act=\\\"saveSettings\\\"]"));
    ASSERT_TRUE(pumpUntil([] { return shell->sink->lastWithAct("saveSettings") != nullptr; }));
    EXPECT_EQ(shell->sink->lastWithAct("saveSettings")->body.as_object().at("language"), "es");
    ASSERT_TRUE(pumpUntil([] { return evaluate("document.documentElement.lang") == "es"; }))
        << evaluate("document.documentElement.lang") << " " << shell->allLogged();
    EXPECT_EQ(snapshotField("language"), "es");
    EXPECT_EQ(shell->onModel([](AppModel& m) { return m.state().language; }), "es");
}

// Enter in the sign-in form signs in with what was typed, as a click on its button does.
TEST_F(DesktopShellTest, EnterInTheSignInFormSignsIn) {
    shell->sink->held.insert("login");
    ASSERT_TRUE(pumpUntil([] { return click("[data-page=\\\"account\\\"]"); }));
    const std::string fill =
        "(function () { var e = document.getElementById('login-email'),"
        " p = document.getElementById('login-password'); if (!e || !p) return 'missing';"
        " e.value = 'enter@example.test'; p.value = 'typed secret'; p.focus();"
        " p.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true,"
        " cancelable: true })); return 'sent'; })()";
    ASSERT_TRUE(pumpUntil([&] { return evaluate(fill) == "sent"; }, 20s));
    ASSERT_TRUE(pumpUntil([] { return shell->sink->lastWithAct("login") != nullptr; }));
    const auto& body = shell->sink->lastWithAct("login")->body.as_object();
    EXPECT_EQ(body.at("email"), "enter@example.test");
    EXPECT_EQ(body.at("password"), "typed secret");
    shell->sink->held.erase("login");
}

// GTK mirrors the window's state into the port; the model lets the test page's ads run only
// while the window is on screen.
TEST_F(DesktopShellTest, TestPageAdsFollowTheWindowsVisibility) {
    ASSERT_TRUE(pumpUntil([] { return click("[data-page=\\\"test\\\"]"); }));
    ASSERT_TRUE(pumpUntil([] { return snapshotField("page") == "test"; }));
    GtkWidget* window = GTK_WIDGET(shell->app().window());
    auto mayDisplay = [] {
        return shell->onModel([](AppModel& m) { return m.messages().canDisplayTestPageAds(); });
    };
    shell->app().showPrimaryWindow();
    ASSERT_TRUE(pumpUntil([] { return shell->app().port().desktopState().windowVisible; }));
    EXPECT_TRUE(shell->app().port().desktopState().windowShown);
    EXPECT_TRUE(pumpUntil(mayDisplay, 10s));

    gtk_widget_hide(window);
    ASSERT_TRUE(pumpUntil([] { return !shell->app().port().desktopState().windowShown; }));
    EXPECT_FALSE(shell->app().port().desktopState().windowVisible);
    EXPECT_TRUE(pumpUntil([&] { return !mayDisplay(); }, 10s));

    shell->app().showPrimaryWindow();
    ASSERT_TRUE(pumpUntil([] { return shell->app().port().desktopState().windowVisible; }));
    EXPECT_TRUE(pumpUntil(mayDisplay, 10s));
}

TEST_F(DesktopShellTest, NavigationsOutsideTheFolderAreRefused) {
    const auto before = shell->countLogged(webview::kBlockedNavigationLine);
    // WebKit itself refuses file URLs from this page; the policy refuses the rest.
    for (const char* target :
         {"file:///etc/hostname", "https://127.0.0.1:2/", "tavrin-app://other/tesk-app.html"}) {
        evaluate(std::string("location.href = '") + target + "'; 'sent'");
    }
    ASSERT_TRUE(pumpUntil(
        [&] { return shell->countLogged(webview::kBlockedNavigationLine) >= before + 2; }));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->app().webView()))
                  .rfind("tavrin-app://app/tesk-app.html", 0),
              0u);
}

TEST_F(DesktopShellTest, SubframesAreRefused) {
    evaluate(
        "window.__violations = 0; document.addEventListener('securitypolicyviolation', function () "
        "{ window.__violations++; });"
        "['tavrin-app://app/tesk-app.html', 'tavrin-app://app/app.css'].forEach(function (src) {"
        " var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }); "
        "'ok'");
    ASSERT_TRUE(pumpUntil([] { return evaluate("String(window.__violations >= 2)") == "true"; }));
    EXPECT_EQ(evaluate("String(window.frames.length > 0 && (function(){ try { return "
                       "window.frames[0].location.href; } catch (e) { return 'blocked'; } })())")
                  .rfind("tavrin-app://app/tesk-app.html", 0),
              std::string::npos);
}

TEST_F(DesktopShellTest, WindowOpenIsRefused) {
    EXPECT_EQ(evaluate("String(window.open('tavrin-app://app/tesk-app.html'))"), "null");
    EXPECT_EQ(g_list_length(gtk_application_get_windows(shell->app().application())), 1u);
}

TEST_F(DesktopShellTest, ScreenshotShowsThePage) {
    struct Pending {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } pending;
    webkit_web_view_get_snapshot(
        shell->app().webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            p->done = true;
        },
        &pending);
    ASSERT_TRUE(pumpUntil([&] { return pending.done; }));
    ASSERT_NE(pending.surface, nullptr);
    const auto path = std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "tests/gui-screenshot.png";
    EXPECT_EQ(cairo_surface_write_to_png(pending.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(pending.surface);
    const int width = cairo_image_surface_get_width(pending.surface);
    const int height = cairo_image_surface_get_height(pending.surface);
    const int stride = cairo_image_surface_get_stride(pending.surface);
    const unsigned char* data = cairo_image_surface_get_data(pending.surface);
    ASSERT_GT(width, 0);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < height; y += 7)
        for (int x = 0; x < width; x += 7) {
            std::uint32_t px;
            std::memcpy(&px, data + y * stride + x * 4, 4);
            colours.insert(px);
        }
    EXPECT_GT(colours.size(), 8u) << "the snapshot is blank";
    cairo_surface_destroy(pending.surface);
}

TEST_F(DesktopShellTest, StatusMenuFollowsTheModel) {
    // The menu speaks the model's language (Spanish since the settings change).
    ASSERT_TRUE(pumpUntil([] {
        const auto& state = shell->app().statusMenu()->state();
        return state.modelAttached && state.language == "es";
    }));
    EXPECT_FALSE(shell->app().statusMenu()->state().connected);
    EXPECT_EQ(StatusMenuController::tooltip(shell->app().statusMenu()->state()),
              "TAVRIN: " + AppLanguageLocalization::text("disconnected", "es"));
    // The menu followed every change since (the model attached, two languages) without a log
    // line for each.
    EXPECT_EQ(shell->countLogged("TAVRIN status menu configured"), 1u);
    EXPECT_EQ(shell->countLogged("TAVRIN status menu refreshed"), 0u) << shell->allLogged();
}

std::string menuLabel(GMenuModel* menu, int index) {
    gchar* label = nullptr;
    if (!g_menu_model_get_item_attribute(menu, index, "label", "s", &label)) return {};
    std::string text = label;
    g_free(label);
    return text;
}

// The labels of the command menu, section by section, "-" between sections and the mode
// submenu's items in brackets.
std::vector<std::string> commandLabels() {
    std::vector<std::string> labels;
    GMenuModel* menu = shell->app().commandMenu();
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        if (i > 0) labels.push_back("-");
        GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION);
        for (int j = 0; section && j < g_menu_model_get_n_items(section); ++j) {
            labels.push_back(menuLabel(section, j));
            if (GMenuModel* sub = g_menu_model_get_item_link(section, j, G_MENU_LINK_SUBMENU)) {
                for (int k = 0; k < g_menu_model_get_n_items(sub); ++k)
                    labels.push_back("[" + menuLabel(sub, k) + "]");
                g_object_unref(sub);
            }
        }
        if (section) g_object_unref(section);
    }
    return labels;
}

TEST_F(DesktopShellTest, WindowMenuRepeatsTheStatusMenuCommands) {
    ASSERT_TRUE(pumpUntil([] { return shell->app().statusMenu()->state().modelAttached; }));
    const auto state = shell->app().statusMenu()->state();
    const std::string lang = AppLanguageLocalization::normalizedLanguage(state.language, "en");
    auto t = [&](const char* key) { return AppLanguageLocalization::text(key, lang); };
    EXPECT_EQ(commandLabels(),
              (std::vector<std::string>{t("show"), t("refresh"), "-",
                                        t(state.connected ? "disconnect" : "connect"), t("mode"),
                                        "[" + t("rule") + "]", "[" + t("global") + "]",
                                        "[" + t("tun") + "]", t("startOnBoot"), "-", t("quit")}));
    auto* group = G_ACTION_GROUP(shell->app().application());
    EXPECT_FALSE(g_action_group_get_action_enabled(group, ("mode-" + state.selectedMode).c_str()));
    GVariant* toggle = g_action_group_get_action_state(group, "start-on-boot");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(g_variant_get_boolean(toggle) != FALSE, state.startOnBoot);
    g_variant_unref(toggle);

    // Each command brings the window forward and sends its act as a native one.
    struct Case {
        const char* action;
        const char* act;
    };
    for (const Case c :
         {Case{"toggle-connection", "toggle"}, Case{"start-on-boot", "toggleStartOnBoot"}}) {
        shell->sink->messages.clear();
        gtk_widget_hide(GTK_WIDGET(shell->app().window()));
        g_action_group_activate_action(group, c.action, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return shell->sink->lastWithAct(c.act) != nullptr; }))
            << c.action;
        const auto& body = shell->sink->lastWithAct(c.act)->body.as_object();
        EXPECT_EQ(shell->sink->lastWithAct(c.act)->origin,
                  bridge::BridgeScriptMessage::Origin::statusMenu)
            << c.action;
        EXPECT_FALSE(body.contains("source")) << c.action;
        EXPECT_TRUE(shell->sink->lastWithAct(c.act)->trusted);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->app().window()))) << c.action;
    }
    // The toggle itself never flips: it shows what the model last published.
    toggle = g_action_group_get_action_state(group, "start-on-boot");
    EXPECT_EQ(g_variant_get_boolean(toggle) != FALSE,
              shell->app().statusMenu()->state().startOnBoot);
    g_variant_unref(toggle);
}

TEST_F(DesktopShellTest, ClosingTheWindowKeepsTheApplication) {
    GtkWidget* window = GTK_WIDGET(shell->app().window());
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "delete-event", event, &handled);
    gdk_event_free(event);
    EXPECT_TRUE(handled);
    pumpUntil([] { return true; });
    ASSERT_NE(shell->app().window(), nullptr);
    EXPECT_EQ(shell->terminations, 0);
    shell->app().showPrimaryWindow();
    ASSERT_TRUE(
        pumpUntil([] { return gtk_widget_get_visible(GTK_WIDGET(shell->app().window())); }));
}

// The port draws icons on the GTK thread, a few per turn, and its open panel can be cancelled
// by code: answered with no file once, nothing left on screen.
TEST_F(DesktopShellTest, ThePortDrawsIconsAndCancelsItsOpenPanel) {
    const auto picture = shell->home / "port-icon.png";
    {
        GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
        gdk_pixbuf_fill(square, 0x336699ff);
        ASSERT_TRUE(gdk_pixbuf_save(square, picture.c_str(), "png", nullptr, nullptr));
        g_object_unref(square);
    }
    std::vector<desktop::IconRenderRequest> requests;
    for (int i = 0; i < 40; ++i) requests.push_back({"k" + std::to_string(i), picture.string()});
    requests.push_back({"missing", "no-such-icon-anywhere"});
    std::optional<std::map<std::string, std::string>> drawn;
    shell->app().port().renderIcons(
        requests, [&](std::map<std::string, std::string> answer) { drawn = std::move(answer); });
    ASSERT_TRUE(pumpUntil([&] { return drawn.has_value(); }));
    EXPECT_EQ(drawn->size(), 40u);
    EXPECT_EQ(drawn->count("missing"), 0u);
    EXPECT_EQ(drawn->at("k39").rfind("data:image/png;base64,", 0), 0u);

    const auto panels = [] {
        int count = 0;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                ++count;
        g_list_free(windows);
        return count;
    };
    std::vector<std::optional<std::string>> answers;
    shell->app().port().chooseFile(
        {}, [&](std::optional<std::string> path) { answers.push_back(std::move(path)); });
    ASSERT_TRUE(pumpUntil([&] { return panels() == 1; }));
    shell->app().port().cancelFileChooser();
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); }));
    pumpUntil([] { return true; });
    EXPECT_EQ(answers, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(panels(), 0);
}

// The page's quit act goes through the bridge to the shell's bounded quit: a clean-up that never
// answers is cut off at 20 s and the quit goes ahead.
TEST_F(DesktopShellTest, BoundedQuitHoldsWhenTheCleanUpHangs) {
    shell->cleanup = [](std::function<void(bool)>) {};  // never answers
    shell->cleanupCalls = 0;
    shell->timers.clear();
    const int before = shell->terminations;
    shell->sink->receiveScriptMessage({boost::json::object{{"act", "quitApp"}}, true});
    ASSERT_TRUE(pumpUntil([] { return !shell->timers.empty(); }));
    shell->app().requestQuit();  // a second request joins the running negotiation
    pumpUntil([] { return true; });
    ASSERT_EQ(shell->timers.size(), 1u);
    EXPECT_EQ(shell->timers[0].delay, 20s);
    EXPECT_EQ(shell->cleanupCalls, 1);
    EXPECT_EQ(shell->terminations, before);
    shell->timers[0].fire();
    ASSERT_TRUE(pumpUntil([&] { return shell->terminations == before + 1; }));
    EXPECT_TRUE(shell->logged("Application quit proceeding after bounded proxy cleanup timeout"));
}

// During an update restart the limit is 6 s. A shell of its own: the first one has settled its
// quit already.
TEST_F(DesktopShellTest, BoundedQuitDuringAnUpdateRestartIsShorter) {
    auto options = shellOptions("update");
    options.updateRestartPending = [] { return true; };
    DesktopApplication restarting(std::move(options));
    shell->cleanup = [](std::function<void(bool)>) {};
    shell->timers.clear();
    const int before = shell->terminations;
    restarting.requestQuit();
    ASSERT_TRUE(pumpUntil([] { return !shell->timers.empty(); }));
    EXPECT_EQ(shell->timers[0].delay, 6s);
    shell->timers[0].fire();
    ASSERT_TRUE(pumpUntil([&] { return shell->terminations == before + 1; }));
    EXPECT_TRUE(shell->logged("Update restart proceeding after bounded proxy cleanup timeout"));
}

}  // namespace
}  // namespace tavrin::gui

namespace tavrin::gui {
namespace {

// A later launch of its own, with "--page nodes" and the frame an earlier run left: the page
// opens at the model's first page (never the dashboard first) and the window where it was;
// moving and resizing it is written back for the next launch. It runs in a process of its own
// (one GApplication per process), see tests/CMakeLists.txt.
TEST(DesktopLaunchTest, OpensAtItsPageAndWhereTheWindowWasLeft) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
    TempDir home;
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, (home / name).c_str(), 1);
    const auto frameFile = home / "XDG_STATE_HOME" / "TAVRIN" / "TAVRINMainWindow.v1.json";
    ASSERT_TRUE(writeWindowFrame(frameFile, WindowFrame{60, 40, 920, 640, false}));
    // A service that answers the launch's guest access: without one the failed start sends the
    // page to sign-in, racing the check of where it opened.
    auto service = standins::service::ServiceAPIStandin::start({});
    ASSERT_TRUE(service) << service.error().localizedDescription;
    ASSERT_TRUE((*service)->writeTrustFiles(home / "trust"));
    ::setenv("TAVRIN_DEV_HOST_MAP", (*service)->hostMapSpec().c_str(), 1);
    ::setenv("TAVRIN_DEV_EXTRA_ROOTS", (home / "trust" / "ca.pem").c_str(), 1);
    DesktopSession::Options options;
    options.desktop.applicationId = "com.tavrin.macos.guilaunch" + std::to_string(::getpid());
    options.desktop.webDirectory =
        std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "share/tavrin/web";
    options.desktop.terminate = [] {};
    options.desktop.statusItem = false;
    options.desktop.windowFrameFile = frameFile;
    options.arguments = {"TAVRINMac", "--page", "nodes"};
    options.refreshEndpointList = {};
    options.openStores = [] { return UserStores{}; };
    auto launch = std::make_unique<DesktopSession>(std::move(options));
    ASSERT_FALSE(launch->remote());
    launch->start();
    ASSERT_TRUE(launch->app().startForTesting());
    WebKitWebView* view = launch->app().webView();
    GtkWindow* window = launch->app().window();
    ASSERT_TRUE(pumpUntil([&] {
        return !webkit_web_view_is_loading(view) && gtk_widget_get_mapped(GTK_WIDGET(window));
    }));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)),
              "tavrin-app://app/tesk-app.html#page=nodes");
    EXPECT_EQ(evaluate("String(document.getElementById('page-dashboard').hidden && "
                       "!document.getElementById('page-nodes').hidden)",
                       view),
              "true");

    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 920);
    EXPECT_EQ(height, 640);

    // Resized where it stands: the place saved is the one restored (it does not creep by the
    // decorations' margin from launch to launch); then moved by a known distance.
    auto savedAs = [&](const WindowFrame& expected) {
        return pumpUntil(
            [&] {
                const auto saved = readWindowFrame(frameFile);
                return saved && *saved == expected;
            },
            10s);
    };
    gtk_window_resize(window, 1000, 700);
    EXPECT_TRUE(savedAs(WindowFrame{60, 40, 1000, 700, false})) << readFile(frameFile);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_move(window, x + 60, y + 50);
    EXPECT_TRUE(savedAs(WindowFrame{120, 90, 1000, 700, false})) << readFile(frameFile);
    EXPECT_EQ(testing::modeOf(frameFile), 0600u);
    launch->stop();
    launch.reset();
}

}  // namespace
}  // namespace tavrin::gui
