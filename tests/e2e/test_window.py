"""The window "Tovira": its start page, size, position and minimum size, and closing to
the tray."""

from tovira_e2e import SCREEN, wait_until, world_options
from tovira_e2e.pages import start_on_page
from tovira_e2e.pages import start_page_requests as page_requests

MAIN_WINDOW_SIZE = (1280, 820)
MAIN_WINDOW_MIN_SIZE = (900, 600)


def test_opens_the_start_url_centred_at_its_size(world):
    program, window = start_on_page(world)
    x, y, width, height = window.geometry()
    assert (width, height) == MAIN_WINDOW_SIZE, window.geometry()
    expected = ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2)
    assert abs(x - expected[0]) <= 1 and abs(y - expected[1]) <= 1, \
        f"window at {(x, y)}, centred would be {expected}"
    assert window.title() == "Tovira"
    assert window.normal_hints().get("minimum size") == MAIN_WINDOW_MIN_SIZE, window.normal_hints()
    assert len(page_requests(world)) == 1
    assert program.alive()


@world_options(wm=True)
def test_cannot_be_made_smaller_than_its_minimum(world):
    _program, window = start_on_page(world)
    # A size above the minimum is taken, so the resize itself works here...
    window.resize(1000, 700)
    wait_until(lambda: window.size() == (1000, 700), 10,
               message=lambda: f"the size 1000 x 700, window is {window.size()}")
    # ...and one below it is held at the minimum by the window manager.
    window.resize(400, 300)
    wait_until(lambda: window.size() != (1000, 700), 10,
               message="the window manager to answer the resize")
    width, height = window.size()
    assert width >= MAIN_WINDOW_MIN_SIZE[0] and height >= MAIN_WINDOW_MIN_SIZE[1], (width, height)


def test_close_request_hides_the_window_and_keeps_the_page(world):
    program, window = start_on_page(world)
    window.close()
    window.wait_mapped(False)
    assert window.exists(), "the window was destroyed instead of hidden"
    program.expect_alive_for(1)
    assert len(page_requests(world)) == 1, world.log.summary()


@world_options(wm=True)
def test_window_manager_close_hides_the_window(world):
    program, window = start_on_page(world)
    window.close_by_window_manager()
    window.wait_mapped(False)
    assert window.exists()
    program.expect_alive_for(1)
    assert len(page_requests(world)) == 1


@world_options(screen=(3840, 2160))
def test_sizes_are_logical_pixels(world):
    # At scale factor 2 the window takes twice as many physical pixels.
    _program, window = start_on_page(world, env={"GDK_SCALE": "2"})
    x, y, width, height = window.geometry()
    assert (width, height) == (2560, 1640), window.geometry()
    assert abs(x - (3840 - 2560) // 2) <= 2 and abs(y - (2160 - 1640) // 2) <= 2, window.geometry()
    assert window.normal_hints().get("minimum size") == (1800, 1200), window.normal_hints()
