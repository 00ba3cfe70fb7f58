"""Checks of the test world itself, without the program: when one of these fails, the
world is broken and the program's own test results mean nothing."""

import http.client
import json
import os
import signal
import socket
import subprocess
import urllib.error
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from tovira_e2e import HOST_NAMES, wait_until, world_check, world_options  # noqa: E402
from tovira_e2e import dbus_peers  # noqa: E402
from tovira_e2e.program import ENDING_SIGNALS, Program  # noqa: E402


def _fetch(url, data=None, headers=None):
    request = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(request, timeout=5) as response:
        return response.status, response.read().decode()


@world_check
def test_names_resolve_to_loopback_only(world):
    for name in HOST_NAMES:
        addresses = {info[4][0] for info in socket.getaddrinfo(name, 443, socket.AF_INET)}
        assert addresses == {"127.0.0.1"}, (name, addresses)
        # With AI_ADDRCONFIG, as the web engine asks, IPv4 names must still resolve.
        flagged = socket.getaddrinfo(name, 443, socket.AF_UNSPEC, socket.SOCK_STREAM, 0,
                                     socket.AI_ADDRCONFIG)
        assert "127.0.0.1" in {info[4][0] for info in flagged}, (name, flagged)
    try:
        found = socket.getaddrinfo("unlisted.invalid", 443)
    except socket.gaierror:
        found = None
    assert found is None, f"a name outside the world resolved: {found}"
    # No way out: the namespace has no interface but loopback.
    assert [name for _index, name in socket.if_nameindex()] == ["lo"], socket.if_nameindex()


@world_check
def test_https_is_trusted_through_the_system_bundle(world):
    world.site.add("/hello", "bonjour")
    world.site.add("foreign.test/hello", "ailleurs")
    # OpenSSL with the default paths, as any TLS client of the system.
    assert _fetch("https://app.tovira.example/hello") == (200, "bonjour")
    assert _fetch("https://foreign.test/hello") == (200, "ailleurs")
    assert _fetch("http://sub.tovira.example/hello") == (200, "bonjour")
    # GnuTLS through glib-networking, as the web engine does it.
    client = Gio.SocketClient.new()
    client.set_tls(True)
    connection = client.connect_to_host("app.tovira.example:443", 443, None)
    connection.get_output_stream().write_all(
        b"GET /hello HTTP/1.1\r\nHost: app.tovira.example\r\nConnection: close\r\n\r\n", None)
    reply = b""
    stream = connection.get_input_stream()
    while True:
        chunk = stream.read_bytes(4096, None).get_data()
        if not chunk:
            break
        reply += chunk
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"bonjour"), reply
    requests = world.log.requests(path="/hello")
    assert [(r.scheme, r.host) for r in requests] == [
        ("https", "app.tovira.example"), ("https", "foreign.test"),
        ("http", "sub.tovira.example"), ("https", "app.tovira.example")], requests


@world_check
def test_server_records_requests_and_reports(world):
    world.site.add("/page", "<p>page</p>")
    _fetch("https://app.tovira.example/page?x=1", headers={"X-Probe": "1"})
    try:
        _fetch("https://app.tovira.example/missing")
    except urllib.error.HTTPError as error:
        assert error.code == 404
    (request,) = world.log.requests(path="/page")
    assert request.method == "GET" and request.path == "/page?x=1"
    assert request.headers["x-probe"] == "1"
    # Reports: posted by pages of any origin, with a CORS preflight.
    preflight = urllib.request.Request("https://app.tovira.example/__report", method="OPTIONS",
                                       headers={"Origin": "tovira://localhost",
                                                "Access-Control-Request-Method": "POST"})
    with urllib.request.urlopen(preflight, timeout=5) as response:
        assert response.status == 204
        assert response.headers["Access-Control-Allow-Origin"] == "tovira://localhost"
    _fetch("https://foreign.test/__report", data=json.dumps({"ok": True}).encode(),
           headers={"Content-Type": "application/json"})
    assert world.log.wait_report(lambda r: isinstance(r, dict), timeout=5) == {"ok": True}
    assert not world.log.requests(path="/__report", method="POST")


