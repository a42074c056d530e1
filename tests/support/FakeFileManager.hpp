/*
 * Registers one object on a private bus and records the URI list of every ShowItems call it
 * receives. start builds the object and brings the bus up, call runs for each request, and shown
 * hands the test a copy of the record. The record is guarded by a mutex, since calls and the test
 * may touch it from different threads.
 */
#pragma once
// A private message bus (Debian's dbus-daemon) with a file manager on it that answers
// org.freedesktop.FileManager1's ShowItems as a desktop's does and keeps what it was asked to show.
#include "support/PrivateBusServer.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::testing {

class FakeFileManager : public PrivateBusServer {
public:
    // Nothing when dbus-daemon cannot be started (`failure` says why).
    static std::unique_ptr<FakeFileManager> start(std::string& failure) {
        // The constructor is private, so make_unique cannot reach it.
        std::unique_ptr<FakeFileManager> fake(new FakeFileManager());
        // Called on the finished object, when the overrides of busName and publish are in place.
        // On failure the object is destroyed on return, so stop() must also cope with a begin()
        // that failed.
        failure = fake->begin();
        if (!failure.empty()) return nullptr;
        return fake;
    }

    ~FakeFileManager() override {
        // Must come first: call uses mutex_ and shown_, which are gone by the time the base
        // destructor runs.
        stop();
        g_dbus_node_info_unref(node_);
    }

    // The URI lists of every ShowItems call so far.
    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    FakeFileManager()
        : node_(g_dbus_node_info_new_for_xml(
              "<node><interface name='org.freedesktop.FileManager1'>"
              "<method name='ShowItems'><arg type='as' direction='in'/>"
              "<arg type='s' direction='in'/></method>"
              "</interface></node>",
              nullptr)) {}

    const char* busName() const override { return "org.freedesktop.FileManager1"; }

    void publish(GDBusConnection* bus, std::vector<guint>& registrations) override {
        static const GDBusInterfaceVTable vtable{&FakeFileManager::call, nullptr, nullptr, {}};
        // The bus gets a bare pointer to this object and no function to free it, so the
        // registration must not outlive the object.
        registrations.push_back(g_dbus_connection_register_object(
            bus, "/org/freedesktop/FileManager1", node_->interfaces[0], &vtable, this, nullptr,
            nullptr));
    }

    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
        auto* fake = static_cast<FakeFileManager*>(self);
        if (std::string(method) != "ShowItems") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not here");
            return;
        }
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // "as" allocates an iterator that is freed below, while "&s" only borrows text from
        // parameters. The strings are therefore copied into list.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> list;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
        g_variant_iter_free(uris);
        {
            // Recorded before the reply is sent, so a caller that has its answer finds the list in
            // shown(). The lock is released before replying.
            std::lock_guard lock(fake->mutex_);
            fake->shown_.push_back(std::move(list));
        }
        // A null value is an empty reply. Either return call uses up the invocation, so each path
        // makes just one.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusNodeInfo* node_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
};

}  // namespace tavrin::testing
