// The webview application shell: application, event loop, windows with their webview,
// menus, tray icons, the bridge's invocations, plugins, paths and the async runtime.
//
// Thread rules: ShellHandle, Window and TrayIcon may be used from any thread. A request
// made on the event-loop thread runs at once; from another thread it is posted to the
// event loop and runs there in posting order. Requests that answer a value (a title, a
// geometry read, a tooltip change) wait for the event loop's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/url.h"

namespace platform {

class App;
class Plugin;
class ShellHandle;
class Window;
class TrayIcon;
struct ShellState;  // the shell's own state, internal
class ExitSignals;  // internal

// ---- Bridge invocations -------------------------------------------------------------

// A read-only byte buffer filled by the bridge (memory-mapped, never copied again).
class Bytes {
public:
    Bytes() = default;
    Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
          int file_descriptor = -1)
        : owner_(std::move(owner)), data_(data), size_(size), file_descriptor_(file_descriptor) {}
    static Bytes copy_of(std::span<const std::uint8_t> data);
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    // A descriptor of a file that holds exactly these bytes from offset 0, kept open by
    // the owner, or -1. Lets a writer copy the bytes inside the kernel (sendfile).
    int file_descriptor() const { return file_descriptor_; }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int file_descriptor_ = -1;
};

// HTTP-style header map: names compared without regard to ASCII case, values are byte
// strings, a name may repeat (the first value counts).
class Headers {
public:
    void append(std::string name, std::string value);
    const std::string* get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct CommandRequest {
    std::variant<Bytes, nlohmann::json> body;  // raw bytes, or JSON
    Headers headers;
    bool is_raw() const { return body.index() == 0; }
};

// Answers the page exactly once; usable from any thread. A second answer is ignored.
// Copies share the one answer. When the last copy of an unanswered resolver goes away
// (a command that lost its call, a task dropped at exit), the call is rejected with the
// text given here, so that a page never waits for ever; the bridge gives
// "Command <name> not found".
class Resolver {
public:
    Resolver() = default;
    explicit Resolver(std::function<void(Result<nlohmann::json>)> answer, std::string unanswered = {});
    void resolve(nlohmann::json value) const;
    void reject(std::string message) const;
    void respond(Result<nlohmann::json> result) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct CommandGrant;

struct Invocation {
    std::string command;   // the full name as the page called it
    CommandRequest request;
    std::string window_label;
    std::string webview_label;
    Resolver resolver;
    std::vector<const CommandGrant*> grants;  // point into the authority, which lives on
    std::shared_ptr<ShellState> shell_state;  // the application the call was made to

    ShellHandle shell() const;  // a handle to that application
};

// Returns true when it took the call over (moving out of the invocation), false when it
// does not know the command; the bridge then answers "Command <name> not found".
using CommandDispatcher = bool (*)(Invocation& invocation);

// ---- Events -------------------------------------------------------------------------

struct MenuEvent {
    std::string id;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState button_state = ButtonState::Up;
    std::string id;
    double x = 0, y = 0;
    struct { double x = 0, y = 0, width = 0, height = 0; } rect;
};

struct PhysicalPosition { std::int32_t x = 0, y = 0; };
struct PhysicalSize { std::uint32_t width = 0, height = 0; };
struct MonitorInfo {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    // The part of the monitor that windows may take: the monitor less what panels and
    // docks reserve on it (the whole monitor when the window manager says nothing).
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
};

class WindowEvent {
public:
    enum class Kind { CloseRequested, Moved, Resized, Focused, Unfocused, ScaleFactorChanged, Destroyed };
    Kind kind() const { return kind_; }
    PhysicalPosition position() const { return position_; }  // Moved
    PhysicalSize size() const { return size_; }              // Resized
    // Only for CloseRequested: keeps the window open.
    void prevent_close() const;

    WindowEvent(Kind kind, PhysicalPosition position, PhysicalSize size, bool* veto)
        : kind_(kind), position_(position), size_(size), veto_(veto) {}

private:
    Kind kind_;
    PhysicalPosition position_;
    PhysicalSize size_;
    bool* veto_;
};
using WindowEventListener = std::function<void(const WindowEvent&)>;

// ---- Handles ------------------------------------------------------------------------

class ShellHandle {
public:
    ShellHandle clone() const { return *this; }

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

    // Asks the event loop to exit with the code (exit handlers of the plugins run first).
    // When the loop is gone, runs the clean-up and exits the process at once; when the
    // process is already ending, the end goes on as it is (see App::run).
    void exit(int code) const;
    // The clean-up before exit (plugins' exit handlers), for exits outside the loop.
    void cleanup_before_exit() const;

    const ApplicationContext& context() const;
    const std::optional<IconImage>& default_window_icon() const;

    // Path resolver.
    std::string temp_dir() const;       // TMPDIR unchanged when set (even empty), else "/tmp"
    std::string config_dir() const;     // XDG_CONFIG_HOME when absolute, else $HOME/.config
    std::string data_dir() const;       // XDG_DATA_HOME when absolute, else $HOME/.local/share
    std::string runtime_dir() const;    // XDG_RUNTIME_DIR, else temp_dir()
    std::string app_config_dir() const; // config_dir()/identifier
    std::string app_data_dir() const;   // data_dir()/identifier

