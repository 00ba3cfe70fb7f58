// Which saved values a restore applies, whether a saved place is on a screen, and how a
// record follows the window.
#include "window_state/decisions.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::window_state;
using platform::MonitorInfo;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// The last pair repeats the first, so the work area is the whole monitor. A test that needs a
// panel shrinks work_area_size afterwards.
MonitorInfo monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return MonitorInfo{{x, y}, {width, height}, 1.0, {x, y}, {width, height}};
}

// The previous place equals the current one, as for a window that has not moved, so a test that
// cares about the difference sets prev_x and prev_y itself. The states keep their defaults:
// visible and decorated, neither maximized nor fullscreen.
WindowStateRecord at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    WindowStateRecord record;
    record.x = record.prev_x = x;
    record.y = record.prev_y = y;
    record.width = width;
    record.height = height;
    return record;
}

// A place counts as on when at least one of the four corner pixels of the window lies on some
// monitor. The last pixel is position plus size minus one: a width of 1000 at x -1000 ends at -1
// and is off, while at -999 it ends at 0 and is on. Overlap alone is not enough: 2000 by 1200 at
// (-10, -10) spans -10 to 1989 and -10 to 1189, covers the whole monitor and is still off.
TEST(CornerOnMonitor, Table) {
    const std::vector<MonitorInfo> one{monitor(0, 0, 1920, 1080)};
    // A second monitor to the right of the first, lower down.
    const std::vector<MonitorInfo> two{monitor(0, 0, 1920, 1080), monitor(1920, 200, 1280, 1024)};
    struct Case {
        const char* name;
        WindowStateRecord record;
        // Points at one of the local vectors, which therefore have to outlive the table.
        const std::vector<MonitorInfo>* monitors;
        bool expected;
    };
    // The current place is off and the previous one on, so a true result can only come from prev_x
    // and prev_y.
    WindowStateRecord maximized_on = at(5000, 5000, 800, 600);
    maximized_on.maximized = true;
    maximized_on.prev_x = 100;
    maximized_on.prev_y = 100;
    // The reverse: the current place is on, and reading it instead of the previous one would give
    // true.
    WindowStateRecord maximized_off = at(100, 100, 800, 600);
    maximized_off.maximized = true;
    maximized_off.prev_x = -5000;
    maximized_off.prev_y = -5000;
    const std::vector<MonitorInfo> none;

    const Case cases[] = {
        {"inside", at(100, 50, 1000, 700), &one, true},
        {"far away", at(5000, 5000, 1000, 700), &one, false},
        {"only the top-left corner on", at(1800, 1000, 1000, 700), &one, true},
        {"only the bottom-right corner on", at(-900, -600, 1000, 700), &one, true},
        {"only the top-right corner on", at(-900, 1000, 1000, 700), &one, true},
        {"covering the monitor, no corner on", at(-10, -10, 2000, 1200), &one, false},
        {"at the top-left edge", at(0, 0, 1000, 700), &one, true},
        {"starting on the last pixel", at(1919, 1079, 1000, 700), &one, true},
        {"starting just past the right edge", at(1920, 0, 1000, 700), &one, false},
        {"ending just before the left edge", at(-1000, 0, 1000, 700), &one, false},
        {"ending on the first pixel", at(-999, -699, 1000, 700), &one, true},
        {"on the second monitor only", at(2000, 300, 800, 600), &two, true},
        {"in the gap above the second monitor", at(2000, 0, 800, 150), &two, false},
        {"maximized: the previous place is on", maximized_on, &one, true},
        {"maximized: the previous place is off", maximized_off, &one, false},
        {"no monitor at all", at(100, 50, 1000, 700), &none, false},
        {"zero size at a point on", at(10, 10, 0, 0), &one, true},
        {"extreme values do not overflow", at(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX), &one, false},
    };
    for (const Case& c : cases) EXPECT_EQ(corner_on_monitor(c.record, *c.monitors), c.expected) << c.name;
}

