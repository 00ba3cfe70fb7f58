// The window-state plugin: restores each window's saved geometry and state when it is
// created, follows it while the program runs and writes the file when the loop exits.
#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/plugins/window_state.h"
#include "window_state/decisions.h"
#include "window_state/state_file.h"

namespace platform::window_state {
namespace {

// Turns a failed read into an empty value, dropping the error, so that callers pick their own
// fallback with value_or.
template <class T>
std::optional<T> value_of(Result<T> result) {
    if (!result) return std::nullopt;
    return std::move(result).value();
}

WindowSnapshot snapshot_of(const Window& window) {
    WindowSnapshot snapshot;
    snapshot.inner_size = value_of(window.inner_size());
    snapshot.outer_position = value_of(window.outer_position());
    snapshot.minimized = value_of(window.is_minimized());
    snapshot.maximized = value_of(window.is_maximized());
    snapshot.visible = value_of(window.is_visible());
    snapshot.decorated = value_of(window.is_decorated());
    snapshot.fullscreen = value_of(window.is_fullscreen());
    return snapshot;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Accepts an integer from 0 to 4294967295 and gives empty for a missing key, another type or a
// value out of range, so that nothing is silently cut to 32 bits.
std::optional<std::uint32_t> flags_argument(const nlohmann::json& args) {
    auto flags = args.find("flags");
    if (flags == args.end() || !flags->is_number_integer()) return std::nullopt;
    if (flags->is_number_unsigned()) {
        auto value = flags->get<std::uint64_t>();
        if (value > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
    auto value = flags->get<std::int64_t>();
    if (value < 0 || value > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Keeps one record per window label in records_, loaded by initialize, changed by window events
// and written by save. Restores go through apply, which marks the label so that the moves it
// causes are not recorded. Labels in denylist_ are neither restored nor tracked, though records
// the file already holds for them are written back as they are; those in skip_ are tracked but not
// restored on creation.
class WindowStatePlugin final : public Plugin {
public:
    WindowStatePlugin(std::string filename, std::uint32_t flags, std::vector<std::string> denylist,
                      std::vector<std::string> skip)
        : filename_(std::move(filename)), flags_(flags), denylist_(std::move(denylist)), skip_(std::move(skip)) {}

    std::string_view name() const override { return "window-state"; }

    Status initialize(const ShellHandle& shell) override {
        std::string folder = shell.app_config_dir();
        // A folder "/cfg" and a name "state.json" give "/cfg/state.json"; with an empty folder the
        // file name is used as it is.
        path_ = folder.empty() || folder.back() == '/' ? folder + filename_ : folder + "/" + filename_;
        StateMap saved = read_state_file(path_);
        std::lock_guard lock(mutex_);
        records_ = std::move(saved);
        // Set even when the file was missing or unreadable and the map is empty, so on_exit will
        // still write.
        initialized_ = true;
        return {};
    }

    void on_window_created(const Window& window) override {
        const std::string& label = window.label();
        if (contains(denylist_, label)) return;
        std::optional<WindowStateRecord> saved;
        {
            // The record is copied out and the lock released before any window call, since the
            // event handlers lock the same mutex, which is not recursive.
            std::lock_guard lock(mutex_);
            auto found = records_.find(label);
            if (found != records_.end()) saved = found->second;
        }
        if (!saved || is_default(*saved) || contains(skip_, label)) {
            // Nothing to apply (or the window asked not to be restored): the record
            // starts from what the window is now, unless a saved one is kept for it.
            if (saved && !is_default(*saved)) return;
            // Reached with no record or only a default one, which the fresh one replaces; kinds
            // outside flags_ keep their defaults.
            WindowSnapshot now = snapshot_of(window);
            std::lock_guard lock(mutex_);
            WindowStateRecord record;
            refresh(record, flags_, now);
            records_[label] = record;
            return;
        }
        apply(window, *saved, flags_);
    }

    void on_window_event(const Window& window, const WindowEvent& event) override {
        const std::string& label = window.label();
        if (contains(denylist_, label)) return;
        switch (event.kind()) {
        case WindowEvent::Kind::Moved: {
            // Moves that arrive while apply runs are the plugin's own; recording them would push
            // the saved place into prev_x and prev_y.
            if (is_restoring(label) || value_of(window.is_minimized()).value_or(false)) return;
            // What the toolkit reports of a hidden window is where it last asked the
            // window to go, not where it was: the place it had stays recorded.
            if (!value_of(window.is_visible()).value_or(true)) return;
            std::lock_guard lock(mutex_);
            record_move(records_[label], event.position());
            placed_.insert(label);
            return;
        }
        case WindowEvent::Kind::Resized: {
            // While maximized, the record keeps the normal size, the one to go back to. A state
            // that cannot be read counts as false, so the size is then recorded.
            if (value_of(window.is_minimized()).value_or(false) || value_of(window.is_maximized()).value_or(false))
                return;
            std::lock_guard lock(mutex_);
            WindowStateRecord& record = records_[label];
            record.width = event.size().width;
            record.height = event.size().height;
            return;
        }
        case WindowEvent::Kind::CloseRequested:
            // Takes the state now, since save later reads only the windows that shell.windows()
            // still lists.
            update_from(window, flags_);
            return;
        default:
            return;
        }
    }

    // Returns true for a command it knows, once the resolver has been answered, also when the
    // arguments are bad; false means an unknown command and leaves the resolver untouched.
    bool handle_command(const std::string& command, Invocation& invocation) override {
        const auto* args = std::get_if<nlohmann::json>(&invocation.request.body);
        if (command == "filename") {
            invocation.resolver.resolve(filename_);
            return true;
        }
        if (command == "restore_state") {
            std::optional<std::uint32_t> flags;
            const nlohmann::json* label = nullptr;
            if (args != nullptr && args->is_object()) {
                flags = flags_argument(*args);
                auto found = args->find("label");
                if (found != args->end() && found->is_string()) label = &*found;
            }
            if (!flags || label == nullptr) {
                invocation.resolver.reject("invalid args for command restore_state: expected a label and flags");
                return true;
            }
            restore_command(invocation, label->get<std::string>(), *flags);
            return true;
        }
        if (command == "save_window_state") {
            std::optional<std::uint32_t> flags;
            if (args != nullptr && args->is_object()) flags = flags_argument(*args);
            if (!flags) {
                invocation.resolver.reject("invalid args for command save_window_state: expected flags");
                return true;
            }
            // The flags limit what is refreshed, not what is written: the whole map goes to the
            // file, with the other kinds as last recorded.
            Status saved = save(invocation.shell(), *flags);
            if (saved)
                invocation.resolver.resolve(nullptr);
            else
                invocation.resolver.reject(saved.error().message);
            return true;
        }
        return false;
    }

    void on_exit(const ShellHandle& shell) override {
        // A process that ends before this plugin read the file (a second start) must
        // not overwrite the running instance's state with an empty map.
        if (!is_initialized()) return;
        (void)save(shell, flags_);
    }

private:
    bool is_initialized() const {
        std::lock_guard lock(mutex_);
        return initialized_;
    }

    bool is_restoring(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return restoring_.count(label) != 0;
    }

    // Reads the monitors and the present place first, as the plan depends on both, then carries it
    // out without the lock. Holding mutex_ through the setters would deadlock if one of them
    // delivered an event on this thread. Without a monitor list no corner matches, so the position
    // is not restored and the size is not cut.
    void apply(const Window& window, const WindowStateRecord& record, std::uint32_t flags) {
        auto monitors = value_of(window.available_monitors()).value_or(std::vector<MonitorInfo>{});
        RestorePlan plan = plan_restore(record, flags, monitors, value_of(window.outer_position()));
        {
            std::lock_guard lock(mutex_);
            restoring_.insert(window.label());
        }
        // Each step is tried on its own: one that fails does not keep the others back.
        if (plan.decorated) (void)window.set_decorations(*plan.decorated);
        if (plan.position) (void)window.set_position(*plan.position);
        if (plan.size) (void)window.set_size(*plan.size);
        if (plan.maximize) (void)window.maximize();
        if (plan.fullscreen) (void)window.set_fullscreen(*plan.fullscreen);
        if (plan.show_and_focus) {
            (void)window.show();
            (void)window.set_focus();
        }
        // Nothing between the insert and this erase returns early, and that must stay so: a label
        // left in the set would have its moves ignored from then on.
        std::lock_guard lock(mutex_);
        restoring_.erase(window.label());
    }

    // Unlike creation, an explicit restore does not look at skip_ and takes its flags from the
    // caller. A missing window is the only rejection here: a denied label, no record or a default
    // one still resolves, with the window unchanged.
    void restore_command(Invocation& invocation, const std::string& label, std::uint32_t flags) {
        auto window = invocation.shell().get_window(label);
        if (!window) {
            invocation.resolver.reject("no window with the label \"" + label + "\"");
            return;
        }
        std::optional<WindowStateRecord> saved;
        if (!contains(denylist_, label)) {
            std::lock_guard lock(mutex_);
            auto found = records_.find(label);
            if (found != records_.end()) saved = found->second;
        }
        if (saved && !is_default(*saved)) apply(*window, *saved, flags);
        invocation.resolver.resolve(nullptr);
    }

    void update_from(const Window& window, std::uint32_t flags) {
        // Read before locking: a read from another thread waits for the event loop.
        WindowSnapshot now = snapshot_of(window);
        std::lock_guard lock(mutex_);
        // Once a shown window has reported its place, that place is kept while it is
        // hidden: the toolkit's answer for a hidden window is only its last request.
        if (!now.visible.value_or(true) && placed_.count(window.label()) != 0) now.outer_position.reset();
        refresh(records_[window.label()], flags, now);
    }

    // Refreshes the listed windows, then copies the map under the lock and writes the copy, so
    // that events need not wait for the disk. Records of windows no longer listed are written too.
    Status save(const ShellHandle& shell, std::uint32_t flags) {
        for (const Window& window : shell.windows())
            if (!contains(denylist_, window.label())) update_from(window, flags);
        StateMap records;
        {
            std::lock_guard lock(mutex_);
            records = records_;
        }
        return write_state_file(path_, records);
    }

    const std::string filename_;
    const std::uint32_t flags_;
    const std::vector<std::string> denylist_;
    const std::vector<std::string> skip_;

    // Guards initialized_, records_, restoring_ and placed_.
    mutable std::mutex mutex_;
    std::string path_;
    bool initialized_ = false;
    // Entries are not erased, so a window created again under the same label can be restored from
    // its record within one run.
    StateMap records_;
    std::set<std::string> restoring_;
    std::set<std::string> placed_;  // windows that reported a move while shown
};

}  // namespace

std::unique_ptr<Plugin> Builder::build() {
    return std::make_unique<WindowStatePlugin>(filename_, flags_, denylist_, skip_);
}

}  // namespace platform::window_state
