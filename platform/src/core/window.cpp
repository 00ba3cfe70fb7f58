// Windows with their webview: creation, requests from any thread, events, navigation.
#include <algorithm>
#include <cmath>

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/icon.h"
#include "core/web_context.h"

namespace platform {
namespace {

using core::WindowRecord;

// What a signal handler needs to find its window again; freed with the connection.
struct SignalContext {
    // Weak, because the state owns the window records and through them the widgets whose
    // connections own this object.
    std::weak_ptr<ShellState> state;
    std::string label;
};

template <class Instance>
void connect(Instance* instance, const char* signal, GCallback handler, ShellState& state, const std::string& label) {
    // Each connection gets a context of its own, so ending one connection does not affect the
    // others.
    g_signal_connect_data(
        instance, signal, handler, new SignalContext{state.weak_from_this(), label},
        +[](gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); }, GConnectFlags{});
}

// At least 1, since set_position and set_size divide by this value.
int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

std::int32_t to_physical(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }
std::uint32_t to_physical_size(int logical, int scale) {
    // A negative size becomes 0 before the cast; otherwise -1 would turn into 4294967295. A width
    // of 800 at scale 2 gives 1600.
    return static_cast<std::uint32_t>(std::max(0, logical)) * static_cast<std::uint32_t>(scale);
}

// Hands an event to the window's listeners, then to every plugin.
void emit(ShellState& state, const std::string& label, WindowEvent::Kind kind, PhysicalPosition position = {},
          PhysicalSize size = {}, bool* veto = nullptr) {
    std::vector<WindowEventListener> listeners;
    // The listeners are copied because one of them may add another or close the window while the
    // loop runs. If the window is no longer in the list, its listeners are skipped and the plugins
    // still hear the event.
    if (auto record = state.core->find_window(label)) listeners = record->listeners;
    WindowEvent event(kind, position, size, veto);
    for (const auto& listener : listeners) listener(event);
    Window window(state.shared_from_this(), label);
    for (const auto& plugin : state.plugins) plugin->on_window_event(window, event);
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    // Without a state there is nobody to ask, and FALSE lets GTK close the window in its usual
    // way.
    if (!state) return FALSE;
    bool veto = false;
    // Listeners and plugins share this one flag. prevent_close can only set it, so a single
    // refusal is enough and a later listener cannot take it back.
    emit(*state, context->label, WindowEvent::Kind::CloseRequested, {}, {}, &veto);
    if (!veto) gtk_widget_destroy(widget);
    // TRUE stops GTK's own handling, which would destroy the window even after a refusal. When
    // nobody refused, the line above has already destroyed it and on_destroy has run.
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    if (!state) return;
    // The event goes out while the record is still in the list, so that listeners can be found and
    // can still name the window.
    emit(*state, context->label, WindowEvent::Kind::Destroyed);
    std::shared_ptr<WindowRecord> removed;
    {
        std::lock_guard lock(state->core->windows_mutex);
        auto& windows = state->core->windows;
        auto found = std::find_if(windows.begin(), windows.end(),
                                  [&](const auto& record) { return record->label == context->label; });
        if (found != windows.end()) {
            // The record is moved out under the lock but released after it, when removed leaves
            // the function. Whatever its destruction sets off therefore does not run with
            // windows_mutex held.
            removed = std::move(*found);
            windows.erase(found);
        }
    }
}

// GTK sends one event for both moves and resizes, so the last known values decide what is
// reported. The first event finds neither value and reports both. Comparison is in physical
// pixels: a logical width of 800 that goes from scale 1 to 2 counts as a change from 800 to 1600.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    if (!state) return FALSE;
    auto record = state->core->find_window(context->label);
    if (!record) return FALSE;
    int scale = scale_of(widget);
    int x = 0, y = 0;
    // The position is asked of the window, not taken from the event, which gives the same measure
    // as outer_position.
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    PhysicalPosition position{to_physical(x, scale), to_physical(y, scale)};
    PhysicalSize size{to_physical_size(event->width, scale), to_physical_size(event->height, scale)};
    bool moved = !record->last_position || record->last_position->x != position.x ||
                 record->last_position->y != position.y;
    bool resized =
        !record->last_size || record->last_size->width != size.width || record->last_size->height != size.height;
    // Both values are stored before anything is emitted, so an event caused by a listener is
    // compared with the new state and not reported twice.
    record->last_position = position;
    record->last_size = size;
    if (moved) emit(*state, context->label, WindowEvent::Kind::Moved, position, {});
    if (resized) emit(*state, context->label, WindowEvent::Kind::Resized, {}, size);
    return FALSE;  // GTK needs the event too, to size its widgets
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (auto state = context->state.lock()) emit(*state, context->label, WindowEvent::Kind::Focused);
    // FALSE lets GTK go on with its own focus handling; the same holds for on_focus_out.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (auto state = context->state.lock()) emit(*state, context->label, WindowEvent::Kind::Unfocused);
    return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    // The event carries no value; a listener that needs the new factor asks scale_factor.
    if (auto state = context->state.lock()) emit(*state, context->label, WindowEvent::Kind::ScaleFactorChanged);
}

