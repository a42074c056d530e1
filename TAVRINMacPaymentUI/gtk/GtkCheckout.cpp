/*
 * Shows the checkout in a GTK window with a WebKit view and turns WebKit's signals into the
 * controller's events. The controller creates a Window through the factory set up in the
 * GtkCheckout constructor, then drives it with open() and load(); button clicks and page events go
 * back to the controller, which may destroy the Window before the handler returns. All checkout
 * views share one web context, one script set and one group of settings, held alive by a hidden
 * blank view that prepare() makes once. Load errors are translated to the "URL" domain or wrapped
 * so that the payment policies can recognise a cancellation.
 */
#include "TAVRINMacPaymentUI/gtk/GtkCheckout.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <system_error>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

// Hides scroll bars in every frame from the first paint on; the page keeps scrolling.
constexpr const char* kScrollBarScript = R"JS((function () {
  var rules = "* { scrollbar-width: none !important; }\n" +
    "*::-webkit-scrollbar { display: none !important; width: 0 !important; height: 0 !important; }";
  try {
    if ("adoptedStyleSheets" in document && typeof CSSStyleSheet === "function") {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync(rules);
      document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
      return;
    }
  } catch (e) {}
  var style = document.createElement("style");
  style.textContent = rules;
  if (document.documentElement) {
    document.documentElement.appendChild(style);
    return;
  }
  var observer = new MutationObserver(function () {
    if (!document.documentElement) return;
    document.documentElement.appendChild(style);
    observer.disconnect();
  });
  observer.observe(document, { childList: true });
})();)JS";

// The class name must match the one added to the banner's bar in open(), or the tint is lost.
constexpr const char* kBannerCSS =
    ".tavrin-checkout-banner { background-color: rgba(255, 149, 0, 0.14); }";

constexpr std::int64_t kCancelled = InAppPaymentNavigationPolicy::cancelledCode;
// These two go out in the same "URL" domain as kCancelled but differ from it, so the policy lets
// both through to the user.
constexpr std::int64_t kTimedOut = -1001;
constexpr std::int64_t kCertificateUntrusted = -1202;

