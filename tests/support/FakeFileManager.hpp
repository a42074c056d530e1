#pragma once
// A private message bus (Debian's dbus-daemon) with a file manager on it that answers
// org.freedesktop.FileManager1's ShowItems as a desktop's does and keeps what it was asked to show.
#include "platform/process/LineReader.hpp"
#include "platform/process/Process.hpp"

#include <gio/gio.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class FakeFileManager {
public:
    // Nothing when dbus-daemon cannot be started (`failure` says why).
    static std::unique_ptr<FakeFileManager> start(std::string& failure) {
        std::unique_ptr<FakeFileManager> fake(new FakeFileManager());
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

    ~FakeFileManager() {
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

    // The URI lists of every ShowItems call so far.
    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    FakeFileManager() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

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
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> list;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(fake->mutex_);
            fake->shown_.push_back(std::move(list));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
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
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/>"
            "<arg type='s' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable{&FakeFileManager::call, nullptr, nullptr, {}};
        guint registration = 0;
        if (!bus) {
            failure = error ? error->message : "no bus connection";
        } else {
            registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                             node->interfaces[0], &vtable, this,
                                                             nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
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
        if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
        if (bus) {
            (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<platform::Process> daemon_;
    platform::UniqueFd output_;
    std::string address_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
};

}  // namespace tavrin::testing