// The window's hook, then every plugin, may refuse. An address the parser rejects is
// not ours to judge and goes through.
bool allows_navigation(ShellState& state, const std::string& label, const char* uri) {
    if (uri == nullptr) return true;
    auto parsed = url::parse(uri);
    if (!parsed) return true;
    auto record = state.core->find_window(label);
    // The first refusal ends the search: when the window's hook says no, no plugin is asked, and
    // plugins after a refusing one do not hear of the address.
    if (record && record->on_navigation && !record->on_navigation(*parsed)) return false;
    Window window(state.shared_from_this(), label);
    for (const auto& plugin : state.plugins)
        if (!plugin->on_navigation(window, *parsed)) return false;
    return true;
}

// A request for a new window never opens one: the hook hears of it once, after the web
// engine's signal has returned, and an address that does not parse is dropped.
void hand_to_new_window_hook(ShellState& state, const std::string& label, const char* uri) {
    if (uri == nullptr) return;
    auto parsed = url::parse(uri);
    if (!parsed) return;
    std::weak_ptr<ShellState> weak = state.weak_from_this();
    (void)state.core->dispatcher.post([weak, label, target = std::move(parsed).value()] {
        // The closure holds the state weakly and looks the window up again, because either may be
        // gone by the time the loop reaches it. The request is then dropped.
        auto shared = weak.lock();
        if (!shared) return;
        auto record = shared->core->find_window(label);
        if (record && record->on_new_window) (void)record->on_new_window(target, NewWindowFeatures{});
    });
}

// Failures after which the page stays as it was, with no error page: a load cancelled
// (by another one, mostly) or handed over to something else, such as a download.
bool leaves_the_page(const GError* error) {
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The engine's refusals of an address, as against failures of the network on the way.
bool refuses_the_address(const GError* error) {
    // The whole policy domain counts as a refusal, so on_load_failed must first sort out the
    // interrupted load with leaves_the_page. An unknown protocol gives true, a host that cannot be
    // reached gives false; address_to_retry depends on this difference.
    return error->domain == WEBKIT_POLICY_ERROR ||
           g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    // Loads that leave the page as it was are not recorded, so an earlier failure, if there is
    // one, stays in place.
    if (!state || error == nullptr || failing_uri == nullptr || leaves_the_page(error)) return FALSE;
    if (auto record = state->core->find_window(context->label))
        record->load_failure = core::LoadFailure{failing_uri, refuses_the_address(error)};
    return FALSE;  // the engine shows its error page
}

// The engine shows its error page as a load of its own, under the failed address, after
// it has reported the failure; any other commit is a page that loaded.
void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    // A commit is the point at which the new content replaces the old page; the other load events
    // change nothing here.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    if (!state) return;
    auto record = state->core->find_window(context->label);
    if (!record) return;
    const char* uri = webkit_web_view_get_uri(webview);
    std::string address = uri != nullptr ? uri : "";
    auto& failure = record->load_failure;
    // Say page A is shown and B fails. The first commit under B is the error page: the pending
    // mark is cleared, the failure stays and page_address is still A. If a retry of B then loads,
    // the mark is no longer set, so the failure is dropped and page_address becomes B.
    if (failure && failure->error_page_pending && failure->address == address) {
        failure->error_page_pending = false;
        return;
    }
    failure.reset();
    record->page_address = std::move(address);
}