// Each folder we make is the user's alone; one that exists keeps its mode.
bool makePrivateDirectories(const std::filesystem::path& path) {
    // mkdir makes one level at a time, so the path is rebuilt part by part: for "/a/b/data" it
    // tries "/", "/a", "/a/b" and then the whole. EEXIST is accepted because another process may
    // create the folder between the test and the call. The last check rejects a path whose final
    // part exists but is a plain file.
    std::error_code ec;
    std::filesystem::path built;
    for (const auto& part : path) {
        built /= part;
        if (std::filesystem::exists(built, ec)) continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return std::filesystem::is_directory(path, ec);
}

// The icon name doubles as the widget's name, which Window::button() searches by. Changing it
// changes the lookup key as well as the picture.
GtkWidget* makeButton(const std::string& text, const char* iconName) {
    GtkWidget* button = gtk_button_new_with_label(text.c_str());
    GtkWidget* image = gtk_image_new_from_icon_name(iconName, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_image(GTK_BUTTON(button), image);
    gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    gtk_button_set_image_position(GTK_BUTTON(button), GTK_POS_LEFT);
    gtk_widget_set_tooltip_text(button, text.c_str());
    gtk_widget_set_name(button, iconName);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    return button;
}

GtkWidget* makeLabel(const std::string& text, int points, PangoWeight weight) {
    GtkWidget* label = gtk_label_new(text.c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    // Pango counts font sizes in 1/PANGO_SCALE of a point, so 16 points become 16 * 1024 = 16384.
    // The list takes over each inserted attribute, and the label holds its own reference to the
    // list, which is why just the list is released here.
    pango_attr_list_insert(attributes, pango_attr_size_new(points * PANGO_SCALE));
    pango_attr_list_insert(attributes, pango_attr_weight_new(weight));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

// The order is top, left, bottom, right. Left and right are set as start and end, so they swap in
// a right-to-left layout.
void setMargins(GtkWidget* widget, int top, int left, int bottom, int right) {
    gtk_widget_set_margin_top(widget, top);
    gtk_widget_set_margin_start(widget, left);
    gtk_widget_set_margin_bottom(widget, bottom);
    gtk_widget_set_margin_end(widget, right);
}

// Copies the text because the request owns it. A missing action, a missing request and an empty
// URI all become nullopt, which decideNavigation() refuses and newWindowRequested() ignores.
std::optional<std::string> requestURL(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri) return std::nullopt;
    return std::string(uri);
}

}  // namespace

// Maps a WebKit error to the form isUserVisibleFailure() reads. A cancelled load becomes "URL"
// with kCancelled and is dropped there; other errors keep their GLib domain name and code. A null
// error still yields a failure the user sees.
Error checkoutLoadError(const GError* error) {
    if (!error) return Error("WebKitNetworkError", 0);
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
        return Error("URL", kCancelled, error->message ? error->message : "");
    Error mapped(g_quark_to_string(error->domain), error->code,
                 error->message ? error->message : "");
    // WebKit raises this error when a policy decision stops a load, as onDecidePolicy() does on
    // refusal. The error keeps its own domain and code but carries a cancellation as
    // "underlyingError", so the policy's walk down the chain ends in "not visible". A refused URL
    // has already been reported by decideNavigation(), and this avoids a second report.
    if (error->domain == WEBKIT_POLICY_ERROR &&
        error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
        mapped.userInfo["underlyingError"] =
            boost::json::object{{"domain", "URL"}, {"code", kCancelled}};
    }
    return mapped;
}

// ---------- web context ----------

CheckoutWebContext::CheckoutWebContext(Options options) {
    // Captures the options by reference, so it must not outlive this constructor. A missing log
    // function makes it do nothing.
    auto log = [&options](std::string_view line) {
        if (options.log) options.log(line);
    };
    bool persistent = false;
    if (!options.dataDirectory.empty()) {
        const auto data = options.dataDirectory / "data";
        const auto cache = options.dataDirectory / "cache";
        // Both folders must be usable; if either fails, neither is used and the ephemeral manager
        // below takes over, so checkout still works but forgets its data at exit.
        if (makePrivateDirectories(data) && makePrivateDirectories(cache)) {
            dataManager_ =
                webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                "base-cache-directory", cache.c_str(), nullptr);
            persistent = true;
        } else {
            log("Checkout data folder unusable; checkout pages keep nothing on disk");
        }
    }
    if (!dataManager_) dataManager_ = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(dataManager_);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // Cookies need their own storage call: the data manager's folders alone do not make them last.
    // It is skipped for the ephemeral manager, which must write nothing to disk.
    if (persistent) {
        const auto cookies = options.dataDirectory / "data" / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(
            webkit_web_context_get_cookie_manager(context_), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    // A checkout page offers nothing to download.
    g_signal_connect(context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    // The exception applies to this one certificate on this one host; other hosts keep the normal
    // certificate checks. With either option empty nothing is added.
    if (!options.trustedHost.empty() && !options.trustedCertificateFile.empty()) {
        GError* error = nullptr;
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_file(options.trustedCertificateFile.c_str(), &error);
        if (certificate) {
            webkit_web_context_allow_tls_certificate_for_host(context_, certificate,
                                                              options.trustedHost.c_str());
            // The context keeps what it needs from the certificate, so this reference can go at
            // once.
            g_object_unref(certificate);
            log("Checkout trusts the development certificate for " + options.trustedHost);
        } else {
            log(std::string("Checkout development certificate unreadable: ") +
                (error && error->message ? error->message : ""));
        }
        // The error is set just when reading failed, and its message has been copied into the log
        // line by now.
        if (error) g_error_free(error);
    }
}

CheckoutWebContext::~CheckoutWebContext() {
    // The context was built on the data manager, so it is released first. Each pointer holds the
    // one reference its constructor function returned.
    if (context_) g_object_unref(context_);
    if (dataManager_) g_object_unref(dataManager_);
}

// ---------- the window ----------

class GtkCheckout::Window final : public InAppPaymentBackend {
public:
    // Registers itself as the owner's current window at once, before open() has built any widget.
    // Until then the owner's accessors find null members and return null.
    Window(GtkCheckout& owner, InAppPaymentWindowController& controller)
        : owner_(owner), controller_(controller) {
        owner_.current_ = this;
    }
    ~Window() override {
        teardown();
        // The controller closes a window, runs the user-close callback and then frees this object.
        // If that callback presented another order, current_ already points to the newer Window
        // and must not be cleared by the older one.
        if (owner_.current_ == this) owner_.current_ = nullptr;
    }

    void open(const InAppPaymentCopy& copy, bool attachToParent) override;
    void load(const std::string& url) override {
        if (!view_) return;
        // Covers the time before WebKit reports the start of the load; onLoadChanged() then
        // restarts the timer, so navigations the page begins itself get the same limit.
        startTimer();
        webkit_web_view_load_uri(view_, url.c_str());
    }
    void front() override {
        if (window_) gtk_window_present(window_);
    }
    void setBannerShown(bool shown) override {
        if (banner_) gtk_revealer_set_reveal_child(banner_, shown);
    }
    // Hiding the spinner as well as stopping it gives its place in the toolbar back while nothing
    // loads.
    void setSpinning(bool spinning) override {
        if (!spinner_) return;
        if (spinning) {
            gtk_widget_show(GTK_WIDGET(spinner_));
            gtk_spinner_start(spinner_);
        } else {
            gtk_spinner_stop(spinner_);
            gtk_widget_hide(GTK_WIDGET(spinner_));
        }
    }
    void setBackEnabled(bool enabled) override {
        if (back_) gtk_widget_set_sensitive(back_, enabled);
    }
    bool canGoBack() const override { return view_ && webkit_web_view_can_go_back(view_); }
    void goBack() override {
        if (view_) webkit_web_view_go_back(view_);
    }
    // The view owns the returned text, hence the copy. Nullopt for an empty URI lets the
    // controller fall back to the URL it remembers.
    std::optional<std::string> currentURL() const override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        if (!uri || !*uri) return std::nullopt;
        return std::string(uri);
    }
    bool isVisible() const override {
        return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
    }
    // Takes the widgets down but leaves this object alive; the controller frees it afterwards, and
    // the destructor's second teardown() finds nothing left to do.
    void close() override { teardown(); }
    // Without a launch function this is false, which the controller shows as a failed load.
    bool openInBrowser(const std::string& url) override {
        return owner_.options_.launchURL && owner_.options_.launchURL(url);
    }

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    GtkRevealer* banner() const { return banner_; }
    // Finds a button by widget name: the icon name for the toolbar buttons, "retry" for the one in
    // the banner. Null for an unknown name, and for every name after teardown(), which empties the
    // list.
    GtkButton* button(std::string_view iconName) const {
        for (GtkWidget* b : buttons_) {
            if (iconName == gtk_widget_get_name(b)) return GTK_BUTTON(b);
        }
        return nullptr;
    }

private:
    void connect(gpointer instance, const char* signal, GCallback handler) {
        g_signal_connect(instance, signal, handler, this);
    }
    void startTimer() {
        // At most one timer runs: starting again drops the old one, so the limit counts from the
        // latest start. g_timeout_add reads the count as milliseconds.
        stopTimer();
        const auto ms = static_cast<guint>(owner_.options_.loadTimeout.count());
        timer_ = g_timeout_add(ms, &Window::onTimeout, this);
    }
    void stopTimer() {
        if (timer_) g_source_remove(timer_);
        // Zero means no timer. An id must not be kept after its source is gone, since removing it
        // again makes GLib complain and could hit a newer source with the same id.
        timer_ = 0;
    }
    void teardown();

    static gboolean onTimeout(gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
    static gboolean onTLSFailed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                                gpointer self);
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);

    GtkCheckout& owner_;
    InAppPaymentWindowController& controller_;
    // The widget pointers below are borrowed: the toplevel window owns its children through the
    // containers. They are null before open() and after teardown(), which is why the methods that
    // use them test them first.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkRevealer* banner_ = nullptr;
    GtkSpinner* spinner_ = nullptr;
    GtkWidget* back_ = nullptr;
    std::vector<GtkWidget*> buttons_;
    guint timer_ = 0;
};

void GtkCheckout::Window::open(const InAppPaymentCopy& copy, bool attachToParent) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    gtk_window_set_title(window_, copy.title.c_str());
    gtk_window_set_default_size(window_, 920, 650);
    // The window starts at 920 x 650, and this request is the smallest size it can be shrunk to.
    gtk_widget_set_size_request(window, 720, 520);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
    GtkWindow* parent = owner_.options_.parentWindow ? owner_.options_.parentWindow() : nullptr;
    // Both conditions are needed: a hidden parent could not carry the dialog, and the lookup may
    // give none. Attached, the checkout blocks its parent, stays above it and goes away with it;
    // otherwise it is an independent window in the middle of the screen.
    if (attachToParent && parent) {
        gtk_window_set_transient_for(window_, parent);
        gtk_window_set_modal(window_, TRUE);
        gtk_window_set_destroy_with_parent(window_, TRUE);
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    connect(window, "delete-event", G_CALLBACK(&Window::onDelete));

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), content);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    setMargins(header, 12, 18, 10, 14);
    gtk_widget_set_size_request(header, -1, 48);
    GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(titles, GTK_ALIGN_CENTER);
    GtkWidget* title = makeLabel(copy.title, 16, PANGO_WEIGHT_SEMIBOLD);
    // Long translated texts are cut with an ellipsis instead of widening the window.
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    GtkWidget* detail = makeLabel(copy.detail, 11, PANGO_WEIGHT_MEDIUM);
    gtk_label_set_ellipsize(GTK_LABEL(detail), PANGO_ELLIPSIZE_END);
    gtk_style_context_add_class(gtk_widget_get_style_context(detail), "dim-label");
    gtk_box_pack_start(GTK_BOX(titles), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(titles), detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), titles, TRUE, TRUE, 0);

    GtkWidget* toolbar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_valign(toolbar, GTK_ALIGN_CENTER);
    spinner_ = GTK_SPINNER(gtk_spinner_new());
    gtk_box_pack_start(GTK_BOX(toolbar), GTK_WIDGET(spinner_), FALSE, FALSE, 0);
    // Ties a label and icon to a controller call. The text is a reference into `copy`, so a
    // Control must not be kept beyond open(); the lambdas capture nothing and so convert to plain
    // function pointers.
    struct Control {
        const std::string& text;
        const char* icon;
        void (*act)(InAppPaymentWindowController&);
    };
    const Control controls[] = {
        {copy.back, "go-previous-symbolic", [](InAppPaymentWindowController& c) { c.goBack(); }},
        {copy.reload, "view-refresh-symbolic",
         [](InAppPaymentWindowController& c) { c.retryCurrentPayment(); }},
        {copy.openInBrowser, "web-browser-symbolic",
         [](InAppPaymentWindowController& c) { c.openInBrowser(); }},
        {copy.close, "window-close-symbolic",
         [](InAppPaymentWindowController& c) { c.cancelCurrentPayment(); }},
    };
    for (const auto& control : controls) {
        GtkWidget* button = makeButton(control.text, control.icon);
        // The click handler's one user pointer is taken by the Window, so the action travels on
        // the button itself. It must be read back with exactly the same function type.
        g_object_set_data(G_OBJECT(button), "tavrin-act", reinterpret_cast<gpointer>(control.act));
        connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                    auto act = reinterpret_cast<void (*)(InAppPaymentWindowController&)>(
                        g_object_get_data(G_OBJECT(b), "tavrin-act"));
                    // Nothing may follow this call: the close action dismisses the payment and
                    // frees the Window behind `self`.
                    act(static_cast<Window*>(self)->controller_);
                }));
        gtk_box_pack_start(GTK_BOX(toolbar), button, FALSE, FALSE, 0);
        buttons_.push_back(button);
    }
    // Relies on the back control standing first in the table above. It starts disabled because a
    // new view has no history; navigationFinished() updates it after a load.
    back_ = buttons_.front();
    gtk_widget_set_sensitive(back_, FALSE);
    gtk_box_pack_end(GTK_BOX(header), toolbar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), header, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE,
                       FALSE, 0);

    GtkWidget* revealer = gtk_revealer_new();
    banner_ = GTK_REVEALER(revealer);
    // Without a transition the banner appears and vanishes in one step, matching the controller's
    // flag at any moment.
    gtk_revealer_set_transition_type(banner_, GTK_REVEALER_TRANSITION_TYPE_NONE);
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    setMargins(bar, 0, 0, 0, 0);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    setMargins(inner, 8, 18, 8, 14);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kBannerCSS, -1, nullptr);
    // A provider added to a single style context does not reach child widgets, so it has to be set
    // on the bar that carries the class. The context takes its own reference, so ours is dropped
    // next.
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "tavrin-checkout-banner");
    GtkWidget* message = makeLabel(copy.loadFailure, 12, PANGO_WEIGHT_MEDIUM);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    // The two-line limit takes effect because wrapping and ellipsizing are both on; a longer
    // message ends in an ellipsis on the second line.
    gtk_label_set_lines(GTK_LABEL(message), 2);
    gtk_label_set_ellipsize(GTK_LABEL(message), PANGO_ELLIPSIZE_END);
    GtkWidget* retry = makeButton(copy.retry, "view-refresh-symbolic");
    // Replaces the icon name set by makeButton(), which the reload button uses too, so that
    // button() can tell the two apart.
    gtk_widget_set_name(retry, "retry");
    connect(retry, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                static_cast<Window*>(self)->controller_.retryCurrentPayment();
            }));
    // Listed with the toolbar buttons so that teardown() disconnects its handler as well.
    buttons_.push_back(retry);
    gtk_box_pack_start(GTK_BOX(inner), message, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(inner), retry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(bar), inner, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(revealer), bar);
    gtk_revealer_set_reveal_child(banner_, FALSE);
    gtk_box_pack_start(GTK_BOX(content), revealer, FALSE, FALSE, 0);

    // The view arrives with a floating reference that the box takes over when it is packed below.
    // The handlers are connected before any load can start, so the first navigation is already
    // checked.
    view_ = owner_.newView();
    GtkWidget* view = GTK_WIDGET(view_);
    connect(view, "decide-policy", G_CALLBACK(&Window::onDecidePolicy));
    connect(view, "create", G_CALLBACK(&Window::onCreate));
    connect(view, "load-changed", G_CALLBACK(&Window::onLoadChanged));
    connect(view, "load-failed", G_CALLBACK(&Window::onLoadFailed));
    connect(view, "load-failed-with-tls-errors", G_CALLBACK(&Window::onTLSFailed));
    connect(view, "web-process-terminated", G_CALLBACK(&Window::onTerminated));
    connect(view, "permission-request", G_CALLBACK(&Window::onPermission));
    gtk_box_pack_start(GTK_BOX(content), view, TRUE, TRUE, 0);

    // Showing everything also shows the idle spinner, so it has to be hidden after this call and
    // not before. The banner stays closed because its revealer is not opened.
    gtk_widget_show_all(window);
    setSpinning(false);
    gtk_window_present(window_);
}

