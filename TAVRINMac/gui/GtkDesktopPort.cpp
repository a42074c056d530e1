/*
 * Carries port calls to the GTK thread as heap-held closures and answers their completions there.
 * Most go through withApp(), which looks at the shared alive flag when the closure runs, not when
 * it is queued, and then calls either the shell or the refusal. Icon drawing takes its own path: a
 * shared job that draws a slice, queues itself again on the loop and checks the same flag at the
 * start of each slice.
 */
#include "TAVRINMac/gui/GtkDesktopPort.hpp"

#include "TAVRINMac/gui/DesktopApplication.hpp"

#include <gio/gio.h>

#include <utility>

namespace tavrin::gui {
namespace {

gboolean runInvoked(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // One run per source; GLib then calls freeInvoked on the closure.
    return G_SOURCE_REMOVE;
}

// Also called when a source is dropped before it ran, so the closure and what it captured are
// released either way.
void freeInvoked(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// On a thread that already owns the main context `fn` runs before this returns; from other threads
// it is queued. A caller on the GTK thread must therefore expect its completion inside the call
// itself.
void invokeOnGtk(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runInvoked,
                               new std::function<void()>(std::move(fn)), freeInvoked);
}

GtkDesktopPort::GtkDesktopPort(DesktopApplication& app, std::shared_ptr<std::atomic<bool>> alive)
    : app_(app), alive_(std::move(alive)) {}

void GtkDesktopPort::withApp(std::function<void(DesktopApplication&)> fn,
                             std::function<void()> gone) {
    // The closure holds the flag by its own reference and the shell by address, and does not
    // capture `this`, so the port may be gone by the time it runs. The address is used only after
    // the flag has been read as true, which requires the flag to be cleared on the GTK thread
    // before the shell is destroyed.
    auto alive = alive_;
    DesktopApplication* app = &app_;
    auto run = [alive, app, fn = std::move(fn), gone = std::move(gone)] {
        if (alive->load())
            fn(*app);
        else if (gone)
            gone();
    };
    invokeOnGtk(std::move(run));
}

void GtkDesktopPort::showWindow() {
    withApp([](DesktopApplication& app) { app.showPrimaryWindow(); });
}
void GtkDesktopPort::hideWindow() {
    withApp([](DesktopApplication& app) { app.hideWindow(); });
}
void GtkDesktopPort::raiseWindow() {
    withApp([](DesktopApplication& app) { app.showPrimaryWindow(); });
}
void GtkDesktopPort::requestQuit() {
    withApp([](DesktopApplication& app) { app.requestQuit(); });
}
void GtkDesktopPort::openFolder(std::string path) {
    withApp([path = std::move(path)](DesktopApplication&) {
        GFile* folder = g_file_new_for_path(path.c_str());
        gchar* uri = g_file_get_uri(folder);
        g_object_unref(folder);
        GError* error = nullptr;
        // A failed launch is not reported to the caller; the error is only freed.
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error) && error) g_error_free(error);
        g_free(uri);
    });
}
void GtkDesktopPort::pushSnapshot(std::string json) {
    withApp([json = std::move(json)](DesktopApplication& app) mutable {
        app.applySnapshot(std::move(json));
    });
}
void GtkDesktopPort::updateStatusMenu(desktop::StatusMenuState state) {
    withApp([state = std::move(state)](DesktopApplication& app) { app.applyStatusMenu(state); });
}
void GtkDesktopPort::postNotification(std::string title, std::string body) {
    withApp([title = std::move(title), body = std::move(body)](DesktopApplication& app) {
        app.notify(title, body);
    });
}
void GtkDesktopPort::setClipboardText(std::string text) {
    withApp([text = std::move(text)](DesktopApplication& app) { app.setClipboard(text); });
}
void GtkDesktopPort::openURL(std::string url, desktop::OpenURLCompletion completion) {
    // Two closures need the one completion and just one of them runs, so it sits behind a shared
    // pointer. This also keeps both closures copyable, as std::function demands.
    auto shared = std::make_shared<desktop::OpenURLCompletion>(std::move(completion));
    withApp(
        [url = std::move(url), shared](DesktopApplication& app) { (*shared)(app.launchURL(url)); },
        [shared] { (*shared)(false); });
}
void GtkDesktopPort::chooseFile(desktop::FileChooserRequest request,
                                desktop::ChooseFileCompletion completion) {
    auto shared = std::make_shared<desktop::ChooseFileCompletion>(std::move(completion));
    withApp(
        [request = std::move(request), shared](DesktopApplication& app) mutable {
            // Moving the completion out of the shared holder is fine here: the refusal closure
            // does not run once this one has.
            app.chooseFile(std::move(request), std::move(*shared));
        },
        [shared] { (*shared)(std::nullopt); });
}
void GtkDesktopPort::cancelFileChooser() {
    withApp([](DesktopApplication& app) { app.cancelFileChooser(); });
}

