#include "core/downloads.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <glib.h>

#include "core/gobject.h"
#include "core/paths.h"

namespace platform::core {
namespace {

// A name for a download whose suggested name leaves nothing.
constexpr std::string_view UNNAMED = "téléchargement";
// Beyond this many numbered names the download is given up.
constexpr unsigned MAX_NUMBER = 9999;

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool is_home(const std::string& folder, const std::string& home) {
    if (without_trailing_slashes(folder) == without_trailing_slashes(home)) return true;
    // The same folder under another spelling ("$HOME/.", a link to it).
    struct stat a {};
    struct stat b {};
    return stat(folder.c_str(), &a) == 0 && stat(home.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool ends_with_tar(std::string_view stem) {
    if (stem.size() <= 4) return false;
    std::string_view tail = stem.substr(stem.size() - 4);
    return tail[0] == '.' && g_ascii_strncasecmp(tail.data() + 1, "tar", 3) == 0;
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    // The engine writes only to a file it creates itself, so a name taken between the
    // choice below and the first write fails the download instead of replacing a file.
    webkit_download_set_allow_overwrite(download, FALSE);
    const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = download_folder(configured != nullptr ? std::optional<std::string>(configured) : std::nullopt,
                                         home_dir(process_environment()));
    if (!make_download_folder(folder)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    Result<std::string> path = free_download_path(folder, safe_download_name(suggested != nullptr ? suggested : ""));
    if (!path) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, path->c_str());
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    GCharPtr valid(g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size())));
    std::string name(valid.get());
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    name.erase(0, name.find_first_not_of('.'));
    if (name.empty()) name = UNNAMED;
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) dot = name.size();
    if (dot < name.size() && ends_with_tar(name.substr(0, dot))) dot -= 4;
    std::string numbered(name.substr(0, dot));
    numbered += " (" + std::to_string(n) + ")";
    numbered += name.substr(dot);
    return numbered;
}

std::string download_folder(const std::optional<std::string>& configured, const std::string& home) {
    if (configured && !configured->empty() && !is_home(*configured, home)) return *configured;
    return join_path(home, "Downloads");
}

Status make_download_folder(const std::string& folder) {
    std::string trimmed = without_trailing_slashes(folder);
    auto slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = trimmed.substr(0, slash);
        if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) return os_error(errno);
    }
    // mkdir() never follows a link at the last place: a link there makes it fail with
    // EEXIST, and the check below then looks at what the link points to.
    if (mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    struct stat info {};
    if (stat(trimmed.c_str(), &info) != 0) return os_error(errno);
    if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
    return {};
}

Result<std::string> free_download_path(const std::string& folder, std::string_view name) {
    for (unsigned n = 0; n <= MAX_NUMBER; ++n) {
        std::string path = join_path(folder, n == 0 ? std::string(name) : numbered_name(name, n));
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0) continue;
        if (errno != ENOENT) return os_error(errno);
        return path;
    }
    return os_error(EEXIST);
}

void route_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace platform::core
