/*
 * Shows a tray icon with a menu, both drawn from the last state given to configure. The first
 * configure creates the indicator; later ones rebuild the menu and refresh the icon only when the
 * state differs from the one kept. A chosen item sends its action name to onAction_, and the tray
 * host's coming and going is passed to onShown_. The icon files live in a temporary directory that
 * is made in the constructor and removed in the destructor.
 */
#include "TAVRINMac/gui/StatusMenuController.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <cairo.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace tavrin::gui {
namespace {

std::string t(std::string_view key, const desktop::StatusMenuState& state) {
    return AppLanguageLocalization::text(
        key, AppLanguageLocalization::normalizedLanguage(state.language, "en"));
}

// What a menu item needs when it is chosen. The handler is a pointer to the controller's
// onAction_, not a copy, so the controller must still exist whenever an item is activated.
struct ItemAction {
    StatusMenuController::ActionHandler* handler;
    std::string action;
};

void activateItem(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemAction*>(data);
    (*item->handler)(item->action);
}

// GLib calls this when an item's signal connection goes away, as when an old menu is destroyed. It
// frees the ItemAction that rebuild allocated for that item.
void freeItem(gpointer data, GClosure*) {
    delete static_cast<ItemAction*>(data);
}

// The status line: the connection's phase while it is on its way, else connected or not.
std::string phaseText(const desktop::StatusMenuState& state) {
    if (state.connectionPhase == "connecting")
        return localizedText(state.language, UserText::connectionPhaseConnecting);
    if (state.connectionPhase == "verifying")
        return localizedText(state.language, UserText::connectionPhaseVerifying);
    if (state.connectionPhase == "reconnecting")
        return localizedText(state.language, UserText::connectionPhaseReconnecting);
    // Every other phase, an empty one included, ends here, so the connected flag alone decides.
    // During "reconnecting" the flag is not looked at.
    return t(state.connected ? "connected" : "disconnected", state);
}

}  // namespace

StatusMenuController::StatusMenuController(std::string id, ActionHandler onAction,
                                           ShownHandler onShown,
                                           std::function<void(std::string_view)> log)
    : id_(std::move(id)),
      onAction_(std::move(onAction)),
      onShown_(std::move(onShown)),
      log_(std::move(log)) {
    // On failure g_dir_make_tmp returns null and iconDirectory_ stays empty; iconPath then returns
    // an empty path and draws nothing.
    gchar* dir = g_dir_make_tmp("tavrin-status-XXXXXX", nullptr);
    if (dir) {
        iconDirectory_ = dir;
        g_free(dir);
    }
}

StatusMenuController::~StatusMenuController() {
    // Still null when configure was never called.
    if (indicator_) g_object_unref(indicator_);
    // With an error code remove_all reports a file system error here instead of throwing out of
    // the destructor.
    std::error_code ec;
    if (!iconDirectory_.empty()) std::filesystem::remove_all(iconDirectory_, ec);
}

std::string StatusMenuController::tooltip(const desktop::StatusMenuState& state) {
    return "TAVRIN: " + phaseText(state);
}

// The 22 by 22 icon: a filled circle, green when connected, white otherwise. There is no brand
// logo among the resources, so the item also carries the title "TR".
std::string StatusMenuController::iconPath(bool connected) {
    if (iconDirectory_.empty()) return {};
    const auto path =
        iconDirectory_ / (connected ? "tavrin-connected.png" : "tavrin-disconnected.png");
    // Each of the two images is drawn on first use and afterwards found by its path.
    if (!std::filesystem::exists(path)) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 22, 22);
        cairo_t* cr = cairo_create(surface);
        // Radius 10 around (11, 11), plus half of the outline's width of 1, reaches 10.5 from the
        // centre, so the circle stays inside the 22 pixels with half a pixel to spare.
        cairo_arc(cr, 11, 11, 10, 0, 2 * G_PI);
        if (connected)
            cairo_set_source_rgb(cr, 22 / 255.0, 163 / 255.0, 74 / 255.0);
        else
            cairo_set_source_rgb(cr, 1, 1, 1);
        // Keeps the path for the outline below; a plain cairo_fill would clear it and the stroke
        // would draw nothing.
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_destroy(cr);
        cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
    }
    return path.string();
}

