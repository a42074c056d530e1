// Whole-shell figures under a real X server, with the ordinary launch's wiring (the view model,
// the bridge, the launch sequence, the user's stores in a temporary home): cold start to the
// first drawn snapshot, the PSS of this process and its WebKit children, and applying a
// 2,000-node snapshot inside the page, each run printed so the spread can be read.
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMac/gui/DesktopSession.hpp"
#include "TAVRINMac/gui/SnapshotPush.hpp"
#include "TAVRINMac/webview/WebViewPolicy.hpp"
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

// Runs `body` as an async function in the page, with `args` (a floating vardict, or null) as
// its arguments, and returns its value as text.
std::string callAsync(WebKitWebView* view, const std::string& body, GVariant* args = nullptr) {
    struct Pending {
        bool done = false;
        std::string value;
    } pending;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr,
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

// Pss of one process; its private pages (what it alone holds) are added to `privateKiB`.
long pssKiB(int pid, long* privateKiB = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long pss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
        if (privateKiB &&
            (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0))
            *privateKiB += std::stol(line.substr(line.find(':') + 1));
    }
    return pss;
}

std::string commandName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// This process and every descendant (the WebKit web and network processes), each noted in
// `parts` as "name size".
// The processes whose parent is `root`, from /proc/<pid>/stat.
std::vector<int> childProcesses(int root) {
    std::vector<int> children;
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
        if (ppid == root) children.push_back(std::stoi(name));
    }
    return children;
}

long treePssKiB(int root, int& processes, std::string* parts = nullptr,
                long* privateKiB = nullptr) {
    long total = pssKiB(root, privateKiB);
    ++processes;
    if (parts) {
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %.1f", parts->empty() ? "" : ", ",
                      commandName(root).c_str(), static_cast<double>(total) / 1024.0);
        *parts += part;
    }
    for (const int child : childProcesses(root)) {
        total += treePssKiB(child, processes, parts, privateKiB);
    }
    return total;
}

// Each process of the tree as "name anonymous+file" (Pss_Anon and Pss_File, MiB).
std::string anonAndFileParts(int root) {
    std::ifstream in("/proc/" + std::to_string(root) + "/smaps_rollup");
    std::string line;
    long anon = 0, file = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Pss_Anon:", 0) == 0) anon = std::stol(line.substr(9));
        if (line.rfind("Pss_File:", 0) == 0) file = std::stol(line.substr(9));
    }
    char part[96];
    std::snprintf(part, sizeof part, " %s %.1f+%.1f", commandName(root).c_str(), anon / 1024.0,
                  file / 1024.0);
    std::string text = part;
    for (const int child : childProcesses(root)) text += anonAndFileParts(child);
    return text;
}

// Where one process's PSS goes: its mappings' Pss (and private pages) summed by file, anonymous
// memory by kind, the largest first and the rest summed; GUIBENCH_SMAPS=1 prints it for every
// process of the tree.
std::string smapsBreakdown(int pid, std::size_t shown = 16) {
    struct Sum {
        std::string name;
        long pss = 0, privatePages = 0;
    };
    std::vector<Sum> sums;
    auto sumFor = [&](const std::string& name) -> Sum& {
        for (auto& sum : sums)
            if (sum.name == name) return sum;
        return sums.emplace_back(Sum{name});
    };
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, current = "[anon]";
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.find(' ') > colon && line[0] >= 'A' &&
            line[0] <= 'Z') {
            if (line.rfind("Pss:", 0) == 0) sumFor(current).pss += std::stol(line.substr(4));
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                sumFor(current).privatePages += std::stol(line.substr(colon + 1));
            continue;
        }
        // A mapping's header: address perms offset dev inode [path].
        std::istringstream header(line);
        std::string range, perms, offset, dev, inode, path;
        header >> range >> perms >> offset >> dev >> inode;
        std::getline(header >> std::ws, path);
        if (path.empty()) path = "[anon]";
        if (path.rfind("/memfd:", 0) == 0) path = "[memfd]";
        const auto slash = path.rfind('/');
        current = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.pss > b.pss; });
    std::string text;
    Sum rest{"(the rest)"};
    char part[200];
    for (std::size_t i = 0; i < sums.size(); ++i) {
        if (i < shown && sums[i].pss >= 512) {
            std::snprintf(part, sizeof part, "    %6.1f MiB (private %5.1f)  %s\n",
                          sums[i].pss / 1024.0, sums[i].privatePages / 1024.0,
                          sums[i].name.c_str());
            text += part;
        } else {
            rest.pss += sums[i].pss;
            rest.privatePages += sums[i].privatePages;
        }
    }
    std::snprintf(part, sizeof part, "    %6.1f MiB (private %5.1f)  %s\n", rest.pss / 1024.0,
                  rest.privatePages / 1024.0, rest.name.c_str());
    return text + part;
}