// Safe to repeat: the first run clears every pointer, and later ones find no timer, view, button
// or window. The destructor depends on this after close().
void GtkCheckout::Window::teardown() {
    stopTimer();
    if (view_) {
        // Handlers go before the load is stopped; otherwise the stop would come back as a failed
        // load to a controller that is dismissing this window.
        g_signal_handlers_disconnect_by_data(view_, this);
        webkit_web_view_stop_loading(view_);
    }
    // The buttons must be handled while the window still holds them, as destroying it may free
    // them.
    for (GtkWidget* b : buttons_) g_signal_handlers_disconnect_by_data(b, this);
    buttons_.clear();
    // The member is cleared before the window is destroyed, so a call that arrives during
    // destruction sees no window.
    GtkWindow* window = std::exchange(window_, nullptr);
    view_ = nullptr;
    banner_ = nullptr;
    spinner_ = nullptr;
    back_ = nullptr;
    if (window) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_hide(GTK_WIDGET(window));
        gtk_widget_destroy(GTK_WIDGET(window));
    }
}

gboolean GtkCheckout::Window::onTimeout(gpointer data) {
    auto* self = static_cast<Window*>(data);
    // GLib removes this source when the function returns G_SOURCE_REMOVE, so the id is forgotten
    // first. A timer that the failure callback starts by retrying then gets its own id and is left
    // running.
    self->timer_ = 0;
    // The URL is read before the stop, while the view still names the page that was loading. The
    // stop itself surfaces as a cancelled load, which the policy hides, so the user gets the
    // timeout alone.
    const auto url = self->currentURL();
    if (self->view_) webkit_web_view_stop_loading(self->view_);
    // The report may dismiss the payment and free this object, so `self` is not used after it.
    self->controller_.handleLoadFailure(Error("URL", kTimedOut, "The request timed out."), url);
    return G_SOURCE_REMOVE;
}

