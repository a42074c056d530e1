#pragma once
#include "TAVRINMac/app/QuitNegotiation.hpp"
#include "TAVRINMac/bridge/BridgeMessageSink.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/gui/FileChooserPanel.hpp"
#include "TAVRINMac/gui/SnapshotPush.hpp"
#include "TAVRINMac/gui/WindowFrame.hpp"
#include "TAVRINMac/webview/WebViewPolicy.hpp"
#include "TAVRINMacPaymentUI/gtk/GtkCheckout.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::gui {

// Caps the UI process's malloc arenas; called first thing in main, before GTK starts threads.
void limitMallocArenas();

// Keeps the GL driver out of the UI process, which draws nothing with GL (the page is drawn in
// software); called before GTK starts, with limitMallocArenas. The variables it sets are taken
// out of the environment again once the web context exists, before any web process starts.
void keepGraphicsDriversOut();

class StatusMenuController;
class GtkDesktopPort;

struct DesktopOptions {
    std::string applicationId = "com.tavrin.macos";
    // The page's folder; a missing page file shows the replacement page.
    std::filesystem::path webDirectory;
    std::string initialPage = "dashboard";
    // Where the main window's size and place are kept between launches; empty: not kept.
    std::filesystem::path windowFrameFile;
    std::function<void(std::string_view line)> log;
    // The termination clean-up; absent: nothing to clean up.
    app::CleanupHook cleanup;
    std::function<bool()> updateRestartPending;
    app::QuitNegotiation::Limits quitLimits;
    // Runs `fn` on the GTK thread after `delay`; absent: a GLib timeout. Tests take the quit's
    // time limits through it instead of waiting them out.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> quitTimer;
    bool isolatedLaunch = false;
    // What a confirmed quit does; absent: end the GTK application.
    std::function<void()> terminate;
    bool statusItem = true;
    // Runs once in the primary instance, before its window exists (never in a second launch
    // that only hands over to the running one).
    std::function<void()> onPrimaryStartup;
    // Where the checkout pages keep their cookies and caches; empty: nothing is kept.
    std::filesystem::path checkoutDataDirectory;
    std::chrono::milliseconds checkoutLoadTimeout{std::chrono::seconds(60)};
    // A URL the desktop asked the running instance to open (the "tavrin:" scheme, also from a
    // second launch); called on the GTK thread.
    std::function<void(std::string uri)> openURL;
};

// The desktop shell on the GTK thread: one GtkApplication (a single instance per user), its
// one main window holding the locked web view, the status item, the bounded quit and the
// desktop port the model drives. Every member runs on the GTK thread unless it says otherwise.
class DesktopApplication {
public:
    explicit DesktopApplication(DesktopOptions options);
    ~DesktopApplication();
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    // The port the model calls, from any thread.
    desktop::DesktopPort& port();
    // Where page messages go (GTK thread); may be set before or after the window exists.
    void setMessageSink(bridge::BridgeMessageSink* sink) { sink_ = sink; }

    enum class Instance { primary, remote };
    // Registers on the session bus once (the primary instance's start-up runs here) and says
    // whether another instance already runs. Without a bus the application counts as primary.
    Instance registerInstance();
    // Runs the GTK application until it quits; a second instance hands over and returns.
    int run(int argc, char** argv);
    // Registers and activates without running the main loop, for tests that pump it.
    bool startForTesting();

    // Starts the quit negotiation; callable from any thread.
    void requestQuit();
    // Brings the main window forward (registered window, else the first candidate).
    void showPrimaryWindow();