// Here "connected" means that the indicator has reached a tray host, which has nothing to do with
// state_.connected.
void StatusMenuController::onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
    auto* controller = static_cast<StatusMenuController*>(self);
    if (controller->onShown_) controller->onShown_(connected != FALSE);
}

void StatusMenuController::configure(const desktop::StatusMenuState& state) {
    // Compared before state_ is overwritten; afterwards the two would be equal and no change would
    // be seen.
    const bool changed = !(state == state_);
    state_ = state;
    if (!indicator_) {
        // The disconnected icon is only a start value: updateAppearance sets the one that fits the
        // state before this branch returns.
        indicator_ = app_indicator_new(id_.c_str(), iconPath(false).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        // Connected before the item becomes active and gets its menu, so that a host connection
        // following from those steps reaches onShown_.
        g_signal_connect(indicator_, "connection-changed",
                         G_CALLBACK(&StatusMenuController::onConnectionChanged), this);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        rebuild();
        updateAppearance();
        configured_ = true;
        log_("TAVRIN status menu configured");
        return;
    }
    // Rebuilt on every change of what it shows (loading flips with each request): the log
    // keeps only the milestone above.
    if (!changed) return;
    rebuild();
    updateAppearance();
}

// Needs indicator_ to exist, so configure calls it only after creating the indicator.
void StatusMenuController::updateAppearance() {
    const std::string icon = iconPath(state_.connected);
    const std::string tip = tooltip(state_);
    app_indicator_set_icon_full(indicator_, icon.c_str(), tip.c_str());
    app_indicator_set_title(indicator_, tip.c_str());
    app_indicator_set_label(indicator_, "TR", "TR");
}

// Builds a complete new menu from state_ instead of editing the old one. The indicator takes over
// the new menu and drops its reference to the previous one, whose items release their ItemActions
// as they are destroyed.
void StatusMenuController::rebuild() {
    GtkWidget* menu = gtk_menu_new();
    // A negative `checked` makes a plain item, 0 an unticked and 1 a ticked check item. An empty
    // action leaves the item without a handler, as for the status line and the parent of the mode
    // submenu.
    auto add = [&](GtkWidget* parent, const std::string& label, const std::string& action,
                   bool enabled, int checked) {
        GtkWidget* item = checked >= 0 ? gtk_check_menu_item_new_with_label(label.c_str())
                                       : gtk_menu_item_new_with_label(label.c_str());
        // Must come before the handler is connected: setting a check item active emits "activate",
        // so with the handler in place a rebuild with startOnBoot on would itself send
        // "toggleStartOnBoot".
        if (checked >= 0) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked > 0);
        gtk_widget_set_sensitive(item, enabled);
        if (!action.empty())
            g_signal_connect_data(item, "activate", G_CALLBACK(activateItem),
                                  new ItemAction{&onAction_, action}, freeItem, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
        return item;
    };
    const auto& s = state_;
    const bool attached = s.modelAttached;
    add(menu, t("show", s), "showMainWindow", true, -1);
    add(menu, t("refresh", s), "refreshData", attached && s.refreshEnabled, -1);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add(menu, t("status", s) + ": " + phaseText(s), "", false, -1);
    // A pending reconnect is a wish to be connected: the toggle withdraws it.
    const bool wantsConnection = s.connected || s.connectionPhase == "reconnecting";
    // Without an attached model the toggle stays enabled; with one, connectEnabled decides.
    add(menu, t(wantsConnection ? "disconnect" : "connect", s), "toggleConnection",
        !attached || s.connectEnabled, -1);
    GtkWidget* modeItem = add(menu, t("mode", s), "", true, -1);
    GtkWidget* modes = gtk_menu_new();
    for (const char* mode : {"rule", "global", "tun"}) {
        const bool current = attached && s.selectedMode == mode;
        // With a model attached and not loading, selectedMode "global" gives a ticked, disabled
        // "global" and enabled "rule" and "tun"; while loading all three are disabled. Without a
        // model all three are enabled and none is ticked.
        add(modes, t(mode, s), std::string("selectMode:") + mode,
            !attached || (!s.loading && !current), current ? 1 : 0);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(modeItem), modes);
    add(menu, t("startOnBoot", s), "toggleStartOnBoot", true, attached && s.startOnBoot ? 1 : 0);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add(menu, t("quit", s), "quit", true, -1);
    // New GTK menu items are hidden until shown.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    menu_ = menu;
}

}  // namespace tavrin::gui
