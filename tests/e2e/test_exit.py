"""How the program ends. The tray's "Quitter" and the signals of a session's logout,
of kill and of Ctrl+C in a terminal (SIGTERM, SIGHUP, SIGINT) end it alike, at whatever
moment they come: status 0, the window's state written, the tray icon's folder removed,
nothing crashed on the way out.

The world starts the program with these signals at their default dispositions (see
tovira_e2e/program.py), so what is seen here is the program's own handling.
"""

import json
import os
import re
import signal
import threading

from bridge_support import DocumentSteps, start_local_pages
from tovira_e2e import Response, wait_until
from tovira_e2e import dbus_peers
from tovira_e2e.pages import START_PATH, START_URL, is_load, reporting_page, start_on_page
from tovira_e2e.program import ENDING_SIGNALS

MENU = ["Ouvrir Tovira", "Recharger", "Quitter"]
SIGNAL_NAMES = {number: signal.Signals(number).name for number in ENDING_SIGNALS}

# What a crash, a fault of the C library's allocator, an uncaught exception, or a
# library giving up leaves on standard error. (Other lines may come from the web
# engine's helpers cut short while they start, such as its sandbox's.)
CRASH_SIGNS = re.compile(r"core dumped|Segmentation fault|Aborted|Bus error|terminate called|"
                         r"pure virtual method called|double free|free\(\): |malloc\(\): |"
                         r"corrupted|stack smashing|-(CRITICAL|ERROR) \*\*|Bail out!|"
                         r"ASSERTION FAILED|SIG(SEGV|ABRT|BUS|ILL|FPE)")


# ---- Looking at the program from outside ---------------------------------------------

def catches_ending_signals(program):
    """Whether the process has handlers of its own for the three signals."""
    try:
        with open(f"/proc/{program.pid}/status") as f:
            status = f.read()
    except OSError:
        return False
    line = next((line for line in status.splitlines() if line.startswith("SigCgt:")), "SigCgt: 0")
    caught = int(line.split()[1], 16)
    return all(caught & (1 << (number - 1)) for number in ENDING_SIGNALS)


def tray_folders(world):
    return sorted(name for name in os.listdir(world.path("runtime"))
                  if name.startswith("tovira-tray-"))


def read_state(world):
    with open(world.window_state_file) as f:
        return json.load(f)


def end(world, program, ending):
    """Ends the program by "Quitter" in the tray menu, or by the signal."""
    if ending == "Quitter":
        world.tray.wait_menu(MENU).click("Quitter")
    else:
        program.signal(ending)


def check_clean_end(world, program, context):
    """The program ended as it should; answers the window-state file's contents. Also
    waits for the desktop to see it gone, so that a next start finds the world as
    before."""
    status = program.wait(20)
    assert status == 0, f"{context}: {program.describe()}"
    assert not CRASH_SIGNS.search(program.stderr()), f"{context}: {program.describe()}"
    assert tray_folders(world) == [], f"{context}: tray folder left: {tray_folders(world)}"
    assert os.path.exists(world.window_state_file), f"{context}: no window-state file"
    saved = read_state(world)
    assert isinstance(saved, dict), f"{context}: {saved!r}"
    if world.tray is not None:
        wait_until(lambda: not world.tray.items(), 10,
                   message=lambda: f"{context}: the tray icon to go")
    wait_until(lambda: not dbus_peers.name_owner(world.client, world.single_instance_bus_name), 10,
               message=f"{context}: the single-instance name to be free")
    wait_until(lambda: not world.x.windows_named("Tovira"), 10,
               message=f"{context}: the window to go")
    return saved


# ---- The state at the end -------------------------------------------------------------

# (ending, whether the window is hidden to the tray first)
STATE_CASES = [
    (signal.SIGTERM, True),
    (signal.SIGINT, False),
    (signal.SIGHUP, True),
]


def test_signals_save_the_window_state_and_remove_the_tray_folder(world):
    for number, hidden in STATE_CASES:
        context = f"{SIGNAL_NAMES[number]}, window {'hidden' if hidden else 'shown'}"
        if os.path.exists(world.window_state_file):
            os.unlink(world.window_state_file)
        world.log.clear_reports()
        program, window = start_on_page(world)
        world.tray.wait_menu(MENU)
        x, y, width, height = window.geometry()
        assert len(tray_folders(world)) == 1, tray_folders(world)
        if hidden:
            window.close()
            window.wait_mapped(False)
        program.signal(number)
        saved = check_clean_end(world, program, context)
        assert list(saved) == ["main"], (context, saved)
        record = saved["main"]
        assert record["visible"] is (not hidden), (context, record)
        place = (record["x"], record["y"], record["width"], record["height"])
        assert place == (x, y, width, height), (context, record, (x, y, width, height))


COOKIE_PAGE = reporting_page(body="""
<script>
document.cookie = "session=" + new URLSearchParams(location.search).get("valeur") +
  "; Max-Age=86400; Secure; SameSite=Lax";
fetch("/__report", {method: "POST",
  body: JSON.stringify({event: "cookie", value: document.cookie})});
</script>
""")