gboolean GtkCheckout::Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would become a download.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // An ignored response ends the load with the policy-change error that checkoutLoadError()
        // marks as a cancellation, so the user sees no banner for it.
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The two remaining decision types, a navigation and a new window, both carry a navigation
    // action and go through the same scheme check. Subframes come here too, so a frame with a
    // refused scheme is stopped and raises the banner.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const auto url =
        requestURL(webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (self->controller_.decideNavigation(url))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    // True tells WebKit the decision has been made; its default handling would otherwise also act
    // on it.
    return TRUE;
}

GtkWidget* GtkCheckout::Window::onCreate(WebKitWebView*, WebKitNavigationAction* action,
                                         gpointer data) {
    // Never a second view: an allowed page opens in this one.
    static_cast<Window*>(data)->controller_.newWindowRequested(false, requestURL(action));
    // Null tells WebKit that no new view was made, so the script or link that asked gets no
    // window.
    return nullptr;
}

// Redirects and commits are passed over, so one timer spans a load from its start to its finish,
// however many redirects lie between.
void GtkCheckout::Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->startTimer();
        self->controller_.provisionalNavigationStarted();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        self->stopTimer();
        self->controller_.navigationFinished();
    }
}

gboolean GtkCheckout::Window::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                                           gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Certificate failures arrive through their own signal.
    if (error && error->domain == G_TLS_ERROR) return TRUE;
    // A finish event follows a failure, but the timer is stopped here already so it cannot add a
    // timeout to the error now being reported.
    self->stopTimer();
    self->controller_.navigationFailed(checkoutLoadError(error));
    // True suppresses WebKit's own error page; the banner takes its place and the view keeps what
    // it was showing.
    return TRUE;
}

