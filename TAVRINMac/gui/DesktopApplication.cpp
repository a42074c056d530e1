#include "TAVRINMac/gui/DesktopApplication.hpp"

#include "TAVRINMac/gui/GtkDesktopPort.hpp"
#include "TAVRINMac/gui/StatusMenuController.hpp"
#include "TAVRINMac/webview/AdMediaStore.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <glib-unix.h>
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace tavrin::gui {
namespace {

// The web view takes its tooltip, and what lies under the pointer, from the last pointer
// motion: a control that changes under a resting pointer keeps the tooltip of what was there
// before. The same motion again makes it look anew.
void repeatPointerMotion(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    if (!window || !gtk_widget_get_mapped(view)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    // Only where the pointer rests on the view itself, with no button held (no drag to extend).
    GdkWindow* at = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    while (at && at != window) at = gdk_window_get_parent(at);
    if (!at) return;
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(window, pointer, &x, &y, &mask);
    constexpr auto buttons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK |
                             GDK_BUTTON4_MASK | GDK_BUTTON5_MASK;
    if ((mask & buttons) != 0) return;
    int originX = 0, originY = 0;
    gdk_window_get_origin(window, &originX, &originY);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = x;
    event->motion.y = y;
    event->motion.x_root = originX + x;
    event->motion.y_root = originY + y;
    event->motion.state = mask;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event);
}

// Every tavrin-app response also carries the frame rules as a header, so no page of the folder
// can open a subframe even if its own policy were changed.
constexpr const char* kResponsePolicy = "frame-src 'none'; child-src 'none'; object-src 'none'";

// The window menu's commands: GAction name (in the "app." group) and the menu action it runs.
struct Command {
    const char* name;
    const char* action;
};
constexpr Command kCommands[] = {
    {"show", "showMainWindow"},
    {"refresh", "refreshData"},
    {"toggle-connection", "toggleConnection"},
    {"mode-rule", "selectMode:rule"},
    {"mode-global", "selectMode:global"},
    {"mode-tun", "selectMode:tun"},
    {"start-on-boot", "toggleStartOnBoot"},
};

void serveError(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A variable we put into the environment for a while; one the user set is left alone.
// (Unsetting only shortens the environment in place, so the few GLib threads by then are safe.)
class LentVariable {
public:
    explicit LentVariable(const char* name) : name_(name) {}
    void lend(const char* value) {
        if (g_getenv(name_)) return;
        g_setenv(name_, value, TRUE);
        lent_ = true;
    }
    void takeBack() {
        if (lent_) g_unsetenv(name_);
        lent_ = false;
    }

private:
    const char* name_;
    bool lent_ = false;
};

// The web processes need their GL driver, and programs we open must not inherit our choice.
LentVariable gdkGl("GDK_GL");
LentVariable eglVendors("__EGL_VENDOR_LIBRARY_FILENAMES");

void restoreGraphicsEnvironment() {
    gdkGl.takeBack();
    eglVendors.takeBack();
}

// JavaScriptCore counts the malloc'd memory of a long-lived object (a replaced snapshot's
// strings, elements of the page) only while the object lives; once such an object is garbage
// only a full collection frees it, and its young collections never escalate to one while a
// page redraws ten times a second. Over an hour of pushes the web process then grew by hundreds
// of MiB between its rare full collections. Without the young generation every collection is
// a full one: the page's live heap is a few MiB, so each costs a few milliseconds. Set for the
// web process only: taken out again once it runs, so programs we open do not inherit it.
LentVariable generationalCollector("JSC_useGenerationalGC");

void collectEveryGeneration() {
    generationalCollector.lend("false");
}

void restoreCollectorEnvironment() {
    generationalCollector.takeBack();
}

// One page of our own, loaded once and never navigated away from: the smallest caches do. (A
// memory-pressure limit for the web process was tried too: it made every snapshot slower to take
// in and kept no memory. An ephemeral context saves 2 MiB but forgets the page's stored theme.)
WebKitWebContext* makeWebContext() {
    // WebKit sets up this process's GL display while the context is made.
    WebKitWebContext* context = webkit_web_context_new();
    restoreGraphicsEnvironment();
    collectEveryGeneration();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// Features the page never uses: each would otherwise load its code and keep its caches.
void disableUnusedFeatures(WebKitSettings* settings) {
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Drawn in software: a page of cards and one short list needs no GPU, and the GPU paths cost
    // start-up time and memory (and paint nothing on some virtual displays).
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace

void limitMallocArenas() {
    // GTK's, WebKit's and libcurl's threads would each get an arena of their own; a window and a
    // few background requests need no more than two.
    mallopt(M_ARENA_MAX, 2);
}

void keepGraphicsDriversOut() {
    // GTK probes GLX when it opens the display, and WebKit sets up an EGL display for this process
    // when the web context is made; either loads the whole GL driver (Mesa's software one with
    // LLVM is some 24 MiB and 70 ms), which nothing here uses: the web view draws in software and
    // the window has no GL area. With no EGL vendor, WebKit goes on without a display here. A
    // choice the user made in the environment stays.
    gdkGl.lend("disable");
    if (!g_getenv("__EGL_VENDOR_LIBRARY_DIRS")) eglVendors.lend("/dev/null");
}

DesktopApplication::DesktopApplication(DesktopOptions options)
    : options_(std::move(options)),
      quit_(app::QuitNegotiation::Environment{
                [this](std::chrono::milliseconds delay, std::function<void()> fn) {
                    if (options_.quitTimer) {
                        options_.quitTimer(delay, std::move(fn));
                        return;
                    }
                    auto* held = new std::function<void()>(std::move(fn));
                    g_timeout_add_full(
                        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                        [](gpointer data) -> gboolean {
                            (*static_cast<std::function<void()>*>(data))();
                            return G_SOURCE_REMOVE;
                        },
                        held,
                        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                },
                [](std::function<void()> fn) { invokeOnGtk(std::move(fn)); },
                [this](std::string_view line) { log(line); },
                [this](bool quit) {
                    if (!quit) return;
                    if (options_.terminate)
                        options_.terminate();
                    else if (app_)
                        g_application_quit(G_APPLICATION(app_));
                }},
            options_.quitLimits),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    port_ = std::make_unique<GtkDesktopPort>(*this, alive_);
    // Opening "tavrin:" URLs (install attribution): a second launch hands its URLs to the
    // running instance.
    app_ = gtk_application_new(options_.applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app_, "startup", G_CALLBACK(&DesktopApplication::onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(&DesktopApplication::onActivate), this);
    g_signal_connect(app_, "open", G_CALLBACK(&DesktopApplication::onOpen), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(&DesktopApplication::onShutdown), this);
}

DesktopApplication::~DesktopApplication() {
    alive_->store(false);
    if (frameSaveSource_) {
        g_source_remove(frameSaveSource_);
        frameSaveSource_ = 0;
        saveWindowFrame();
    }
    for (guint& source : signalSources_)
        if (source) g_source_remove(source);
    checkout_.reset();
    if (hoverSource_) g_source_remove(hoverSource_);
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    statusMenu_.reset();
    if (commandMenu_) g_object_unref(commandMenu_);
    if (contentManager_) g_object_unref(contentManager_);
    if (webContext_) g_object_unref(webContext_);
    if (held_ && app_) g_application_release(G_APPLICATION(app_));
    if (app_) g_object_unref(app_);
}

desktop::DesktopPort& DesktopApplication::port() {
    return *port_;
}

void DesktopApplication::log(std::string_view line) const {
    if (options_.log) options_.log(line);
}

int DesktopApplication::run(int argc, char** argv) {
    return g_application_run(G_APPLICATION(app_), argc, argv);
}

DesktopApplication::Instance DesktopApplication::registerInstance() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        // run() meets the same failure and reports it.
        if (error) g_error_free(error);
        return Instance::primary;
    }
    return g_application_get_is_remote(G_APPLICATION(app_)) ? Instance::remote : Instance::primary;
}

bool DesktopApplication::startForTesting() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        std::cerr << "TAVRINMac: cannot register the application: "
                  << (error ? error->message : "?") << "\n";
        if (error) g_error_free(error);
        return false;
    }
    g_application_activate(G_APPLICATION(app_));
    return true;
}

void DesktopApplication::onStartup(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    // Closing the window never ends the application; only a confirmed quit does.
    g_application_hold(G_APPLICATION(app->app_));
    app->held_ = true;
    if (app->options_.onPrimaryStartup) app->options_.onPrimaryStartup();
    app->signalSources_[0] = g_unix_signal_add(SIGINT, &DesktopApplication::onSignal, self);
    app->signalSources_[1] = g_unix_signal_add(SIGTERM, &DesktopApplication::onSignal, self);

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_swapped(
        quit, "activate",
        G_CALLBACK(+[](gpointer s) { static_cast<DesktopApplication*>(s)->startQuit(); }), self);
    g_action_map_add_action(G_ACTION_MAP(app->app_), G_ACTION(quit));
    g_object_unref(quit);
    const char* quitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app->app_, "app.quit", quitAccels);
    app->installCommands();
    // The window, and with it the page's load, comes first: the web process starts and loads
    // the page while the status item and the model are made. Activation shows it.
    if (!app->window_) app->buildWindow();

    if (app->options_.statusItem) {
        app->statusMenu_ = std::make_unique<StatusMenuController>(
            app->options_.applicationId,
            [app](const std::string& action) { app->statusAction(action); },
            [app](bool shown) {
                app->trayShown_ = shown;
                app->publishDesktopState();
            },
            [app](std::string_view line) { app->log(line); });
        app->statusMenu_->configure(app->statusState_);
    }
}

void DesktopApplication::onActivate(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    if (!app->window_) app->buildWindow();
    app->showPrimaryWindow();
}

void DesktopApplication::onOpen(GApplication* application, GFile** files, gint count, const gchar*,
                                gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (!uri) continue;
        std::string text(uri);
        g_free(uri);
        if (app->options_.openURL) app->options_.openURL(std::move(text));
    }
    onActivate(application, self);
}