TEST(IsDefault, OnlyTheDefaultValues) {
    EXPECT_TRUE(is_default(WindowStateRecord{}));
    // Changes one field of a fresh record, so each expectation below shows that this field alone
    // makes a record differ from the default.
    auto changed = [](auto change) {
        WindowStateRecord record;
        change(record);
        return is_default(record);
    };
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.width = 1; }));
    // The previous place counts as well, even while x and y are still zero.
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.prev_y = -1; }));
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.maximized = true; }));
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.visible = false; }));
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.decorated = false; }));
    EXPECT_FALSE(changed([](WindowStateRecord& r) { r.fullscreen = true; }));
}

TEST(PlanRestore, AllKindsOnAMonitor) {
    WindowStateRecord record = at(100, 50, 1000, 700);
    record.decorated = false;
    record.fullscreen = true;
    // The last argument is where the window is before the restore. It does not matter for the
    // position here, as the saved place is on the monitor.
    RestorePlan plan = plan_restore(record, ALL, {monitor(0, 0, 1920, 1080)}, PhysicalPosition{320, 130});
    EXPECT_EQ(plan.decorated, false);
    // Asserted, not just expected, because the next lines dereference the position.
    ASSERT_TRUE(plan.position);
    EXPECT_EQ(plan.position->x, 100);
    EXPECT_EQ(plan.position->y, 50);
    ASSERT_TRUE(plan.size);
    EXPECT_EQ(plan.size->width, 1000u);
    EXPECT_EQ(plan.size->height, 700u);
    EXPECT_FALSE(plan.maximize);
    EXPECT_EQ(plan.fullscreen, true);
    EXPECT_TRUE(plan.show_and_focus);
}

// The place is dropped on its own: size, maximized and fullscreen are still decided from the
// record, because only the position depends on a corner being on a monitor.
TEST(PlanRestore, OffScreenKeepsThePlaceButTakesTheSizeAndStates) {
    WindowStateRecord record = at(5000, 5000, 1000, 700);
    record.maximized = true;
    // The record is maximized, so this is the place that is tested. It has to be off too, or the
    // plan would hold a position.
    record.prev_x = record.prev_y = 6000;
    record.visible = false;
    RestorePlan plan = plan_restore(record, ALL, {monitor(0, 0, 1920, 1080)}, PhysicalPosition{320, 130});
    EXPECT_FALSE(plan.position);
    ASSERT_TRUE(plan.size);
    EXPECT_EQ(plan.size->width, 1000u);
    EXPECT_TRUE(plan.maximize);
    EXPECT_EQ(plan.fullscreen, false);
    // A record saying hidden asks for no showing, even though the flags include VISIBLE.
    EXPECT_FALSE(plan.show_and_focus);
}

// Both places are on the monitor, so the result tells which one was taken: (300, 200), the place
// before maximizing, and not the (0, 0) of the maximized window.
TEST(PlanRestore, MaximizedGoesBackToThePreviousPlace) {
    WindowStateRecord record = at(0, 0, 1000, 700);
    record.maximized = true;
    record.prev_x = 300;
    record.prev_y = 200;
    RestorePlan plan = plan_restore(record, ALL, {monitor(0, 0, 1920, 1080)}, PhysicalPosition{320, 130});
    ASSERT_TRUE(plan.position);
    EXPECT_EQ(plan.position->x, 300);
    EXPECT_EQ(plan.position->y, 200);
}

TEST(PlanRestore, OnlyTheKindsInTheFlags) {
    WindowStateRecord record = at(100, 50, 1000, 700);
    record.maximized = true;
    const std::vector<MonitorInfo> screen{monitor(0, 0, 1920, 1080)};
    // The record asks for something of several kinds, being maximized, visible and decorated, and
    // its place is on the screen. An empty plan therefore comes from the flags alone.
    RestorePlan none = plan_restore(record, 0, screen, PhysicalPosition{320, 130});
    EXPECT_FALSE(none.decorated || none.position || none.size || none.fullscreen);
    EXPECT_FALSE(none.maximize || none.show_and_focus);

    // The maximized state stays out although the record has it, since its flag is missing. Showing
    // depends on VISIBLE alone and needs no position in the plan.
    RestorePlan size_and_visible = plan_restore(record, SIZE | VISIBLE, screen, PhysicalPosition{320, 130});
    EXPECT_TRUE(size_and_visible.size);
    EXPECT_TRUE(size_and_visible.show_and_focus);
    EXPECT_FALSE(size_and_visible.position || size_and_visible.decorated || size_and_visible.fullscreen);
    EXPECT_FALSE(size_and_visible.maximize);
}

