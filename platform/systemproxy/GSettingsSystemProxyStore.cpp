/*
 * Reads and writes the desktop's proxy settings through GSettings, presenting them as a single
 * proxy service. Each public operation hands a task to the Worker's thread and blocks until it has
 * run, so GSettings objects are made, used and dropped on that one thread. Reading, probing and
 * writing each call open(), which checks the schemas and builds fresh settings objects. Nothing is
 * cached between calls here; the Worker is the store's shared state.
 */
#include "platform/systemproxy/GSettingsSystemProxyStore.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tavrin::platform {
namespace {

constexpr const char* rootSchema = "org.gnome.system.proxy";
// The order matters: index 0 is web, 1 secure web and 2 SOCKS, as in kindAt(), and the
// authentication switch is looked up at index 0.
constexpr const char* kindSchemas[3] = {
    "org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"};

Error unreadable(std::string_view detail) {
    return Error("SystemProxy", 1,
                 "The system proxy settings could not be read: " + std::string(detail));
}

// Owns one reference to a GLib object and gives it back through Free. It can be moved but not
// copied, so each reference is released once.
template <class T, void (*Free)(T*)>
struct GPtr {
    T* p = nullptr;
    GPtr() = default;
    explicit GPtr(T* value) : p(value) {}
    GPtr(GPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    // Swapping leaves the old pointer in the source, whose destructor releases it.
    GPtr& operator=(GPtr&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    GPtr(const GPtr&) = delete;
    ~GPtr() {
        if (p) Free(p);
    }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
// g_object_unref takes an untyped pointer, while GPtr needs a function of the exact type, hence
// these wrappers.
void unrefObject(GSettings* s) {
    g_object_unref(s);
}
void unrefBackend(GSettingsBackend* b) {
    g_object_unref(b);
}
void unrefSchema(GSettingsSchema* s) {
    g_settings_schema_unref(s);
}
using Settings = GPtr<GSettings, unrefObject>;
using Backend = GPtr<GSettingsBackend, unrefBackend>;
using Schema = GPtr<GSettingsSchema, unrefSchema>;

// The four settings objects of one pass, over one backend made for the pass.
struct ProxySettings {
    Backend backend;
    Settings root;
    Settings kinds[3];
    // The HTTP schema has the credentials' switch (older schemas may lack it).
    bool webAuthentication = false;
};

// Looks the schema up instead of creating settings directly, because GLib aborts the process when
// asked for settings of a schema that is not installed. TRUE searches the parent sources too.
Schema lookupSchema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return Schema();
    return Schema(g_settings_schema_source_lookup(source, id, TRUE));
}

bool hasKey(GSettingsSchema* schema, const char* key) {
    return g_settings_schema_has_key(schema, key);
}

// The keyfile backend caches its file; a fresh one per pass sees what another process wrote.
Backend backendForPass() {
    const char* chosen = std::getenv("GSETTINGS_BACKEND");
    if (chosen && std::string_view(chosen) == "keyfile") {
        std::string dir;
        if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
            dir = config;
        } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
            dir = std::string(home) + "/.config";
        } else {
            return Backend(
                static_cast<GSettingsBackend*>(g_object_ref(g_settings_backend_get_default())));
        }
        // This is where GLib's own keyfile backend keeps its file by default, so other programs
        // using that backend see the same settings.
        const std::string file = dir + "/glib-2.0/settings/keyfile";
        return Backend(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr));
    }
    return Backend(static_cast<GSettingsBackend*>(g_object_ref(g_settings_backend_get_default())));
}

// Checks every schema and required key before any settings object is made, since GSettings treats
// access to an unknown key as a programming error and aborts. The authentication key is optional
// and merely noted.
Result<ProxySettings> open() {
    Schema root = lookupSchema(rootSchema);
    if (!root || !hasKey(root.get(), "mode")) return unreadable("no GNOME proxy schema");
    Schema kinds[3];
    for (int i = 0; i < 3; ++i) {
        kinds[i] = lookupSchema(kindSchemas[i]);
        if (!kinds[i] || !hasKey(kinds[i].get(), "host") || !hasKey(kinds[i].get(), "port"))
            return unreadable(kindSchemas[i]);
    }
    ProxySettings settings;
    settings.webAuthentication = hasKey(kinds[0].get(), "use-authentication");
    settings.backend = backendForPass();
    if (!settings.backend) return unreadable("no settings backend");
    settings.root = Settings(g_settings_new_full(root.get(), settings.backend.get(), nullptr));
    for (int i = 0; i < 3; ++i)
        settings.kinds[i] =
            Settings(g_settings_new_full(kinds[i].get(), settings.backend.get(), nullptr));
    return settings;
}

