// The window-state plugin's decisions, kept apart from any window so that they can be
// checked on their own: which saved values to apply, whether a saved place is still on
// a screen, and how a record follows the window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/plugins/window_state.h"
#include "platform/shell.h"

namespace platform::window_state {

// A record holding nothing but the defaults says nothing worth applying.
bool is_default(const WindowStateRecord& record);

// Whether one corner of the saved rectangle lies on one of the monitors. The rectangle
// starts at the previous position when the record is maximized.
bool corner_on_monitor(const WindowStateRecord& record, const std::vector<MonitorInfo>& monitors);

// The monitor that holds the point, else the one nearest to it; null when there is none.
const MonitorInfo* monitor_at(PhysicalPosition point, const std::vector<MonitorInfo>& monitors);

// The size cut, in each dimension on its own, to the monitor's work area.
PhysicalSize fit_work_area(PhysicalSize size, const MonitorInfo& monitor);

// What a restore does to a window, in the order in which it is done.
struct RestorePlan {
    std::optional<bool> decorated;
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
    bool maximize = false;
    std::optional<bool> fullscreen;
    bool show_and_focus = false;
};
// current is where the window is before the restore. The saved size is cut to the work
// area of the monitor that the window lands on: the one holding the restored position, or
// the current one when the position is not restored (unknown: no cut). A window larger
// than its monitor gives the web engine a surface to match, which can take gigabytes.
RestorePlan plan_restore(const WindowStateRecord& record, std::uint32_t flags,
                         const std::vector<MonitorInfo>& monitors,
                         std::optional<PhysicalPosition> current);

// What could be read of a window; a read that failed stays empty.
struct WindowSnapshot {
    std::optional<PhysicalSize> inner_size;
    std::optional<PhysicalPosition> outer_position;
    std::optional<bool> minimized, maximized, visible, decorated, fullscreen;
};

// Brings the record up to date with the window for the kinds in flags. Size and place
// follow the same rules as the events: nothing while minimized, no size while maximized
// (so that the normal size survives), and a new place keeps the old one as prev_x/prev_y.
void refresh(WindowStateRecord& record, std::uint32_t flags, const WindowSnapshot& window);

// A move to position: the old place becomes the previous one.
void record_move(WindowStateRecord& record, PhysicalPosition position);

}  // namespace platform::window_state
