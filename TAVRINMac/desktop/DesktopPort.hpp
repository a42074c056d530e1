#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Everything the view model asks of the desktop. The GUI implements it on the GTK thread;
// tests use the recording double of tests/support. Nothing here depends on GTK.
namespace tavrin::desktop {

// What the status menu shows. The model fills it from its state; the GUI builds the menu,
// icon and tooltip from it alone.
struct StatusMenuState {
    bool modelAttached = false;
    bool connected = false;
    bool loading = false;
    // "idle", "connecting", "verifying", "connected" or "reconnecting".
    std::string connectionPhase = "idle";
    // The menu's language ("en", "zh", ...), already resolved to a supported one.
    std::string language = "en";
    // Raw value of the selected mode ("rule", "global", "tun"), and its label in `language`.
    std::string selectedMode;
    std::string modeLabel;
    bool startOnBoot = false;
    // Derived by the model: signed in or guest access, and not loading.
    bool refreshEnabled = false;
    // Derived by the model: no model, or not loading and no required update pending.
    bool connectEnabled = true;

    bool operator==(const StatusMenuState&) const = default;
};

// A file chooser for one existing file.
struct FileChooserRequest {
    std::string title;  // empty: the chooser's default
    // Lower-case extensions without the dot; empty: any file.
    std::vector<std::string> extensions;

    bool operator==(const FileChooserRequest&) const = default;
};

// One icon to draw: `key` names it in the answer; `icon` is a desktop entry's Icon value (a
// theme icon name, a file path or a serialised GIcon).
struct IconRenderRequest {
    std::string key;
    std::string icon;

    bool operator==(const IconRenderRequest&) const = default;
};

// The checkout window for one pending order, with its texts in the user's language.
struct CheckoutRequest {
    std::int64_t orderID = 0;
    std::string paymentURL;
    std::string title;
    std::string detail;
    std::string back;
    std::string reload;
    std::string loadFailure;
    std::string retry;
    std::string openInBrowser;
    std::string close;

    bool operator==(const CheckoutRequest&) const = default;
};

// What the checkout window reports while it is open, each with the window's order id. The
// window never decides whether an order is paid; the payment flow learns that from the service.
struct CheckoutEvents {
    std::function<void(std::int64_t orderID)> onUserClose;
    std::function<void(std::int64_t orderID)> onLoadFailure;
};

// The desktop's own state, mirrored by the GUI whenever it changes.
struct DesktopState {
    bool windowShown = false;
    bool windowMinimised = false;
    // Mapped and not minimised: stands in for "not covered by other windows".
    bool windowVisible = false;
    // Whether a tray host shows the status item. Without one, closing the window minimises it
    // so that the application stays reachable.
    bool statusItemShown = false;
    // One of the application's windows has the keyboard focus: the application is the active
    // one.
    bool applicationActive = false;
    // The order whose checkout window is open; 0 when none is.
    std::int64_t presentedOrderID = 0;

    bool operator==(const DesktopState&) const = default;
};

using OpenURLCompletion = std::function<void(bool accepted)>;
using ChooseFileCompletion = std::function<void(std::optional<std::string> path)>;
using CheckoutPresentCompletion = std::function<void(bool shown)>;
// Data URLs by request key; a key left out has no icon.
using IconRenderCompletion = std::function<void(std::map<std::string, std::string> dataURLs)>;

// The model calls the actions from its own thread; they return at once.
//
// Requests are answered through their completion, which may run on any thread (the GUI's, or
// the caller's own before the call returns): hop back to the model's executor there. Every
// request is answered exactly once; a port that shuts down answers what is still pending with
// the refusal (false, no path, not shown).
class DesktopPort {
public:
    DesktopPort() = default;
    virtual ~DesktopPort() = default;
    DesktopPort(const DesktopPort&) = delete;
    DesktopPort& operator=(const DesktopPort&) = delete;

    // Window.
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    virtual void raiseWindow() = 0;
    // Quits as the user's Quit does (the quit negotiation runs); an update restart asks it.
    virtual void requestQuit() {}
    // Opens a folder in the desktop's file manager (the fallback of revealing a file).
    virtual void openFolder(std::string path) { (void)path; }
    // The page's state as JSON text; the GUI keeps the last one and pushes it again after
    // every finished page load.
    virtual void pushSnapshot(std::string json) = 0;
    virtual void updateStatusMenu(StatusMenuState state) = 0;
    virtual void postNotification(std::string title, std::string body) = 0;
    virtual void setClipboardText(std::string text) = 0;

    // `url` has passed validatedOpenURL; the answer is whether the desktop accepted it.
    virtual void openURL(std::string url, OpenURLCompletion completion) = 0;
    // The answer is the chosen file's absolute path, or nothing when the user cancelled.
    virtual void chooseFile(FileChooserRequest request, ChooseFileCompletion completion) = 0;
    // Shows the checkout window for the order (the same order fronts the open window and takes
    // the new events; another replaces it without a report); the answer is whether it is
    // visible. The events may come from any thread.
    virtual void presentCheckout(CheckoutRequest request, CheckoutEvents events,
                                 CheckoutPresentCompletion completion) = 0;
    // Closes the window of `orderID`, if it is the one shown, without the user-close report.
    virtual void completeCheckout(std::int64_t orderID) = 0;
    // Ends an open file chooser as if the user cancelled it: its request is answered with no
    // file. Nothing happens when none is open.
    virtual void cancelFileChooser() {}
    // Each icon as "data:image/png;base64,..." of a 48 by 48 picture. Without a desktop there
    // are no icons.
    virtual void renderIcons(std::vector<IconRenderRequest> requests,
                             IconRenderCompletion completion) {
        (void)requests;
        completion({});
    }

    // Mirrored state. The GUI calls updateDesktopState from its thread; the model reads
    // desktopState() from any thread.
    DesktopState desktopState() const;
    void updateDesktopState(const DesktopState& state);
    // Called after each change, on the thread of updateDesktopState, without locks held.
    void setDesktopStateObserver(std::function<void(const DesktopState&)> observer);

private:
    mutable std::mutex stateMutex_;
    DesktopState state_;
    std::shared_ptr<const std::function<void(const DesktopState&)>> observer_;
};

}  // namespace tavrin::desktop