    GtkApplication* application() const { return app_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* webView() const { return webView_; }
    const webview::AllowedDirectory& allowedDirectory() const { return allowedDirectory_; }
    // The snapshot last handed to the page, as pushed (see asciiJSON); empty before the first.
    const std::string& lastSnapshot() const { return snapshots_.last(); }
    bool quitCleanupStarted() const { return quit_.cleanupStarted(); }
    StatusMenuController* statusMenu() const { return statusMenu_.get(); }
    // The window's command menu (the header bar's menu button), rebuilt from the menu state.
    GMenuModel* commandMenu() const { return G_MENU_MODEL(commandMenu_); }

    // Port operations, on the GTK thread.
    void applySnapshot(std::string json);
    void applyStatusMenu(const desktop::StatusMenuState& state);
    void hideWindow();
    void notify(const std::string& title, const std::string& body);
    void setClipboard(const std::string& text);
    bool launchURL(const std::string& url);
    void chooseFile(desktop::FileChooserRequest request, desktop::ChooseFileCompletion completion);
    void cancelFileChooser() { chooser_.cancel(); }
    // Whether the checkout window of the request is on screen afterwards.
    bool presentCheckout(desktop::CheckoutRequest request, desktop::CheckoutEvents events);
    void completeCheckout(std::int64_t orderID);
    // The checkout window's owner, made at the first checkout (for tests); null before.
    GtkCheckout* checkout() const { return checkout_.get(); }

private:
    static void onStartup(GApplication*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static void onOpen(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);
    static void onShutdown(GApplication*, gpointer self);
    static gboolean onSignal(gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void onMapChanged(GtkWidget*, gpointer self);
    static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void onActiveChanged(GObject*, GParamSpec*, gpointer self);
    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

    void log(std::string_view line) const;
    void buildWindow();
    void loadPage();
    void configureWindow();
    void restoreWindowFrame();
    // Takes the window's current frame and writes it soon (or `now`) when it changed.
    void noteWindowFrame(bool now);
    void saveWindowFrame();
    void pushSnapshot();
    void startQuit();
    void statusAction(const std::string& action);
    // A command of the window menu: brings the window forward, then starts the operation.
    void menuCommand(const std::string& action);
    // Sends the act of a menu action to the model; false when the action names none.
    bool sendMenuAct(const std::string& action);
    void installCommands();
    void updateCommands();
    void attachCommandMenu();
    static void onCommand(GSimpleAction* action, GVariant* parameter, gpointer self);
    void sendNativeAct(boost::json::object body);
    void publishDesktopState();

    DesktopOptions options_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;         // weak: cleared when the window goes
    GtkWindow* primaryWindow_ = nullptr;  // the registry's one registered window (weak)
    GtkWindow* configuredWindow_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    WebKitWebContext* webContext_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    webview::AllowedDirectory allowedDirectory_;
    SnapshotPusher snapshots_;
    bridge::BridgeMessageSink* sink_ = nullptr;
    std::unique_ptr<StatusMenuController> statusMenu_;
    desktop::StatusMenuState statusState_;
    std::unique_ptr<GtkDesktopPort> port_;
    GMenu* commandMenu_ = nullptr;
    std::string commandLabels_;        // the language and connect title commandMenu_ was built with
    GtkWidget* menuButton_ = nullptr;  // weak: goes with the window
    app::QuitNegotiation quit_;
    std::shared_ptr<std::atomic<bool>> alive_;
    bool minimised_ = false;
    bool maximised_ = false;
    WindowFrame frame_;                      // the last frame of the window when not maximised
    std::optional<WindowFrame> savedFrame_;  // as last written or read
    // Where the restore asked the window to go, until its first place on screen is known; then
    // how far the place GTK reports lies from the one asked for (client-side decorations).
    std::optional<std::pair<int, int>> requestedPosition_;
    int positionOffsetX_ = 0;
    int positionOffsetY_ = 0;
    guint frameSaveSource_ = 0;
    guint hoverSource_ = 0;  // the pointer motion repeated after a snapshot was drawn
    bool trayShown_ = false;
    guint signalSources_[2] = {0, 0};
    bool held_ = false;
    FileChooserPanel chooser_;
    std::unique_ptr<GtkCheckout> checkout_;
};

}  // namespace tavrin::gui