std::string stringKey(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    // The returned text is owned by the caller, so it is copied and then freed.
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

SystemProxyKindState* kindAt(SystemProxyServiceState& state, int i) {
    return i == 0 ? &state.web : i == 1 ? &state.secureWeb : &state.socks;
}
const SystemProxyKindState* kindAt(const SystemProxyServiceState& state, int i) {
    return i == 0 ? &state.web : i == 1 ? &state.secureWeb : &state.socks;
}

SystemProxyService readService(const ProxySettings& settings) {
    SystemProxyService service;
    service.name = std::string(GSettingsSystemProxyStore::serviceName);
    service.serviceID = std::string(GSettingsSystemProxyStore::serviceID);
    service.isEnabled = true;
    service.desktopMode = stringKey(settings.root.get(), "mode");
    for (int i = 0; i < 3; ++i) {
        SystemProxyKindState* kind = kindAt(service.state, i);
        kind->server = stringKey(settings.kinds[i].get(), "host");
        kind->port = g_settings_get_int(settings.kinds[i].get(), "port");
        kind->enabled = service.desktopMode == "manual" && !kind->server.empty() && kind->port > 0;
    }
    if (settings.webAuthentication)
        service.webAuthentication =
            g_settings_get_boolean(settings.kinds[0].get(), "use-authentication");
    return service;
}

// Each setter writes only a value that differs, and notes in `changed` that it did.
bool setString(GSettings* settings, const char* key, const std::string& value, bool& changed,
               bool rewrite = false) {
    // With rewrite set the comparison is skipped, and an equal value is written and counted as
    // changed.
    if (!rewrite && stringKey(settings, key) == value) return true;
    changed = true;
    return g_settings_set_string(settings, key, value.c_str());
}

bool setInt(GSettings* settings, const char* key, std::int64_t value, bool& changed,
            bool rewrite = false) {
    if (!rewrite && g_settings_get_int(settings, key) == value) return true;
    changed = true;
    // write() has already limited the port to 0 to 65535, so the cast loses nothing.
    return g_settings_set_int(settings, key, static_cast<gint>(value));
}

bool setBool(GSettings* settings, const char* key, bool value, bool& changed,
             bool rewrite = false) {
    if (!rewrite && static_cast<bool>(g_settings_get_boolean(settings, key)) == value) return true;
    changed = true;
    return g_settings_set_boolean(settings, key, value);
}

bool setMode(GSettings* settings, const std::string& mode, bool rewrite = false) {
    // The flag is dropped because the root object is never put in delayed mode: the mode takes
    // effect without an apply.
    bool changed = false;
    return setString(settings, "mode", mode, changed, rewrite);
}

}  // namespace

// Accepts 1 to 255 bytes of valid UTF-8 without control characters (0x00 to 0x1f, 0x7f, 0x80 to
// 0x9f) or white space. The encoding is checked before decoding starts, and decodeNext() moves pos
// forward itself.
bool isAcceptableProxyHost(std::string_view host) {
    if (host.empty() || host.size() > 255 || !text::isValidUTF8(host)) return false;
    for (std::size_t pos = 0; pos < host.size();) {
        const char32_t c = text::decodeNext(host, pos);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || text::isWhitespaceOrNewline(c))
            return false;
    }
    return true;
}

// One thread with a queue, running tasks in the order they were added. The mutex guards the queue
// and the stopping flag.
struct GSettingsSystemProxyStore::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;

    Worker() {
        // Started in the body, once all the members that run() uses have been constructed.
        thread = std::thread([this] { run(); });
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so that the thread cannot miss it between testing its condition
            // and going to sleep.
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }

    void run() {
        // A context of its own, made the thread's default, keeps the sources that GIO attaches
        // during a task away from the application's main loop.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !tasks.empty(); });
                // Woken with an empty queue means stopping. Tasks still queued when the destructor
                // runs are therefore carried out before the thread ends.
                if (tasks.empty()) break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs without the mutex, so other threads can queue work meanwhile.
            task();
            // Let the backend's own sources (file monitors) run down.
            while (g_main_context_iteration(context, FALSE)) {
            }
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    template <class F>
    auto call(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        // The queue holds a reference to this local task. That works because get() blocks until
        // the result is there; it also passes on an exception thrown by fn. Calling this from
        // inside a task would wait forever, as the one thread would be waiting for itself.
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto future = task.get_future();
        {
            std::lock_guard lock(mutex);
            tasks.emplace_back([&task] { task(); });
        }
        wake.notify_one();
        return future.get();
    }
};

GSettingsSystemProxyStore::GSettingsSystemProxyStore() : worker_(std::make_unique<Worker>()) {}
// Defined here, where Worker is a complete type, as destroying the unique_ptr requires.
GSettingsSystemProxyStore::~GSettingsSystemProxyStore() = default;

bool GSettingsSystemProxyStore::available() {
    return worker_->call([] {
        Schema root = lookupSchema(rootSchema);
        if (!root) return false;
        for (const char* id : kindSchemas)
            if (!lookupSchema(id)) return false;
        // Without dconf GLib falls back to a backend in memory: writes there reach nobody.
        Backend backend = backendForPass();
        return backend &&
               std::string_view(G_OBJECT_TYPE_NAME(backend.get())) != "GMemorySettingsBackend";
    });
}