void printBreakdown(int root) {
    std::printf("  %s (%d):\n%s", commandName(root).c_str(), root, smapsBreakdown(root).c_str());
    for (const int child : childProcesses(root)) printBreakdown(child);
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

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    gui::limitMallocArenas();  // as the ordinary launch does
    gui::keepGraphicsDriversOut();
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
    // GUIBENCH_WEB_DIR: the page's files from elsewhere (a copy, for runs side by side).
    options.desktop.webDirectory =
        std::getenv("GUIBENCH_WEB_DIR")
            ? std::filesystem::path(std::getenv("GUIBENCH_WEB_DIR"))
            : std::filesystem::path(TAVRIN_BENCH_STAGE_DIR) / "share/tavrin/web";
    options.desktop.terminate = [] {};
    options.arguments = {"TAVRINMac"};
    // GUIBENCH_TRACE=1 prints the launch's milestones with their time since main.
    std::function<void(std::string_view)> trace;
    if (std::getenv("GUIBENCH_TRACE")) {
        trace = [start](std::string_view line) {
            std::printf("%7.1f ms  %.*s\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                        static_cast<int>(line.size()), line.data());
        };
    }
    options.log = trace;
    options.openStores = [trace] {
        if (trace) trace("opening the user's stores");
        return gui::openUserStores(trace);
    };
    if (trace) trace("GTK initialised");
    gui::DesktopSession session(std::move(options));
    if (trace) trace("model made");
    session.start();
    auto& app = session.app();
    // The handshake and the end of the page's load, on the launch's time line.
    struct TraceSink : bridge::BridgeMessageSink {
        bridge::BridgeMessageSink* next = nullptr;
        std::function<void(std::string_view)> trace;
        void receiveScriptMessage(bridge::BridgeScriptMessage message) override {
            if (trace && message.body.is_object()) {
                if (const auto* act = message.body.as_object().if_contains("act");
                    act && act->is_string())
                    trace("page posted " + std::string(act->as_string()));
            }
            next->receiveScriptMessage(std::move(message));
        }
    } traceSink;
    if (trace) {
        traceSink.next = &session.dispatcher();
        traceSink.trace = trace;
        app.setMessageSink(&traceSink);
        auto* held = new std::function<void(std::string_view)>(trace);
        void (*onLoad)(WebKitWebView*, WebKitLoadEvent,
                       gpointer) = [](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            static const char* names[] = {"started", "redirected", "committed", "finished"};
            (*static_cast<std::function<void(std::string_view)>*>(data))(std::string("page load ") +
                                                                         names[event]);
        };
        g_signal_connect_data(
            app.webView(), "load-changed", G_CALLBACK(onLoad), held,
            [](gpointer data, GClosure*) {
                delete static_cast<std::function<void(std::string_view)>*>(data);
            },
            G_CONNECT_DEFAULT);
    }
    if (!app.startForTesting()) return 1;
    // The first snapshot is drawn once the dashboard shows its connection card: looked for in
    // every animation frame (after the page's own drawing, which asked first), and painted by
    // the task after that frame.
    if (!pumpUntil([&] {
            return app.webView() && !webkit_web_view_is_loading(app.webView()) &&
                   !app.lastSnapshot().empty();
        }))
        return 1;
    callAsync(app.webView(), R"JS(
        await new Promise(r => { const check = () => document.querySelector('#page-dashboard .hero')
          ? r() : requestAnimationFrame(check); check(); });
        performance.mark('snapshot drawn');
        await new Promise(r => setTimeout(r, 0));
        performance.mark('snapshot painted');
        return '';)JS");
    const double coldMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double coldExecMs = msSinceExec();
    if (trace) {
        // The page's own milestones, on the same time line (the page's clock is the wall clock).
        const double originMs =
            std::chrono::duration<double, std::milli>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() -
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("%s\n",
                    callAsync(app.webView(), R"JS(
            const n = performance.getEntriesByType('navigation')[0] || {};
            const at = (t) => (performance.timeOrigin + t - )JS" +
                                                 std::to_string(originMs) + R"JS().toFixed(1);
            const lines = ['page: navigation start ' + at(0), 'response end ' + at(n.responseEnd || 0),
              'DOM content loaded ' + at(n.domContentLoadedEventEnd || 0), 'load ' + at(n.loadEventEnd || 0)];
            performance.getEntriesByType('resource').forEach(r => lines.push(r.name.replace(/.*\//, '') + ' ' + at(r.responseEnd)));
            performance.getEntriesByType('paint').forEach(p => lines.push(p.name + ' ' + at(p.startTime)));
            performance.getEntriesByType('mark').forEach(p => lines.push('mark ' + p.name + ' ' + at(p.startTime)));
            return lines.join('\n');)JS")
                        .c_str());
    }

    int processes = 0;
    std::string pssParts;
    long privateKiB = 0;
    const long pss = treePssKiB(::getpid(), processes, &pssParts, &privateKiB);
    // Once settled, a second later with the model still running as in a launch: the bare
    // window's GPU path is still taking memory at its first paint.
    const auto settledAt = Clock::now() + std::chrono::seconds(1);
    pumpUntil([&] { return Clock::now() >= settledAt; });
    int settledProcesses = 0;
    std::string settledParts;
    const long settledPss = treePssKiB(::getpid(), settledProcesses, &settledParts);
    if (std::getenv("GUIBENCH_SMAPS")) {
        std::printf("PSS by mapping a second after the cold start:\n");
        printBreakdown(::getpid());
    }

    // The model is done with its launch; stopping it keeps its pushes out of the figures.
    session.stop();

    // The snapshot goes in as the shell pushes it (the push script, evaluated); the round trip of
    // that evaluation is the intake. The page draws in its animation-frame callback; wrapping
    // requestAnimationFrame times that callback alone. Style and layout are then forced and
    // timed, and the paint is awaited.
    if (std::getenv("GUIBENCH_PROFILE"))
        callAsync(app.webView(), "window.__benchProfile = true; return '';");
    callAsync(app.webView(), R"JS(
        const raf = window.requestAnimationFrame;
        window.__benchDraw = 0;
        window.requestAnimationFrame = function (f) {
          return raf.call(window, function (ts) {
            const a = performance.now(); f(ts);
            window.__benchDraw += performance.now() - a; window.__drawnAt = performance.now();
          });
        };
        ['apply', 'patch'].forEach(function (name) {
          const take = window.TAVRINNative[name];
          window.TAVRINNative[name] = function () {
            window.__applyAt = performance.now(); window.__benchDraw = 0; window.__drawnAt = 0;
            return take.apply(this, arguments);
          };
        });
        if (window.__benchProfile) {
          window.__prof = {};
          const wrap = (o, name, label) => { const f = o[name]; o[name] = function () {
            const a = performance.now(); const r = f.apply(this, arguments);
            window.__prof[label] = (window.__prof[label] || 0) + performance.now() - a; return r; }; };
          wrap(TeskModel, 'filterNodes', 'filter'); wrap(TeskModel, 'nodeFacets', 'facets');
          wrap(TeskModel, 'normalizeSnapshot', 'normalize'); wrap(TeskDom, 'patch', 'patch');
          ['renderNav','renderTopbar','renderBanner','renderPage','renderDialogs','renderStatusbar'].forEach(n => wrap(TeskView, n, n));
        }
        return '';)JS");
    // Pushed as the shell pushes: whole, or as the patch from the last one.
    gui::SnapshotPusher pusher;
    bool answered = false, patched = false;
    pusher.setOnAnswer([&](bool took, bool patch) {
        // A refused patch is followed by the whole snapshot, whose answer is awaited.
        if (!took && patch) return;
        answered = true;
        patched = patch;
    });
    // GUIBENCH_SCRIPT_PUSH=1: every snapshot as the earlier push script, for comparison.
    const bool scriptPush = std::getenv("GUIBENCH_SCRIPT_PUSH") != nullptr;
    auto push = [&](const std::string& json) {
        answered = false;
        if (!scriptPush) {
            pusher.push(app.webView(), json);
            pumpUntil([&] { return answered; });
            return;
        }
        const std::string script = webview::snapshotScript(json);
        webkit_web_view_evaluate_javascript(
            app.webView(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(source), result, nullptr))
                    g_object_unref(value);
                *static_cast<bool*>(data) = true;
            },
            &answered);
        pumpUntil([&] { return answered; });
        patched = false;
    };
    const std::string settle = std::string(kAfterRender) + kAfterPaint + "return '';";
    struct Figures {
        Stats intake, draw, layout, painted, fromPush;
        int patches = 0;
    };
    // The page's wall clock against ours: the midpoint of the quickest of a few tiny calls.
    double offset = 0, quickest = 1e9;
    for (int i = 0; i < 10; ++i) {
        const double a = wallMs();
        const double page = std::stod(
            callAsync(app.webView(), "return String(performance.timeOrigin + performance.now());"));
        const double b = wallMs();
        if (b - a < quickest) {
            quickest = b - a;
            offset = page - (a + b) / 2;
        }
    }
    // A snapshot meets the page at any point of its frame: each run waits a different time after
    // a frame (0 to 16 ms, the same for the cases of one run) before it pushes.
    int phaseMs = 0;
    auto measure = [&](const std::string* setup, const std::string& snapshot, Figures& f) {
        if (setup) push(*setup);
        callAsync(app.webView(), settle);
        const auto phaseEnd = Clock::now() + std::chrono::milliseconds(phaseMs);
        pumpUntil([&] { return Clock::now() >= phaseEnd; });
        const double w0 = wallMs();
        const auto t0 = Clock::now();
        push(snapshot);
        f.intake.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (patched) ++f.patches;
        std::istringstream answer(callAsync(
            app.webView(), std::string("if (!window.__drawnAt) ") + kAfterRender +
                               " const draw = window.__benchDraw; const t2 = performance.now();"
                               " void document.body.offsetHeight; const t3 = performance.now(); " +
                               kAfterPaint +
                               " const t4 = performance.now();"
                               " if (window.__prof) { console.log(JSON.stringify(window.__prof)); "
                               "window.__prof = {}; }"
                               " return [draw, t3 - t2, t4 - window.__applyAt,"
                               " performance.timeOrigin + t4].join(' ');"));
        double d = -1, l = -1, p = -1, paintedAt = 0;
        answer >> d >> l >> p >> paintedAt;
        f.draw.add(d);
        f.layout.add(l);
        f.painted.add(p);
        f.fromPush.add(paintedAt - offset - w0);
    };

    // Each run applies the 2,000-node snapshot over a 50-node one (from the dashboard, and on the
    // nodes page), then changes every latency of the 2,000 (rows kept, their text changed).
    const auto smallFixture = fixture("signed-in-connected-50.json");
    const std::string small = boost::json::serialize(smallFixture);
    auto smallOnNodes = smallFixture;
    smallOnNodes["page"] = "nodes";
    const std::string smallNodesPage = boost::json::serialize(smallOnNodes);
    const auto nodesFixture = fixture("nodes-2000.json");
    const std::string nodes = boost::json::serialize(nodesFixture);
    Figures full, onPage, update;
    for (int i = 0; i < runs; ++i) {
        phaseMs = (i * 7) % 17;
        measure(&small, nodes, full);
        measure(&smallNodesPage, nodes, onPage);
        // The same nodes with new latencies, as a latency test publishes them.
        auto changed = nodesFixture;
        int k = 0;
        for (auto& node : changed["nodes"].as_array())
            node.as_object()["latencyMs"] = 20 + ((k++ * 7 + i) % 300);
        measure(nullptr, boost::json::serialize(changed), update);
    }
    // GUIBENCH_INTAKE=1: where the intake goes. The same changed snapshot (new latencies, on the
    // nodes page) in several forms, alternated run by run: the UI's call, the page's wall clock at
    // the start and end of apply (1 ms resolution) and the round trip, each from before the form's
    // text is made. Sinks keep what they get, as apply keeps the last snapshot.
    if (std::getenv("GUIBENCH_INTAKE")) {
        callAsync(app.webView(), R"JS(
            window.__benchText = function (t) { window.TAVRINNative.apply(JSON.parse(t)); };
            window.__benchSink = function (s) { window.__benchKept = s; window.__sinkAt = performance.timeOrigin + performance.now(); };
            const inner = window.TAVRINNative.apply;
            window.TAVRINNative.apply = function (s) {
              window.__sinkAt = performance.timeOrigin + performance.now();
              inner(s); window.__applyEnd = performance.timeOrigin + performance.now(); };
            return '';)JS");
        struct Form {
            std::string name;
            // Sends the snapshot; returns when the UI's call has returned.
            std::function<void(const std::string& json, bool& done)> send;
            Stats call{}, toPage{}, inApply{}, total{};
        };
        static const GAsyncReadyCallback evaluated = [](GObject* source, GAsyncResult* result,
                                                        gpointer data) {
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            *static_cast<bool*>(data) = true;
        };
        static const GAsyncReadyCallback called = [](GObject* source, GAsyncResult* result,
                                                     gpointer data) {
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            *static_cast<bool*>(data) = true;
        };
        auto script = [&](std::function<std::string(const std::string&)> make) {
            return [&, make](const std::string& json, bool& done) {
                const std::string text = make(json);
                webkit_web_view_evaluate_javascript(app.webView(), text.c_str(),
                                                    static_cast<gssize>(text.size()), nullptr,
                                                    nullptr, nullptr, evaluated, &done);
            };
        };
        auto argument = [&](bool escaped) {
            return [&, escaped](const std::string& json, bool& done) {
                GVariantBuilder args;
                g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(
                    &args, "{sv}", "s",
                    g_variant_new_string(escaped ? gui::asciiJSON(json).c_str() : json.c_str()));
                const std::string body = "window.TAVRINNative.apply(JSON.parse(s));";
                webkit_web_view_call_async_javascript_function(
                    app.webView(), body.c_str(), static_cast<gssize>(body.size()),
                    g_variant_builder_end(&args), nullptr, nullptr, nullptr, called, &done);
            };
        };
        // A JS string literal of the text, in double or single quotes.
        auto literal = [](const std::string& text, char quote) {
            std::string q(1, quote);
            q.reserve(text.size() + text.size() / 8);
            for (char c : text) {
                if (c == quote || c == '\\') q += '\\';
                q += c;
            }
            return q + quote;
        };
        std::vector<Form> forms;
        auto form = [&](std::string name, std::function<void(const std::string&, bool&)> send) {
            forms.push_back(Form{std::move(name), std::move(send)});
        };
        form("tiny script", script([](const std::string&) { return "window.__benchSink(0);"; }));
        form("ASCII string literal of the same length, to a sink",
             script([](const std::string& json) {
                 return "window.__benchSink(\"" + std::string(json.size(), 'a') + "\");";
             }));
        form("snapshot script to a sink, as serialised",
             script([](const std::string& json) { return "window.__benchSink(" + json + ");"; }));
        form("snapshot script to a sink, non-ASCII escaped", script([](const std::string& json) {
                 return "window.__benchSink(" + gui::asciiJSON(json) + ");";
             }));
        form("apply script, as serialised (the earlier push)",
             script([](const std::string& json) { return webview::snapshotScript(json); }));
        form("apply script, non-ASCII escaped", script([](const std::string& json) {
                 return webview::snapshotScript(gui::asciiJSON(json));
             }));
        form("apply(JSON.parse(\"...\")) script, escaped", script([&](const std::string& json) {
                 return "window.TAVRINNative.apply(JSON.parse(" +
                        literal(gui::asciiJSON(json), '"') + "));";
             }));
        form("text as a double-quoted literal, JSON.parse, apply (escaped)",
             script([&](const std::string& json) {
                 return "window.__benchText(" + literal(gui::asciiJSON(json), '"') + ");";
             }));
        form("text as a single-quoted literal, JSON.parse, apply (escaped)",
             script([&](const std::string& json) {
                 return "window.__benchText(" + literal(gui::asciiJSON(json), '\'') + ");";
             }));
        form("the same single-quoted literal to a sink", script([&](const std::string& json) {
                 return "window.__benchSink(" + literal(gui::asciiJSON(json), '\'') + ");";
             }));
        form("string argument as serialised, JSON.parse, apply", argument(false));
        form("string argument escaped, JSON.parse, apply", argument(true));
        form("whole, as the shell sends it (ASCII, shared string argument, JSON.parse)",
             [&](const std::string& json, bool& done) {
                 gui::callPageWithText(
                     app.webView(), "return window.TAVRINNative.apply(JSON.parse(text), 1);",
                     std::make_shared<const std::string>(gui::asciiJSON(json)), called, &done);
             });
        push(smallNodesPage);
        for (int i = 0; i < runs; ++i) {
            for (auto& f : forms) {
                auto changed = nodesFixture;
                changed["page"] = "nodes";
                int k = 0;
                for (auto& node : changed["nodes"].as_array())
                    node.as_object()["latencyMs"] = 20 + ((k++ * 7 + i * 13 + 5) % 300);
                const std::string json = boost::json::serialize(changed);
                callAsync(app.webView(), "window.__sinkAt = 0; window.__applyEnd = 0;" + settle);
                bool done = false;
                const double t0 = wallMs();
                f.send(json, done);
                f.call.add(wallMs() - t0);
                pumpUntil([&] { return done; });
                const double end = wallMs();
                std::istringstream answer(callAsync(
                    app.webView(), "return [window.__sinkAt, window.__applyEnd].join(' ');"));
                double at = 0, applyEnd = 0;
                answer >> at >> applyEnd;
                f.total.add(end - t0);
                if (at > 0) f.toPage.add(at - offset - t0);
                if (applyEnd > 0) f.inApply.add(applyEnd - at);
            }
        }
        std::printf("intake by form (%d runs each, alternated; page clock offset %.1f ms):\n", runs,
                    offset);
        {
            const auto a = Clock::now();
            for (int i = 0; i < 20; ++i) (void)gui::asciiJSON(nodes);
            std::printf("  asciiJSON of the 2,000 nodes on the UI thread: %.2f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - a).count() / 20);
        }
        // The patch of new latencies: made on the UI thread, then applied in the page.
        {
            auto changed = nodesFixture;
            int k = 0;
            for (auto& node : changed["nodes"].as_array())
                node.as_object()["latencyMs"] = 21 + (k++ * 7) % 300;
            const std::string before = gui::asciiJSON(nodes);
            const std::string after = gui::asciiJSON(boost::json::serialize(changed));
            auto a = Clock::now();
            std::optional<std::string> patch;
            for (int i = 0; i < 20; ++i) patch = gui::snapshotPatch(before, after);
            std::printf("  snapshotPatch of new latencies on the UI thread: %.2f ms (%zu bytes)\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - a).count() / 20,
                        patch ? patch->size() : 0);
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&args, "{sv}", "base", g_variant_new_string(before.c_str()));
            g_variant_builder_add(&args, "{sv}", "patch",
                                  g_variant_new_string(patch ? patch->c_str() : "{}"));
            const std::string body = R"JS(
                const b = JSON.parse(base); let p = JSON.parse(patch);
                const a0 = performance.now(); for (let i = 0; i < 20; ++i) p = JSON.parse(patch); const a1 = performance.now();
                for (let i = 0; i < 20; ++i) window.__benchKept = TeskModel.applyPatch(b, p);
                const a2 = performance.now();
                return 'in the page: JSON.parse of the patch ' + ((a1 - a0) / 20).toFixed(2) + ' ms, applyPatch ' + ((a2 - a1) / 20).toFixed(2) + ' ms';)JS";
            std::printf("  %s\n",
                        callAsync(app.webView(), body, g_variant_builder_end(&args)).c_str());
        }
        // The page alone: JSON.parse of the text already in the page, 8-bit and 16-bit.
        {
            GVariantBuilder args;
            g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&args, "{sv}", "raw", g_variant_new_string(nodes.c_str()));
            g_variant_builder_add(&args, "{sv}", "esc",
                                  g_variant_new_string(gui::asciiJSON(nodes).c_str()));
            const std::string body = R"JS(
                const time = (t) => { const a = performance.now(); for (let i = 0; i < 20; ++i) window.__benchKept = JSON.parse(t); return (performance.now() - a) / 20; };
                time(esc); time(raw);
                return ['JSON.parse in the page, escaped text', time(esc).toFixed(2), 'ms; as serialised', time(raw).toFixed(2), 'ms; escaped again', time(esc).toFixed(2), 'ms'].join(' ');)JS";
            std::printf("  %s\n",
                        callAsync(app.webView(), body, g_variant_builder_end(&args)).c_str());
        }
        for (auto& f : forms) {
            std::printf("  %s\n    UI call:            %s\n", f.name.c_str(),
                        f.call.text().c_str());
            if (!f.toPage.values.empty())
                std::printf("    until it runs:      %s\n", f.toPage.text().c_str());
            if (!f.inApply.values.empty())
                std::printf("    apply itself:       %s\n", f.inApply.text().c_str());
            std::printf("    round trip:         %s\n", f.total.text().c_str());
        }
    }
    int processesAfter = 0;
    const long pssAfter = treePssKiB(::getpid(), processesAfter);

    // GUIBENCH_SOAK_SECONDS=N: N seconds of snapshot pushes as a connected session sends them
    // (ten a second: the 50-node state with new traffic figures, and every tenth the 2,000 nodes
    // with new latencies, shown on the nodes page every other minute), the PSS sampled at each
    // tenth of the time. Growth is counted from the end of the first tenth (the warm-up: caches
    // and JIT code filled) to the end.
    std::string soakReport;
    if (const char* soakText = std::getenv("GUIBENCH_SOAK_SECONDS")) {
        const double soakSeconds = std::max(1.0, std::atof(soakText));
        const auto soakStart = Clock::now();
        const auto soakEnd = soakStart + std::chrono::duration<double>(soakSeconds);
        std::vector<long> samples{[&] {
            int n = 0;
            return treePssKiB(::getpid(), n);
        }()};
        long pushes = 0;
        auto nextSample = soakStart + std::chrono::duration<double>(soakSeconds / 10);
        auto connected = smallFixture;
        auto manyNodes = nodesFixture;
        // GUIBENCH_SOAK_TRACE=S: every S seconds a line with each process's PSS split into
        // anonymous and file-backed pages and the page's element count, to tell what grows.
        const double traceSeconds =
            std::getenv("GUIBENCH_SOAK_TRACE") ? std::atof(std::getenv("GUIBENCH_SOAK_TRACE")) : 0;
        auto nextTrace = soakStart + std::chrono::duration<double>(traceSeconds);
        // For finding what grows: GUIBENCH_SOAK_PAGE=nodes|dashboard keeps one page,
        // GUIBENCH_SOAK_LARGE=N sends the 2,000 nodes every Nth push (0: never).
        const char* onePage = std::getenv("GUIBENCH_SOAK_PAGE");
        const long largeEvery =
            std::getenv("GUIBENCH_SOAK_LARGE") ? std::atol(std::getenv("GUIBENCH_SOAK_LARGE")) : 10;
        while (Clock::now() < soakEnd) {
            if (traceSeconds > 0 && Clock::now() >= nextTrace) {
                nextTrace += std::chrono::duration<double>(traceSeconds);
                const std::string elements = callAsync(
                    app.webView(), "return String(document.getElementsByTagName('*').length);");
                std::printf("soak trace: %.0f s, %ld pushes, %s elements;%s\n",
                            std::chrono::duration<double>(Clock::now() - soakStart).count(), pushes,
                            elements.c_str(), anonAndFileParts(::getpid()).c_str());
                std::fprintf(stderr, "soak trace: %.0f s\n",
                             std::chrono::duration<double>(Clock::now() - soakStart).count());
                std::fflush(stdout);
            }
            const auto due = Clock::now() + std::chrono::milliseconds(100);
            const long minute = pushes / 600;
            const char* page = onePage ? onePage : minute % 2 ? "nodes" : "dashboard";
            if (largeEvery > 0 && pushes % largeEvery == largeEvery - 1) {
                manyNodes["page"] = page;
                int k = 0;
                for (auto& node : manyNodes["nodes"].as_array())
                    node.as_object()["latencyMs"] = 20 + ((k++ * 7 + pushes) % 300);
                push(boost::json::serialize(manyNodes));
            } else {
                connected["page"] = page;
                auto& traffic = connected["liveTraffic"];
                if (!traffic.is_object()) traffic = boost::json::object{};
                traffic.as_object()["linkUpBytesPerSec"] = (pushes * 7919) % 4000000;
                traffic.as_object()["linkDownBytesPerSec"] = (pushes * 104729) % 90000000;
                push(boost::json::serialize(connected));
            }
            ++pushes;
            pumpUntil([&] { return Clock::now() >= due; });
            if (Clock::now() >= nextSample) {
                int n = 0;
                samples.push_back(treePssKiB(::getpid(), n));
                nextSample += std::chrono::duration<double>(soakSeconds / 10);
            }
        }
        int n = 0;
        std::string endParts;
        samples.push_back(treePssKiB(::getpid(), n, &endParts));
        const double warm = static_cast<double>(samples.size() > 2 ? samples[1] : samples[0]);
        const double last = static_cast<double>(samples.back());
        // The web process's heap rises and falls with JavaScriptCore's collections: the floor
        // (the lowest sample) of the last third against that of the third after the warm-up
        // says whether what survives a collection grows.
        const std::size_t third = std::max<std::size_t>(1, (samples.size() - 1) / 3);
        const double firstFloor = static_cast<double>(
            *std::min_element(samples.begin() + 1, samples.begin() + 1 + third));
        const double lastFloor =
            static_cast<double>(*std::min_element(samples.end() - third, samples.end()));
        char line[300];
        std::snprintf(line, sizeof line,
                      "soak: %ld pushes over %.0f s; PSS from %.1f (start) and %.1f (after the "
                      "first tenth) to %.1f MiB: growth %+.1f %%; floor %.1f to %.1f MiB: %+.1f "
                      "%%; samples:",
                      pushes, soakSeconds, samples.front() / 1024.0, warm / 1024.0, last / 1024.0,
                      (last - warm) / warm * 100.0, firstFloor / 1024.0, lastFloor / 1024.0,
                      (lastFloor - firstFloor) / firstFloor * 100.0);
        soakReport = line;
        for (const long sample : samples) {
            std::snprintf(line, sizeof line, " %.1f", sample / 1024.0);
            soakReport += line;
        }
        soakReport += "; at the end " + endParts + " MiB";
        if (std::getenv("GUIBENCH_SMAPS")) {
            std::printf("PSS by mapping after the soak:\n");
            printBreakdown(::getpid());
        }
    }

    const char* mode =
        std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") ? "DMA-BUF renderer off" : "WebKit defaults";
    std::printf("mode: %s%s%s\n", mode, scriptPush ? ", the earlier push script" : "",
                std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") ? ", compositing off" : "");
    std::printf("cold start to first drawn snapshot: %.0f ms from main, %.0f ms from exec\n",
                coldMs, coldExecMs);
    std::printf(
        "PSS of UI + WebKit processes (%d processes): %.1f MiB (%s MiB; private %.1f MiB); "
        "after the runs %.1f MiB\n",
        processes, static_cast<double>(pss) / 1024.0, pssParts.c_str(),
        static_cast<double>(privateKiB) / 1024.0, static_cast<double>(pssAfter) / 1024.0);
    std::printf("PSS a second later: %.1f MiB (%s MiB)\n", static_cast<double>(settledPss) / 1024.0,
                settledParts.c_str());
    for (const auto& [name, f] :
         {std::pair<const char*, const Figures&>{"replacing 50 on the dashboard", full},
          {"replacing 50 on the nodes page", onPage},
          {"new latencies", update}}) {
        std::printf("2,000 nodes, %s (%d of %d pushed as patches):\n", name, f.patches,
                    static_cast<int>(f.intake.values.size()));
        std::printf("  intake (push):       %s\n", f.intake.text().c_str());
        std::printf("  page draw (frame):   %s\n", f.draw.text().c_str());
        std::printf("  style and layout:    %s\n", f.layout.text().c_str());
        std::printf("  until painted:       %s\n", f.painted.text().c_str());
        std::printf("  push to painted:     %s\n", f.fromPush.text().c_str());
    }
    if (!soakReport.empty()) std::printf("%s\n", soakReport.c_str());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
