#pragma once
// A private message bus (Debian's dbus-daemon) and a thread that serves a desktop service on it
// from a GLib main loop of its own: the derived class registers its objects and names the bus
// name it owns; the bus's calls reach it on that thread.
#include "platform/process/LineReader.hpp"
#include "platform/process/Process.hpp"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class PrivateBusServer {
public:
    PrivateBusServer(const PrivateBusServer&) = delete;
    PrivateBusServer& operator=(const PrivateBusServer&) = delete;

    const std::string& address() const { return address_; }

protected:
    PrivateBusServer() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

    virtual ~PrivateBusServer() {
        stop();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        if (daemon_) (void)daemon_->terminate(std::chrono::seconds(2));
    }

    // The well-known name the service owns on the bus.
    virtual const char* busName() const = 0;
    // Registers the service's objects on `bus`, their ids into `registrations`.
    virtual void publish(GDBusConnection* bus, std::vector<guint>& registrations) = 0;

    // Starts the bus and the serving thread; empty once the name is owned and served, else why
    // not (dbus-daemon did not start, no connection, the name was not granted).
    std::string begin() {
        platform::ProcessOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
        options.standardOutput = platform::StdioMode::pipe;
        auto daemon = platform::Process::spawn(options);
        if (!daemon) return daemon.error().localizedDescription;
        daemon_.emplace(std::move(*daemon));
        output_ = daemon_->takeStandardOutput();
        platform::LineReader reader(output_.get());
        auto line = reader.next();
        if (!line || !*line || (*line)->empty()) return "dbus-daemon printed no address";
        address_ = **line;
        std::promise<std::string> ready;
        auto served = ready.get_future();
        thread_ = std::thread([this, &ready] { serve(ready); });
        return served.get();
    }

    // Ends the serving thread. A derived destructor calls it first: the thread calls into it.
    void stop() {
        if (!thread_.joinable()) return;
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

private:
    void serve(std::promise<std::string>& ready) {
        g_main_context_push_thread_default(context_);
        std::string failure;
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        std::vector<guint> registrations;
        if (!bus) {
            failure = error ? error->message : "no bus connection";
        } else {
            publish(bus, registrations);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", busName(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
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
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<platform::Process> daemon_;
    platform::UniqueFd output_;
    std::string address_;
    std::thread thread_;
};

}  // namespace tavrin::testing
