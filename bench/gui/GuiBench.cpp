// Whole-shell figures under a real X server, with the ordinary launch's wiring (the view model,
// the bridge, the launch sequence, the user's stores in a temporary home): cold start to the
// first drawn snapshot, the PSS of this process and its WebKit children, and applying a
// 2,000-node snapshot inside the page, each run printed so the spread can be read.
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <boost/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

bool pumpUntil(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs `body` as an async function in the page and returns its value as text.
std::string callAsync(WebKitWebView* view, const std::string& body) {
    struct Pending {
        bool done = false;
        std::string value;
    } pending;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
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

// The page's own render runs in the first animation frame after a snapshot (it asked first);
// a callback of the same frame sees it done, and a task after that frame sees it painted.
constexpr const char* kAfterRender = "await new Promise(r => requestAnimationFrame(r));";
constexpr const char* kAfterPaint = "await new Promise(r => setTimeout(r, 0));";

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

// Milliseconds since this process was started by the kernel (10 ms resolution).
double msSinceExec() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) startTicks = std::stoull(field);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6;
    return nowMs -
           static_cast<double>(startTicks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    std::string text() const {
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        double sum = 0;
        for (double v : sorted) sum += v;
        char line[160];
        std::snprintf(line, sizeof line, "min %.1f, median %.1f, mean %.1f, max %.1f ms",
                      sorted.front(), sorted[sorted.size() / 2], sum / sorted.size(),
                      sorted.back());
        std::string all = line;
        all += "; runs:";
        for (double v : values) {
            std::snprintf(line, sizeof line, " %.1f", v);
            all += line;
        }
        return all;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "GuiBench needs a display (run it through bench/gui-bench.sh)\n";
        return 1;
    }
    // A home of its own, so the figures start from a first launch and touch no user's files.
    char homeTemplate[] = "/tmp/tavrin-guibench.XXXXXX";
    const std::filesystem::path home = ::mkdtemp(homeTemplate);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(name, (home / name).c_str(), 1);

    const std::filesystem::path source = TAVRIN_BENCH_SOURCE_DIR;
    auto fixture = [&](const char* name) {
        return json::parseJSON(*files::readFile(source / "tests/web/fixtures" / name), 64)
            ->as_object();
    };
    gui::DesktopSession::Options options;
    options.desktop.applicationId = "com.tavrin.macos.bench" + std::to_string(::getpid());
    options.desktop.webDirectory =
        std::filesystem::path(TAVRIN_BENCH_STAGE_DIR) / "share/tavrin/web";
    options.desktop.terminate = [] {};
    options.arguments = {"TAVRINMac"};
    options.openStores = [] { return gui::openUserStores({}); };
    gui::DesktopSession session(std::move(options));
    session.start();
    auto& app = session.app();
    if (!app.startForTesting()) return 1;
    // The first snapshot is drawn once the dashboard shows its connection card.
    if (!pumpUntil([&] {
            return app.webView() && !webkit_web_view_is_loading(app.webView()) &&
                   !app.lastSnapshot().empty();
        }))
        return 1;
    if (!pumpUntil([&] {
            return callAsync(app.webView(),
                             "return String(!!document.querySelector('#page-dashboard .hero'));") ==
                   "true";
        }))
        return 1;
    callAsync(app.webView(), std::string(kAfterRender) + kAfterPaint + "return '';");
    const double coldMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double coldExecMs = msSinceExec();

    int processes = 0;
    const long pss = treePssKiB(::getpid(), processes);

    // The model is done with its launch; stopping it keeps its pushes out of the figures.
    session.stop();

    // Each run replaces the 50-node state with the 2,000-node one (a full redraw of the list);
    // an update run then changes every latency of the 2,000 (rows kept, their text changed).
    const std::string small = boost::json::serialize(fixture("signed-in-connected-50.json"));
    const std::string nodes = boost::json::serialize(fixture("nodes-2000.json"));
    Stats fullRender, fullPaint, updateRender, updatePaint;
    auto measure = [&](const std::string& setup, const std::string& snapshot, Stats& render,
                       Stats& paint) {
        callAsync(app.webView(), setup + kAfterRender + kAfterPaint + "return '';");
        const std::string body =
            "const s = " + snapshot +
            "; const t0 = performance.now(); window.TAVRINNative.apply(s); " + kAfterRender +
            " const t1 = performance.now(); " + kAfterPaint +
            " const t2 = performance.now(); return (t1 - t0) + ' ' + (t2 - t0);";
        std::istringstream answer(callAsync(app.webView(), body));
        double r = -1, p = -1;
        answer >> r >> p;
        render.add(r);
        paint.add(p);
    };
    for (int i = 0; i < runs; ++i) {
        measure("window.TAVRINNative.apply(" + small + ");", nodes, fullRender, fullPaint);
        // The same nodes with new latencies, as a latency test publishes them.
        measure("",
                "(function () { const s = " + nodes +
                    "; s.nodes.forEach((n, k) => { n.latencyMs = 20 + ((k * 7 + " +
                    std::to_string(i) + ") % 300); }); return s; })()",
                updateRender, updatePaint);
    }
    int processesAfter = 0;
    const long pssAfter = treePssKiB(::getpid(), processesAfter);

    const char* mode =
        std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") ? "DMA-BUF renderer off" : "WebKit defaults";
    std::printf("mode: %s%s\n", mode,
                std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ? ", compositing off" : "");
    std::printf("cold start to first drawn snapshot: %.0f ms from main, %.0f ms from exec\n",
                coldMs, coldExecMs);
    std::printf("PSS of UI + WebKit processes (%d processes): %.1f MiB; after the runs %.1f MiB\n",
                processes, static_cast<double>(pss) / 1024.0,
                static_cast<double>(pssAfter) / 1024.0);
    std::printf("2,000 nodes replacing 50, page script done: %s\n", fullRender.text().c_str());
    std::printf("2,000 nodes replacing 50, until painted:    %s\n", fullPaint.text().c_str());
    std::printf("2,000 nodes, new latencies, script done:    %s\n", updateRender.text().c_str());
    std::printf("2,000 nodes, new latencies, until painted:  %s\n", updatePaint.text().c_str());
    session.stop();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
