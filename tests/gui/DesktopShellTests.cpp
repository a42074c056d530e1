// The desktop shell under a real X server (xvfb-run) and session bus (dbus-run-session): the
// page loads through our scheme, the handshake reaches the model, snapshots render, clicks post
// their acts, navigations outside the folder are refused, and the bounded quit holds.
#include "TAVRINMac/app/DemoModel.hpp"
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/StatusMenuController.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "support/TempDir.hpp"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tavrin::gui {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

// Records each message on the GTK thread and hands it on to the demo model.
class RecordingSink : public bridge::BridgeMessageSink {
public:
    explicit RecordingSink(bridge::BridgeMessageSink& next) : next_(next) {}
    void receiveScriptMessage(bridge::BridgeScriptMessage message) override {
        messages.push_back(message);
        next_.receiveScriptMessage(std::move(message));
    }
    std::vector<bridge::BridgeScriptMessage> messages;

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

struct Shell {
    TempDir home;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::function<void(std::function<void(bool)>)> cleanup;  // swapped by the quit tests
    int cleanupCalls = 0;
    int terminations = 0;
    MainActor actor;
    std::unique_ptr<DesktopApplication> app;
    std::unique_ptr<app::DemoModel> model;
    std::unique_ptr<RecordingSink> sink;

    bool logged(std::string_view line) {
        std::lock_guard lock(logMutex);
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }
    std::size_t countLogged(std::string_view line) {
        std::lock_guard lock(logMutex);
        return static_cast<std::size_t>(std::count(logLines.begin(), logLines.end(), line));
    }
};

Shell* shell = nullptr;

// Runs the GTK loop until `done` holds; a generous real-time net only against hangs.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!done()) std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Evaluates `script` in the page and returns its value as text.
std::string evaluate(const std::string& script) {
    struct Pending {
        bool done = false;
        std::string value;
    } pending;
    webkit_web_view_evaluate_javascript(
        shell->app->webView(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                p->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                p->value = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            p->done = true;
        },
        &pending);
    EXPECT_TRUE(pumpUntil([&] { return pending.done; }));
    return pending.value;
}

boost::json::object fixture(const std::string& name) {
    const std::string text = readFile(std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) /
                                      "tests/web/fixtures" / (name + ".json"));
    auto parsed = json::parseJSON(text, 64);
    EXPECT_TRUE(parsed.ok());
    return parsed->as_object();
}

class DesktopShellTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        shell = new Shell();
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (shell->home / name).c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the gui tests run under xvfb-run";
        DesktopOptions options;
        options.applicationId = "com.tavrin.macos.guitest" + std::to_string(::getpid());
        options.webDirectory = std::filesystem::path(TAVRIN_TEST_STAGE_DIR) / "share/tavrin/web";
        options.log = [](std::string_view line) {
            std::lock_guard lock(shell->logMutex);
            shell->logLines.emplace_back(line);
        };
        options.cleanup = [](std::function<void(bool)> done) {
            ++shell->cleanupCalls;
            if (shell->cleanup)
                shell->cleanup(std::move(done));
            else
                done(true);
        };
        options.quitLimits = {std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)};
        options.terminate = [] { ++shell->terminations; };
        shell->app = std::make_unique<DesktopApplication>(std::move(options));
        shell->model = std::make_unique<app::DemoModel>(
            shell->actor, shell->app->port(), fixture("signed-in-connected-50"),
            [] { shell->app->requestQuit(); },
            [](std::string_view line) {
                std::lock_guard lock(shell->logMutex);
                shell->logLines.emplace_back(line);
            });
        shell->sink = std::make_unique<RecordingSink>(*shell->model);
        shell->app->setMessageSink(shell->sink.get());
        shell->actor.start();
        ASSERT_TRUE(shell->app->startForTesting());
    }
    static void TearDownTestSuite() {
        shell->actor.stop();
        shell->app.reset();
        shell->model.reset();
        delete shell;
        shell = nullptr;
    }
};

TEST_F(DesktopShellTest, PageLoadsAndTheHandshakeReachesTheModel) {
    ASSERT_TRUE(pumpUntil([] { return shell->sink->lastWithAct("webviewReady") != nullptr; }))
        << "uri "
        << (webkit_web_view_get_uri(shell->app->webView())
                ? webkit_web_view_get_uri(shell->app->webView())
                : "-")
        << " page "
        << evaluate(
               "typeof window.TeskI18n + ' ' + typeof window.TAVRINNative + ' ' + location.origin "
               "+ ' ' + document.readyState + ' ' + getComputedStyle(document.body).display + ' ' "
               "+ document.styleSheets.length")
        << " log " << [] {
               std::string all;
               for (auto& l : shell->logLines) all += l + "|";
               return all;
           }();
    const auto* ready = shell->sink->lastWithAct("webviewReady");
    EXPECT_TRUE(ready->trusted);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->app->webView())),
              "tavrin-app://app/tesk-app.html#page=dashboard");
    EXPECT_TRUE(shell->logged("TAVRINMac main window configured"));
    EXPECT_EQ(shell->countLogged("TAVRINMac main window configured"), 1u);
    EXPECT_TRUE(shell->logged("TAVRIN status menu configured"));
}

