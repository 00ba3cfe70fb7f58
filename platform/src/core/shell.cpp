// The application: build, run, exit, and the handle's lookups, paths and registries.
#include "core/core.h"
#include "core/exit.h"
#include "core/paths.h"

namespace platform {

namespace core {

void assert_main_thread(const ShellState& state) {
    if (!state.core->dispatcher.is_main_thread()) fatal("GTK was touched off the event-loop thread");
}

}  // namespace core

ShellState::Core::Core() : loop(g_main_loop_new(nullptr, FALSE)) {}

ShellState::Core::~Core() { g_main_loop_unref(loop); }

std::shared_ptr<core::WindowRecord> ShellState::Core::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    for (const auto& record : windows)
        if (record->label == label) return record;
    return nullptr;
}

ShellState::~ShellState() {
    if (!core) return;
    core->dispatcher.stop();
    // GTK objects may only go on the loop's thread; elsewhere they are left alone.
    if (core->dispatcher.is_main_thread()) {
        core::destroy_windows(*this);
        core::remove_tray_folder(*core);
    }
}

bool ShellState::is_local(const url::Url& url) const {
    return url.scheme == ASSET_SCHEME && url.host && *url.host == ASSET_HOST;
}

// ---- Builder ------------------------------------------------------------------------

Builder::Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder Builder::with_defaults() {
    Builder builder;
    builder.exit_signals_ = std::make_unique<ExitSignals>();
    return builder;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
    dispatcher_ = dispatcher;
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = hook;
    return *this;
}

namespace {

// The process's shared session-bus connection, which the tray's indicator library and
// others get from GLib. GLib ends the process with SIGTERM when the bus closes such a
// connection, unless told otherwise; it is told here, before anyone else can have the
// connection, and the reference is kept so that GLib hands out this same connection, and
// never a new one of the same default, for as long as the application lives. None
// without a session bus.
core::GObjectPtr<GDBusConnection> shared_session_bus() {
    auto bus = core::GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

}  // namespace

Result<App> Builder::build(ApplicationContext context) {
    core::GObjectPtr<GDBusConnection> session_bus = shared_session_bus();
    core::GErrorPtr error;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, core::GErrorOut(error)))
        return Error{core::message_of(error, "GTK could not be initialised")};

    auto state = std::make_shared<ShellState>();
    state->context = std::move(context);
    state->plugins = std::move(plugins_);
    state->dispatcher = dispatcher_;
    state->setup = setup_;
    state->core = std::make_unique<ShellState::Core>();
    state->core->session_bus = std::move(session_bus);
    if (exit_signals_) {
        // From here on a signal ends this application (one that came before, too).
        state->core->exit_signals = std::move(exit_signals_);
        state->core->exit_signals->deliver_to(state);
    }

    ShellHandle handle(state);
    for (const auto& plugin : state->plugins) {
        Status initialised = plugin->initialize(handle);
        if (!initialised) return initialised.take_error();
    }
    return App(state);
}

// ---- App ----------------------------------------------------------------------------

void App::run() {
    ShellState::Core& core = *state_->core;
    core::assert_main_thread(*state_);

    // The setup hook is the loop's first piece of work, so it runs once the loop is up;
    // an exit asked for before (a signal during the start) ends the loop without it.
    std::weak_ptr<ShellState> weak = state_;
    core.dispatcher.post([weak] {
        auto state = weak.lock();
        if (!state || state->setup == nullptr || core::exit_requested(*state)) return;
        App app(state);
        Status done = state->setup(app);
        if (!done) fatal("Failed to setup app: error encountered during setup hook: " + done.error().message);
    });

    // A loop asked to quit before it runs would not notice.
    if (!core::exit_requested(*state_)) g_main_loop_run(core.loop);

    // The end is this thread's: no exit request could have begun it before the loop
    // stopped taking requests, which only the end does.
    core::end_process(handle(), core.exit_code.value_or(0));
    fatal("the process was already ending");
}

// ---- ShellHandle --------------------------------------------------------------------

std::optional<Window> ShellHandle::get_window(std::string_view label) const {
    if (!state_->core->find_window(label)) return std::nullopt;
    return Window(state_, std::string(label));
}

std::vector<Window> ShellHandle::windows() const {
    std::vector<Window> found;
    std::lock_guard lock(state_->core->windows_mutex);
    for (const auto& record : state_->core->windows) found.emplace_back(state_, record->label);
    return found;
}

std::optional<TrayIcon> ShellHandle::tray_by_id(std::string_view id) const {
    std::lock_guard lock(state_->core->trays_mutex);
    for (const auto& record : state_->core->trays)
        if (record->id == id) return TrayIcon(state_, record->id);
    return std::nullopt;
}

void ShellHandle::exit(int code) const {
    std::weak_ptr<ShellState> weak = state_;
    bool posted = state_->core->dispatcher.post([weak, code] {
        if (auto state = weak.lock()) core::request_exit(*state, code);
    });
    if (!posted) core::end_process(*this, code);
}

void ShellHandle::cleanup_before_exit() const {
    ShellState::Core& core = *state_->core;
    if (core.cleaned_up.exchange(true)) return;
    for (const auto& plugin : state_->plugins) plugin->on_exit(*this);
    if (core.dispatcher.is_main_thread()) core::remove_tray_folder(core);
}

const ApplicationContext& ShellHandle::context() const { return state_->context; }

const std::optional<IconImage>& ShellHandle::default_window_icon() const {
    return state_->context.default_window_icon;
}

std::string ShellHandle::temp_dir() const { return core::temp_dir(core::process_environment()); }
std::string ShellHandle::config_dir() const { return core::config_dir(core::process_environment()); }
std::string ShellHandle::data_dir() const { return core::data_dir(core::process_environment()); }
std::string ShellHandle::runtime_dir() const { return core::runtime_dir(core::process_environment()); }
std::string ShellHandle::app_config_dir() const {
    return core::join_path(config_dir(), state_->context.settings.identifier);
}
std::string ShellHandle::app_data_dir() const {
    return core::join_path(data_dir(), state_->context.settings.identifier);
}

void ShellHandle::spawn(std::function<void()> task) const { state_->core->runtime.spawn(std::move(task)); }

void ShellHandle::run_on_main_thread(std::function<void()> fn) const {
    (void)state_->core->dispatcher.run_or_post(std::move(fn));
}

bool ShellHandle::is_main_thread() const { return state_->core->dispatcher.is_main_thread(); }

std::shared_ptr<void> ShellHandle::state_any(std::type_index type) const {
    std::lock_guard lock(state_->core->states_mutex);
    auto found = state_->core->states.find(type);
    return found != state_->core->states.end() ? found->second : nullptr;
}

void ShellHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(state_->core->states_mutex);
    // One value per type: the first registration stays.
    state_->core->states.emplace(type, std::move(value));
}

std::vector<std::pair<const ScopeLists*, TypeStore*>> ShellHandle::scopes_of(
    const std::vector<const CommandGrant*>& grants) const {
    std::vector<std::pair<const ScopeLists*, TypeStore*>> scopes;
    std::lock_guard lock(state_->authority_mutex);
    CommandAuthority& authority = state_->context.authority;
    for (const CommandGrant* grant : grants) {
        if (grant == nullptr || !grant->scope_id) continue;
        auto lists = authority.command_scope.find(*grant->scope_id);
        if (lists == authority.command_scope.end()) continue;
        auto& store = authority.scope_cache[*grant->scope_id];
        if (!store) store = std::make_unique<TypeStore>();
        scopes.emplace_back(&lists->second, store.get());
    }
    return scopes;
}

}  // namespace platform