// The result belongs to the request inside the action and must be copied if it is to outlive it. A
// missing action or request gives null, which allows_navigation lets through and
// hand_to_new_window_hook ignores.
const char* request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto state = context->state.lock();
    if (!state) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        const char* uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
        if (allows_navigation(*state, context->label, uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        // TRUE tells the engine that the decision has been answered here. Other kinds, such as the
        // one for a response, reach the FALSE at the end and get the engine's default.
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        const char* uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
        // The address is copied before the decision is answered, since its memory belongs to the
        // decision. A null address is passed on as null, not as an empty string.
        std::string target = uri != nullptr ? uri : "";
        // Ignored, the engine never goes on to "create" for this request, so the hook
        // is called once.
        webkit_policy_decision_ignore(decision);
        hand_to_new_window_hook(*state, context->label, uri != nullptr ? target.c_str() : nullptr);
        return TRUE;
    }
    return FALSE;
}

// window.open() from a script comes here without a new-window policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (auto state = context->state.lock()) hand_to_new_window_hook(*state, context->label, request_uri(action));
    // Null tells the engine that no webview was made, so the script gets no window.
    return nullptr;
}

// Works in logical pixels, like gtk_window_move. In a work area at 0,27 of 1920 by 1053, a window
// of 800 by 600 goes to 560,253. One 2400 wide would come out at -240 and is put at 0.
void center_on_primary_monitor(GtkWindow* window, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor, so the first one is taken. With no monitor at all the
    // window is left where the window manager puts it.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // The window manager puts the frame where asked, so the top left stays on screen.
    int x = std::max(area.x, area.x + (area.width - width) / 2);
    int y = std::max(area.y, area.y + (area.height - height) / 2);
    gtk_window_move(window, x, y);
}

WebKitWebView* make_webview(ShellState& state) {
    core::assert_main_thread(state);
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    for (const auto& plugin : state.plugins) {
        for (const std::string& source : plugin->page_scripts()) {
            // The scripts run in every frame, before the page's own scripts. The two null lists
            // set no limit on the addresses they apply to.
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(scripts, script);
            // The content manager took a reference of its own when the script was added.
            webkit_user_script_unref(script);
        }
    }
    // A webview accepts its context only while it is being constructed, so the context is passed
    // here and not set later.
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core::web_context(state),
                                                 "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);  // the webview holds it
    return webview;
}

Error window_missing(const std::string& label) { return Error{"no window with the label \"" + label + "\""}; }

// A request answered with a value: waits for the event loop when called elsewhere.
template <class T, class F>
Result<T> read(const std::shared_ptr<ShellState>& state, const std::string& label, F body) {
    // The closure looks the window up when it runs, because the window may have closed while the
    // call was waiting. State and label are copied into it.
    return state->core->dispatcher.call<T>([state, label, body]() -> Result<T> {
        auto record = state->core->find_window(label);
        if (!record) return window_missing(label);
        return body(*record);
    });
}

// A request without an answer: carried out at once on the event-loop thread, else posted
// (its outcome is then not waited for).
template <class F>
Status request(const std::shared_ptr<ShellState>& state, const std::string& label, F body) {
    // The two paths report different things. On the loop's thread a missing window is an error;
    // from another thread success means only that the work was posted, and a window that has
    // closed by then is passed over without a word.
    core::MainDispatcher& dispatcher = state->core->dispatcher;
    if (dispatcher.is_main_thread()) {
        auto record = state->core->find_window(label);
        if (!record) return window_missing(label);
        body(*record);
        return {};
    }
    bool posted = dispatcher.post([state, label, body] {
        if (auto record = state->core->find_window(label)) body(*record);
    });
    if (!posted) return Error{"the event loop is not running"};
    return {};
}

GtkWindow* gtk_window_of(const WindowRecord& record) { return GTK_WINDOW(record.window.get()); }

GdkWindowState gdk_state_of(const WindowRecord& record) {
    GdkWindow* surface = gtk_widget_get_window(record.window.get());
    // A window has no GDK surface until it is realized. It then counts as having no state flags,
    // so it is neither minimized nor fullscreen.
    return surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
}

}  // namespace

void WindowEvent::prevent_close() const {
    // Of the events sent here, only CloseRequested carries a veto, so the call has no effect on
    // the others. The pointer leads to a local variable of on_delete, so it must be called while
    // the event is being delivered, not from a kept copy.
    if (veto_ != nullptr) *veto_ = true;
}

// ---- WindowBuilder ------------------------------------------------------------------

