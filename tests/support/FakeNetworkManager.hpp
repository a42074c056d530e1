#pragma once
// A private message bus (Debian's dbus-daemon) and a NetworkManager on it that answers the
// property reads of its D-Bus interface as the real one does: the manager's ActiveConnections
// and each active connection's Id, Uuid, Type and State. Point DBUS_SYSTEM_BUS_ADDRESS at
// `address()` before the code under test first asks for the system bus.
#include "platform/process/LineReader.hpp"
#include "platform/process/Process.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

struct FakeActiveConnection {
    std::string id;
    std::string uuid;
    std::string type;         // "vpn", "wireguard", "tun", "802-3-ethernet", ...
    std::uint32_t state = 2;  // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
};

class FakeNetworkManager {
public:
    // Nothing when dbus-daemon cannot be started (see `failure()` of the attempt).
    static std::unique_ptr<FakeNetworkManager> start(std::string& failure) {
        std::unique_ptr<FakeNetworkManager> fake(new FakeNetworkManager());
        platform::ProcessOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
        options.standardOutput = platform::StdioMode::pipe;
        auto daemon = platform::Process::spawn(options);
        if (!daemon) {
            failure = daemon.error().localizedDescription;
            return nullptr;
        }
        fake->daemon_.emplace(std::move(*daemon));
        fake->output_ = fake->daemon_->takeStandardOutput();
        platform::LineReader reader(fake->output_.get());
        auto line = reader.next();
        if (!line || !*line || (*line)->empty()) {
            failure = "dbus-daemon printed no address";
            return nullptr;
        }
        fake->address_ = **line;
        std::promise<std::string> ready;
        auto served = ready.get_future();
        fake->thread_ = std::thread([raw = fake.get(), &ready] { raw->serve(ready); });
        failure = served.get();
        if (!failure.empty()) return nullptr;
        return fake;
    }

    ~FakeNetworkManager() {
        if (thread_.joinable()) {
            g_main_context_invoke(
                context_,
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        if (daemon_) (void)daemon_->terminate(std::chrono::seconds(2));
    }

    const std::string& address() const { return address_; }

    // The connections the manager lists from now on.
    void setActiveConnections(std::vector<FakeActiveConnection> connections) {
        std::lock_guard lock(mutex_);
        connections_ = std::move(connections);
    }

private:
    static constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* activePrefix = "/org/freedesktop/NetworkManager/ActiveConnection/";
    static constexpr int maximumConnections = 8;

    FakeNetworkManager()
        : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

    static GVariant* property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* name, GError** error, gpointer self) {
        return static_cast<FakeNetworkManager*>(self)->answer(path, name, error);
    }

    GVariant* answer(const std::string& path, const std::string& name, GError** error) {
        std::lock_guard lock(mutex_);
        if (path == managerPath && name == "ActiveConnections") {
            GVariantBuilder paths;
            g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
            for (std::size_t i = 0; i < connections_.size(); ++i)
                g_variant_builder_add(&paths, "o", (activePrefix + std::to_string(i)).c_str());
            return g_variant_builder_end(&paths);
        }
        const std::string prefix(activePrefix);
        if (path.rfind(prefix, 0) == 0) {
            const std::size_t index = std::strtoul(path.c_str() + prefix.size(), nullptr, 10);
            if (index < connections_.size()) {
                const auto& connection = connections_[index];
                if (name == "Id") return g_variant_new_string(connection.id.c_str());
                if (name == "Uuid") return g_variant_new_string(connection.uuid.c_str());
                if (name == "Type") return g_variant_new_string(connection.type.c_str());
                if (name == "State") return g_variant_new_uint32(connection.state);
            }
        }
        // As NetworkManager answers for an object that has gone.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "Object does not exist");
        return nullptr;
    }

    void serve(std::promise<std::string>& ready) {
        g_main_context_push_thread_default(context_);
        std::string failure;
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* manager = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.NetworkManager'>"
            "<property name='ActiveConnections' type='ao' access='read'/>"
            "</interface></node>",
            nullptr);
        GDBusNodeInfo* active = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.NetworkManager.Connection.Active'>"
            "<property name='Id' type='s' access='read'/>"
            "<property name='Uuid' type='s' access='read'/>"
            "<property name='Type' type='s' access='read'/>"
            "<property name='State' type='u' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{
            nullptr, &FakeNetworkManager::property, nullptr, {}};
        std::vector<guint> registrations;
        if (!bus) {
            failure = error ? error->message : "no bus connection";
        } else {
            registrations.push_back(g_dbus_connection_register_object(
                bus, managerPath, manager->interfaces[0], &vtable, this, nullptr, nullptr));
            for (int i = 0; i < maximumConnections; ++i)
                registrations.push_back(g_dbus_connection_register_object(
                    bus, (activePrefix + std::to_string(i)).c_str(), active->interfaces[0], &vtable,
                    this, nullptr, nullptr));
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.NetworkManager", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 reply = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &reply);
                g_variant_unref(owned);
            }
            if (reply != 1) failure = error ? error->message : "the name was not granted";
        }
        g_clear_error(&error);
        const bool serving = failure.empty();
        ready.set_value(failure);
        if (serving) g_main_loop_run(loop_);
        for (const guint id : registrations)
            if (id != 0) g_dbus_connection_unregister_object(bus, id);
        if (bus) {
            (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(manager);
        g_dbus_node_info_unref(active);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<platform::Process> daemon_;
    platform::UniqueFd output_;
    std::string address_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<FakeActiveConnection> connections_;
};

}  // namespace tavrin::testing
