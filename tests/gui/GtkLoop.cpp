/*
 * Drives the default GLib main context by hand, so a test can wait on its own thread for results
 * that arrive in GTK callbacks. evaluateScript starts WebKit's asynchronous evaluation and then
 * waits in pumpUntil, whose iterations are what deliver the callback that fills in the result.
 */
#include "gui/GtkLoop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tavrin::guitest {

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Asks again first, because the events just drained may have met the condition; the pause
        // then only separates idle polls.
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string evaluateScript(WebKitWebView* view, const std::string& script) {
    struct Pending {
        bool done = false;
        std::string value;
    } pending;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The lambda captures nothing so that it converts to a C callback; the result travels
            // through the data pointer.
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                p->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                p->value = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            p->done = true;
        },
        &pending);
    EXPECT_TRUE(pumpUntil([&] { return pending.done; }));
    return pending.value;
}

}  // namespace tavrin::guitest
