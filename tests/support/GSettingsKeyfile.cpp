/*
 * Reads and writes GNOME's proxy settings through GSettings objects that each last for one
 * operation. Key access goes through with(), which opens a schema over a new keyfile backend, runs
 * the body on it and drains the pending callbacks. useKeyfileProxySettings() has to succeed first,
 * because the keyfile's path is built from the variable it sets. The setters and the snapshot
 * share no state in memory, only that file.
 */
#include "support/GSettingsKeyfile.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <string_view>

namespace tavrin::testing {
namespace {

// XDG_CONFIG_HOME must be set, as a path cannot be built from a null pointer. With /tmp/c the
// result is /tmp/c/glib-2.0/settings/keyfile, which is also where GLib's keyfile backend looks by
// default, so child processes use the same file.
std::filesystem::path keyfilePath() {
    return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" /
           "keyfile";
}

// One settings object over a fresh keyfile backend, so it reads what other processes wrote.
GSettings* open(const char* schemaID, GSettingsBackend** backend) {
    // The source is null when no schemas are installed. Looking the schema up first matters
    // because g_settings_new() aborts the process on an unknown one.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, schemaID, TRUE) : nullptr;
    // *backend is still null here, so the caller has nothing to release.
    if (!schema) return nullptr;
    *backend = g_keyfile_settings_backend_new(keyfilePath().c_str(), "/", nullptr);
    GSettings* settings = g_settings_new_full(schema, *backend, nullptr);
    g_settings_schema_unref(schema);
    return settings;
}

template <class F>
void with(const char* schemaID, F&& body) {
    // A context of its own collects the notifications of this settings object, so they do not wait
    // in the thread's usual context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GSettingsBackend* backend = nullptr;
    // When the schema is missing the body is skipped without an error: a setter then changes
    // nothing and the snapshot lacks that part.
    if (GSettings* settings = open(schemaID, &backend)) {
        body(settings);
        g_settings_sync();
        g_object_unref(settings);
        g_object_unref(backend);
    }
    // FALSE means do not block, so the loop handles what is ready and ends.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

std::string schemaOf(const std::string& kind) {
    return "org.gnome.system.proxy." + kind;
}

}  // namespace

bool useKeyfileProxySettings(const std::filesystem::path& configHome) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return false;
    g_settings_schema_unref(schema);
    // The environment changes only after the schema was found and the folder made. Call this
    // before the process first uses GSettings or starts threads: GLib chooses its default backend
    // once, and setenv must not run beside getenv.
    std::filesystem::create_directories(configHome);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    return true;
}

std::string proxySettingsSnapshot() {
    std::string text;
    with("org.gnome.system.proxy", [&](GSettings* s) {
        gchar* mode = g_settings_get_string(s, "mode");
        gchar* url = g_settings_get_string(s, "autoconfig-url");
        GVariant* ignore = g_settings_get_value(s, "ignore-hosts");
        // FALSE leaves out type annotations, so an empty list prints as [] and not as @as [].
        gchar* ignoreText = g_variant_print(ignore, FALSE);
        text += std::string("mode=") + mode + " autoconfig=" + url + " ignore=" + ignoreText;
        g_free(mode);
        g_free(url);
        g_free(ignoreText);
        g_variant_unref(ignore);
    });
    // The order is fixed so that two snapshots can be compared as text. A kind with no host and
    // port 0 prints as " socks=:0".
    for (const char* kind : {"http", "https", "socks"}) {
        with(schemaOf(kind).c_str(), [&](GSettings* s) {
            gchar* host = g_settings_get_string(s, "host");
            text += std::string(" ") + kind + "=" + host + ":" +
                    std::to_string(g_settings_get_int(s, "port"));
            g_free(host);
            // Only the http schema has the authentication keys, and GSettings aborts when asked
            // for a key that a schema lacks.
            if (std::string_view(kind) == "http") {
                gchar* user = g_settings_get_string(s, "authentication-user");
                gchar* password = g_settings_get_string(s, "authentication-password");
                text += std::string(" http-auth=") +
                        (g_settings_get_boolean(s, "use-authentication") ? "on" : "off") + "/" +
                        user + "/" + password;
                g_free(user);
                g_free(password);
            }
        });
    }
    return text;
}

void seedCorporateProxy() {
    with("org.gnome.system.proxy", [](GSettings* s) {
        // g_settings_set_strv finds the end of the list by the closing null.
        const gchar* hosts[] = {"localhost", "127.0.0.0/8", "*.corp.example", nullptr};
        g_settings_set_strv(s, "ignore-hosts", hosts);
        g_settings_set_string(s, "mode", "manual");
    });
    setProxyKind("http", "proxy.corp.example", 3128);
    setProxyKind("https", "proxy.corp.example", 3128);
    setProxyKind("socks", "", 0);
}

void setProxyKind(const std::string& kind, const std::string& host, int port) {
    with(schemaOf(kind).c_str(), [&](GSettings* s) {
        g_settings_set_string(s, "host", host.c_str());
        g_settings_set_int(s, "port", port);
    });
}

void setProxyMode(const std::string& mode) {
    with("org.gnome.system.proxy",
         [&](GSettings* s) { g_settings_set_string(s, "mode", mode.c_str()); });
}

void setProxyAutomatic(const std::string& url) {
    with("org.gnome.system.proxy", [&](GSettings* s) {
        // The URL goes in before the mode, so a reader that sees "auto" already finds the URL.
        g_settings_set_string(s, "autoconfig-url", url.c_str());
        g_settings_set_string(s, "mode", "auto");
    });
}

void setHTTPCredentials(bool use, const std::string& user, const std::string& password) {
    with(schemaOf("http").c_str(), [&](GSettings* s) {
        // The user and password are written even when `use` is false, which allows stored
        // credentials with authentication switched off.
        g_settings_set_boolean(s, "use-authentication", use);
        g_settings_set_string(s, "authentication-user", user.c_str());
        g_settings_set_string(s, "authentication-password", password.c_str());
    });
}

}  // namespace tavrin::testing