Result<std::vector<SystemProxyService>> GSettingsSystemProxyStore::services() {
    return worker_->call([]() -> Result<std::vector<SystemProxyService>> {
        auto settings = open();
        if (!settings) return settings.takeError();
        return std::vector<SystemProxyService>{readService(*settings)};
    });
}

bool GSettingsSystemProxyStore::probe(const SystemProxyService& service) {
    if (service.serviceID != serviceID) return false;
    return worker_->call([] {
        auto settings = open();
        // A key can be locked by the system's administrator. The mode and the HTTP host stand for
        // the rest; the other keys are not asked about.
        return settings.ok() && g_settings_is_writable(settings->root.get(), "mode") &&
               g_settings_is_writable(settings->kinds[0].get(), "host");
    });
}

// Checks the values on the calling thread, then makes the whole change as one task. The references
// captured there stay valid because call() waits for the task.
Status GSettingsSystemProxyStore::write(const SystemProxyService& original,
                                        const SystemProxyService& desired,
                                        const SystemProxyModeWrite& modeWrite) {
    if (desired.serviceID != serviceID)
        return Error("SystemProxy", 1, "Unknown proxy service " + desired.name);
    // Nothing that GSettings would refuse (or abort on) reaches it.
    for (int i = 0; i < 3; ++i) {
        const SystemProxyKindState* kind = kindAt(desired.state, i);
        // An empty server and port 0 pass, whether or not the kind is enabled; port 65536 or a
        // host with a space is refused before anything is written.
        if (kind->port < 0 || kind->port > 65535 ||
            (!kind->server.empty() && !isAcceptableProxyHost(kind->server)))
            return Error("MacSystemProxy.NetworkSetup", 22,
                         "A system proxy without a server or port cannot be enabled");
    }
    (void)original;
    return worker_->call([&]() -> Status {
        auto settings = open();
        if (!settings) return settings.takeError();
        bool anyOn = false;
        for (int i = 0; i < 3; ++i) anyOn = anyOn || kindAt(desired.state, i)->enabled;
        const bool writeMode = modeWrite.writeMode;
        std::string mode = "manual";
        // With no kind on, the mode goes back to the one to restore if that is "auto" or "none". A
        // restore value of "manual", or no value, becomes "none", since "manual" would switch on
        // any kind that still has a host and port.
        if (!anyOn) {
            const auto& restore = modeWrite.restore;
            mode = restore && (*restore == "auto" || *restore == "none") ? *restore : "none";
        }
        // Each settings object takes its keys in one change (g_settings_delay/apply), so that
        // a kind's host and port never land apart. Leaving manual mode comes first, entering it
        // last, so that no moment has the mode on with half-written kinds.
        bool ok = true;
        bool changed[3] = {false, false, false};
        for (int i = 0; i < 3; ++i) {
            const SystemProxyKindState* kind = kindAt(desired.state, i);
            GSettings* s = settings->kinds[i].get();
            g_settings_delay(s);
            // Manual mode has no switch per kind, so a kind that is off is given an empty host.
            // With just web enabled, the HTTPS and SOCKS hosts become "" while their ports are
            // written as given. When all are off the mode does the switching and the hosts are
            // kept; when the mode is not to be written, no host is cleared.
            const bool clearHost = writeMode && anyOn && !kind->enabled;
            const bool rewrite = modeWrite.rewrite;
            // The setter stands before "&& ok", so a failed key does not keep the later ones from
            // being tried.
            ok = setString(s, "host", clearHost ? std::string() : kind->server, changed[i],
                           rewrite) &&
                 ok;
            ok = setInt(s, "port", kind->port, changed[i], rewrite) && ok;
            if (i == 0 && desired.webAuthentication && settings->webAuthentication)
                ok = setBool(s, "use-authentication", *desired.webAuthentication, changed[i],
                             rewrite) &&
                     ok;
        }
        if (writeMode && !anyOn) ok = setMode(settings->root.get(), mode, modeWrite.rewrite) && ok;
        // An object without changes is not written at all (each write costs the file's fsync).
        for (int i = 0; i < 3; ++i) {
            if (changed[i]) {
                g_settings_apply(settings->kinds[i].get());
            } else {
                g_settings_revert(settings->kinds[i].get());
            }
        }
        if (writeMode && anyOn) ok = setMode(settings->root.get(), mode, modeWrite.rewrite) && ok;
        // A GSettings write may return before it has been carried out; this waits for the default
        // backend's pending writes before the result is reported.
        g_settings_sync();
        // Reported after the applies, so an error can mean that part of the change is in place.
        if (!ok) return Error("SystemProxy", 2, "The system proxy settings could not be written");
        return {};
    });
}

}  // namespace tavrin::platform
