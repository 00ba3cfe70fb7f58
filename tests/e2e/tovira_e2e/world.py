"""The sealed world in which one end-to-end test runs the real program.

Each test runs in namespaces of its own (mount, network, and PID so that nothing it
started can outlive it): loopback only, private /etc/hosts and resolver, a throwaway
certificate authority trusted through the system bundle, web servers on ports 80 and
443, an X server, a private session bus with the program's desktop peers, and
throwaway home and XDG folders.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import dbus_peers, tls
from .launchers import LAUNCHER_NAMES, Launchers, make_system_bin
from .program import Program
from .server import WebServers
from .wait import wait_until
from .x11 import X11

SKIP_CODE = 77
IN_WORLD = "TOVIRA_E2E_IN_WORLD"
NAMESPACE_FLAGS = ["--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]

# Every name here resolves to 127.0.0.1 and is in the server certificate. Add the
# names that a new test needs.
HOST_NAMES = (
    "app.tovira.example",
    "tovira.example",
    "sub.tovira.example",
    "deep.sub.tovira.example",
    "xtovira.example",
    "foreign.test",
    "other.foreign.test",
)

APP_URL = "https://app.tovira.example/"
SCREEN = (1920, 1080)
XKB_OUTPUT_DIR = "/var/lib/xkb"
A11Y_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
A11Y_BUS_CONFIG = "/usr/share/defaults/at-spi2/accessibility.conf"

REQUIRED_TOOLS = ("ip", "mount", "openssl", "Xvfb", "dbus-daemon", "xdotool", "xwininfo",
                  "xprop", "wmctrl", "openbox", "import")

# Tools the program must never reach: launchers are provided (or withheld) by the
# world, and dbus-launch would start a session bus of its own where a test wants none.
HIDDEN_TOOLS = LAUNCHER_NAMES + ("dbus-launch",)

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
{limits}  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class WorldUnavailable(Exception):
    """The world cannot be made here; the test is skipped (or fails, for world checks)."""


class ProgramMissing(Exception):
    """The program to test is not there: a failure, whatever marks the test carries."""


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP_CODE)


def namespace_unavailable():
    """Why no world can be made on this machine, or None when one can."""
    if os.geteuid() != 0:
        return "the e2e world needs root (namespaces, bind mounts, ports 80 and 443)"
    unshare = shutil.which("unshare")
    if unshare is None:
        return "unshare (util-linux) is not installed"
    probe = subprocess.run([unshare, *NAMESPACE_FLAGS, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot create namespaces: {probe.stderr.strip() or probe.returncode}"
    return None


def ensure_in_namespace():
    """Re-executes the current command inside fresh namespaces, once."""
    if os.environ.get(IN_WORLD) == "1":
        return
    reason = namespace_unavailable()
    if reason:
        skip(reason)
    unshare = shutil.which("unshare")
    os.environ[IN_WORLD] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(unshare, [unshare, *NAMESPACE_FLAGS, "--", sys.executable, *sys.argv])


def _end_the_rest(timeout=5.0):
    """Kills every other process of the test's PID namespace and reaps them.

    The program's helper processes (the web engine's, the launchers') can outlive it
    for a moment and would still be writing into the world's folders while they go.
    Only done as the namespace's first process, where everything else is the test's.
    """
    if os.getpid() != 1:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        others = [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and entry != "1"]
        for pid in others:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if not others:
            return
        time.sleep(0.02)


def _run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True)
    if result.returncode != 0:
        raise WorldUnavailable(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


class World:
    """One test's world. Options (all keyword, set with tovira_e2e.world_options):

    wm: start openbox (placement, frames, minimising need a window manager).
    bus: start the private session bus (default True).
    tray, notifications: start the tray host / notification server (default True).
    notification_capabilities: what the notification server advertises (None: its
        default list, without "body-markup").
    notify_replies: False for a notification server that never answers Notify.
    max_message_size: the bus's largest message in bytes (None: the daemon's default,
        32 MiB); the bus drops a connection that sends a larger one.
    launchers: the recording launchers installed: True (all four), False (none), or
        a list of names.
    hosts: further host names for /etc/hosts and the certificate.
    screen: the X screen's (width, height) in pixels, 1920 x 1080 unless given.
    """

    def __init__(self, name, wm=False, bus=True, tray=True, notifications=True,
                 launchers=True, hosts=(), screen=SCREEN, notification_capabilities=None,
                 notify_replies=True, max_message_size=None):
        self.name = name
        self.screen = tuple(screen)
        self.host_names = tuple(HOST_NAMES) + tuple(hosts)
        self._closers = []
        self._children = []
        self.programs = []
        self.root = tempfile.mkdtemp(prefix=f"tovira-e2e-{name[-40:]}-", dir="/tmp")
        self.keep = False
        self._notification_options = {"capabilities": notification_capabilities,
                                      "replies": notify_replies}
        self._max_message_size = max_message_size
        try:
            self._make(wm, bus, tray, notifications, launchers)
        except WorldUnavailable:
            self.close()
            raise
        except Exception as error:
            self.close()
            raise WorldUnavailable(f"{type(error).__name__}: {error}") from error

    # Construction

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _make(self, wm, bus, tray, notifications, launchers):
        missing = [tool for tool in REQUIRED_TOOLS if shutil.which(tool) is None]
        if missing:
            raise WorldUnavailable(f"missing tools: {', '.join(missing)} (run scripts/install-deps)")
        for key in list(os.environ):
            if key.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"):
                del os.environ[key]
        self._make_network()
        self._make_folders()
        self._make_tls()
        self.servers = WebServers(self.cert_file, self.key_file)
        self._closers.append(self.servers.close)
        self.site = self.servers.site
        self.log = self.servers.log
        self._make_launchers(launchers)
        self._make_display()
        if wm:
            self.start_window_manager()
        self.bus_address = None
        self.peers = self.tray = self.notifications = self.bus = None
        if bus:
            self._make_bus(tray, notifications)

    def _make_network(self):
        _run("mount", "--make-rprivate", "/")
        _run("ip", "link", "set", "lo", "up")
        # A second loopback address: glibc's AI_ADDRCONFIG treats a host whose only
        # IPv4 address is 127.0.0.1 as having no IPv4 at all.
        _run("ip", "addr", "add", "127.0.0.2/8", "dev", "lo")
        # Without a default route GLib's network monitor reports the machine offline.
        _run("ip", "route", "add", "default", "dev", "lo")

    def _bind_file(self, source, target):
        _run("mount", "--bind", source, target)

    def _make_folders(self):
        for folder in ("home", "config", "data", "cache", "state", "tmp", "work", "etc", "logs"):
            os.makedirs(self.path(folder))
        os.makedirs(self.path("runtime"), mode=0o700)
        os.chmod(self.path("runtime"), 0o700)
        with open(self.path("etc", "hosts"), "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            for name in self.host_names:
                f.write(f"127.0.0.1\t{name}\n")
        self._bind_file(self.path("etc", "hosts"), "/etc/hosts")
        # Names outside the list fail at once: nothing answers on port 53 here.
        with open(self.path("etc", "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
        if os.path.exists("/etc/resolv.conf"):
            self._bind_file(self.path("etc", "resolv.conf"), "/etc/resolv.conf")

    def _make_tls(self):
        self.ca_file, self.cert_file, self.key_file = tls.make_certificates(
            self.path("tls"), list(self.host_names))
        bundle = tls.make_bundle(self.ca_file, self.path("tls", "ca-certificates.crt"))
        self._bind_file(bundle, tls.SYSTEM_BUNDLE)

    def _make_launchers(self, launchers):
        if launchers is True:
            installed = LAUNCHER_NAMES
        elif not launchers:
            installed = ()
        else:
            installed = tuple(launchers)
        self.launchers = Launchers(self.path("launchers"), self.path("logs", "launchers.jsonl"),
                                   installed)
        self.system_bin = make_system_bin(self.path("sysbin"))
        for name in HIDDEN_TOOLS:
            link = os.path.join(self.system_bin, name)
            if os.path.lexists(link):
                os.unlink(link)

    def _spawn(self, argv, log_name, env=None, **kwargs):
        log = open(self.path("logs", log_name), "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   env=env if env is not None else self.base_env(), **kwargs)
        log.close()
        self._children.append(process)
        return process

    def _make_display(self):
        # A private socket folder: the program can reach only this test's X server.
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix")
        # X servers of parallel tests may take the same display number (each sees only
        # its own sockets); the keymap each compiles at start, named after the display,
        # must not be shared either.
        os.makedirs(XKB_OUTPUT_DIR, exist_ok=True)
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", XKB_OUTPUT_DIR)
        read_end, write_end = os.pipe()
        self.xvfb = self._spawn(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                 "-noreset", "-screen", "0", f"{self.screen[0]}x{self.screen[1]}x24"],
                                "xvfb.log", env={"PATH": "/usr/bin:/bin"}, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise WorldUnavailable(f"Xvfb did not start: {self._log_tail('xvfb.log')}")
        self.display = f":{number.strip().decode()}"
        self.x = X11(self.display)

    def start_window_manager(self):
        self.openbox = self._spawn(["openbox", "--sm-disable"], "openbox.log",
                                   env=self.base_env())
        wait_until(self.x.window_manager_running, 10,
                   message=lambda: f"openbox to manage the screen: {self._log_tail('openbox.log')}")

    def _make_bus(self, tray, notifications):
        limits = ""
        if self._max_message_size is not None:
            limits = f'  <limit name="max_message_size">{int(self._max_message_size)}</limit>\n'
        with open(self.path("etc", "session-bus.conf"), "w") as f:
            f.write(_BUS_CONFIG.format(limits=limits))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={self.path('etc', 'session-bus.conf')}",
                                     "--nofork", "--nopidfile", "--print-address=1"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=open(self.path("logs", "dbus.log"), "wb"),
                                    env={"PATH": "/usr/bin:/bin"})
        self._children.append(self.bus)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise WorldUnavailable(f"dbus-daemon did not start: {self._log_tail('dbus.log')}")
        self.bus_address = address
        self.peers = dbus_peers.PeerLoop(address)
        self._closers.append(self.peers.close)
        self.client = dbus_peers.connect(address)
        if tray:
            self.tray = dbus_peers.TrayHost(self.peers, self.client)
        if notifications:
            self.notifications = dbus_peers.NotificationServer(self.peers,
                                                               **self._notification_options)
        # The accessibility bus of a desktop session. Without it the web process warns
        # on standard error at every start.
        if os.access(A11Y_BUS_LAUNCHER, os.X_OK) and os.path.exists(A11Y_BUS_CONFIG):
            # Its bus listens on an abstract socket, like the session bus, so that no
            # socket file is left in /tmp when the test's namespace ends.
            with open(A11Y_BUS_CONFIG) as f:
                config = re.sub(r"<listen>[^<]*</listen>", "<listen>unix:tmpdir=/tmp</listen>",
                                f.read())
            with open(self.path("etc", "accessibility.conf"), "w") as f:
                f.write(config)
            self._bind_file(self.path("etc", "accessibility.conf"), A11Y_BUS_CONFIG)
            self._spawn([A11Y_BUS_LAUNCHER], "a11y.log")
            wait_until(lambda: dbus_peers.name_owner(self.client, "org.a11y.Bus"), 10,
                       message=lambda: f"the accessibility bus: {self._log_tail('a11y.log')}")

    def stop_bus(self):
        """Ends the session bus daemon, as when a desktop session's bus goes away: every
        connection to it is closed."""
        self.bus.terminate()
        self.bus.wait(5)

    # The program

    def base_env(self):
        env = {
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_STATE_HOME": self.path("state"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "TMPDIR": self.path("tmp"),
            "PATH": f"{self.launchers.folder}:{self.system_bin}",
            "LANG": "C.UTF-8",
            "GSETTINGS_BACKEND": "memory",
            "GTK_IM_MODULE": "none",
            "NO_AT_BRIDGE": "1",
            # The engine turns its sandbox off by itself when /.dockerenv exists; the
            # program must work with it on, as on a desktop.
            "WEBKIT_FORCE_SANDBOX": "1",
        }
        if getattr(self, "display", None):
            env["DISPLAY"] = self.display
        if getattr(self, "bus_address", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    @property
    def binary(self):
        path = os.environ.get("TOVIRA_BINARY")
        if not path:
            raise ProgramMissing("TOVIRA_BINARY is not set (run the tests through ctest)")
        if not os.access(path, os.X_OK):
            raise ProgramMissing(f"the program is not built: {path}")
        extensions = os.path.join(os.path.dirname(path), "..", "lib", "tovira")
        if not os.path.isdir(extensions) or not os.listdir(extensions):
            raise ProgramMissing(f"the program's web-process extension is not built in "
                                 f"{os.path.normpath(extensions)} (build all targets)")
        return path

    def program_env(self, url=APP_URL, display=True, bus=True, env=None):
        result = self.base_env()
        if url is None:
            result.pop("TOVIRA_URL", None)
        else:
            result["TOVIRA_URL"] = url
        if not display:
            result.pop("DISPLAY", None)
            result.pop("WAYLAND_DISPLAY", None)
        if not bus:
            result.pop("DBUS_SESSION_BUS_ADDRESS", None)
        for key, value in (env or {}).items():
            if value is None:
                result.pop(key, None)
            else:
                result[key] = value
        return result

    def start_program(self, url=APP_URL, args=(), display=True, bus=True, env=None, cwd=None):
        """Starts the program. url=None leaves TOVIRA_URL unset; env entries set to None
        are removed from the environment."""
        name = "tovira" if not self.programs else f"tovira-{len(self.programs) + 1}"
        program = Program([self.binary, *args], self.program_env(url, display, bus, env),
                          self.path("logs"), name=name, cwd=cwd or self.path("work"))
        self.programs.append(program)
        return program

    def wait_main_window(self, program, mapped=True, timeout=20.0):
        """The program's window "Tovira" once it exists (and is mapped, by default)."""
        def found():
            if not program.alive():
                raise AssertionError(f"the program ended before its window appeared; "
                                     f"{program.describe()}")
            for window_id in self.x.windows_named("Tovira"):
                window = self.x_window(window_id)
                if mapped is None or window.is_mapped() == mapped:
                    return window
            return None
        return wait_until(found, timeout, message=lambda: f"the window \"Tovira\"; "
                                                          f"{program.describe()}")

    def x_window(self, window_id):
        from .x11 import Window
        return Window(self.x, window_id)

    @property
    def documents_dir(self):
        return self.path("tmp", "tovira-documents")

    @property
    def application_identifier(self):
        """The build's APPLICATION_IDENTIFIER, handed over by CMake."""
        return os.environ.get("TOVIRA_APPLICATION_IDENTIFIER", "example.tovira.desktop")

    @property
    def window_state_file(self):
        return self.path("config", self.application_identifier, ".window-state.json")

    @property
    def single_instance_bus_name(self):
        return self.application_identifier + ".SingleInstance"

    # Diagnostics and clean-up

    def _log_tail(self, name, size=2000):
        try:
            with open(self.path("logs", name), "rb") as f:
                return f.read()[-size:].decode("utf-8", "replace").strip() or "(no output)"
        except OSError:
            return "(no log)"

    def diagnose(self):
        """What a failed test's reader needs: program output, requests, a screenshot."""
        lines = [f"world folder: {self.root}"]
        for program in self.programs:
            lines.append(program.describe())
        if hasattr(self, "log"):
            lines.append(f"requests: {self.log.summary()}")
        if getattr(self, "x", None) is not None and self.xvfb.poll() is None:
            shot = self.path("logs", "screenshot.png")
            try:
                self.x.screenshot(shot)
                lines.append(f"screenshot: {shot}")
            except Exception as error:  # a diagnostic must not hide the failure
                lines.append(f"no screenshot: {error}")
        return "\n".join(lines)

    def close(self):
        for program in self.programs:
            program.stop(grace=3)
        for closer in reversed(self._closers):
            try:
                closer()
            except Exception:  # clean-up goes on; the PID namespace ends the rest
                pass
        for child in reversed(self._children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(3)
                except subprocess.TimeoutExpired:
                    child.kill()
        _end_the_rest()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