WindowBuilder::WindowBuilder(const ShellHandle& shell, std::string label, url::Url url)
    : shell_(shell), label_(std::move(label)), url_(std::move(url)) {}

Result<Window> WindowBuilder::build() {
    std::shared_ptr<ShellState> state = shell_.internal().shared_from_this();
    // The closure uses the builder through this, so the builder must live until call returns. The
    // label test and the adding of the record run in one go on the loop's thread.
    return state->core->dispatcher.call<Window>([this, state]() -> Result<Window> {
        if (state->core->find_window(label_)) return Error{"a window with the label \"" + label_ + "\" already exists"};

        auto record = std::make_shared<WindowRecord>();
        record->label = label_;
        record->on_navigation = on_navigation_;
        record->on_new_window = on_new_window_;
        // GTK itself owns the first reference of a toplevel window, so retain adds one for the
        // record.
        record->window = core::GObjectPtr<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        GtkWindow* window = gtk_window_of(*record);
        gtk_widget_set_name(record->window.get(), label_.c_str());
        // The role names the window to the window manager and to anyone looking at it.
        gtk_window_set_role(window, label_.c_str());
        gtk_window_set_title(window, title_.c_str());

        int width = static_cast<int>(std::lround(width_));
        int height = static_cast<int>(std::lround(height_));
        gtk_window_set_default_size(window, width, height);
        // When only one minimum is set, the other is passed as 0.
        if (min_width_ || min_height_) {
            GdkGeometry geometry{};
            geometry.min_width = static_cast<int>(std::lround(min_width_.value_or(0)));
            geometry.min_height = static_cast<int>(std::lround(min_height_.value_or(0)));
            gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }

        const std::optional<IconImage>& icon = icon_ ? icon_ : state->context.default_window_icon;
        if (icon) {
            // A malformed icon is passed over and the window opens without it, whereas a tray icon
            // with such an image fails to build.
            if (auto pixbuf = core::pixbuf_of(*icon)) gtk_window_set_icon(window, pixbuf.get());
        }
        if (center_) center_on_primary_monitor(window, width, height);

        record->webview = core::GObjectPtr<WebKitWebView>::retain(make_webview(*state));
        WebKitWebView* webview = record->webview.get();
        // Window and webview share the label. With drag-and-drop handling off nothing
        // more is attached: the web engine's own handling stays as it is.
        bridge::attach_webview(*state, webview, label_, label_);
        // Only the webview is shown here. The window itself stays hidden until something presents
        // it, as Window::show does.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
        gtk_widget_show(GTK_WIDGET(webview));

        // The handlers are connected before the load starts, so that even the first address passes
        // through on_decide_policy and its failure or commit is recorded.
        connect(window, "delete-event", G_CALLBACK(on_delete), *state, label_);
        connect(window, "destroy", G_CALLBACK(on_destroy), *state, label_);
        connect(window, "configure-event", G_CALLBACK(on_configure), *state, label_);
        connect(window, "focus-in-event", G_CALLBACK(on_focus_in), *state, label_);
        connect(window, "focus-out-event", G_CALLBACK(on_focus_out), *state, label_);
        connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), *state, label_);
        connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), *state, label_);
        connect(webview, "create", G_CALLBACK(on_create), *state, label_);
        connect(webview, "load-failed", G_CALLBACK(on_load_failed), *state, label_);
        connect(webview, "load-changed", G_CALLBACK(on_load_changed), *state, label_);

        {
            // The record must be in the list before the load as well, because the handlers find it
            // there by its label.
            std::lock_guard lock(state->core->windows_mutex);
            state->core->windows.push_back(record);
        }
        webkit_web_view_load_uri(webview, url_.href().c_str());

        Window handle(state, label_);
        // Plugins are called when the window can already be found by its label, so they may use
        // the handle at once.
        for (const auto& plugin : state->plugins) plugin->on_window_created(handle);
        return handle;
    });
}

// ---- Window -------------------------------------------------------------------------

ShellHandle Window::shell() const { return ShellHandle(state_); }

Status Window::show() const {
    // Presenting shows a hidden window and also raises one that is already visible.
    return request(state_, label_, [](WindowRecord& record) { gtk_window_present(gtk_window_of(record)); });
}

Status Window::hide() const {
    // A hidden window keeps its record and its page, and show brings it back.
    return request(state_, label_, [](WindowRecord& record) { gtk_widget_hide(record.window.get()); });
}

