// The setup step: runs once on the event-loop thread when the loop is ready.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <glib.h>

#include "tovira.h"

namespace {

// Removes everything inside the open directory dir_fd without following any symbolic
// link: links are unlinked as links, sub-folders are opened relative to their parent
// with O_NOFOLLOW, so a link swapped in meanwhile cannot redirect the removal.
void remove_directory_contents(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) continue;
        int child = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        remove_directory_contents(child);
        unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

// Removes the folder tree at path; a symbolic link there is removed as a link and its
// target is left alone. Failures are ignored.
void remove_tree_no_follow(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_directory_contents(fd);
    rmdir(path.c_str());
}

}  // namespace

std::string start_url() {
    const char* value = std::getenv("TOVIRA_URL");
    if (value != nullptr && g_utf8_validate(value, -1, nullptr)) return value;
    return std::string(DEFAULT_URL_TEXT);
}

platform::Status setup_app(platform::App& app) {
    platform::ShellHandle handle = app.handle().clone();

    remove_tree_no_follow(documents_dir(handle));

    auto ouvrir = platform::MenuItem::create(handle, "ouvrir", "Ouvrir Tovira", true, std::nullopt);
    if (!ouvrir) return ouvrir.take_error();
    auto recharger = platform::MenuItem::create(handle, "recharger", "Recharger", true, std::nullopt);
    if (!recharger) return recharger.take_error();
    auto quitter = platform::MenuItem::create(handle, "quitter", "Quitter", true, std::nullopt);
    if (!quitter) return quitter.take_error();

    auto menu = platform::Menu::with_items(handle, {&*ouvrir, &*recharger, &*quitter});
    if (!menu) return menu.take_error();

    const auto& icon = handle.default_window_icon();
    if (!icon) platform::fatal("the application context holds no default window icon");
    auto tray = platform::TrayIconBuilder(std::string(TRAY_ICON_ID))
                    .icon(*icon)
                    .tooltip("Tovira")
                    .menu(*menu)
                    .show_menu_on_left_click(false)
                    .on_menu_event(on_tray_menu_event)
                    .on_tray_icon_event(on_tray_pointer_event)
                    .build(handle);
    if (!tray) return tray.take_error();

    auto parsed = [] {
        std::string text = start_url();
        return platform::url::parse(text);
    }();
    if (!parsed) platform::fatal("TOVIRA_URL invalide: " + parsed.error().message);
    std::string allowed_host = parsed->hostname();

    NavigationPolicy navigation_policy{handle.clone(), allowed_host};
    NavigationPolicy new_window_policy{handle.clone(), std::move(allowed_host)};
    auto window =
        platform::WindowBuilder(handle, std::string(MAIN_WINDOW_LABEL), std::move(*parsed))
            .title("Tovira")
            .inner_size(MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT)
            .min_inner_size(MAIN_WINDOW_MIN_WIDTH, MAIN_WINDOW_MIN_HEIGHT)
            .center()
            .disable_drag_drop_handler()
            .on_navigation([policy = std::move(navigation_policy)](const platform::url::Url& url) {
                return on_navigation_request(policy, url);
            })
            .on_new_window([policy = std::move(new_window_policy)](const platform::url::Url& url,
                                                                   platform::NewWindowFeatures features) {
                return on_new_window_request(policy, url, std::move(features));
            })
            .build();
    if (!window) return window.take_error();

    (void)window->on_window_event([listener_app = handle.clone()](const platform::WindowEvent& event) {
        on_main_window_event(listener_app, event);
    });

    if (auto shown = window->show(); !shown) return shown;

    try {
        std::thread(unread_watcher, handle.clone()).detach();
    } catch (const std::system_error&) {
        platform::fatal("failed to spawn thread");
    }
    return {};
}