void DesktopApplication::onShutdown(GApplication*, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    app->noteWindowFrame(true);
    if (!app->options_.isolatedLaunch) app->log("TAVRINMac termination cleanup completed");
}

gboolean DesktopApplication::onSignal(gpointer self) {
    static_cast<DesktopApplication*>(self)->startQuit();
    return G_SOURCE_CONTINUE;
}

void DesktopApplication::requestQuit() {
    auto alive = alive_;
    auto run = [alive, this] {
        if (alive->load()) startQuit();
    };
    invokeOnGtk(std::move(run));
}

void DesktopApplication::startQuit() {
    const bool update = options_.updateRestartPending && options_.updateRestartPending();
    if (quit_.requestQuit(options_.isolatedLaunch, update, options_.cleanup) ==
        app::QuitNegotiation::Answer::now) {
        if (options_.terminate)
            options_.terminate();
        else
            g_application_quit(G_APPLICATION(app_));
    }
}

// ---------- window ----------

void DesktopApplication::buildWindow() {
    GtkWidget* window = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(window);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window_));
    gtk_window_set_title(window_, "TAVRIN");
    gtk_window_set_default_size(window_, 1100, 724);
    gtk_widget_set_size_request(window, 800, 600);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    restoreWindowFrame();
    g_signal_connect(window, "delete-event", G_CALLBACK(&DesktopApplication::onDelete), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&DesktopApplication::onWindowState),
                     this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&DesktopApplication::onConfigure), this);
    g_signal_connect(window, "map", G_CALLBACK(&DesktopApplication::onMapChanged), this);
    g_signal_connect(window, "unmap", G_CALLBACK(&DesktopApplication::onMapChanged), this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(&DesktopApplication::onActiveChanged),
                     this);

    // One context and one content manager for this one web view: the scheme and the handler
    // exist nowhere else.
    webContext_ = makeWebContext();
    webkit_web_context_register_uri_scheme(webContext_, std::string(webview::kScheme).c_str(),
                                           &DesktopApplication::onSchemeRequest, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(webContext_),
        std::string(webview::kScheme).c_str());
    contentManager_ = webkit_user_content_manager_new();
    g_signal_connect(contentManager_, "script-message-received::tavrin",
                     G_CALLBACK(&DesktopApplication::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(
        contentManager_, std::string(webview::kMessageHandlerName).c_str());
    WebKitUserScript* script = webkit_user_script_new(
        std::string(webview::clickScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext_,
                                              "user-content-manager", contentManager_, nullptr));
    webView_ = WEBKIT_WEB_VIEW(view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&webView_));
    WebKitSettings* settings = webkit_web_view_get_settings(webView_);
    disableUnusedFeatures(settings);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (g_getenv("TAVRIN_WEBVIEW_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(webView_, &clear);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&DesktopApplication::onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&DesktopApplication::onLoadChanged), this);
    g_signal_connect(view, "create", G_CALLBACK(&DesktopApplication::onCreate), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&DesktopApplication::onContextMenu), this);
    // Once the page has drawn what it took in (a frame or so after the answer).
    snapshots_.setOnAnswer([this](bool took, bool) {
        if (!took || hoverSource_) return;
        hoverSource_ = g_timeout_add(
            50,
            [](gpointer self) -> gboolean {
                auto* app = static_cast<DesktopApplication*>(self);
                app->hoverSource_ = 0;
                if (app->webView_) repeatPointerMotion(GTK_WIDGET(app->webView_));
                return G_SOURCE_REMOVE;
            },
            this);
    });
    gtk_container_add(GTK_CONTAINER(window), view);

    // No global menu bar here: the application menu's commands live in the header bar.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), "TAVRIN");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    menuButton_ = gtk_menu_button_new();
    g_object_add_weak_pointer(G_OBJECT(menuButton_), reinterpret_cast<gpointer*>(&menuButton_));
    gtk_button_set_image(GTK_BUTTON(menuButton_),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(menuButton_, "TAVRIN");
    gtk_menu_button_set_use_popover(GTK_MENU_BUTTON(menuButton_), TRUE);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menuButton_);
    gtk_window_set_titlebar(window_, header);
    gtk_widget_show_all(header);
    updateCommands();
    gtk_widget_show(view);

    configureWindow();
    loadPage();
}

void DesktopApplication::restoreWindowFrame() {
    if (options_.windowFrameFile.empty()) return;
    savedFrame_ = readWindowFrame(options_.windowFrameFile);
    if (!savedFrame_) return;
    const WindowFrame& frame = *savedFrame_;
    frame_ = frame;
    gtk_window_set_default_size(window_, frame.width, frame.height);
    // The place only when its top edge is on a screen that is still there.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    const int probeX = frame.x + std::min(frame.width / 2, 100);
    const int probeY = frame.y + 10;
    bool onScreen = false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n && !onScreen; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        onScreen = probeX >= area.x && probeX < area.x + area.width && probeY >= area.y &&
                   probeY < area.y + area.height;
    }
    if (onScreen) {
        gtk_window_set_position(window_, GTK_WIN_POS_NONE);
        gtk_window_move(window_, frame.x, frame.y);
        requestedPosition_ = std::make_pair(frame.x, frame.y);
    }
    if (frame.maximized) gtk_window_maximize(window_);
}

