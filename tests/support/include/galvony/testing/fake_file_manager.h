/*
 * Serves a small D-Bus object from a background thread so that a test can check which URIs its
 * code asked to show. The constructor starts the thread and blocks until the thread has tried to
 * connect and claim the name; a failure there shows only as owned() being false. From then on the
 * thread's main loop runs on_call, which appends URIs under the mutex and wakes wait_shown. The
 * destructor asks that loop to quit and joins the thread.
 */
#pragma once

// A file manager on the session bus speaking the real org.freedesktop.FileManager1 interface, under a
// name the test chooses (its own, or the real one for code that asks the real name). It records the URIs
// that ShowItems is asked to show.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace galvony::testing {

// ShowItems declares no out argument, which is why on_call can answer with an empty reply.
inline constexpr const char* k_file_manager_interface_xml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

class FakeFileManager {
public:
    explicit FakeFileManager(std::string name = "org.galvony.TestFileManager.p" + std::to_string(getpid()))
        : name_(std::move(name)) {
        // Started in the body and not in the initializer list: run() uses the mutex and the
        // condition variable, which are declared after thread_ and must be constructed first.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }

    ~FakeFileManager() {
        // The quit is queued on the loop's own context. The thread sets ready_ shortly before it
        // enters g_main_loop_run, and a direct g_main_loop_quit in that gap would be lost, leaving
        // join() waiting forever; a queued one runs once the loop does.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    const std::string& name() const { return name_; }
    // Needs no lock: the thread writes owned_ before it sets ready_ under the mutex, the
    // constructor waits for that, and nothing writes it later.
    bool owned() const { return owned_; }

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

    // Waits up to ten seconds for `count` URIs; what was shown by then.
    std::vector<std::string> wait_shown(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shown_.size() >= count; });
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeFileManager*>(self_pointer);
        if (std::string(method) == "ShowItems") {
            gchar** uris = nullptr;
            const gchar* startup = nullptr;
            // The array comes back as a newly allocated, null-terminated list that g_strfreev must
            // free, while startup only points into parameters and must not be freed.
            g_variant_get(parameters, "(^as&s)", &uris, &startup);
            {
                std::lock_guard lock(self->mutex_);
                for (gchar** uri = uris; *uri; ++uri) {
                    self->shown_.push_back(*uri);
                }
            }
            self->changed_.notify_all();
            g_strfreev(uris);
        }
        // The reply goes out after the URIs are stored, so a caller that waited for it finds them
        // in shown() at once.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run() {
        context_ = g_main_context_new();
        // GDBus delivers an object's calls to the context that is thread-default when the object
        // is registered. Pushing this one first makes on_call run here, even while the test's
        // thread is blocked in wait_shown.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A connection of its own, not the process's shared one, so closing it below leaves the
        // code under test connected.
        GDBusConnection* connection =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_file_manager_interface_xml, nullptr);
        if (connection) {
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so a client that sees the name appear can
            // already call the object.
            g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            // A null reply means the call failed or took over 5000 ms; owned_ then stays false.
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned_ = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            // Reached without a connection too, otherwise the constructor would never return.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string name_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool owned_ = false;
    std::mutex mutex_;  // guards ready_ and shown_
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<std::string> shown_;
};

}  // namespace galvony::testing
