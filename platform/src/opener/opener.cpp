// The opener's state: opening addresses and paths, and revealing a file in its folder.
#include <sys/stat.h>

#include <cerrno>

#include <gio/gio.h>

#include "core/gobject.h"
#include "platform/plugins/opener.h"

namespace platform::opener {

namespace {

using core::GCharPtr;
using core::GErrorOut;
using core::GErrorPtr;
using core::GObjectPtr;
using core::GVariantPtr;


// Asks the desktop's file manager to show the item selected.
Status show_in_file_manager(const char* uri) {
    GErrorPtr error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, GErrorOut(error)));
    if (!bus) return Error{core::message_of(error, "no session bus")};
    const char* uris[] = {uri, nullptr};
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        GErrorOut(error)));
    if (!reply) return Error{core::message_of(error, "ShowItems failed")};
    return {};
}

}  // namespace

Status Opener::open_url(std::string_view url, std::optional<std::string> with) const {
    if (with) return spawn_detached(Launcher{std::move(*with), {std::string(url)}, {}});
    return open_with_default(url, wsl_);
}

Status Opener::open_path(std::string_view path, std::optional<std::string> with) const {
    if (with) return spawn_detached(Launcher{std::move(*with), {std::string(path)}, {}});
    return open_with_default(path, wsl_);
}

Status Opener::reveal_item_in_dir(std::string_view path) const {
    std::string text(path);
    GCharPtr absolute(g_canonicalize_filename(text.c_str(), nullptr));
    struct stat info {};
    if (stat(absolute.get(), &info) != 0) return os_error(errno);
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri(absolute.get(), nullptr, GErrorOut(error)));
    if (!uri) return Error{core::message_of(error, "not a file path")};
    if (show_in_file_manager(uri.get()).ok()) return {};
    // Without a file manager on the bus, the folder itself is the next best thing.
    GCharPtr parent(g_path_get_dirname(absolute.get()));
    return open_with_default(parent.get(), wsl_);
}

}  // namespace platform::opener