gboolean DesktopApplication::onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    static_cast<DesktopApplication*>(self)->noteWindowFrame(false);
    return FALSE;
}

void DesktopApplication::noteWindowFrame(bool now) {
    if (options_.windowFrameFile.empty() || !window_) return;
    // A maximised or hidden window keeps the frame it had before.
    if (!maximised_ && gtk_widget_get_visible(GTK_WIDGET(window_))) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        // The place GTK reports may lie a few pixels from the one it was moved to (the
        // decorations' margin): measured once against the restored place, so that the window
        // does not creep with every launch.
        if (requestedPosition_ && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
            const int dx = x - requestedPosition_->first;
            const int dy = y - requestedPosition_->second;
            if (std::abs(dx) <= 64 && std::abs(dy) <= 64) {
                positionOffsetX_ = dx;
                positionOffsetY_ = dy;
            }
            requestedPosition_.reset();
        }
        frame_.x = x - positionOffsetX_;
        frame_.y = y - positionOffsetY_;
        gtk_window_get_size(window_, &frame_.width, &frame_.height);
    }
    frame_.maximized = maximised_;
    if (now) {
        if (frameSaveSource_) g_source_remove(frameSaveSource_);
        frameSaveSource_ = 0;
        saveWindowFrame();
        return;
    }
    // A drag sends a stream of these: written once it rests.
    if (frameSaveSource_) return;
    frameSaveSource_ = g_timeout_add(
        500,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<DesktopApplication*>(self);
            app->frameSaveSource_ = 0;
            app->saveWindowFrame();
            return G_SOURCE_REMOVE;
        },
        this);
}

