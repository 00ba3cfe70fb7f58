"""A single running instance: a second start hands over to the first one and ends."""

import os

from tovira_e2e import wait_until, world_options
from tovira_e2e import dbus_peers
from tovira_e2e.pages import start_on_page, start_page_requests


def test_second_start_brings_the_window_back_and_ends_with_0(world):
    first, window = start_on_page(world)
    owner = dbus_peers.name_owner(world.client, world.single_instance_bus_name)
    assert owner, f"nobody owns {world.single_instance_bus_name}"
    window.close()
    window.wait_mapped(False)
    # A document of the running instance, which a second start must leave alone.
    os.makedirs(world.documents_dir)
    document = os.path.join(world.documents_dir, "ouvert.pdf")
    with open(document, "w") as f:
        f.write("%PDF")

    # What the second start is given has no effect: it only brings the window back.
    second = world.start_program(url="https://foreign.test/",
                                 args=["https://foreign.test/ailleurs", "--option"])
    assert second.wait(15) == 0, second.describe()
    window.wait_mapped(True)
    assert first.alive(), first.describe()
    assert world.x.windows_named("Tovira") == [window.id]
    assert not world.log.requests(host="foreign.test"), world.log.summary()
    assert len(start_page_requests(world)) == 1
    assert len(world.tray.items()) == 1
    assert os.path.exists(document), "the second start cleared the documents folder"
    assert dbus_peers.name_owner(world.client, world.single_instance_bus_name) == owner


def test_without_a_bus_each_start_is_a_full_instance(world):
    first, _window = start_on_page(world, bus=False)
    second = world.start_program(bus=False)
    # With no bus there is nobody to hand over to: the second start opens its own window.
    wait_until(lambda: len(world.x.windows_named("Tovira")) == 2, 30,
               message=lambda: f"a second window; {second.describe()}")
    assert first.alive() and second.alive(), (first.describe(), second.describe())


@world_options(wm=True)
def test_second_start_restores_and_focuses_the_minimised_window(world):
    _first, window = start_on_page(world)
    window.minimize()
    wait_until(lambda: window.wm_state() == "Iconic", 10,
               message=lambda: f"the window to be minimised (WM_STATE {window.wm_state()!r})")
    second = world.start_program()
    assert second.wait(15) == 0, second.describe()
    wait_until(lambda: window.wm_state() == "Normal" and window.is_mapped()
               and world.x.active_window() == window.id, 10,
               message=lambda: f"the window to come back with the focus (WM_STATE "
                               f"{window.wm_state()!r}, active {world.x.active_window()})")