// A saved size never exceeds the work area of the monitor that the window lands on: the
// one holding the restored position, else the one it is on before the restore.
TEST(PlanRestore, SizeIsCutToTheWorkAreaOfTheMonitorTheWindowLandsOn) {
    // A panel takes the bottom 40 pixels of the first monitor; the second, to its right
    // and lower down, has no panel.
    MonitorInfo with_panel = monitor(0, 0, 1920, 1080);
    // 1080 less the 40 of the panel. The width stays whole, so on this monitor only the height
    // tells the work area from the monitor's full size.
    with_panel.work_area_size = {1920, 1040};
    const std::vector<MonitorInfo> two{with_panel, monitor(1920, 200, 1280, 1024)};
    const std::vector<MonitorInfo> none;
    // On the first monitor, whose work area is 1920 by 1040.
    const std::optional<PhysicalPosition> centred = PhysicalPosition{320, 130};
    // On the second monitor, which spans x 1920 to 3199 and y 200 to 1223 and has a work area of
    // 1280 by 1024.
    const std::optional<PhysicalPosition> on_second = PhysicalPosition{2000, 300};
    // Both places of this record lie on the second monitor while its case has the window on the
    // first, so a cut to 1280 by 1024 must come from the record and not from where the window is.
    WindowStateRecord maximized = at(1920, 200, 4000, 3000);
    maximized.maximized = true;
    maximized.prev_x = 2000;
    maximized.prev_y = 300;
    struct Case {
        const char* name;
        WindowStateRecord record;
        std::uint32_t flags;
        const std::vector<MonitorInfo>* monitors;
        // Empty when the window's place could not be told. With the saved place off screen too, no
        // monitor can be chosen and the size passes uncut.
        std::optional<PhysicalPosition> current;
        // Width and height are cut separately: 1000 by 3000 becomes 1000 by 1040, without keeping
        // the proportions. For the nearest monitor, take (2500, 150): it is 50 pixels above the
        // second monitor but 581 right of the first one's last column, so the second one's width
        // of 1280 applies and the height of 800 fits.
        PhysicalSize expected;
    };
    const Case cases[] = {
        {"fits: kept", at(100, 50, 1000, 700), ALL, &two, centred, {1000, 700}},
        {"just fits: kept", at(0, 0, 1920, 1040), ALL, &two, centred, {1920, 1040}},
        {"too wide and too tall", at(100, 50, 4000, 3000), ALL, &two, centred, {1920, 1040}},
        {"only too tall", at(100, 50, 1000, 3000), ALL, &two, centred, {1000, 1040}},
        {"one pixel too tall", at(100, 50, 1000, 1041), ALL, &two, centred, {1000, 1040}},
        {"huge", at(100, 50, 100000, 90000), ALL, &two, centred, {1920, 1040}},
        {"largest numbers", at(100, 50, UINT32_MAX, UINT32_MAX), ALL, &two, centred, {1920, 1040}},
        {"restored on the second monitor", at(2000, 300, 4000, 3000), ALL, &two, centred, {1280, 1024}},
        // The top left is off every monitor but a corner is on: the nearest monitor counts.
        {"top left left of the first", at(-100, 100, 1400, 4000), ALL, &two, on_second, {1400, 1040}},
        {"top left above the second", at(2500, 150, 4000, 800), ALL, &two, centred, {1280, 800}},
        {"maximized: the previous place counts", maximized, ALL, &two, centred, {1280, 1024}},
        {"off screen: where the window is, first", at(5000, 5000, 4000, 3000), ALL, &two, centred, {1920, 1040}},
        {"off screen: where the window is, second", at(5000, 5000, 4000, 3000), ALL, &two, on_second, {1280, 1024}},
        {"position not restored: where the window is", at(100, 50, 4000, 3000), SIZE, &two, on_second, {1280, 1024}},
        {"off screen, place unknown: not cut", at(5000, 5000, 4000, 3000), ALL, &two, std::nullopt, {4000, 3000}},
        {"no monitor: not cut", at(100, 50, 4000, 3000), ALL, &none, centred, {4000, 3000}},
    };
    for (const Case& c : cases) {
        RestorePlan plan = plan_restore(c.record, c.flags, *c.monitors, c.current);
        ASSERT_TRUE(plan.size) << c.name;
        EXPECT_EQ(plan.size->width, c.expected.width) << c.name;
        EXPECT_EQ(plan.size->height, c.expected.height) << c.name;
    }
}

