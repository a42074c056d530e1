#pragma once
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/gui/IconRenderer.hpp"

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>

namespace tavrin::gui {

class DesktopApplication;

// Runs `fn` on the GTK thread (the process's default main context); callable from any thread.
void invokeOnGtk(std::function<void()> fn);

// The desktop port over the GTK shell: every call hops onto the GTK thread. Calls that arrive
// after the shell is gone do nothing, and requests are then answered with the refusal.
class GtkDesktopPort final : public desktop::DesktopPort {
public:
    GtkDesktopPort(DesktopApplication& app, std::shared_ptr<std::atomic<bool>> alive);

    void showWindow() override;
    void hideWindow() override;
    void raiseWindow() override;
    void requestQuit() override;
    void openFolder(std::string path) override;
    void pushSnapshot(std::string json) override;
    void updateStatusMenu(desktop::StatusMenuState state) override;
    void postNotification(std::string title, std::string body) override;
    void setClipboardText(std::string text) override;
    void openURL(std::string url, desktop::OpenURLCompletion completion) override;
    void chooseFile(desktop::FileChooserRequest request,
                    desktop::ChooseFileCompletion completion) override;
    void presentCheckout(desktop::CheckoutRequest request, desktop::CheckoutEvents events,
                         desktop::CheckoutPresentCompletion completion) override;
    void completeCheckout(std::int64_t orderID) override;
    void cancelFileChooser() override;
    void renderIcons(std::vector<desktop::IconRenderRequest> requests,
                     desktop::IconRenderCompletion completion) override;

private:
    // Runs `fn` with the shell on the GTK thread, or `gone` when the shell has ended.
    void withApp(std::function<void(DesktopApplication&)> fn, std::function<void()> gone = {});

    DesktopApplication& app_;
    std::shared_ptr<std::atomic<bool>> alive_;
    // Made on the GTK thread at the first request and used there only.
    std::shared_ptr<std::unique_ptr<IconRenderer>> icons_ =
        std::make_shared<std::unique_ptr<IconRenderer>>();
};

}  // namespace tavrin::gui
