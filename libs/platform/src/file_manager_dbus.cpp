/*
 * Shows a file in the desktop's file manager over D-Bus, or failing that opens its folder.
 * reveal_file makes the path absolute and tries show_items, which gives up early if no session bus
 * is known and otherwise makes one blocking ShowItems call. A failure there yields plain false,
 * with the GLib error freed unread, and only then is the parent folder opened. The returned route
 * tells which step succeeded.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "galvony/platform/shell.h"

namespace galvony {
namespace fs = std::filesystem;

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

// GLib would otherwise "autolaunch" a bus of its own when the session has none; we only want to
// talk to a file manager that is already reachable.
bool session_bus_known() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) {
        return false;
    }
    // Without an address variable, $XDG_RUNTIME_DIR/bus counts as the bus, and only if it really
    // is a socket.
    struct stat info {};
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool show_items(const fs::path& file, const ShellOptions& options) {
    if (!session_bus_known()) {
        return false;
    }
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus) {
        return false;
    }
    std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    if (!uri) {
        return false;
    }
    // The ^as format reads the array up to its null entry.
    const gchar* uris[] = {uri.get(), nullptr};
    // GLib expects the error slot to be null before a call that may fill it.
    raw_error = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), options.file_manager_service.c_str(), "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        options.file_manager_timeout_ms, nullptr, &raw_error));
    error.reset(raw_error);
    return reply != nullptr;
}

}  // namespace

RevealRoute reveal_file(const fs::path& file, const ShellOptions& options) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec).lexically_normal();
    // A path ending in a slash, such as /home/docs/, has no file name to point at.
    if (ec || !absolute.has_filename()) {
        return RevealRoute::Nothing;
    }
    if (show_items(absolute, options)) {
        return RevealRoute::FileManager;
    }
    if (open_with_default_app(absolute.parent_path().string(), options)) {
        return RevealRoute::Folder;
    }
    return RevealRoute::Nothing;
}

}  // namespace galvony
