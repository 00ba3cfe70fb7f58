"""The tray icon and its menu, driven over D-Bus as a desktop's tray host does."""

import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from tovira_e2e import wait_until, world_options  # noqa: E402
from tovira_e2e.pages import is_load, start_on_page  # noqa: E402
from tovira_e2e.pages import start_page_requests as page_requests  # noqa: E402

MENU = ["Ouvrir Tovira", "Recharger", "Quitter"]
BUNDLE_ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons",
                           "32x32.png")


def start_with_tray(world):
    program, window = start_on_page(world)
    item = world.tray.wait_menu(MENU, timeout=15)
    return program, window, item


def test_menu_has_exactly_the_three_items(world):
    program, _window, item = start_with_tray(world)
    entries = [e for e in item.menu() if e["visible"]]
    assert [(e["label"], e["enabled"], e["type"]) for e in entries] == \
        [(label, True, "standard") for label in MENU], entries
    # No keyboard shortcuts and no submenus.
    for entry in entries:
        assert "shortcut" not in entry["props"] and "children-display" not in entry["props"], entry
    assert item.properties()["Status"] == "Active"
    assert len(world.tray.items()) == 1
    assert program.alive()


def test_open_brings_back_the_hidden_window_as_it_was(world):
    _program, window, item = start_with_tray(world)
    window.close()
    window.wait_mapped(False)
    item.click("Ouvrir Tovira")
    window.wait_mapped(True)
    assert len(page_requests(world)) == 1, "the page was loaded again: " + world.log.summary()


@world_options(wm=True)
def test_open_brings_back_a_moved_window_where_it_was(world):
    _program, window, item = start_with_tray(world)
    world.x._run("xdotool", "windowmove", str(window.id), "200", "120")
    wait_until(lambda: window.frame_geometry()[:2] == (200, 120), 10,
               message=lambda: f"the window to move: {window.frame_geometry()}")
    moved = window.geometry()
    window.close()
    window.wait_mapped(False)
    item.click("Ouvrir Tovira")
    window.wait_mapped(True)
    wait_until(lambda: window.geometry() == moved, 10,
               message=lambda: f"the window back at {moved}, not {window.geometry()}")


@world_options(wm=True)
def test_open_restores_the_minimised_window(world):
    _program, window, item = start_with_tray(world)
    window.minimize()
    wait_until(lambda: window.wm_state() == "Iconic", 10,
               message=lambda: f"the window to be minimised (WM_STATE {window.wm_state()!r})")
    item.click("Ouvrir Tovira")
    wait_until(lambda: window.wm_state() == "Normal" and window.is_mapped(), 10,
               message=lambda: f"the window to come back (WM_STATE {window.wm_state()!r}, "
                               f"_NET_WM_STATE {window.net_wm_state()})")
    assert "_NET_WM_STATE_HIDDEN" not in window.net_wm_state()
    # It is given the focus as well.
    wait_until(lambda: world.x.active_window() == window.id, 10,
               message=lambda: f"the window to be active; active is {world.x.active_window()}")


def test_reload_reloads_the_page_and_shows_the_window(world):
    _program, window, item = start_with_tray(world)
    window.close()
    window.wait_mapped(False)
    item.click("Recharger")
    world.log.wait_requests(2, host="app.tovira.example", path="/accueil", method="GET")
    window.wait_mapped(True)
    wait_until(lambda: len([r for r in world.log.reports() if is_load(r)]) == 2, 15,
               message=lambda: f"the reloaded page to run; reports: {world.log.reports()}")


def test_quit_ends_the_program_with_status_0(world):
    program, _window, item = start_with_tray(world)
    item.click("Quitter")
    assert program.wait(15) == 0, program.describe()


def test_icon_is_the_default_window_icon(world):
    _program, _window, item = start_with_tray(world)
    properties = item.properties()
    folder, name = properties["IconThemePath"], properties["IconName"]
    # The indicator gets the icon as a PNG file under the user's runtime folder.
    path = name if os.path.isabs(name) else os.path.join(folder, name + ".png")
    assert os.path.realpath(path).startswith(world.path("runtime") + os.sep), properties
    shown = GdkPixbuf.Pixbuf.new_from_file(path)
    bundled = GdkPixbuf.Pixbuf.new_from_file(BUNDLE_ICON)
    assert (shown.get_width(), shown.get_height()) == (32, 32)
    assert shown.get_n_channels() == 4 and shown.get_has_alpha()
    assert shown.get_pixels() == bundled.add_alpha(False, 0, 0, 0).get_pixels()
