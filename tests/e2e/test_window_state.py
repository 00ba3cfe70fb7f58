"""The window's state survives restarts through the per-user window-state file."""

import json
import os
import socket
import stat

from tovira_e2e import SCREEN, wait_until, world_options
from tovira_e2e.pages import start_on_page

RECORD_MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y",
                  "maximized", "visible", "decorated", "fullscreen"]


def saved_record(**values):
    record = {"width": 1000, "height": 700, "x": 100, "y": 50, "prev_x": 100, "prev_y": 50,
              "maximized": False, "visible": False, "decorated": True, "fullscreen": False}
    record.update(values)
    return record


def write_state(world, record):
    os.makedirs(os.path.dirname(world.window_state_file), exist_ok=True)
    with open(world.window_state_file, "w") as f:
        json.dump({"main": record}, f, indent=2)


def test_quit_saves_the_last_state_of_the_hidden_window(world):
    program, window = start_on_page(world)
    x, y, width, height = window.geometry()
    window.close()
    window.wait_mapped(False)
    world.tray.wait_menu(["Ouvrir Tovira", "Recharger", "Quitter"]).click("Quitter")
    assert program.wait(15) == 0, program.describe()
    with open(world.window_state_file) as f:
        text = f.read()
    saved = json.loads(text)
    assert list(saved) == ["main"], saved
    record = saved["main"]
    assert list(record) == RECORD_MEMBERS, record
    assert (record["width"], record["height"]) == (width, height), record
    assert (record["x"], record["y"]) == (x, y), record
    assert record["visible"] is False and record["maximized"] is False, record
    assert record["decorated"] is True and record["fullscreen"] is False, record
    assert text.startswith('{\n  "main": {\n    "width": '), text