def _fails(url):
    try:
        _fetch(url)
    except (urllib.error.URLError, http.client.HTTPException, OSError) as error:
        return error
    return None


@world_check
def test_servers_go_down_and_come_back(world):
    world.site.add("/page", "page")
    page = "https://app.tovira.example/page"
    kept = http.client.HTTPSConnection("app.tovira.example", timeout=5)
    kept.request("GET", "/page")
    assert kept.getresponse().read() == b"page"

    # Turning away ends the kept-alive connection too, and answers no new one.
    world.servers.turn_away()
    try:
        kept.request("GET", "/page")
        answer = kept.getresponse().read()
    except (http.client.HTTPException, OSError):
        answer = None
    assert answer is None, answer
    assert _fails(page) and _fails("http://app.tovira.example/page")
    assert world.log.turned_away() >= 2
    assert len(world.log.requests(path="/page")) == 1, world.log.summary()
    world.servers.serve()
    assert _fetch(page) == (200, "page")

    # Stopped, nothing listens: connections are refused.
    world.servers.stop()
    for url in (page, "http://app.tovira.example/page"):
        error = _fails(url)
        assert isinstance(getattr(error, "reason", error), ConnectionRefusedError), (url, error)
    world.servers.start()
    assert _fetch(page) == (200, "page")
    assert len(world.log.requests(path="/page")) == 3, world.log.summary()


@world_check
def test_private_bus_and_peers_answer(world):
    assert world.bus_address and world.bus_address != os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    client = world.client
    names = dbus_peers.list_names(client)
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications", "org.a11y.Bus"):
        assert name in names, names
    watcher = client.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)),
                               GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 5000,
                               None).unpack()[0]
    assert watcher["IsStatusNotifierHostRegistered"] is True
    assert watcher["RegisteredStatusNotifierItems"] == []

    def notify(replaces, summary):
        return client.call_sync(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            GLib.Variant("(susssasa{sv}i)", ("probe", replaces, "icon", summary, "corps", [],
                                             {"sound-name": GLib.Variant("s", "bell")}, -1)),
            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    first, second = notify(0, "un"), notify(0, "deux")
    assert second > first > 0
    assert notify(first, "trois") == first
    recorded = world.notifications.wait_notifications(3)
    assert [n["summary"] for n in recorded] == ["un", "deux", "trois"]
    assert recorded[0]["hints"] == {"sound-name": "bell"}
    assert recorded[0]["expire_timeout"] == -1 and recorded[2]["replaces_id"] == first
    info = client.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            "org.freedesktop.Notifications", "GetServerInformation", None,
                            GLib.VariantType("(ssss)"), Gio.DBusCallFlags.NONE, 5000,
                            None).unpack()
    assert len(info) == 4


def _notify(connection, summary, body="corps", timeout_ms=5000):
    return connection.call_sync(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        GLib.Variant("(susssasa{sv}i)", ("probe", 0, "", summary, body, [], {}, -1)),
        GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, timeout_ms, None)


@world_options(notification_capabilities=["body", "body-markup"], notify_replies=False,
               max_message_size=4096)
