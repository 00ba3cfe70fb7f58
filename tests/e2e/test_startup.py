"""Start-up of the program: it runs in a desktop session and stops with its own texts
when it cannot start."""

import os
import signal

from tovira_e2e import world_options
from tovira_e2e.pages import reporting_page, start_on_page
from tovira_e2e.program import describe_status

START_FAILURE = "Tovira n'a pas pu démarrer: "


def test_runs_until_terminated(world):
    program = world.start_program(url="https://app.tovira.example/")
    program.expect_alive_for(3)
    program.signal(signal.SIGTERM)
    status = program.wait(10)
    assert status in (-signal.SIGTERM, 0), \
        f"SIGTERM ended the program with {describe_status(status)}; {program.describe()}"


def test_writes_nothing_of_its_own(world):
    program, _window = start_on_page(world)
    world.tray.wait_menu(["Ouvrir Tovira", "Recharger", "Quitter"])
    program.expect_alive_for(1)
    assert program.stdout() == "" and program.stderr() == "", program.describe()


def test_without_display_stops_with_the_toolkit_error(world):
    program = world.start_program(display=False)
    status = program.wait(15)
    stderr = program.stderr()
    assert stderr.startswith(START_FAILURE), f"standard error: {stderr!r}"
    assert stderr[len(START_FAILURE):].strip(), f"no toolkit error after the prefix: {stderr!r}"
    assert status == -signal.SIGABRT, f"expected an abort, got {describe_status(status)}"
    # The failure comes before any window or tray icon.
    assert not world.tray.items()


# Start URLs that do not parse stop the program with the parser's failure.
INVALID_START_URLS = [
    ("", "TOVIRA_URL invalide: relative URL without a base"),
    ("https://", "TOVIRA_URL invalide: empty host"),
]


def test_invalid_start_url_stops_with_its_failure(world):
    for value, message in INVALID_START_URLS:
        program = world.start_program(url=value)
        status = program.wait(20)
        lines = program.stderr().splitlines()
        assert message in lines, f"TOVIRA_URL={value!r}: {message!r} not in {lines!r}"
        assert status == -signal.SIGABRT, \
            f"TOVIRA_URL={value!r}: expected an abort, got {describe_status(status)}"
        assert not world.x.windows_named("Tovira"), f"TOVIRA_URL={value!r}: a window exists"


def test_unset_start_url_opens_the_default_server(world):
    world.site.add("app.tovira.example/", reporting_page())
    # Command-line arguments are never read, an address among them included.
    program = world.start_program(url=None, args=["https://foreign.test/", "--url=x"])
    report = world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "load",
                                   timeout=30)
    assert report["href"] == "https://app.tovira.example/", report
    assert program.alive(), program.describe()
    assert world.log.requests(host="app.tovira.example", path="/", method="GET")
    assert not world.log.requests(host="foreign.test"), world.log.summary()


def test_documents_folder_is_cleared_without_following_links(world):
    # The documents folder is a link to a folder of the user's: only the link goes.
    outside = world.path("home", "precious")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep.txt"), "w") as f:
        f.write("garder")
    os.symlink(outside, world.documents_dir)
    program = world.start_program()
    world.wait_main_window(program)
    assert not os.path.lexists(world.documents_dir), "the documents link is still there"
    assert sorted(os.listdir(outside)) == ["keep.txt"]
    program.stop()

    # A real folder goes with its files; a link inside it goes as a link.
    os.makedirs(world.documents_dir)
    with open(os.path.join(world.documents_dir, "ancien.pdf"), "w") as f:
        f.write("ancien")
    os.symlink(outside, os.path.join(world.documents_dir, "lien"))
    program = world.start_program()
    world.wait_main_window(program)
    assert not os.path.lexists(world.documents_dir), os.listdir(world.documents_dir)
    assert sorted(os.listdir(outside)) == ["keep.txt"]


@world_options(bus=False)
def test_starts_without_a_session_bus(world):
    world.site.add("/", reporting_page())
    program = world.start_program()
    world.wait_main_window(program)
    world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "load", timeout=30)
    program.expect_alive_for(1)