TEST_F(DesktopShellTest, SnapshotRendersInThePage) {
    ASSERT_TRUE(pumpUntil([] {
        return evaluate("document.body.innerText.indexOf('Singapore 01') >= 0 ? 'yes' : 'no'") ==
               "yes";
    })) << evaluate("document.body.innerText.slice(0, 400)");
    // The snapshot is pushed again after every finished load.
    EXPECT_FALSE(shell->app->lastSnapshot().empty());
    webkit_web_view_reload(shell->app->webView());
    ASSERT_TRUE(pumpUntil([] {
        return evaluate("document.body.innerText.indexOf('Singapore 01') >= 0 ? 'yes' : 'no'") ==
               "yes";
    }));
}

TEST_F(DesktopShellTest, ClickPostsItsActAndTheResultingSnapshotIsDrawn) {
    ASSERT_TRUE(pumpUntil([] {
        return evaluate(
                   "(function () { var e = document.querySelector('[data-page=\"nodes\"]');"
                   " if (!e) return 'missing'; e.click(); return 'clicked'; })()") == "clicked";
    }));
    ASSERT_TRUE(pumpUntil([] {
        auto* nav = shell->sink->lastWithAct("nav");
        return nav && nav->body.as_object().at("page") == "nodes";
    }));
    const auto* nav = shell->sink->lastWithAct("nav");
    EXPECT_TRUE(nav->trusted);
    EXPECT_EQ(nav->body.as_object().size(), 64u);
    EXPECT_EQ(nav->body.as_object().at("ownNodeSourceType"), "subscription");
    ASSERT_TRUE(pumpUntil([] {
        return evaluate("document.getElementById('page-nodes').hidden ? 'hidden' : 'shown'") ==
               "shown";
    }));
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
    EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->app->webView()))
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
    EXPECT_EQ(g_list_length(gtk_application_get_windows(shell->app->application())), 1u);
}

TEST_F(DesktopShellTest, ScreenshotShowsThePage) {
    struct Pending {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } pending;
    webkit_web_view_get_snapshot(
        shell->app->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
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
    ASSERT_TRUE(pumpUntil([] { return shell->app->statusMenu()->state().modelAttached; }));
    EXPECT_TRUE(shell->app->statusMenu()->state().connected);
    EXPECT_EQ(StatusMenuController::tooltip(shell->app->statusMenu()->state()),
              "TAVRIN: " + AppLanguageLocalization::text("connected", "en"));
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
    GMenuModel* menu = shell->app->commandMenu();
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
    ASSERT_TRUE(pumpUntil([] { return shell->app->statusMenu()->state().modelAttached; }));
    const auto state = shell->app->statusMenu()->state();
    const std::string lang = AppLanguageLocalization::normalizedLanguage(state.language, "en");
    auto t = [&](const char* key) { return AppLanguageLocalization::text(key, lang); };
    EXPECT_EQ(commandLabels(),
              (std::vector<std::string>{t("show"), t("refresh"), "-",
                                        t(state.connected ? "disconnect" : "connect"), t("mode"),
                                        "[" + t("rule") + "]", "[" + t("global") + "]",
                                        "[" + t("tun") + "]", t("startOnBoot"), "-", t("quit")}));
    auto* group = G_ACTION_GROUP(shell->app->application());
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
        gtk_widget_hide(GTK_WIDGET(shell->app->window()));
        g_action_group_activate_action(group, c.action, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return shell->sink->lastWithAct(c.act) != nullptr; }))
            << c.action;
        const auto& body = shell->sink->lastWithAct(c.act)->body.as_object();
        EXPECT_EQ(body.at("source"), "statusMenu") << c.action;
        EXPECT_TRUE(shell->sink->lastWithAct(c.act)->trusted);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell->app->window()))) << c.action;
    }
    // The toggle itself never flips: it shows what the model last published.
    toggle = g_action_group_get_action_state(group, "start-on-boot");
    EXPECT_EQ(g_variant_get_boolean(toggle) != FALSE,
              shell->app->statusMenu()->state().startOnBoot);
    g_variant_unref(toggle);
}

TEST_F(DesktopShellTest, ClosingTheWindowKeepsTheApplication) {
    GtkWidget* window = GTK_WIDGET(shell->app->window());
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "delete-event", event, &handled);
    gdk_event_free(event);
    EXPECT_TRUE(handled);
    pumpUntil([] { return true; });
    ASSERT_NE(shell->app->window(), nullptr);
    EXPECT_EQ(shell->terminations, 0);
    shell->app->showPrimaryWindow();
    ASSERT_TRUE(pumpUntil([] { return gtk_widget_get_visible(GTK_WIDGET(shell->app->window())); }));
}

TEST_F(DesktopShellTest, BoundedQuitHoldsWhenTheCleanUpHangs) {
    shell->cleanup = [](std::function<void(bool)>) {};  // never answers
    shell->cleanupCalls = 0;
    const int before = shell->terminations;
    shell->app->requestQuit();
    shell->app->requestQuit();  // a second request joins the running negotiation
    ASSERT_TRUE(pumpUntil([&] { return shell->terminations == before + 1; }));
    EXPECT_EQ(shell->cleanupCalls, 1);
    EXPECT_TRUE(shell->logged("Application quit proceeding after bounded proxy cleanup timeout"));
}

}  // namespace
}  // namespace tavrin::gui