// Fills in every reading, unlike a default WindowSnapshot, which stands for a window whose reads
// all failed. Tests then change the single states they need.
WindowSnapshot snapshot(PhysicalPosition position, PhysicalSize size) {
    WindowSnapshot window;
    window.outer_position = position;
    window.inner_size = size;
    window.minimized = window.maximized = window.fullscreen = false;
    window.visible = window.decorated = true;
    return window;
}

TEST(Refresh, TakesTheWindowsStateAndKeepsTheOldPlace) {
    WindowStateRecord record = at(100, 50, 1000, 700);
    WindowSnapshot window = snapshot({300, 200}, {1200, 800});
    window.visible = false;
    window.fullscreen = true;
    // The new place differs from the saved one, so the old (100, 50) moves to prev_x and prev_y
    // before (300, 200) is stored.
    refresh(record, ALL, window);
    EXPECT_EQ(record.x, 300);
    EXPECT_EQ(record.y, 200);
    EXPECT_EQ(record.prev_x, 100);
    EXPECT_EQ(record.prev_y, 50);
    EXPECT_EQ(record.width, 1200u);
    EXPECT_EQ(record.height, 800u);
    EXPECT_FALSE(record.visible);
    EXPECT_TRUE(record.fullscreen);

    // A second refresh at the same place does not lose the previous one.
    refresh(record, ALL, window);
    EXPECT_EQ(record.prev_x, 100);
    EXPECT_EQ(record.prev_y, 50);
}

TEST(Refresh, MaximizedKeepsTheNormalSizeAndMinimizedKeepsSizeAndPlace) {
    WindowStateRecord record = at(100, 50, 1000, 700);
    // The size of the maximized window must not reach the record, or restoring it later would lose
    // the normal size. Its place is taken, which pushes the normal place into prev_x and prev_y,
    // where plan_restore looks for a maximized record.
    WindowSnapshot maximized = snapshot({0, 0}, {1920, 1050});
    maximized.maximized = true;
    refresh(record, ALL, maximized);
    EXPECT_TRUE(record.maximized);
    EXPECT_EQ(record.width, 1000u);
    EXPECT_EQ(record.x, 0);
    EXPECT_EQ(record.prev_x, 100);

    WindowStateRecord other = at(100, 50, 1000, 700);
    // Had this place been stored, no corner would be on a monitor at the next restore and the
    // window would lose its position.
    WindowSnapshot minimized = snapshot({-32000, -32000}, {160, 28});
    minimized.minimized = true;
    refresh(other, ALL, minimized);
    // Compares the whole record, so the previous place must not have shifted either.
    EXPECT_EQ(other, at(100, 50, 1000, 700));
}

TEST(Refresh, FailedReadsAndMissingKindsLeaveTheRecord) {
    WindowStateRecord record = at(100, 50, 1000, 700);
    // Not the default, so a failed read that put the default back would show.
    record.decorated = false;
    refresh(record, ALL, WindowSnapshot{});
    WindowStateRecord expected = at(100, 50, 1000, 700);
    expected.decorated = false;
    EXPECT_EQ(record, expected);

    WindowSnapshot window = snapshot({300, 200}, {1200, 800});
    // Differs from the record, as do the place and the decoration, so each of them would change if
    // refresh looked beyond the SIZE flag.
    window.visible = false;
    refresh(record, SIZE, window);
    EXPECT_EQ(record.width, 1200u);
    EXPECT_EQ(record.x, 100);
    EXPECT_TRUE(record.visible);
    EXPECT_FALSE(record.decorated);
}

}  // namespace