gboolean GtkCheckout::Window::onTLSFailed(WebKitWebView*, gchar* failingURI, GTlsCertificate*,
                                          GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // onLoadFailed() leaves certificate errors without stopping the timer, so it has to happen
    // here.
    self->stopTimer();
    std::optional<std::string> url;
    // The view may still name the previous page, so the failing address is taken from the signal.
    // An empty one makes the controller use its remembered URL.
    if (failingURI && *failingURI) url = failingURI;
    self->controller_.handleLoadFailure(
        Error("URL", kCertificateUntrusted, "The certificate for this server is invalid."), url);
    return TRUE;
}

// The signal names no page, so nullopt makes the controller report the URL it remembers. The
// reason becomes the error code; its domain is not "URL", so it is never mistaken for a
// cancellation.
void GtkCheckout::Window::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->stopTimer();
    self->controller_.handleLoadFailure(
        Error("WebKitWebProcessTerminated", static_cast<std::int64_t>(reason)), std::nullopt);
}

gboolean GtkCheckout::Window::onPermission(WebKitWebView*, WebKitPermissionRequest* request,
                                           gpointer) {
    // Covers whatever a page may ask for, such as location, camera or notifications; the page gets
    // its refusal without a prompt.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean GtkCheckout::Window::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The dismissal closes the window (and ends this object): touch nothing after it.
    static_cast<Window*>(data)->controller_.windowShouldClose();
    // True stops GTK's default handler, which would destroy a window that the dismissal has
    // already destroyed.
    return TRUE;
}

