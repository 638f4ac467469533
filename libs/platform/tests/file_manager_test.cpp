#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "galvony/platform/shell.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

constexpr const char* k_interface_xml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the session bus under a name of the test's own, speaking the real interface.
class FakeFileManager {
public:
    FakeFileManager() : name_("org.galvony.TestFileManager.p" + std::to_string(getpid())) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }

    ~FakeFileManager() {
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
    bool owned() const { return owned_; }

    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeFileManager*>(self_pointer);
        if (std::string(method) == "ShowItems") {
            gchar** uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(^as&s)", &uris, &startup);
            {
                std::lock_guard lock(self->mutex_);
                for (gchar** uri = uris; *uri; ++uri) {
                    self->shown_.push_back(*uri);
                }
            }
            g_strfreev(uris);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* connection =
            address ? g_dbus_connection_new_for_address_sync(
                          address,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, nullptr)
                    : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_interface_xml, nullptr);
        if (connection) {
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned_ = result == 1;
                g_variant_unref(reply);
            }
        }
        {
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

// Records the folder the fallback opens.
fs::path make_recording_opener(const TempDir& temp) {
    fs::path script = temp / "opener";
    write_file(script,
               "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
               "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::string wait_for_file(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path) ? read_file(path) : "";
}

}  // namespace

TEST(RevealFile, FileManagerShowsTheFileAsAFileUri) {
    if (!galvony::testing::have_env("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the D-Bus session of scripts/test-env";
    }
    FakeFileManager manager;
    ASSERT_TRUE(manager.owned());
    TempDir temp;
    galvony::ShellOptions options;
    options.opener = make_recording_opener(temp).string();
    options.file_manager_service = manager.name();

    fs::path clip = temp / "Game #1 100% é.mp4";
    write_file(clip, "x");
    EXPECT_EQ(galvony::reveal_file(clip, options), galvony::RevealRoute::FileManager);
    ASSERT_EQ(manager.shown().size(), 1u);
    EXPECT_EQ(manager.shown()[0], "file://" + temp.path().string() + "/Game%20%231%20100%25%20%C3%A9.mp4");
    EXPECT_FALSE(fs::exists(temp / "opened"));
}

TEST(RevealFile, WithoutAFileManagerTheFolderIsOpened) {
    if (!galvony::testing::have_env("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "needs the D-Bus session of scripts/test-env";
    }
    TempDir temp;
    galvony::ShellOptions options;
    options.opener = make_recording_opener(temp).string();
    options.file_manager_service = "org.galvony.NoFileManagerHere";
    fs::create_directories(temp / "clips");

    EXPECT_EQ(galvony::reveal_file(temp / "clips/a.mp4", options), galvony::RevealRoute::Folder);
    EXPECT_EQ(wait_for_file(temp / "opened"), (temp / "clips").string());

    options.opener = "/nonexistent/opener";
    EXPECT_EQ(galvony::reveal_file(temp / "clips/a.mp4", options), galvony::RevealRoute::Nothing);
}