    // The shell's async runtime: a multi-threaded pool created on first use.
    void spawn(std::function<void()> task) const;

    // Runs fn on the event-loop thread (at once when already there). Posting order holds.
    void run_on_main_thread(std::function<void()> fn) const;
    bool is_main_thread() const;

    // Plugin state, one value per type, registered by plugins at initialisation.
    template <class T>
    std::shared_ptr<T> state() const { return std::static_pointer_cast<T>(state_any(typeid(T))); }
    template <class T>
    void manage(std::shared_ptr<T> value) const { manage_any(typeid(T), std::move(value)); }

    // The scope lists of the call's grants (for commands whose grants carry scope ids),
    // and the store in which the plugin keeps what it derives from each.
    std::vector<std::pair<const ScopeLists*, TypeStore*>> scopes_of(
        const std::vector<const CommandGrant*>& grants) const;

    explicit ShellHandle(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}
    ShellState& internal() const { return *state_; }

private:
    std::shared_ptr<void> state_any(std::type_index type) const;
    void manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<ShellState> state_;
};

inline ShellHandle Invocation::shell() const { return ShellHandle(shell_state); }

class Window {
public:
    const std::string& label() const { return label_; }
    ShellHandle shell() const;

    Status show() const;
    Status hide() const;
    Status unminimize() const;
    Status set_focus() const;
    Status eval(std::string script) const;
    Status navigate(const url::Url& url) const;
    Result<std::string> title() const;
    Result<std::string> url() const;  // the webview's current address
    // When the webview's last load failed and the engine's error page stands in its place
    // (which has nothing of its own to reload): the address that loads the page again.
    // That is the failed address, or, when the engine refuses that address whatever
    // happens (a scheme it cannot load), the page that was shown before it. Empty while
    // the last load succeeded.
    Result<std::optional<url::Url>> address_to_retry() const;

    // Geometry and state, in physical pixels, as the window-state plugin needs them.
    Result<PhysicalSize> inner_size() const;
    Result<PhysicalPosition> outer_position() const;
    Result<double> scale_factor() const;
    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<bool> is_decorated() const;
    Status set_decorations(bool decorated) const;
    Status set_position(PhysicalPosition position) const;
    Status set_size(PhysicalSize inner) const;
    Status maximize() const;
    Status set_fullscreen(bool fullscreen) const;
    Result<std::vector<MonitorInfo>> available_monitors() const;

    // Registers a listener for this window's events (a message to the event loop).
    Status on_window_event(WindowEventListener listener) const;

    Window(std::shared_ptr<ShellState> state, std::string label)
        : state_(std::move(state)), label_(std::move(label)) {}

private:
    std::shared_ptr<ShellState> state_;
    std::string label_;
};

class TrayIcon {
public:
    const std::string& id() const { return id_; }
    ShellHandle shell() const;
    Status set_tooltip(std::optional<std::string> tooltip) const;

    TrayIcon(std::shared_ptr<ShellState> state, std::string id)
        : state_(std::move(state)), id_(std::move(id)) {}

private:
    std::shared_ptr<ShellState> state_;
    std::string id_;
};

// ---- Builders -----------------------------------------------------------------------

class MenuItem {
public:
    // Created on the event-loop thread (posted there and awaited from other threads).
    static Result<MenuItem> create(const ShellHandle& shell, std::string id, std::string label,
                                   bool enabled, std::optional<std::string> accelerator);
    const std::string& id() const { return id_; }

    struct Native;  // internal
    std::shared_ptr<Native> native() const { return native_; }

private:
    MenuItem(std::string id, std::shared_ptr<Native> native) : id_(std::move(id)), native_(std::move(native)) {}
    std::string id_;
    std::shared_ptr<Native> native_;
};

class Menu {
public:
    static Result<Menu> with_items(const ShellHandle& shell, const std::vector<const MenuItem*>& items);

    struct Native;  // internal
    std::shared_ptr<Native> native() const { return native_; }

private:
    explicit Menu(std::shared_ptr<Native> native) : native_(std::move(native)) {}
    std::shared_ptr<Native> native_;
};

using MenuEventHandler = void (*)(const ShellHandle& shell, const MenuEvent& event);
using TrayIconEventHandler = void (*)(const TrayIcon& tray, const TrayIconEvent& event);

// On this platform a tray icon is an application indicator with the id "tovira-tray-"
// followed by the tray id. Its image goes to the indicator as a PNG file in a folder of
// the process under runtime_dir(). The indicator reports no pointer events, so the tray
// icon event handler is kept but never called; it shows no tooltip, so set_tooltip keeps
// the text only; it always opens its menu on a click, whatever show_menu_on_left_click.
// Menu accelerators are not shown.
class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
    TrayIconBuilder& icon(IconImage icon) { icon_ = std::move(icon); return *this; }
    TrayIconBuilder& tooltip(std::string tooltip) { tooltip_ = std::move(tooltip); return *this; }
    TrayIconBuilder& menu(const Menu& menu) { menu_ = menu; return *this; }
    TrayIconBuilder& show_menu_on_left_click(bool show) { show_menu_on_left_click_ = show; return *this; }
    TrayIconBuilder& on_menu_event(MenuEventHandler handler) { on_menu_ = handler; return *this; }
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler) { on_tray_ = handler; return *this; }
    Result<TrayIcon> build(const ShellHandle& shell);

private:
    std::string id_;
    std::optional<IconImage> icon_;
    std::optional<std::string> tooltip_;
    std::optional<Menu> menu_;
    bool show_menu_on_left_click_ = true;
    MenuEventHandler on_menu_ = nullptr;
    TrayIconEventHandler on_tray_ = nullptr;
};