// ---------- GtkCheckout ----------

GtkCheckout::GtkCheckout(Options options) : options_(std::move(options)) {
    // The factory reads controller_ when present() calls it, not here, where the pointer is still
    // unset. It also captures `this`, so a GtkCheckout must stay at one address.
    controller_ = std::make_unique<InAppPaymentWindowController>(
        [this] { return std::make_unique<Window>(*this, *controller_); });
}

GtkCheckout::~GtkCheckout() {
    // The controller goes first because it may own an open Window, whose destructor still uses
    // this object's members and whose view is tied to the keeper. No close is reported to the user
    // callback on this path.
    controller_.reset();
    if (keeper_) {
        g_signal_handlers_disconnect_by_data(keeper_, this);
        // The keeper sits in no container, so nothing else destroys it; the unref then drops the
        // reference taken in prepare().
        gtk_widget_destroy(GTK_WIDGET(keeper_));
        g_object_unref(keeper_);
    }
    if (settings_) g_object_unref(settings_);
    if (scripts_) g_object_unref(scripts_);
    // The context goes last, after the views that run in it.
    web_.reset();
}

namespace {

// The keeper shows a blank page and nothing else.
gboolean keeperPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
    // False leaves responses to WebKit's default. The check below lets just the blank page start,
    // so no other response is expected.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    const auto url =
        requestURL(webkit_navigation_policy_decision_get_navigation_action(navigation));
    // An absent URL does not equal the text, so it is ignored like any other address.
    if (url == "about:blank")
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* keeperCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

}  // namespace