@world_check
def test_bus_and_notification_server_options(world):
    client = world.client
    capabilities = client.call_sync(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", None, GLib.VariantType("(as)"),
        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    assert capabilities == ["body", "body-markup"], capabilities
    # The stalled server records the call and never answers it.
    try:
        _notify(client, "sans réponse", timeout_ms=300)
        answered = True
    except GLib.Error as error:
        answered = error.message
    assert answered is not True and "Timeout" in answered, answered
    assert [n["summary"] for n in world.notifications.wait_notifications(1)] == ["sans réponse"]
    # A message over the bus's limit ends the sender's connection, and only that one.
    sender = dbus_peers.connect(world.bus_address)
    try:
        _notify(sender, "trop long", body="x" * 5000)
        dropped = None
    except GLib.Error as error:
        dropped = error.message
    assert dropped is not None and sender.is_closed(), dropped
    assert not client.is_closed() and "org.freedesktop.Notifications" in dbus_peers.list_names(client)
    # Stopping the bus closes every connection to it.
    world.stop_bus()
    assert world.bus.returncode is not None
    wait_until(client.is_closed, 5, message="the client's connection to close with the bus")


_ITEM_SCRIPT = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import GLib, Gtk, AyatanaAppIndicator3 as AI
kept = []
def setup():
    # Made once the main loop runs, as a program's setup step does.
    menu = Gtk.Menu()
    for label in ("Un", "Deux"):
        item = Gtk.MenuItem(label=label)
        item.connect("activate",
                     lambda w, l=label: (print("activated", l, flush=True), Gtk.main_quit()))
        menu.append(item)
    menu.show_all()
    indicator = AI.Indicator.new("probe", "folder", AI.IndicatorCategory.APPLICATION_STATUS)
    indicator.set_status(AI.IndicatorStatus.ACTIVE)
    indicator.set_menu(menu)
    kept.append(indicator)
GLib.idle_add(setup)
Gtk.main()
"""


LIBRARY_RACE = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"


@world_check
def test_tray_host_drives_an_indicator_menu(world):
    # A real Ayatana indicator, the library that the program's tray uses.
    has_typelib = subprocess.run(
        ["/usr/bin/python3", "-c", "import gi; gi.require_version('AyatanaAppIndicator3', '0.1')"],
        capture_output=True).returncode == 0
    assert has_typelib, "gir1.2-ayatanaappindicator3-0.1 is missing (run scripts/install-deps)"
    for attempt in (1, 2, 3):
        log_path = world.path("logs", f"indicator-{attempt}.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(["/usr/bin/python3", "-c", _ITEM_SCRIPT],
                                       env=world.base_env(), stdout=log, stderr=log)
        try:
            try:
                item = world.tray.wait_menu(["Un", "Deux"], timeout=20)
            except AssertionError as error:
                with open(log_path, errors="replace") as f:
                    output = f.read()
                # On a busy machine the library may set up its watcher proxy before its
                # own bus connection exists, and then never registers: its race, not the
                # tray host's. One more indicator is given the chance.
                if attempt < 3 and LIBRARY_RACE in output:
                    print("note: the indicator library lost its registration race; retrying")
                    continue
                raise AssertionError(f"{error}; indicator output: {output!r}") from None
            assert item.properties()["Id"] == "probe"
            item.click("Deux")
            process.wait(10)
            with open(log_path, errors="replace") as f:
                output = f.read()
            assert "activated Deux" in output, output
            return
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


@world_check
def test_launchers_record_and_system_ones_are_hidden(world):
    env = world.base_env()
    for name in ("xdg-open", "gio", "gnome-open", "kde-open", "dbus-launch"):
        found = subprocess.run(["/usr/bin/which", name], env=env, capture_output=True, text=True)
        if name == "dbus-launch":
            assert found.returncode != 0, f"dbus-launch reachable: {found.stdout}"
        else:
            assert found.stdout.strip() == os.path.join(world.launchers.folder, name), found
    subprocess.run(["setsid", "gio", "open", "-x", "https://foreign.test/a b"], env=env,
                   check=True)
    (call,) = world.launchers.wait_calls(1)
    assert call["program"] == "gio" and call["argv"] == ["open", "-x", "https://foreign.test/a b"]
    assert call["session_leader"] is True


def _signal_set(status, field):
    line = next(line for line in status.splitlines() if line.startswith(field + ":"))
    mask = int(line.split()[1], 16)
    return {number for number in ENDING_SIGNALS if mask & (1 << (number - 1))}


@world_check
def test_programs_start_with_the_ending_signals_at_their_defaults(world):
    # Even from a test process that ignores and blocks them, as a shell's background
    # job may, a started program gets them at their defaults: a program seen handling
    # them handles them itself.
    ignored = {number: signal.signal(number, signal.SIG_IGN) for number in ENDING_SIGNALS}
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        program = Program(["/bin/cat", "/proc/self/status"], world.base_env(),
                          world.path("logs"), name="status")
        assert program.wait(10) == 0, program.describe()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        for number, handler in ignored.items():
            signal.signal(number, handler)
    status = program.stdout()
    assert _signal_set(status, "SigIgn") == set(), status
    assert _signal_set(status, "SigBlk") == set(), status


@world_options(launchers=False)
@world_check
def test_no_launcher_is_reachable_when_switched_off(world):
    env = world.base_env()
    for name in ("xdg-open", "gio", "gnome-open", "kde-open"):
        found = subprocess.run(["/usr/bin/which", name], env=env, capture_output=True, text=True)
        assert found.returncode != 0, f"{name} reachable: {found.stdout}"
    assert subprocess.run(["/usr/bin/which", "sh"], env=env, capture_output=True).returncode == 0


@world_options(wm=True)
@world_check
def test_display_and_window_manager(world):
    assert world.x.window_manager_running()
    root = subprocess.run(["xwininfo", "-root"], env={"DISPLAY": world.display},
                          capture_output=True, text=True, check=True).stdout
    assert "Width: 1920" in root and "Height: 1080" in root, root
    # The X server of the machine (if any) is out of reach: only this display exists.
    assert os.listdir("/tmp/.X11-unix") == [f"X{world.display[1:]}"]


_ENGINE_SCRIPT = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="moteur"); window.set_default_size(1280, 820)
view = WebKit2.WebView()
window.add(view)
window.show_all()
view.load_uri(sys.argv[1])
Gtk.main()
"""

_ENGINE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>moteur</title></head>
<body><script>
const report = data => fetch("/__report", {method: "POST", body: JSON.stringify(data)});
report({event: "load"})
  .then(() => new Promise(resolve => setTimeout(resolve, 50)))
  .then(() => fetch("https://sub.tovira.example/data", {mode: "cors"}).catch(e => null))
  .then(() => report({event: "done", sandboxed: true}));
</script></body></html>
"""


@world_check
def test_web_engine_runs_pages_with_its_sandbox(world):
    # The web engine the program embeds, with the world's environment (sandbox on):
    # a page loads over HTTPS, its timers run and its later requests complete.
    has_typelib = subprocess.run(
        ["/usr/bin/python3", "-c", "import gi; gi.require_version('WebKit2', '4.1')"],
        capture_output=True).returncode == 0
    assert has_typelib, "gir1.2-webkit2-4.1 is missing (run scripts/install-deps)"
    world.site.add("/moteur", _ENGINE_PAGE)
    world.site.add("/data", "{}")
    log = open(world.path("logs", "engine.log"), "wb")
    process = subprocess.Popen(["/usr/bin/python3", "-c", _ENGINE_SCRIPT,
                                "https://app.tovira.example/moteur"],
                               env=world.base_env(), stdout=log, stderr=log)
    try:
        world.log.wait_report(lambda r: isinstance(r, dict) and r.get("event") == "done",
                              timeout=30)
        assert world.log.requests(host="sub.tovira.example", path="/data")
        assert not world.log.tls_errors()
        # The engine really runs its web process inside bubblewrap.
        sandboxed = subprocess.run(["pgrep", "-f", "bwrap.*WebKitWebProcess"],
                                   capture_output=True).returncode == 0
        assert sandboxed, "the web process runs without its sandbox"
    finally:
        process.kill()
        process.wait()
        log.close()
