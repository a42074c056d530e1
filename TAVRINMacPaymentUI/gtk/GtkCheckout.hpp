#pragma once
#include "TAVRINMacPaymentUI/InAppPaymentWindowController.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A page load error of the checkout view as the controller reads it: a cancelled load is
// "URL" -999, and a load WebKit stopped because we refused it carries that as its cause (the
// refusal was reported already).
Error checkoutLoadError(const GError* error);

// The checkout view's own web context: its own website data manager (folders of mode 0700,
// cookies kept there), nothing shared with the application's page. GTK thread only.
class CheckoutWebContext {
public:
    struct Options {
        // Empty: nothing is kept on disk.
        std::filesystem::path dataDirectory;
        // One more certificate accepted for one host (development builds' checkout stand-in).
        std::string trustedHost;
        std::filesystem::path trustedCertificateFile;
        std::function<void(std::string_view)> log;
    };
    explicit CheckoutWebContext(Options options);
    ~CheckoutWebContext();
    CheckoutWebContext(const CheckoutWebContext&) = delete;
    CheckoutWebContext& operator=(const CheckoutWebContext&) = delete;

    WebKitWebContext* context() const { return context_; }

private:
    WebKitWebsiteDataManager* dataManager_ = nullptr;
    WebKitWebContext* context_ = nullptr;
};

// The checkout window on GTK: the controller and its backend, a modal window transient for the
// main window (or centred) holding one locked web view. GTK thread only.
class GtkCheckout {
public:
    struct Options {
        CheckoutWebContext::Options web;
        // The main window, or null; asked at each presentation.
        std::function<GtkWindow*()> parentWindow;
        // Hands a page to the default browser; false when the desktop refused.
        std::function<bool(const std::string& url)> launchURL;
        std::chrono::milliseconds loadTimeout{std::chrono::seconds(60)};
    };
    explicit GtkCheckout(Options options);
    ~GtkCheckout();
    GtkCheckout(const GtkCheckout&) = delete;
    GtkCheckout& operator=(const GtkCheckout&) = delete;

    InAppPaymentWindowController& controller() { return *controller_; }

    // The window on screen and its parts, or null (for tests).
    GtkWindow* window() const;
    WebKitWebView* webView() const;
    GtkRevealer* banner() const;
    // A control by its icon name ("go-previous-symbolic", ...).
    GtkButton* button(std::string_view iconName) const;
    // Made at the first presentation and kept: later checkouts reuse its processes.
    WebKitWebContext* webContext();
    // Starts the checkout pages' processes ahead of the first checkout (a quote is on screen);
    // they stay for the later ones. Each checkout still gets a view of its own.
    void prepare();
    // A new view of the checkout pages, in the prepared web process.
    WebKitWebView* newView();

    class Window;

private:
    Options options_;
    std::unique_ptr<CheckoutWebContext> web_;
    WebKitUserContentManager* scripts_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    // A hidden blank view that holds the web process between checkouts.
    WebKitWebView* keeper_ = nullptr;
    Window* current_ = nullptr;
    std::unique_ptr<InAppPaymentWindowController> controller_;
};

}  // namespace tavrin
