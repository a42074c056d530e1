#pragma once
#include "TAVRINMac/desktop/DesktopPort.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace tavrin::gui {

// The status item (a StatusNotifierItem through libayatana-appindicator) and its menu. The
// menu is rebuilt from the last StatusMenuState on every change, since a tray host gives no
// reliable "menu will open". Actions are handed to `onAction` by name ("showMainWindow",
// "refreshData", "toggleConnection", "selectMode:<mode>", "toggleStartOnBoot", "quit").
class StatusMenuController {
public:
    using ActionHandler = std::function<void(const std::string& action)>;
    using ShownHandler = std::function<void(bool shown)>;

    StatusMenuController(std::string id, ActionHandler onAction, ShownHandler onShown,
                         std::function<void(std::string_view)> log);
    ~StatusMenuController();
    StatusMenuController(const StatusMenuController&) = delete;
    StatusMenuController& operator=(const StatusMenuController&) = delete;

    void configure(const desktop::StatusMenuState& state);
    const desktop::StatusMenuState& state() const { return state_; }
    // The tooltip text: "TAVRIN: " and the connected or disconnected text.
    static std::string tooltip(const desktop::StatusMenuState& state);

private:
    void rebuild();
    void updateAppearance();
    std::string iconPath(bool connected);
    static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer self);

    std::string id_;
    ActionHandler onAction_;
    ShownHandler onShown_;
    std::function<void(std::string_view)> log_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    desktop::StatusMenuState state_;
    bool configured_ = false;
    std::filesystem::path iconDirectory_;
};

}  // namespace tavrin::gui
