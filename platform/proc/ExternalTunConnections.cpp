/*
 * Builds a text list of connected VPN-like services, one line per connection, from one of two
 * sources. NetworkManager is asked first over the system bus: its active connections are filtered
 * by type and state, then described by their Uuid, type and Id. Only when that query yields no
 * answer are the interfaces under the sysfs root examined instead. Both paths write the same line
 * shape and clean the quoted name, so a reader of the list need not know which source produced it.
 */
#include "platform/proc/ExternalTunConnections.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace tavrin::platform {
namespace {

// Applies to each property call separately, so a list of several connections may take longer than
// this in total.
constexpr int busTimeoutMs = 1000;

// A name as one quoted word: no quotes or line breaks inside.
std::string safeName(std::string_view name) {
    // Replaced characters become blanks, so `My "VPN"` cannot end the quoted word early and a line
    // break cannot split one entry into two. The trim then takes off blanks left at the ends.
    std::string out;
    for (const char c : name) out += (c == '"' || c == '\n' || c == '\r') ? ' ' : c;
    return text::trimmed(out);
}

// The caller owns the returned value and must unref it. Null stands for every failure, including a
// timeout or an object that vanished after it was listed.
GVariant* property(GDBusConnection* bus, const char* path, const char* interface,
                   const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        busTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return nullptr;
    }
    // The reply wraps the value in a variant. Unpacking it with "v" gives a reference of its own,
    // so the reply can be released before the value is returned.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<std::string> stringProperty(GDBusConnection* bus, const char* path,
                                          const char* name) {
    GVariant* value = property(bus, path, "org.freedesktop.NetworkManager.Connection.Active", name);
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    // A value of another type leaves the result empty, since g_variant_get_string may only be
    // called on string types.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// Nothing when NetworkManager does not answer.
std::optional<std::string> networkManagerList(std::string_view ownDevice) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* active = property(bus, "/org/freedesktop/NetworkManager",
                                "org.freedesktop.NetworkManager", "ActiveConnections");
    if (!active) {
        g_object_unref(bus);
        return std::nullopt;
    }
    std::string list;
    // With "&o" the path is borrowed from `active`, so `active` must stay referenced until the
    // loop has ended.
    if (g_variant_is_of_type(active, G_VARIANT_TYPE("ao"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, active);
        const gchar* path = nullptr;
        while (g_variant_iter_next(&iter, "&o", &path)) {
            const auto type = stringProperty(bus, path, "Type");
            if (!type || (*type != "vpn" && *type != "wireguard" && *type != "tun")) continue;
            GVariant* state =
                property(bus, path, "org.freedesktop.NetworkManager.Connection.Active", "State");
            // A State that is missing or not a uint32 counts as not activated, so the connection
            // is left out.
            const bool activated = state && g_variant_is_of_type(state, G_VARIANT_TYPE_UINT32) &&
                                   g_variant_get_uint32(state) == 2;
            if (state) g_variant_unref(state);
            if (!activated) continue;
            const std::string name = safeName(stringProperty(bus, path, "Id").value_or(""));
            if (name.empty() || name == ownDevice) continue;
            // Gives for example `* (Connected) 1234-ab vpn "Office"`; a connection without a
            // readable Uuid shows "-" in that place.
            list += "* (Connected) " + safeName(stringProperty(bus, path, "Uuid").value_or("-")) +
                    " " + *type + " \"" + name + "\"\n";
        }
    }
    g_variant_unref(active);
    g_object_unref(bus);
    // An empty list is still an answer: it means nothing matched, and the caller then does not
    // fall back to sysfs.
    return list;
}

}  // namespace

std::string tunInterfaceConnectionList(std::string_view ownDevice,
                                       const std::filesystem::path& sysRoot) {
    std::vector<std::string> names;
    std::error_code error;
    // The error code overloads keep a missing or unreadable folder from throwing; the names
    // gathered up to that point are still used.
    for (std::filesystem::directory_iterator it(sysRoot / "class" / "net", error), end;
         !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified, so sorting keeps the list the same between calls.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& name : names) {
        if (name == ownDevice) continue;
        const auto dir = sysRoot / "class" / "net" / name;
        std::error_code statError;
        const bool tun = std::filesystem::exists(dir / "tun_flags", statError);
        const auto uevent = files::readFile(dir / "uevent");
        // WireGuard interfaces have no tun_flags file and are recognised by the device type in
        // their uevent text.
        const bool wireguard = uevent && uevent->find("DEVTYPE=wireguard") != std::string::npos;
        if (!tun && !wireguard) continue;
        const auto operstate = files::readFile(dir / "operstate");
        const std::string state = operstate ? text::trimmed(*operstate) : "";
        // Tunnel interfaces commonly report "unknown" while they work, so that state is accepted
        // beside "up". An unreadable operstate gives an empty state and drops the interface.
        if (state != "up" && state != "unknown") continue;
        list += "* (Connected) " + name + (wireguard ? " wireguard" : " tun") + " \"" +
                safeName(name) + "\"\n";
    }
    return list;
}

std::string externalTunConnectionList(std::string_view ownDevice,
                                      const std::filesystem::path& sysRoot,
                                      bool askNetworkManager) {
    if (askNetworkManager) {
        if (auto list = networkManagerList(ownDevice)) return *list;
    }
    return tunInterfaceConnectionList(ownDevice, sysRoot);
}

}  // namespace tavrin::platform
