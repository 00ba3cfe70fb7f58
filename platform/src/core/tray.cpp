// Menus and tray icons: GTK menus shown by an application indicator loaded at run time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <glib/gstdio.h>

#include "core/core.h"
#include "core/icon.h"
#include "core/menu.h"
#include "core/paths.h"

namespace platform {
namespace {

// Values of the indicator library's AppIndicatorCategory and AppIndicatorStatus.
constexpr int INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int INDICATOR_STATUS_ACTIVE = 1;

constexpr const char* INDICATOR_LIBRARIES[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// Drops a widget reference on the loop's thread.
void release_widget(const std::weak_ptr<ShellState>& weak, core::GObjectPtr<GtkWidget>& widget) {
    // An empty reference has nothing to release.
    if (!widget) return;
    auto state = weak.lock();
    // Dropping the last reference can finalize the widget, which GTK allows only on the thread
    // that runs its loop. When the state is gone there is no dispatcher to post to, so the
    // reference is dropped here as well.
    if (!state || state->core->dispatcher.is_main_thread()) {
        widget.reset();
        return;
    }
    // Ownership moves into the posted closure; when the loop is gone it is leaked.
    GtkWidget* raw = widget.get();
    // This extra reference keeps the widget alive from the reset below, which gives up the owner's
    // reference, until the posted closure runs.
    g_object_ref(raw);
    widget.reset();
    (void)state->core->dispatcher.post([raw] { g_object_unref(raw); });
}

// A success is kept in core.indicator, and later calls return a pointer to it that core still
// owns. A failure is not kept, so the next tray tries the libraries again.
Result<core::IndicatorApi*> indicator_api(ShellState::Core& core) {
    if (core.indicator) return &*core.indicator;
    std::string reasons;
    for (const char* name : INDICATOR_LIBRARIES) {
        // The library registers GObject types and leaves D-Bus calls in flight, neither of
        // which survives unloading it: closing the handle must not unload the code.
        auto library = core::DynamicLibrary::open(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!library) {
            reasons += (reasons.empty() ? "" : "; ") + library.error().message;
            continue;
        }
        core::IndicatorApi api;
        api.new_with_path = library->symbol<decltype(api.new_with_path)>("app_indicator_new_with_path");
        api.set_status = library->symbol<decltype(api.set_status)>("app_indicator_set_status");
        api.set_menu = library->symbol<decltype(api.set_menu)>("app_indicator_set_menu");
        // A library that opens but lacks one of the three functions counts as a failure, and the
        // next name is tried. Callers therefore need not test the pointers.
        if (api.new_with_path == nullptr || api.set_status == nullptr || api.set_menu == nullptr) {
            reasons += (reasons.empty() ? "" : "; ") + std::string(name) + " lacks the indicator functions";
            continue;
        }
        // The function pointers lead into the library, so its handle is kept in the same object.
        api.library = std::move(library).value();
        core.indicator.emplace(std::move(api));
        return &*core.indicator;
    }
    return Error{"no application indicator library could be loaded (libayatana-appindicator3.so.1 or "
                 "libappindicator3.so.1): " + reasons};
}

// The folder of the tray's icon files, private to this process.
Result<std::string> tray_folder(ShellState& state) {
    ShellState::Core& core = *state.core;
    // The folder is made on first need. Until an icon has been written the member stays empty, and
    // both build and remove_tray_folder test for that.
    if (!core.tray_folder.empty()) return core.tray_folder;
    std::string folder = core::join_path(state.handle().runtime_dir(), "tovira-tray-" + std::to_string(getpid()));
    if (g_mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    core.tray_folder = folder;
    return folder;
}

// Writes the icon as a PNG file under a new name each time (indicator hosts cache icons
// by name) and answers that name.
Result<std::string> write_icon(ShellState& state, const IconImage& icon, const std::string& tray_id) {
    core::assert_main_thread(state);
    auto folder = tray_folder(state);
    if (!folder) return folder.take_error();
    auto pixbuf = core::pixbuf_of(icon);
    if (!pixbuf) return Error{"the tray icon image is malformed"};
    // The serial is shared by all trays of the shell and raised before use: at 4, the id "main"
    // gives the name tray-main-5 and the file tray-main-5.png. The caller gets the name without
    // folder or ending.
    std::string name = "tray-" + tray_id + "-" + std::to_string(++state.core->tray_icon_serial);
    std::string path = core::join_path(*folder, name + ".png");
    core::GErrorPtr error;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", core::GErrorOut(error), nullptr))
        return Error{core::message_of(error, "the tray icon could not be written")};
    // remove_tray_folder deletes exactly the files on this list, so each one written into the
    // folder has to be on it.
    state.core->tray_files.push_back(path);
    return name;
}

// Takes trays_mutex itself, so the caller must not hold it.
bool tray_exists(const ShellState::Core& core, const std::string& id) {
    std::lock_guard lock(core.trays_mutex);
    for (const auto& record : core.trays)
        if (record->id == id) return true;
    return false;
}

struct Activation {
    // Weak, because the state owns the tray record, which owns the menu whose signal connection
    // owns this object; a strong pointer would close that circle.
    std::weak_ptr<ShellState> state;
    MenuEventHandler handler;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    auto state = activation->state.lock();
    // The locked pointer keeps the state alive until the handler returns. A tray built without a
    // menu handler ends here.
    if (!state || activation->handler == nullptr) return;
    activation->handler(ShellHandle(state), MenuEvent{activation->id});
}

}  // namespace

// The last owner of a Native may let go of it on any thread, so both destructors pass through
// release_widget.
MenuItem::Native::~Native() { release_widget(state, widget); }
Menu::Native::~Native() { release_widget(state, widget); }

Result<MenuItem> MenuItem::create(const ShellHandle& shell, std::string id, std::string label, bool enabled,
                                  std::optional<std::string> accelerator) {
    // An application indicator shows no keyboard shortcuts, so none is installed.
    (void)accelerator;
    std::shared_ptr<ShellState> state = shell.internal().shared_from_this();
    return state->core->dispatcher.call<MenuItem>([state, id = std::move(id), label = std::move(label),
                                                   enabled]() -> Result<MenuItem> {
        auto native = std::make_shared<Native>();
        native->state = state;
        native->id = id;
        // GTK returns a new item with a floating reference that nobody owns yet, hence retain and
        // not adopt.
        native->widget = core::GObjectPtr<GtkWidget>::retain(gtk_menu_item_new_with_label(label.c_str()));
        gtk_widget_set_sensitive(native->widget.get(), enabled ? TRUE : FALSE);
        return MenuItem(id, std::move(native));
    });
}

Result<Menu> Menu::with_items(const ShellHandle& shell, const std::vector<const MenuItem*>& items) {
    std::shared_ptr<ShellState> state = shell.internal().shared_from_this();
    std::vector<std::shared_ptr<MenuItem::Native>> natives;
    // Null entries are skipped. The closure gets shared natives, so it does not touch the caller's
    // MenuItem objects.
    for (const MenuItem* item : items)
        if (item != nullptr) natives.push_back(item->native());
    return state->core->dispatcher.call<Menu>([state, natives = std::move(natives)]() -> Result<Menu> {
        auto native = std::make_shared<Native>();
        native->state = state;
        native->widget = core::GObjectPtr<GtkWidget>::retain(gtk_menu_new());
        for (const auto& item : natives) {
            // A GTK widget has at most one parent. Each item is appended before the next is
            // tested, so an item listed twice is refused at its second turn, just like one taken
            // from another menu.
            if (gtk_widget_get_parent(item->widget.get()) != nullptr)
                return Error{"the menu item \"" + item->id + "\" already belongs to a menu"};
            gtk_menu_shell_append(GTK_MENU_SHELL(native->widget.get()), item->widget.get());
            native->items.push_back(item);
        }
        return Menu(std::move(native));
    });
}

ShellHandle TrayIcon::shell() const { return ShellHandle(state_); }

Status TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
    // An application indicator has no tooltip: the text is kept and nothing is shown. It
    // still goes through the loop like any tray change, so callers see the loop's state.
    std::shared_ptr<ShellState> state = state_;
    std::string id = id_;
    auto done = state_->core->dispatcher.call<bool>([state, id, tooltip = std::move(tooltip)]() -> Result<bool> {
        std::lock_guard lock(state->core->trays_mutex);
        for (const auto& record : state->core->trays) {
            // The record is looked up by id under the mutex that guards the list; an unknown id
            // becomes an error.
            if (record->id == id) {
                record->tooltip = tooltip;
                return true;
            }
        }
        return Error{"no tray icon with the id \"" + id + "\""};
    });
    if (!done) return done.take_error();
    return {};
}

Result<TrayIcon> TrayIconBuilder::build(const ShellHandle& shell) {
    std::shared_ptr<ShellState> state = shell.internal().shared_from_this();
    // The closure reads the builder through this, so the builder must live until call returns. The
    // test for a taken id and the adding of the record happen in one run on the loop's thread.
    return state->core->dispatcher.call<TrayIcon>([this, state]() -> Result<TrayIcon> {
        ShellState::Core& core = *state->core;
        if (tray_exists(core, id_)) return Error{"a tray icon with the id \"" + id_ + "\" already exists"};
        // The library is looked for before the icon is written, so a system without one gets its
        // error with no folder or file made.
        auto api = indicator_api(core);
        if (!api) return api.take_error();

        std::string icon_name;
        const std::optional<IconImage>& icon = icon_ ? icon_ : state->context.default_window_icon;
        if (icon) {
            auto written = write_icon(*state, *icon, id_);
            if (!written) return written.take_error();
            icon_name = std::move(written).value();
        }

        auto record = std::make_shared<core::TrayRecord>();
        record->id = id_;
        record->on_menu = on_menu_;
        record->on_tray = on_tray_;
        record->tooltip = tooltip_;
        std::string indicator_id = "tovira-tray-" + id_;
        // The new indicator comes with a reference of its own, hence adopt. Without an image the
        // name is empty, and the folder is null unless an earlier tray has made it.
        record->indicator = core::GObjectPtr<GObject>::adopt(
            (*api)->new_with_path(indicator_id.c_str(), icon_name.c_str(), INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  core.tray_folder.empty() ? nullptr : core.tray_folder.c_str()));
        if (!record->indicator) return Error{"the application indicator could not be created"};
        (*api)->set_status(record->indicator.get(), INDICATOR_STATUS_ACTIVE);

        // An indicator always shows a menu on a click, so show_menu_on_left_click has
        // nothing to change here; without a menu it gets an empty one.
        if (menu_) {
            record->menu = menu_->native();
        } else {
            record->menu = std::make_shared<Menu::Native>();
            // The destructor of Native needs the state to find the loop's thread.
            record->menu->state = state;
            record->menu->widget = core::GObjectPtr<GtkWidget>::retain(gtk_menu_new());
        }
        // Each connection owns its Activation and deletes it when the connection ends. The handler
        // and the id are copied in, so the builder is not needed later.
        for (const auto& item : record->menu->items) {
            g_signal_connect_data(
                item->widget.get(), "activate", G_CALLBACK(on_activate), new Activation{state, on_menu_, item->id},
                +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
        }
        // GTK creates menu items hidden, so they are shown before the indicator takes the menu.
        gtk_widget_show_all(record->menu->widget.get());
        (*api)->set_menu(record->indicator.get(), GTK_MENU(record->menu->widget.get()));

        {
            // The record is added last, when no step can fail any more, so an error above leaves
            // nothing in the list.
            std::lock_guard lock(core.trays_mutex);
            core.trays.push_back(record);
        }
        return TrayIcon(state, id_);
    });
}

namespace core {

void remove_tray_folder(ShellState::Core& core) {
    // The files go first because rmdir removes only an empty folder. Clearing both members makes a
    // second call do nothing.
    for (const std::string& file : core.tray_files) g_remove(file.c_str());
    core.tray_files.clear();
    if (!core.tray_folder.empty()) g_rmdir(core.tray_folder.c_str());
    core.tray_folder.clear();
}

}  // namespace core
}  // namespace platform