void DesktopApplication::saveWindowFrame() {
    if (frame_.width < 800 || frame_.height < 600) return;
    if (savedFrame_ && *savedFrame_ == frame_) return;
    if (auto written = writeWindowFrame(options_.windowFrameFile, frame_)) {
        savedFrame_ = frame_;
    } else {
        log("TAVRINMac window frame not saved: " + written.error().localizedDescription);
    }
}

void DesktopApplication::loadPage() {
    std::error_code ec;
    const auto page = options_.webDirectory / std::string(webview::kPageFileName);
    auto realFolder = std::filesystem::canonical(options_.webDirectory, ec);
    if (ec || !std::filesystem::is_regular_file(page, ec)) {
        log(webview::kMissingResourceLine);
        webkit_web_view_load_html(webView_, webview::missingResourceHTML().c_str(), nullptr);
        return;
    }
    log(std::string(webview::kLoadingResourcePrefix) + page.string());
    allowedDirectory_ = realFolder;
    webkit_web_view_load_uri(webView_, webview::pageURL(options_.initialPage).c_str());
}

void DesktopApplication::configureWindow() {
    if (!window_) return;
    if (primaryWindow_ && primaryWindow_ != window_) {
        // A second main window: close it and bring the registered one forward.
        gtk_widget_destroy(GTK_WIDGET(window_));
        showPrimaryWindow();
        return;
    }
    if (!primaryWindow_) {
        primaryWindow_ = window_;
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&primaryWindow_));
    }
    if (configuredWindow_ == window_) return;
    configuredWindow_ = window_;
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&configuredWindow_));
    // Only the first configuration of a window is logged: every snapshot would otherwise add a
    // line.
    log("TAVRINMac main window configured");
}