def test_a_cookie_set_just_before_the_end_survives(world):
    # The web engine keeps cookies in its own process; the program's end must not
    # lose what it had not yet written.
    endings = ["Quitter", signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
    world.site.add(START_PATH, COOKIE_PAGE)
    for index, ending in enumerate(endings):
        context = SIGNAL_NAMES.get(ending, ending)
        value = f"v{index}"
        world.log.clear_reports()
        program = world.start_program(url=f"{START_URL}?valeur={value}")
        report = world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "cookie",
                                       timeout=30)
        assert f"session={value}" in report["value"], (context, report)
        end(world, program, ending)
        check_clean_end(world, program, context)

        world.log.clear_reports()
        program = world.start_program(url=f"{START_URL}?valeur=lu")
        world.log.wait_report(is_load, timeout=30)
        request = world.log.requests(host="app.tovira.example", path=START_PATH, method="GET")[-1]
        assert request.headers.get("cookie") == f"session={value}", (context, request.headers)
        program.signal(signal.SIGTERM)
        check_clean_end(world, program, f"{context}, reading the cookie")


# ---- Start and end, again and again, at varied moments ---------------------------------
#
# A moment brings a freshly started program to a point of its life (held: the gate of the
# start page, for "page loading") and says whether its window is then shown (True),
# hidden (False) or may not exist yet (None). The races of
# an exit hide in these points: threads of the program's own, of the bus, of the web
# engine, and calls on their way.

NOTIFYING_PAGE = reporting_page(body="""
<script>
(async () => {
  for (let i = 0; i < 200 && Notification.permission !== "granted"; i++)
    await new Promise(resolve => setTimeout(resolve, 10));
  new Notification("Nouveau message", {body: "Vous avez un message"});
  new Notification("Second message");
  fetch("/__report", {method: "POST", body: JSON.stringify({event: "notified"})});
})();
</script>
""")

# Enough documents that the end comes while one of them is on its way.
DOCUMENT_STEPS = [{"id": f"doc{i}", "name": f"rapport{i}.pdf", "kind": "size", "size": 8 << 20}
                  for i in range(6)]


def at_start_up(world, program, _held):
    # As early as the program can do anything about a signal: its handlers are there,
    # the rest of the start (web engine, bus, plugins) is still under way.
    wait_until(lambda: catches_ending_signals(program) or not program.alive(), 10, interval=0.001,
               message="the program to handle SIGTERM, SIGINT and SIGHUP")
    return None


def with_bus_name(world, program, _held):
    wait_until(lambda: dbus_peers.name_owner(world.client, world.single_instance_bus_name)
               or not program.alive(), 15, message="the program to own its single-instance name")
    return None


def while_the_page_loads(world, program, held):
    world.wait_main_window(program, timeout=30)
    wait_until(held["arrived"].is_set, 20, message="the start page to be asked for")
    return True


def after_the_page_loaded(world, program, _held):
    world.wait_main_window(program, timeout=30)
    world.log.wait_report(is_load, timeout=30)
    return True


def hidden_to_the_tray(world, program, _held):
    window = world.wait_main_window(program, timeout=30)
    world.log.wait_report(is_load, timeout=30)
    window.close()
    window.wait_mapped(False)
    return False


def with_notifications_on_their_way(world, program, _held):
    world.wait_main_window(program, timeout=30)
    world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "notified",
                          timeout=30)
    return True


def with_documents_on_their_way(world, program, _held):
    world.wait_main_window(program, timeout=30)
    world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "answer", timeout=30)
    return True


def held_page(held):
    """Answers the start page only once the program has been told to end."""
    def serve(request):
        held["arrived"].set()
        held["release"].wait(20)
        return Response(reporting_page(), content_type="text/html")
    return serve


MOMENTS = {
    "start-up": at_start_up,
    "bus name": with_bus_name,
    "page loading": while_the_page_loads,
    "page loaded": after_the_page_loaded,
    "hidden": hidden_to_the_tray,
    "notifications": with_notifications_on_their_way,
    "documents": with_documents_on_their_way,
}

# Quitter is in the tray menu, which the setup step makes: not before.
QUITTER_MOMENTS = ["page loading", "page loaded", "hidden", "notifications", "documents"]
SIGNAL_MOMENTS = list(MOMENTS)


def start_at(world, moment):
    """Starts the program (the local-pages one for documents) and brings it to moment."""
    held = {"arrived": threading.Event(), "release": threading.Event()}
    if moment == "page loading":
        world.site.add(START_PATH, held_page(held))
    elif moment == "notifications":
        world.site.add(START_PATH, NOTIFYING_PAGE)
    else:
        world.site.add(START_PATH, reporting_page())
    if moment == "documents":
        DocumentSteps(world, DOCUMENT_STEPS)
        program = start_local_pages(world)
    else:
        program = world.start_program(url=START_URL)
    return program, MOMENTS[moment](world, program, held), held


def run_cycles(world, ending, moments, rounds):
    for round_number in range(rounds):
        for moment in moments:
            context = f"{SIGNAL_NAMES.get(ending, ending)} at {moment}, round {round_number + 1}"
            if os.path.exists(world.window_state_file):
                os.unlink(world.window_state_file)
            world.log.clear_reports()
            program, shown, held = start_at(world, moment)
            try:
                end(world, program, ending)
                saved = check_clean_end(world, program, context)
            finally:
                held["release"].set()
            if shown is not None:
                assert "main" in saved and saved["main"]["visible"] is shown, (context, saved)


def test_quitter_ends_cleanly_at_any_moment(world):
    run_cycles(world, "Quitter", QUITTER_MOMENTS, rounds=3)


def test_sigterm_ends_cleanly_at_any_moment(world):
    run_cycles(world, signal.SIGTERM, SIGNAL_MOMENTS, rounds=2)


def test_sigint_ends_cleanly_at_any_moment(world):
    run_cycles(world, signal.SIGINT, SIGNAL_MOMENTS, rounds=2)


def test_sighup_ends_cleanly_at_any_moment(world):
    run_cycles(world, signal.SIGHUP, SIGNAL_MOMENTS, rounds=2)