namespace {

// A few icons per turn of the GTK loop, so that a long list does not hold the window still.
struct IconJob {
    std::vector<desktop::IconRenderRequest> requests;
    // Index of the first request not yet handled; it carries the progress from one turn to the
    // next.
    std::size_t next = 0;
    std::map<std::string, std::string> drawn;
    desktop::IconRenderCompletion completion;
    // Shared with the port's icons_, so a job still under way keeps the renderer alive after the
    // port is destroyed.
    std::shared_ptr<std::unique_ptr<IconRenderer>> renderer;
    std::shared_ptr<std::atomic<bool>> alive;
};

// Handles up to 16 requests, then queues the rest: 40 requests take three turns of 16, 16 and 8.
// The queued closure holds the job, which lives until its completion has been called.
void drawSomeIcons(std::shared_ptr<IconJob> job) {
    constexpr std::size_t perTurn = 16;
    // Checked on each turn, so a shell that ends midway gets an empty answer and the icons drawn
    // so far are dropped.
    if (!job->alive->load()) {
        job->completion({});
        return;
    }
    if (!*job->renderer) *job->renderer = std::make_unique<IconRenderer>();
    for (std::size_t n = 0; n < perTurn && job->next < job->requests.size(); ++n) {
        const auto& request = job->requests[job->next++];
        std::string url = (*job->renderer)->dataURL(request.icon);
        // An icon that cannot be drawn has no entry in the answer, and a repeated key keeps its
        // last drawn picture.
        if (!url.empty()) job->drawn[request.key] = std::move(url);
    }
    // Exactly 16 requests, or none at all, finish without another turn.
    if (job->next < job->requests.size()) {
        // Idle, not invoked: an invoke from the GTK thread would run at once.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runInvoked,
                        new std::function<void()>([job] { drawSomeIcons(job); }), freeInvoked);
        return;
    }
    job->completion(std::move(job->drawn));
}

}  // namespace

void GtkDesktopPort::renderIcons(std::vector<desktop::IconRenderRequest> requests,
                                 desktop::IconRenderCompletion completion) {
    auto job = std::make_shared<IconJob>();
    job->requests = std::move(requests);
    job->completion = std::move(completion);
    job->renderer = icons_;
    job->alive = alive_;
    // Goes past withApp() because the job needs no shell and tests the flag itself.
    invokeOnGtk([job] { drawSomeIcons(job); });
}

void GtkDesktopPort::presentCheckout(desktop::CheckoutRequest request,
                                     desktop::CheckoutEvents events,
                                     desktop::CheckoutPresentCompletion completion) {
    auto shared = std::make_shared<desktop::CheckoutPresentCompletion>(std::move(completion));
    withApp(
        [request = std::move(request), events = std::move(events),
         shared](DesktopApplication& app) mutable {
            (*shared)(app.presentCheckout(std::move(request), std::move(events)));
        },
        [shared] { (*shared)(false); });
}

void GtkDesktopPort::completeCheckout(std::int64_t orderID) {
    withApp([orderID](DesktopApplication& app) { app.completeCheckout(orderID); });
}

}  // namespace tavrin::gui