void DesktopApplication::showPrimaryWindow() {
    GtkWindow* target = primaryWindow_;
    if (!target && app_) {
        for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
            GtkWindow* candidate = GTK_WINDOW(l->data);
            if (gtk_window_get_window_type(candidate) == GTK_WINDOW_TOPLEVEL &&
                gtk_window_get_decorated(candidate) && !gtk_window_get_transient_for(candidate)) {
                target = candidate;
                break;
            }
        }
    }
    if (!target) return;
    gtk_window_deiconify(target);
    gtk_window_present(target);
    if (gtk_widget_get_visible(GTK_WIDGET(target))) log("TAVRINMac main window visible");
}

void DesktopApplication::hideWindow() {
    noteWindowFrame(true);
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

gboolean DesktopApplication::onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    app->noteWindowFrame(true);
    // Without a tray host the hidden window could not be reached again: minimise it instead.
    if (app->trayShown_)
        gtk_widget_hide(widget);
    else
        gtk_window_iconify(GTK_WINDOW(widget));
    return TRUE;
}

gboolean DesktopApplication::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    app->minimised_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximised != app->maximised_) {
        app->maximised_ = maximised;
        app->noteWindowFrame(false);
    }
    app->publishDesktopState();
    return FALSE;
}

void DesktopApplication::onMapChanged(GtkWidget*, gpointer self) {
    static_cast<DesktopApplication*>(self)->publishDesktopState();
}

void DesktopApplication::onActiveChanged(GObject*, GParamSpec*, gpointer self) {
    static_cast<DesktopApplication*>(self)->publishDesktopState();
}

void DesktopApplication::publishDesktopState() {
    desktop::DesktopState state;
    state.windowShown = window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
    state.windowMinimised = minimised_;
    state.windowVisible = window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)) && !minimised_;
    state.statusItemShown = trayShown_;
    state.applicationActive = window_ && gtk_window_is_active(window_);
    if (checkout_) state.presentedOrderID = checkout_->controller().presentedOrderID().value_or(0);
    port_->updateDesktopState(state);
}

