/*
 * Shows a native GTK open dialog and turns whichever way it ends into one call of the completion.
 * The user's response, cancel() and the destructor all meet in finish(), which tears the dialog
 * down before it calls out. A non-null dialog_ is what marks a request as pending.
 */
#include "TAVRINMac/gui/FileChooserPanel.hpp"

#include <utility>

namespace tavrin::gui {

FileChooserPanel::~FileChooserPanel() {
    cancel();
}

void FileChooserPanel::open(GtkWindow* parent, desktop::FileChooserRequest request,
                            desktop::ChooseFileCompletion completion) {
    cancel();
    dialog_ = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                          parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!request.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        // Extensions come without their dot: "png" becomes the pattern "*.png".
        for (const auto& ext : request.extensions)
            gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog_), filter);
    }
    completion_ = std::move(completion);
    g_signal_connect(dialog_, "response", G_CALLBACK(onResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
}

void FileChooserPanel::cancel() {
    if (dialog_) finish(std::nullopt);
}

void FileChooserPanel::onResponse(GtkNativeDialog* dialog, gint response, gpointer self) {
    std::optional<std::string> path;
    // Other responses, closing the dialog included, leave the path empty.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
        }
    }
    static_cast<FileChooserPanel*>(self)->finish(std::move(path));
}

void FileChooserPanel::finish(std::optional<std::string> path) {
    // Both members are emptied before the completion runs, so that one which calls open() finds no
    // panel to cancel and its new dialog is not overwritten afterwards.
    GtkFileChooserNative* dialog = std::exchange(dialog_, nullptr);
    desktop::ChooseFileCompletion completion = std::exchange(completion_, nullptr);
    // A hidden panel sends no response of its own: the answer below is its only one.
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    // Last: the answer may open the next panel.
    if (completion) completion(std::move(path));
}

}  // namespace tavrin::gui
