/*
 * Keeps a list of active connections in memory and answers D-Bus property reads from it. start()
 * builds the fake and runs the base's begin(), while publish() registers the manager object and a
 * fixed set of connection objects that share one getter. Each read goes through that getter to
 * answer(), which looks at the list at that moment, so setActiveConnections() changes the replies
 * without registering anything again. mutex_ guards the list between the setter and the reads.
 */
#pragma once
// A private message bus (Debian's dbus-daemon) and a NetworkManager on it that answers the
// property reads of its D-Bus interface as the real one does: the manager's ActiveConnections
// and each active connection's Id, Uuid, Type and State. Point DBUS_SYSTEM_BUS_ADDRESS at
// `address()` before the code under test first asks for the system bus.
#include "support/PrivateBusServer.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::testing {

// An entry has no path of its own: its position in the vector gives it, so the first is served at
// .../ActiveConnection/0.
struct FakeActiveConnection {
    std::string id;
    std::string uuid;
    std::string type;         // "vpn", "wireguard", "tun", "802-3-ethernet", ...
    std::uint32_t state = 2;  // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
};

class FakeNetworkManager : public PrivateBusServer {
public:
    // Nothing when dbus-daemon cannot be started (`failure` says why).
    static std::unique_ptr<FakeNetworkManager> start(std::string& failure) {
        // The constructor is private, so std::make_unique could not reach it.
        std::unique_ptr<FakeNetworkManager> fake(new FakeNetworkManager());
        failure = fake->begin();
        // An empty text means success. Otherwise the unique_ptr destroys the fake here, so the
        // destructor also runs on one that did not start.
        if (!failure.empty()) return nullptr;
        return fake;
    }

    ~FakeNetworkManager() override {
        // Comes before the unrefs and before the members go, since the registered getter reaches
        // connections_ and mutex_ through a raw `this`.
        stop();
        g_dbus_node_info_unref(manager_);
        g_dbus_node_info_unref(active_);
    }

    // The connections the manager lists from now on.
    void setActiveConnections(std::vector<FakeActiveConnection> connections) {
        // The whole list is swapped under the lock, so a read sees the old one or the new one and
        // no mixture. No change signal is sent here; a client sees the new list at its next read.
        std::lock_guard lock(mutex_);
        connections_ = std::move(connections);
    }

private:
    static constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* activePrefix = "/org/freedesktop/NetworkManager/ActiveConnection/";
    // Objects exist for the paths 0 to 7, so a list should hold at most eight entries.
    static constexpr int maximumConnections = 8;

    // GDBus checks reads against these descriptions, so a further property needs an entry here as
    // well as a branch in answer().
    FakeNetworkManager()
        : manager_(g_dbus_node_info_new_for_xml(
              "<node><interface name='org.freedesktop.NetworkManager'>"
              "<property name='ActiveConnections' type='ao' access='read'/>"
              "</interface></node>",
              nullptr)),
          active_(g_dbus_node_info_new_for_xml(
              "<node><interface name='org.freedesktop.NetworkManager.Connection.Active'>"
              "<property name='Id' type='s' access='read'/>"
              "<property name='Uuid' type='s' access='read'/>"
              "<property name='Type' type='s' access='read'/>"
              "<property name='State' type='u' access='read'/>"
              "</interface></node>",
              nullptr)) {}

    const char* busName() const override { return "org.freedesktop.NetworkManager"; }

    void publish(GDBusConnection* bus, std::vector<guint>& registrations) override {
        // Only the getter is filled in, as the interfaces declare no methods and their properties
        // are read-only.
        static const GDBusInterfaceVTable vtable{
            nullptr, &FakeNetworkManager::property, nullptr, {}};
        registrations.push_back(g_dbus_connection_register_object(
            bus, managerPath, manager_->interfaces[0], &vtable, this, nullptr, nullptr));
        // These are registered whatever the list holds; answer() decides whether a path stands for
        // a connection.
        for (int i = 0; i < maximumConnections; ++i)
            registrations.push_back(g_dbus_connection_register_object(
                bus, (activePrefix + std::to_string(i)).c_str(), active_->interfaces[0], &vtable,
                this, nullptr, nullptr));
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* name, GError** error, gpointer self) {
        return static_cast<FakeNetworkManager*>(self)->answer(path, name, error);
    }

    GVariant* answer(const std::string& path, const std::string& name, GError** error) {
        std::lock_guard lock(mutex_);
        if (path == managerPath && name == "ActiveConnections") {
            // The builder knows its type from the start, so an empty list still ends as a valid
            // empty array. Two connections give .../ActiveConnection/0 and .../ActiveConnection/1.
            GVariantBuilder paths;
            g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
            for (std::size_t i = 0; i < connections_.size(); ++i)
                g_variant_builder_add(&paths, "o", (activePrefix + std::to_string(i)).c_str());
            return g_variant_builder_end(&paths);
        }
        const std::string prefix(activePrefix);
        if (path.rfind(prefix, 0) == 0) {
            // The digits after the prefix are the index: .../ActiveConnection/1 gives 1. With two
            // connections, index 2 is registered but beyond the list, so it falls through to the
            // error below.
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

    GDBusNodeInfo* manager_;
    GDBusNodeInfo* active_;
    std::mutex mutex_;
    std::vector<FakeActiveConnection> connections_;
};

}  // namespace tavrin::testing