// ---------- web view ----------

void DesktopApplication::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!app->allowedDirectory_ || !uri) {
        serveError(request, "not found");
        return;
    }
    std::optional<std::string> content;
    std::string mime;
    // The test-page ad's image, fetched and checked by the model.
    if (const auto adID = webview::AdMediaStore::adID(uri)) {
        auto media = webview::AdMediaStore::shared().media(*adID);
        if (!media) {
            serveError(request, "not found");
            return;
        }
        content = std::move(media->bytes);
        mime = std::move(media->type);
    } else {
        auto path = webview::bundledPath(uri, *app->allowedDirectory_);
        if (!path) {
            serveError(request, "not found");
            return;
        }
        auto file = files::readFile(*path);
        if (!file) {
            serveError(request, "not found");
            return;
        }
        content = std::move(*file);
        mime = std::string(webview::mimeTypeForPath(*path));
    }
    const auto size = static_cast<gssize>(content->size());
    GBytes* bytes = g_bytes_new(content->data(), content->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kResponsePolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The headers replace the response's own content type, so it is set again afterwards.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean DesktopApplication::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        app->log(webview::kBlockedNavigationLine);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::optional<std::string_view> url;
    if (uri) url = uri;
    if (webview::isNavigationAllowed(url, app->allowedDirectory_)) {
        webkit_policy_decision_use(decision);
    } else {
        app->log(webview::kBlockedNavigationLine);
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* DesktopApplication::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
    static_cast<DesktopApplication*>(self)->log(webview::kBlockedNavigationLine);
    return nullptr;
}

gboolean DesktopApplication::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                           WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void DesktopApplication::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The web process has read its environment by now.
    restoreCollectorEnvironment();
    auto* app = static_cast<DesktopApplication*>(self);
    app->configureWindow();
    app->pushSnapshot();
    // The page's load leaves freed heap behind (the scheme's files, WebKit's start-up); handing it
    // back waits until the first snapshot is on its way.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void DesktopApplication::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                         gpointer self) {
    auto* app = static_cast<DesktopApplication*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    bridge::BridgeScriptMessage message;
    if (json) {
        auto parsed = json::parseJSON(json, 64);
        g_free(json);
        if (parsed) message.body = std::move(*parsed);
    }
    // WebKitGTK gives script messages no frame: the handler exists in the top frame and the
    // page can have no subframes (refused navigations, frame-src 'none'), so the message comes
    // from the main frame of this one web view.
    webview::MessageOrigin origin;
    origin.fromMainFrame = true;
    origin.fromOurWebView = app->webView_ != nullptr;
    if (app->webView_) {
        if (const char* uri = webkit_web_view_get_uri(app->webView_)) {
            origin.frameURL = uri;
            origin.currentURL = uri;
        }
    }
    message.trusted = webview::isTrustedMessage(origin, app->allowedDirectory_);
    if (!message.trusted) app->log(webview::kRejectedMessageLine);
    if (app->sink_) app->sink_->receiveScriptMessage(std::move(message));
}

void DesktopApplication::applySnapshot(std::string json) {
    snapshots_.push(webView_, json);
}

void DesktopApplication::pushSnapshot() {
    snapshots_.pushWhole(webView_);
}

// ---------- status menu and desktop services ----------

void DesktopApplication::applyStatusMenu(const desktop::StatusMenuState& state) {
    statusState_ = state;  // kept for a status item made later
    if (statusMenu_) statusMenu_->configure(state);
    updateCommands();
}

