/*
 * Decides what to apply to a window from a saved record and how to update that record, working on
 * plain values without touching a window. For a restore, plan_restore gates each kind by its flag,
 * drops a position that corner_on_monitor rejects and cuts the size to the monitor that monitor_at
 * picks. In the other direction, refresh merges a snapshot into the record and hands changes of
 * place to record_move. No state is kept between calls.
 */
#include "window_state/decisions.h"

#include <algorithm>

namespace platform::window_state {

bool is_default(const WindowStateRecord& record) { return record == WindowStateRecord{}; }

bool corner_on_monitor(const WindowStateRecord& record, const std::vector<MonitorInfo>& monitors) {
    // 64-bit, so that a far position plus a large size cannot overflow.
    std::int64_t left = record.maximized ? record.prev_x : record.x;
    std::int64_t top = record.maximized ? record.prev_y : record.y;
    // The corners are the rectangle's corner pixels: a window that ends where a monitor
    // begins touches it with no pixel and does not count as on it.
    std::int64_t right = left + std::max<std::int64_t>(record.width, 1) - 1;
    // A size of 0 counts as 1, so the far corner never falls before the near one. With a monitor
    // covering rows 0 to 1079, y = -100 and height 100 give bottom = -1 and miss it; height 101
    // gives 0.
    std::int64_t bottom = top + std::max<std::int64_t>(record.height, 1) - 1;
    const std::int64_t corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};

    for (const MonitorInfo& monitor : monitors) {
        std::int64_t mx = monitor.position.x, my = monitor.position.y;
        std::int64_t mw = monitor.size.width, mh = monitor.size.height;
        for (const auto& corner : corners) {
            if (corner[0] >= mx && corner[0] < mx + mw && corner[1] >= my && corner[1] < my + mh) return true;
        }
    }
    return false;
}

const MonitorInfo* monitor_at(PhysicalPosition point, const std::vector<MonitorInfo>& monitors) {
    const MonitorInfo* nearest = nullptr;
    std::int64_t nearest_distance = 0;
    for (const MonitorInfo& monitor : monitors) {
        // How far the point lies outside the monitor on each axis (0 when within).
        auto outside = [](std::int64_t value, std::int64_t start, std::int64_t length) -> std::int64_t {
            // For a monitor starting at 0 with length 1920, last is 1919: 2000 gives 81, -50 gives
            // 50 and 1919 gives 0.
            if (value < start) return start - value;
            std::int64_t last = start + std::max<std::int64_t>(length, 1) - 1;
            return value > last ? value - last : 0;
        };
        std::int64_t dx = outside(point.x, monitor.position.x, monitor.size.width);
        std::int64_t dy = outside(point.y, monitor.position.y, monitor.size.height);
        std::int64_t distance = dx * dx + dy * dy;
        // The strict comparison keeps the earlier monitor on a tie. The pointer refers to an
        // element of the caller's vector and is valid only as long as that is.
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &monitor;
            nearest_distance = distance;
        }
    }
    return nearest;
}

PhysicalSize fit_work_area(PhysicalSize size, const MonitorInfo& monitor) {
    return PhysicalSize{std::min(size.width, monitor.work_area_size.width),
                        std::min(size.height, monitor.work_area_size.height)};
}

RestorePlan plan_restore(const WindowStateRecord& record, std::uint32_t flags,
                         const std::vector<MonitorInfo>& monitors,
                         std::optional<PhysicalPosition> current) {
    RestorePlan plan;
    if (flags & DECORATIONS) plan.decorated = record.decorated;
    if ((flags & POSITION) && corner_on_monitor(record, monitors)) {
        // This choice must match the one in corner_on_monitor, or the place checked would not be
        // the place applied.
        plan.position = record.maximized ? PhysicalPosition{record.prev_x, record.prev_y}
                                         : PhysicalPosition{record.x, record.y};
    }
    if (flags & SIZE) {
        plan.size = PhysicalSize{record.width, record.height};
        std::optional<PhysicalPosition> landing = plan.position ? plan.position : current;
        const MonitorInfo* monitor = landing ? monitor_at(*landing, monitors) : nullptr;
        if (monitor != nullptr) plan.size = fit_work_area(*plan.size, *monitor);
    }
    // Can only ask to maximize: a record that is not maximized leaves the window's state alone.
    plan.maximize = (flags & MAXIMIZED) && record.maximized;
    if (flags & FULLSCREEN) plan.fullscreen = record.fullscreen;
    plan.show_and_focus = (flags & VISIBLE) && record.visible;
    return plan;
}

void record_move(WindowStateRecord& record, PhysicalPosition position) {
    record.prev_x = record.x;
    record.prev_y = record.y;
    record.x = position.x;
    record.y = position.y;
}

void refresh(WindowStateRecord& record, std::uint32_t flags, const WindowSnapshot& window) {
    bool minimized = window.minimized.value_or(false);
    bool maximized = window.maximized.value_or(false);
    if ((flags & SIZE) && window.inner_size && !minimized && !maximized) {
        record.width = window.inner_size->width;
        record.height = window.inner_size->height;
    }
    if ((flags & POSITION) && window.outer_position && !minimized) {
        PhysicalPosition now = *window.outer_position;
        // A repeat of the same place must not reach record_move. With x = 0 and prev_x = 100 after
        // maximizing, a second move to 0 would set prev_x to 0 and lose the place to return to.
        if (now.x != record.x || now.y != record.y) record_move(record, now);
    }
    if ((flags & MAXIMIZED) && window.maximized) record.maximized = *window.maximized;
    if ((flags & VISIBLE) && window.visible) record.visible = *window.visible;
    if ((flags & DECORATIONS) && window.decorated) record.decorated = *window.decorated;
    if ((flags & FULLSCREEN) && window.fullscreen) record.fullscreen = *window.fullscreen;
}

}  // namespace platform::window_state