void GtkCheckout::prepare() {
    // Runs once; later calls return here. Calling it ahead of time has the blank page loaded
    // before the first checkout opens, and newView() calls it anyway for callers that did not.
    if (keeper_) return;
    // One content manager and one set of settings for every checkout view: no handler, no
    // scheme, no script of the main view.
    scripts_ = webkit_user_content_manager_new();
    // Injected at document start so that no scroll bar shows before the rules apply. The two null
    // lists mean no address is singled out or left out. The manager keeps its own reference to the
    // script.
    WebKitUserScript* script =
        webkit_user_script_new(kScrollBarScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts_, script);
    webkit_user_script_unref(script);
    settings_ = webkit_settings_new();
    // Stops windows that a script opens by itself; one that follows a click still reaches
    // onCreate(), which loads an allowed page in place.
    webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings_,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    keeper_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(),
                                           "user-content-manager", scripts_, "settings", settings_,
                                           nullptr));
    // A new widget has a floating reference that a container would normally take. The keeper has
    // no container, so it is claimed here and released in the destructor.
    g_object_ref_sink(keeper_);
    // The handlers do not use the user pointer; it is what lets the destructor find and disconnect
    // them.
    g_signal_connect(keeper_, "decide-policy", G_CALLBACK(keeperPolicy), this);
    g_signal_connect(keeper_, "create", G_CALLBACK(keeperCreate), this);
    webkit_web_view_load_uri(keeper_, "about:blank");
}

WebKitWebView* GtkCheckout::newView() {
    prepare();
    // A related view shares the keeper's web process and takes over its web context, so no context
    // is named here. The scripts and settings are passed explicitly. The result is floating, and
    // the caller has to put it into a container.
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", keeper_,
                                        "user-content-manager", scripts_, "settings", settings_,
                                        nullptr));
}

WebKitWebContext* GtkCheckout::webContext() {
    // Created on first use, so the data folders and cookie file are not touched until a checkout
    // is prepared or the context is asked for. Later changes to the options have no effect on it.
    if (!web_) web_ = std::make_unique<CheckoutWebContext>(options_.web);
    return web_->context();
}

// This and the accessors below return borrowed pointers that last as long as the open checkout;
// they are null when there is none.
GtkWindow* GtkCheckout::window() const {
    return current_ ? current_->window() : nullptr;
}
WebKitWebView* GtkCheckout::webView() const {
    return current_ ? current_->view() : nullptr;
}
GtkRevealer* GtkCheckout::banner() const {
    return current_ ? current_->banner() : nullptr;
}
GtkButton* GtkCheckout::button(std::string_view iconName) const {
    return current_ ? current_->button(iconName) : nullptr;
}

}  // namespace tavrin