Status Window::unminimize() const {
    return request(state_, label_, [](WindowRecord& record) { gtk_window_deiconify(gtk_window_of(record)); });
}

Status Window::set_focus() const {
    return request(state_, label_, [](WindowRecord& record) {
        gtk_window_present_with_time(gtk_window_of(record), GDK_CURRENT_TIME);
    });
}

Status Window::eval(std::string script) const {
    return request(state_, label_, [script = std::move(script)](WindowRecord& record) {
        // No callback is given, so neither the script's result nor an error in it is reported. The
        // length is passed along, so the text need not be measured.
        webkit_web_view_evaluate_javascript(record.webview.get(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

Status Window::navigate(const url::Url& url) const {
    // The address is turned into a string before posting, so the caller's url may go away. The
    // load passes through on_decide_policy like any other, and the hooks may refuse it.
    return request(state_, label_, [address = url.href()](WindowRecord& record) {
        webkit_web_view_load_uri(record.webview.get(), address.c_str());
    });
}

Result<std::string> Window::title() const {
    return read<std::string>(state_, label_, [](WindowRecord& record) -> Result<std::string> {
        const char* title = gtk_window_get_title(gtk_window_of(record));
        return std::string(title != nullptr ? title : "");
    });
}

Result<std::string> Window::url() const {
    return read<std::string>(state_, label_, [](WindowRecord& record) -> Result<std::string> {
        // A webview that has loaded nothing has no address, which is answered with an empty string
        // and not an error.
        const char* uri = webkit_web_view_get_uri(record.webview.get());
        return std::string(uri != nullptr ? uri : "");
    });
}

Result<std::optional<url::Url>> Window::address_to_retry() const {
    using Answer = std::optional<url::Url>;
    return read<Answer>(state_, label_, [](WindowRecord& record) -> Result<Answer> {
        const auto& failure = record.load_failure;
        if (!failure) return Answer{};
        // A refused address would be refused again, so the last page that loaded is offered
        // instead. If page A is shown and B has an unknown protocol, the answer is A; if B failed
        // on the network, it is B. With no page loaded yet, the failed address is the only choice.
        const std::string& address =
            failure->refused && !record.page_address.empty() ? record.page_address : failure->address;
        auto parsed = url::parse(address);
        // An address that does not parse is answered like no failure at all: a success with an
        // empty value.
        if (!parsed) return Answer{};
        return Answer{std::move(parsed).value()};
    });
}

Result<PhysicalSize> Window::inner_size() const {
    return read<PhysicalSize>(state_, label_, [](WindowRecord& record) -> Result<PhysicalSize> {
        int width = 0, height = 0;
        gtk_window_get_size(gtk_window_of(record), &width, &height);
        int scale = scale_of(record.window.get());
        // Uses the same conversion as on_configure, so the result can be compared with the sizes
        // in Resized events.
        return PhysicalSize{to_physical_size(width, scale), to_physical_size(height, scale)};
    });
}

Result<PhysicalPosition> Window::outer_position() const {
    return read<PhysicalPosition>(state_, label_, [](WindowRecord& record) -> Result<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(gtk_window_of(record), &x, &y);
        int scale = scale_of(record.window.get());
        return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
    });
}

Result<double> Window::scale_factor() const {
    return read<double>(state_, label_, [](WindowRecord& record) -> Result<double> {
        // GTK gives whole factors here, so the result is a whole number such as 1 or 2.
        return static_cast<double>(scale_of(record.window.get()));
    });
}

Result<bool> Window::is_visible() const {
    return read<bool>(state_, label_, [](WindowRecord& record) -> Result<bool> {
        // This is GTK's own flag, set by showing and cleared by hiding. A minimized window still
        // counts as visible.
        return gtk_widget_get_visible(record.window.get()) != FALSE;
    });
}

Result<bool> Window::is_minimized() const {
    return read<bool>(state_, label_, [](WindowRecord& record) -> Result<bool> {
        return (gdk_state_of(record) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<bool> Window::is_maximized() const {
    return read<bool>(state_, label_, [](WindowRecord& record) -> Result<bool> {
        return gtk_window_is_maximized(gtk_window_of(record)) != FALSE;
    });
}

Result<bool> Window::is_fullscreen() const {
    return read<bool>(state_, label_, [](WindowRecord& record) -> Result<bool> {
        // The flag comes from the surface, so it tells what the window manager has done, which can
        // lag behind a set_fullscreen call.
        return (gdk_state_of(record) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
}

Result<bool> Window::is_decorated() const {
    return read<bool>(state_, label_, [](WindowRecord& record) -> Result<bool> {
        return gtk_window_get_decorated(gtk_window_of(record)) != FALSE;
    });
}

Status Window::set_decorations(bool decorated) const {
    return request(state_, label_, [decorated](WindowRecord& record) {
        gtk_window_set_decorated(gtk_window_of(record), decorated ? TRUE : FALSE);
    });
}

Status Window::set_position(PhysicalPosition position) const {
    return request(state_, label_, [position](WindowRecord& record) {
        // The scale is read when the request is carried out. The division drops the remainder: x =
        // 101 at scale 2 moves to 50, which outer_position reads back as 100.
        int scale = scale_of(record.window.get());
        gtk_window_move(gtk_window_of(record), position.x / scale, position.y / scale);
    });
}

Status Window::set_size(PhysicalSize inner) const {
    return request(state_, label_, [inner](WindowRecord& record) {
        auto scale = static_cast<std::uint32_t>(scale_of(record.window.get()));
        auto logical = [scale](std::uint32_t value) {
            // GTK refuses a size below 1, so 0 becomes 1, and the upper bound keeps the cast to
            // int in range. A width of 1601 at scale 2 gives 800.
            return static_cast<int>(std::clamp<std::uint32_t>(value / scale, 1, G_MAXINT));
        };
        gtk_window_resize(gtk_window_of(record), logical(inner.width), logical(inner.height));
    });
}

Status Window::maximize() const {
    return request(state_, label_, [](WindowRecord& record) { gtk_window_maximize(gtk_window_of(record)); });
}

Status Window::set_fullscreen(bool fullscreen) const {
    return request(state_, label_, [fullscreen](WindowRecord& record) {
        if (fullscreen)
            gtk_window_fullscreen(gtk_window_of(record));
        else
            gtk_window_unfullscreen(gtk_window_of(record));
    });
}

Result<std::vector<MonitorInfo>> Window::available_monitors() const {
    return read<std::vector<MonitorInfo>>(
        state_, label_, [](WindowRecord& record) -> Result<std::vector<MonitorInfo>> {
            std::vector<MonitorInfo> monitors;
            // The window serves only to find the display; all its monitors are listed, whichever
            // one the window is on.
            GdkDisplay* display = gtk_widget_get_display(record.window.get());
            int count = gdk_display_get_n_monitors(display);
            for (int i = 0; i < count; ++i) {
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                GdkRectangle area{}, work{};
                gdk_monitor_get_geometry(monitor, &area);
                gdk_monitor_get_workarea(monitor, &work);
                // Each monitor is converted with its own factor, not the window's. One at logical
                // x = 1920 with scale 2 is reported at 3840, so positions on monitors with
                // different scales do not join up edge to edge.
                int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
                monitors.push_back(MonitorInfo{{to_physical(area.x, scale), to_physical(area.y, scale)},
                                               {to_physical_size(area.width, scale), to_physical_size(area.height, scale)},
                                               static_cast<double>(scale),
                                               {to_physical(work.x, scale), to_physical(work.y, scale)},
                                               {to_physical_size(work.width, scale), to_physical_size(work.height, scale)}});
            }
            return monitors;
        });
}

Status Window::on_window_event(WindowEventListener listener) const {
    return request(state_, label_, [listener = std::move(listener)](WindowRecord& record) {
        // From another thread the listener is added when the loop gets to it, so events before
        // that pass it by. A listener added while an event is being delivered hears the next one,
        // since emit works on a copy.
        record.listeners.push_back(listener);
    });
}

namespace core {

// Destroys widgets directly, so it must run on the event-loop thread.
void destroy_windows(ShellState& state) {
    std::vector<std::shared_ptr<WindowRecord>> windows;
    {
        std::lock_guard lock(state.core->windows_mutex);
        // The list is emptied under the lock and the windows are destroyed after it. Destroying a
        // window runs on_destroy, which takes the same mutex and erases from the same list; it now
        // finds nothing to erase, and the loop below walks a list that does not change.
        windows.swap(state.core->windows);
    }
    for (const auto& record : windows) gtk_widget_destroy(record->window.get());
}

}  // namespace core
}  // namespace platform