void DesktopApplication::installCommands() {
    for (const auto& command : kCommands) {
        GSimpleAction* action =
            std::string_view(command.name) == "start-on-boot"
                ? g_simple_action_new_stateful(command.name, nullptr, g_variant_new_boolean(FALSE))
                : g_simple_action_new(command.name, nullptr);
        // A toggle asks for a new state; the state itself only follows the model.
        g_signal_connect(action,
                         g_action_get_state_type(G_ACTION(action)) ? "change-state" : "activate",
                         G_CALLBACK(&DesktopApplication::onCommand), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
    }
    updateCommands();
}

void DesktopApplication::onCommand(GSimpleAction* action, GVariant*, gpointer self) {
    const std::string_view name = g_action_get_name(G_ACTION(action));
    for (const auto& command : kCommands) {
        if (name == command.name) {
            static_cast<DesktopApplication*>(self)->menuCommand(command.action);
            return;
        }
    }
}

// The titles, enabled states and the toggle follow the last menu state by the status menu's
// rules; a command chosen before the model is attached only brings the window forward.
void DesktopApplication::updateCommands() {
    if (!app_) return;
    const auto& s = statusState_;
    const bool attached = s.modelAttached;
    const std::string language =
        attached ? AppLanguageLocalization::normalizedLanguage(s.language, "en") : "en";
    auto t = [&](std::string_view key) { return AppLanguageLocalization::text(key, language); };
    auto enable = [&](const char* name, bool enabled) {
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), name);
        if (action) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
    };
    enable("refresh", attached && s.refreshEnabled);
    enable("toggle-connection", !attached || s.connectEnabled);
    for (const char* mode : {"rule", "global", "tun"})
        enable((std::string("mode-") + mode).c_str(),
               !attached || (!s.loading && s.selectedMode != mode));
    if (GAction* toggle = g_action_map_lookup_action(G_ACTION_MAP(app_), "start-on-boot"))
        g_simple_action_set_state(G_SIMPLE_ACTION(toggle),
                                  g_variant_new_boolean(attached && s.startOnBoot));

    // A popover keeps one page per submenu, named by its title: refilling the model it shows
    // would add a second "Mode" page before the first goes. A changed menu is built anew and
    // handed over whole instead.
    const std::string connectLabel = t(s.connected ? "disconnect" : "connect");
    std::string labels = language + '\n' + connectLabel;
    if (commandMenu_ && labels == commandLabels_) {
        attachCommandMenu();
        return;
    }
    commandLabels_ = labels;
    GMenu* menu = g_menu_new();
    GMenu* top = g_menu_new();
    g_menu_append(top, t("show").c_str(), "app.show");
    g_menu_append(top, t("refresh").c_str(), "app.refresh");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(top));
    g_object_unref(top);
    GMenu* middle = g_menu_new();
    g_menu_append(middle, connectLabel.c_str(), "app.toggle-connection");
    GMenu* modes = g_menu_new();
    for (const char* mode : {"rule", "global", "tun"})
        g_menu_append(modes, t(mode).c_str(), (std::string("app.mode-") + mode).c_str());
    g_menu_append_submenu(middle, t("mode").c_str(), G_MENU_MODEL(modes));
    g_object_unref(modes);
    g_menu_append(middle, t("startOnBoot").c_str(), "app.start-on-boot");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(middle));
    g_object_unref(middle);
    GMenu* bottom = g_menu_new();
    GMenuItem* quit = g_menu_item_new(t("quit").c_str(), "app.quit");
    g_menu_item_set_attribute(quit, "accel", "s", "<Control>q");
    g_menu_append_item(bottom, quit);
    g_object_unref(quit);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(bottom));
    g_object_unref(bottom);
    if (commandMenu_) g_object_unref(commandMenu_);
    commandMenu_ = menu;
    attachCommandMenu();
}

void DesktopApplication::attachCommandMenu() {
    if (menuButton_ && commandMenu_ &&
        gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(menuButton_)) != G_MENU_MODEL(commandMenu_))
        gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton_), G_MENU_MODEL(commandMenu_));
}

void DesktopApplication::menuCommand(const std::string& action) {
    showPrimaryWindow();
    if (action == "showMainWindow" || !statusState_.modelAttached) return;
    sendMenuAct(action);
}

bool DesktopApplication::sendMenuAct(const std::string& action) {
    if (action.rfind("selectMode:", 0) == 0)
        sendNativeAct({{"act", "mode"}, {"mode", action.substr(11)}});
    else if (action == "refreshData")
        sendNativeAct({{"act", "refresh"}});
    else if (action == "toggleConnection")
        sendNativeAct({{"act", "toggle"}});
    else if (action == "toggleStartOnBoot")
        sendNativeAct({{"act", "toggleStartOnBoot"}});
    else
        return false;
    return true;
}

