#pragma once
#include "TAVRINMac/desktop/DesktopPort.hpp"

#include <gtk/gtk.h>

namespace tavrin::gui {

// The open panel for one existing file, on the GTK thread. At most one is open: opening another
// cancels the first. Every request is answered exactly once, with the chosen path or no file
// (the user's cancel, a cancel by code, or the panel's end with its owner).
class FileChooserPanel {
public:
    FileChooserPanel() = default;
    ~FileChooserPanel();
    FileChooserPanel(const FileChooserPanel&) = delete;
    FileChooserPanel& operator=(const FileChooserPanel&) = delete;

    void open(GtkWindow* parent, desktop::FileChooserRequest request,
              desktop::ChooseFileCompletion completion);
    // Closes an open panel and answers its request with no file; nothing when none is open.
    void cancel();
    bool isOpen() const { return dialog_ != nullptr; }

private:
    static void onResponse(GtkNativeDialog* dialog, gint response, gpointer self);
    void finish(std::optional<std::string> path);

    GtkFileChooserNative* dialog_ = nullptr;
    desktop::ChooseFileCompletion completion_;
};

}  // namespace tavrin::gui
