// The core's part of the shell state: the event loop, the window and tray tables, the
// web context, the plugin states and the async runtime.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/dispatcher.h"
#include "core/dynamic_library.h"
#include "core/gobject.h"
#include "core/runtime.h"
#include "shell_state.h"

namespace platform {

namespace core {

// A load of the webview that failed, leaving the engine's error page in its place.
struct LoadFailure {
    std::string address;
    // The engine refuses the address itself (a scheme it cannot load, say): loading it
    // again can only fail the same way.
    bool refused = false;
    // The error page, a load of its own, has not been committed yet.
    bool error_page_pending = true;
};

struct WindowRecord {
    std::string label;
    GObjectPtr<GtkWidget> window;
    GObjectPtr<WebKitWebView> webview;
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    // Touched on the event-loop thread only.
    std::vector<WindowEventListener> listeners;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
    // What the webview's loads left: the address of the last page that loaded, and the
    // last load when it failed.
    std::string page_address;
    std::optional<LoadFailure> load_failure;
};

// The application-indicator library's entry points that the tray uses.
struct IndicatorApi {
    DynamicLibrary library;
    GObject* (*new_with_path)(const char* id, const char* icon_name, int category,
                              const char* icon_theme_path) = nullptr;
    void (*set_status)(GObject* indicator, int status) = nullptr;
    void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
};

struct TrayRecord {
    std::string id;
    GObjectPtr<GObject> indicator;
    std::shared_ptr<Menu::Native> menu;
    MenuEventHandler on_menu = nullptr;
    // The indicator reports no pointer events; the handler is kept all the same.
    TrayIconEventHandler on_tray = nullptr;
    std::optional<std::string> tooltip;  // guarded by the tray table's lock
};

void assert_main_thread(const ShellState& state);

}  // namespace core

struct ShellState::Core {
    core::MainDispatcher dispatcher;  // made on the thread that builds the application
    GMainLoop* loop = nullptr;
    // Main thread only.
    std::optional<int> exit_code;
    std::unique_ptr<ExitSignals> exit_signals;
    std::atomic<bool> cleaned_up{false};
    // The thread that ends the process, once one has begun to (core/exit.h).
    std::atomic<std::thread::id> ending_thread{};

    mutable std::mutex windows_mutex;
    std::vector<std::shared_ptr<core::WindowRecord>> windows;  // creation order

    mutable std::mutex trays_mutex;
    std::vector<std::shared_ptr<core::TrayRecord>> trays;  // creation order

    mutable std::mutex states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    core::WorkerPool runtime;

    // The shared session-bus connection, kept so that its closing never ends the process.
    core::GObjectPtr<GDBusConnection> session_bus;

    // Main thread only.
    core::GObjectPtr<WebKitWebContext> web_context;
    std::optional<core::IndicatorApi> indicator;
    std::string tray_folder;         // made with the first tray icon, removed at exit
    std::vector<std::string> tray_files;
    unsigned tray_icon_serial = 0;

    Core();
    ~Core();

    std::shared_ptr<core::WindowRecord> find_window(std::string_view label) const;
};

namespace core {
// Removes the tray icon files and their folder (main thread).
void remove_tray_folder(ShellState::Core& core);
// Closes the windows while the state is taken down (main thread).
void destroy_windows(ShellState& state);
}  // namespace core

}  // namespace platform
