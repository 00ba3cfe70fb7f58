// Handlers through which the user reaches the window once it is up: closing only hides
// it, the tray menu brings it back, reloads it or quits.
#include "tovira.h"

void show_main_window(const platform::ShellHandle& app) {
    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

void on_tray_menu_event(const platform::ShellHandle& app, const platform::MenuEvent& event) {
    if (event.id == "ouvrir") {
        show_main_window(app);
    } else if (event.id == "recharger") {
        if (auto window = app.get_window(MAIN_WINDOW_LABEL)) {
            // After a failed load the window shows the engine's error page, which has
            // nothing to reload: the page is loaded again instead.
            if (auto retry = window->address_to_retry(); retry && *retry)
                (void)window->navigate(**retry);
            else
                (void)window->eval("window.location.reload()");
        }
        show_main_window(app);
    } else if (event.id == "quitter") {
        app.exit(0);
    }
}

void on_tray_pointer_event(const platform::TrayIcon& tray, const platform::TrayIconEvent& event) {
    using Event = platform::TrayIconEvent;
    if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
        event.button_state == Event::ButtonState::Up)
        show_main_window(tray.shell());
}

void on_main_window_event(const platform::ShellHandle& app, const platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->hide();
}

void on_second_instance(const platform::ShellHandle& app, std::vector<std::string> argv,
                        std::string cwd) {
    show_main_window(app);
    // A second start only brings the window forward; what it sent is never read.
    argv.clear();
    cwd.clear();
}
