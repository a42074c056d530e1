// Whole-shell figures under a real X server: cold start to the first drawn snapshot, the PSS of
// this process and its WebKit children, and applying a 2,000-node snapshot inside the page.
#include "TAVRINMac/app/DemoModel.hpp"
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Pending {
        bool done = false;
        std::string value;
    } pending;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) {
                char* text = jsc_value_to_string(value);
                p->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            p->done = true;
        },
        &pending);
    pumpUntil([&] { return pending.done; });
    return pending.value;
}

// Waits inside the page for the next painted frame after the last snapshot.
constexpr const char* kFramePainted =
    "new Promise(r => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))";

long pssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

// This process and every descendant (the WebKit web and network processes).
long treePssKiB(int root, int& processes) {
    long total = pssKiB(root);
    ++processes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == root) total += treePssKiB(std::stoi(name), processes);
    }
    return total;
}

}  // namespace

int main(int, char**) {
    const auto start = Clock::now();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "GuiBench needs a display (run it under xvfb-run)\n";
        return 1;
    }
    const std::filesystem::path source = TAVRIN_BENCH_SOURCE_DIR;
    auto fixture = [&](const char* name) {
        return json::parseJSON(*files::readFile(source / "tests/web/fixtures" / name), 64)
            ->as_object();
    };
    gui::DesktopOptions options;
    options.applicationId = "com.tavrin.macos.bench" + std::to_string(::getpid());
    options.webDirectory = std::filesystem::path(TAVRIN_BENCH_STAGE_DIR) / "share/tavrin/web";
    options.terminate = [] {};
    MainActor actor;
    gui::DesktopApplication app(std::move(options));
    app::DemoModel model(actor, app.port(), fixture("signed-in-connected-50.json"), [] {},
                         [](std::string_view) {});
    app.setMessageSink(&model);
    actor.start();
    if (!app.startForTesting()) return 1;
    if (!pumpUntil([&] { return !app.lastSnapshot().empty() && app.webView() &&
                                !webkit_web_view_is_loading(app.webView()); }))
        return 1;
    evaluate(app.webView(), std::string("await ") + kFramePainted);
    const double coldMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    int processes = 0;
    const long pss = treePssKiB(::getpid(), processes);

    const std::string nodes = boost::json::serialize(fixture("nodes-2000.json"));
    double best = 1e9, total = 0;
    const int runs = 5;
    for (int i = 0; i < runs; ++i) {
        const std::string script = "const t0 = performance.now(); window.TAVRINNative.apply(" +
                                   nodes + "); const t1 = await " + kFramePainted +
                                   "; return String(t1 - t0);";
        struct Pending {
            bool done = false;
            double ms = 0;
        } pending;
        webkit_web_view_call_async_javascript_function(
            app.webView(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    p->ms = text ? std::atof(text) : -1;
                    g_free(text);
                    g_object_unref(value);
                }
                p->done = true;
            },
            &pending);
        pumpUntil([&] { return pending.done; });
        best = std::min(best, pending.ms);
        total += pending.ms;
        app.applySnapshot(boost::json::serialize(fixture("signed-in-connected-50.json")));
        evaluate(app.webView(), std::string("await ") + kFramePainted);
    }
    std::printf("cold start to first drawn snapshot: %.0f ms\n", coldMs);
    std::printf("PSS of UI + WebKit processes (%d processes): %.1f MiB\n", processes,
                static_cast<double>(pss) / 1024.0);
    std::printf("apply 2,000-node snapshot until painted: best %.1f ms, mean %.1f ms (%d runs)\n",
                best, total / runs, runs);
    actor.stop();
    return 0;
}