# A saved position is used when it lies on the screen; otherwise the window keeps the
# position it was centred at (for its initial size, or again for the saved one), with
# the saved size in both cases. A saved "visible": false never keeps it hidden.
RESTORE_CASES = [
    (saved_record(), [(100, 50)]),
    (saved_record(x=5000, y=5000, prev_x=5000, prev_y=5000),
     [((SCREEN[0] - 1280) // 2, (SCREEN[1] - 820) // 2),
      ((SCREEN[0] - 1000) // 2, (SCREEN[1] - 700) // 2)]),
]


def test_saved_state_is_restored_and_the_window_shown(world):
    for record, positions in RESTORE_CASES:
        write_state(world, record)
        program, window = start_on_page(world)
        x, y, width, height = window.geometry()
        assert (width, height) == (1000, 700) and (x, y) in positions, (record, window.geometry())
        program.stop()
        world.log.clear_reports()


def test_unreadable_state_file_gives_the_default_window(world):
    os.makedirs(os.path.dirname(world.window_state_file))
    with open(world.window_state_file, "w") as f:
        f.write('{"main": {"width": 1000}}')
    _program, window = start_on_page(world)
    x, y, width, height = window.geometry()
    assert (width, height) == (1280, 820), window.geometry()
    assert (x, y) == ((SCREEN[0] - 1280) // 2, (SCREEN[1] - 820) // 2), window.geometry()


@world_options(wm=True)
def test_maximised_window_is_saved_and_restored_maximised(world):
    maximised = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
    program, window = start_on_page(world)
    window.maximize()
    wait_until(lambda: maximised <= window.net_wm_state(), 10,
               message=lambda: f"the window to be maximised: {window.net_wm_state()}")
    world.tray.wait_menu(["Ouvrir Tovira", "Recharger", "Quitter"]).click("Quitter")
    assert program.wait(15) == 0, program.describe()
    with open(world.window_state_file) as f:
        record = json.load(f)["main"]
    assert record["maximized"] is True and record["visible"] is True, record

    world.log.clear_reports()
    _program, window = start_on_page(world)
    wait_until(lambda: maximised <= window.net_wm_state(), 10,
               message=lambda: f"the window to come back maximised: {window.net_wm_state()}")


# (saved record, check of the restored window)
STATE_KIND_CASES = [
    (saved_record(fullscreen=True),
     lambda window: "_NET_WM_STATE_FULLSCREEN" in window.net_wm_state()),
    (saved_record(decorated=True),
     lambda window: window.frame_extents() not in (None, (0, 0, 0, 0))),
    (saved_record(decorated=False),
     lambda window: window.frame_extents() == (0, 0, 0, 0)),
]


@world_options(wm=True)
def test_fullscreen_and_decorations_are_restored(world):
    for record, restored in STATE_KIND_CASES:
        write_state(world, record)
        world.log.clear_reports()
        program, window = start_on_page(world)
        wait_until(lambda: restored(window), 10,
                   message=lambda: f"{record} to be restored: state {window.net_wm_state()}, "
                                   f"frame {window.frame_extents()}")
        program.stop()


def quit_from_tray(world, program):
    world.tray.wait_menu(["Ouvrir Tovira", "Recharger", "Quitter"]).click("Quitter")
    assert program.wait(15) == 0, program.describe()


def resize_and_move(world, window, size=(1100, 700), place=(200, 120)):
    """Resizes the window and moves its frame, as a user would, and waits for both."""
    window.resize(*size)
    wait_until(lambda: window.size() == size, 10,
               message=lambda: f"the window to take its new size: {window.geometry()}")
    # The window manager places the frame; the client area follows by the frame extents.
    world.x._run("xdotool", "windowmove", str(window.id), str(place[0]), str(place[1]))
    wait_until(lambda: window.frame_geometry()[:2] == place, 10,
               message=lambda: f"the window to move: {window.frame_geometry()}")


@world_options(wm=True)
def test_moved_and_resized_window_comes_back_there(world):
    program, window = start_on_page(world)
    resize_and_move(world, window)
    moved = window.geometry()
    quit_from_tray(world, program)

    world.log.clear_reports()
    _program, window = start_on_page(world)
    wait_until(lambda: window.geometry() == moved, 10,
               message=lambda: f"the window at {moved}, not {window.geometry()}")


def test_corrupt_state_file_is_replaced_whole_at_exit(world):
    os.makedirs(os.path.dirname(world.window_state_file))
    with open(world.window_state_file, "w") as f:
        f.write('{"main": {"width": 1280, "height": 8')  # cut short, as by a crash
    program, window = start_on_page(world)
    x, y, width, height = window.geometry()
    assert (width, height) == (1280, 820), window.geometry()
    quit_from_tray(world, program)
    with open(world.window_state_file) as f:
        record = json.load(f)["main"]
    assert list(record) == RECORD_MEMBERS, record
    assert (record["width"], record["height"], record["visible"]) == (1280, 820, True), record
    leftovers = [name for name in os.listdir(os.path.dirname(world.window_state_file))
                 if name != ".window-state.json"]
    assert not leftovers, leftovers


@world_options(wm=True)
def test_moved_window_closed_to_the_tray_is_saved_where_it_was(world):
    program, window = start_on_page(world)
    resize_and_move(world, window)
    # The saved place is the outer one: the frame's top left.
    moved = window.frame_geometry()
    # Closing only hides the window; what is saved is where it was when it went.
    window.close()
    window.wait_mapped(False)
    quit_from_tray(world, program)
    with open(world.window_state_file) as f:
        record = json.load(f)["main"]
    assert record["visible"] is False, record
    assert (record["width"], record["height"]) == (1100, 700), record
    assert (record["x"], record["y"]) == moved[:2], (record, moved)


def make_fifo(path):
    os.mkfifo(path)
    return lambda: None


def link_to_a_terminal(path):
    # A terminal nobody types into: reading it waits for ever.
    leader, follower = os.openpty()
    os.symlink(os.ttyname(follower), path)

    def close():
        os.close(follower)
        os.close(leader)
    return close


def make_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # The world's paths are longer than a socket address may be: bind through the
    # folder's descriptor.
    folder = os.open(os.path.dirname(path), os.O_PATH)
    try:
        listener.bind(f"/proc/self/fd/{folder}/{os.path.basename(path)}")
    finally:
        os.close(folder)
    listener.listen()
    return listener.close


def test_state_file_that_is_no_regular_file_gives_the_default_window(world):
    # Each kind of node stands where the file goes; the program must neither wait on it
    # nor keep it: it opens the default window and leaves a regular file at exit.
    os.makedirs(os.path.dirname(world.window_state_file))
    for make in (make_fifo, link_to_a_terminal, make_socket):
        release = make(world.window_state_file)
        try:
            world.log.clear_reports()
            program, window = start_on_page(world)
            x, y, width, height = window.geometry()
            assert (width, height) == (1280, 820), (make.__name__, window.geometry())
            assert (x, y) == ((SCREEN[0] - 1280) // 2, (SCREEN[1] - 820) // 2), \
                (make.__name__, window.geometry())
            quit_from_tray(world, program)
        finally:
            release()
        assert stat.S_ISREG(os.lstat(world.window_state_file).st_mode), make.__name__
        with open(world.window_state_file) as f:
            record = json.load(f)["main"]
        assert (record["width"], record["height"]) == (1280, 820), (make.__name__, record)
        os.unlink(world.window_state_file)


# Saved sizes larger than the screen: at a saved place on it, off it (the window stays
# centred), and one that the web engine would need gigabytes to paint. The smaller ones
# come first, so that a program that does not cut fails before it gets to the large one.
OVERSIZED_RECORDS = [
    saved_record(width=4000, height=3000),
    saved_record(width=4000, height=3000, x=5000, y=5000, prev_x=5000, prev_y=5000),
    saved_record(width=100000, height=90000),
]


@world_options(screen=(1600, 900))
def test_oversized_saved_window_is_cut_to_the_screen(world):
    # Without a window manager nothing else cuts the window: the work area is the screen.
    with world.x.record_creations() as creations:
        for record in OVERSIZED_RECORDS:
            write_state(world, record)
            world.log.clear_reports()
            program, window = start_on_page(world)
            assert creations.created_size(window.id) == world.screen, \
                (record, creations.created_size(window.id))
            assert window.size() == world.screen, (record, window.geometry())
            quit_from_tray(world, program)
            with open(world.window_state_file) as f:
                saved = json.load(f)["main"]
            assert (saved["width"], saved["height"]) == world.screen, (record, saved)


@world_options(wm=True, screen=(1600, 900))
def test_oversized_saved_window_is_cut_to_the_work_area_left_by_a_panel(world):
    with world.x.add_panel(world.screen, 60), world.x.record_creations() as creations:
        work_area = (0, 0, 1600, 840)
        wait_until(lambda: world.x.work_area() == work_area, 10,
                   message=lambda: f"the panel to take its room: {world.x.work_area()}")
        for record in OVERSIZED_RECORDS:
            write_state(world, record)
            world.log.clear_reports()
            program, window = start_on_page(world)
            # The window manager would make it fit too, but only once the window exists at
            # the saved size and the web engine has painted that.
            assert creations.created_size(window.id) == work_area[2:], \
                (record, creations.created_size(window.id))
            x, y, width, height = window.frame_geometry()
            assert x >= 0 and y >= 0 and x + width <= 1600 and y + height <= 840, \
                (record, window.frame_geometry())
            program.stop()