// A request for a new window never opens one: every answer is taken as Deny.
enum class NewWindowDecision { Allow, Create, Deny };

// The features the web engine proposes for a new window; released with the object.
class NewWindowFeatures {
public:
    explicit NewWindowFeatures(std::shared_ptr<void> native = {}) : native_(std::move(native)) {}

private:
    std::shared_ptr<void> native_;
};

using NavigationHook = std::function<bool(const url::Url& url)>;
using NewWindowHook = std::function<NewWindowDecision(const url::Url& url, NewWindowFeatures features)>;

class WindowBuilder {
public:
    // The address is loaded as a remote address, not as a path among the assets.
    WindowBuilder(const ShellHandle& shell, std::string label, url::Url url);
    WindowBuilder& title(std::string title) { title_ = std::move(title); return *this; }
    WindowBuilder& inner_size(double width, double height) { width_ = width; height_ = height; return *this; }
    WindowBuilder& min_inner_size(double width, double height) { min_width_ = width; min_height_ = height; return *this; }
    WindowBuilder& center() { center_ = true; return *this; }
    WindowBuilder& disable_drag_drop_handler() { drag_drop_ = false; return *this; }
    WindowBuilder& icon(IconImage icon) { icon_ = std::move(icon); return *this; }
    WindowBuilder& on_navigation(NavigationHook hook) { on_navigation_ = std::move(hook); return *this; }
    WindowBuilder& on_new_window(NewWindowHook hook) { on_new_window_ = std::move(hook); return *this; }
    // Creates the window hidden, with its webview; plugins see it before this returns.
    Result<Window> build();

private:
    ShellHandle shell_;
    std::string label_;
    url::Url url_;
    std::string title_;
    double width_ = 800, height_ = 600;
    std::optional<double> min_width_, min_height_;
    bool center_ = false;
    bool drag_drop_ = true;
    std::optional<IconImage> icon_;
    NavigationHook on_navigation_;
    NewWindowHook on_new_window_;
};

// ---- Plugins ------------------------------------------------------------------------

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called once while the application is built, in registration order.
    virtual Status initialize(const ShellHandle& shell) { (void)shell; return {}; }
    // Scripts injected at document start into every frame of every webview.
    virtual std::vector<std::string> page_scripts() const { return {}; }
    // Called inside WindowBuilder::build, after creation and before build returns.
    virtual void on_window_created(const Window& window) { (void)window; }
    virtual void on_window_event(const Window& window, const WindowEvent& event) { (void)window; (void)event; }
    // Any plugin may still refuse a navigation that the window's hook let through.
    virtual bool on_navigation(const Window& window, const url::Url& url) { (void)window; (void)url; return true; }
    // A page command "plugin:<name>|<command>" that admission let through, on the
    // event-loop thread. Returns false when the plugin does not serve the command.
    virtual bool handle_command(const std::string& command, Invocation& invocation) {
        (void)command; (void)invocation; return false;
    }
    // When the application exits, on the event-loop thread, in registration order.
    virtual void on_exit(const ShellHandle& shell) { (void)shell; }
};

using SetupHook = Status (*)(App& app);

class App {
public:
    ShellHandle handle() const { return ShellHandle(state_); }
    // Runs the event loop on this thread; calls the setup hook once when the loop is
    // ready, unless an exit was asked for first; ends the process with the loop's exit
    // code once the plugins' exit handlers have run. The process ends without running
    // static destructors or atexit handlers, since other threads still run.
    [[noreturn]] void run();

    explicit App(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<ShellState> state_;
};

class Builder {
public:
    // The shell's defaults include ending the application on SIGTERM, SIGINT and SIGHUP
    // as exit(0) does. They are watched from this call on, so make it before the
    // program starts any thread.
    static Builder with_defaults();
    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(CommandDispatcher dispatcher);
    Builder& setup(SetupHook hook);
    // Initialises GTK and the plugins (in registration order) and returns the application.
    Result<App> build(ApplicationContext context);

    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

private:
    Builder();
    std::unique_ptr<ExitSignals> exit_signals_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    CommandDispatcher dispatcher_ = nullptr;
    SetupHook setup_ = nullptr;
};

}  // namespace platform