void DesktopApplication::sendNativeAct(boost::json::object body) {
    if (sink_)
        sink_->receiveScriptMessage(bridge::BridgeScriptMessage{
            std::move(body), true, bridge::BridgeScriptMessage::Origin::statusMenu});
}

void DesktopApplication::statusAction(const std::string& action) {
    const bool attached = statusMenu_ && statusMenu_->state().modelAttached;
    if (action == "quit") {
        startQuit();
        return;
    }
    log("TAVRIN status menu action " +
        (action.rfind("selectMode:", 0) == 0 ? std::string("selectMode") : action));
    showPrimaryWindow();
    if (action == "showMainWindow") return;
    if (action.rfind("selectMode:", 0) == 0) {
        const std::string mode = action.substr(11);
        if (!attached || (mode != "rule" && mode != "global" && mode != "tun")) {
            log("TAVRIN status menu action selectMode skipped: invalid sender or model missing");
            return;
        }
        sendMenuAct(action);
        return;
    }
    if (!attached) {
        log("TAVRIN status menu action " + action + " skipped: model missing");
        return;
    }
    sendMenuAct(action);
}

void DesktopApplication::notify(const std::string& title, const std::string& body) {
    GNotification* notification = g_notification_new(title.c_str());
    g_notification_set_body(notification, body.c_str());
    g_application_send_notification(G_APPLICATION(app_), nullptr, notification);
    g_object_unref(notification);
}

void DesktopApplication::setClipboard(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
}

// ---------- checkout ----------

namespace {

// Development builds trust the checkout stand-in's certificate for its host, named as
// "host=/path/to/certificate.pem".
void addDevelopmentCheckoutTrust(CheckoutWebContext::Options& web) {
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    if constexpr (deployment::development) {
        const char* named = g_getenv("TAVRIN_DEV_CHECKOUT_CERT");
        if (!named) return;
        const std::string text(named);
        const auto equals = text.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return;
        web.trustedHost = text.substr(0, equals);
        web.trustedCertificateFile = text.substr(equals + 1);
    }
#else
    (void)web;
#endif
}

}  // namespace

bool DesktopApplication::presentCheckout(desktop::CheckoutRequest request,
                                         desktop::CheckoutEvents events) {
    if (!checkout_) {
        GtkCheckout::Options options;
        options.web.dataDirectory = options_.checkoutDataDirectory;
        options.web.log = [this](std::string_view line) { log(line); };
        addDevelopmentCheckoutTrust(options.web);
        options.parentWindow = [this]() -> GtkWindow* { return window_; };
        options.launchURL = [this](const std::string& url) { return launchURL(url); };
        options.loadTimeout = options_.checkoutLoadTimeout;
        checkout_ = std::make_unique<GtkCheckout>(std::move(options));
    }
    PlanPaymentSession session;
    session.record.orderID = request.orderID;
    session.paymentURL = request.paymentURL;
    const InAppPaymentCopy copy{request.title,         request.detail,      request.back,
                                request.reload,        request.loadFailure, request.retry,
                                request.openInBrowser, request.close};
    const bool parentVisible = window_ && gtk_widget_get_mapped(GTK_WIDGET(window_)) && !minimised_;
    // The mirrored state changes before the model hears of the close.
    auto userClose = [this, report = std::move(events.onUserClose)](std::int64_t orderID) {
        publishDesktopState();
        if (report) report(orderID);
    };
    const bool shown = checkout_->controller().present(
        session, copy, parentVisible, std::move(userClose), std::move(events.onLoadFailure));
    publishDesktopState();
    return shown;
}

void DesktopApplication::completeCheckout(std::int64_t orderID) {
    if (checkout_ && checkout_->controller().complete(orderID)) publishDesktopState();
}

bool DesktopApplication::launchURL(const std::string& url) {
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) {
        log(std::string("The desktop did not open the page: ") + error->message);
        g_error_free(error);
    }
    return ok != FALSE;
}

void DesktopApplication::chooseFile(desktop::FileChooserRequest request,
                                    desktop::ChooseFileCompletion completion) {
    chooser_.open(window_, std::move(request), std::move(completion));
}

}  // namespace tavrin::gui
