"""Looking at and acting on the program's windows through X11, as a user or a window
manager would: xdotool, xwininfo, xprop, and libX11 itself for client messages."""

import ctypes
import ctypes.util
import re
import subprocess
import threading
import time

from .wait import wait_until


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_CLIENT_MESSAGE = 33


class X11:
    def __init__(self, display):
        self.display = display
        self.env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}

    def _run(self, *args, check=True):
        result = subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                                timeout=10)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): "
                               f"{result.stderr.strip()}")
        return result

    def windows_named(self, name):
        """Ids of the top-level client windows whose title is exactly name, mapped or not."""
        # xdotool matches without regard to case; the exact title is checked below.
        result = self._run("xdotool", "search", "--name", f"^{re.escape(name)}$", check=False)
        ids = [int(line) for line in result.stdout.split()]
        # Toolkits keep helper windows of their own; the user's window takes part in
        # the window-manager protocols.
        return [i for i in ids
                if Window(self, i).title() == name
                and "WM_DELETE_WINDOW" in self.prop(i, "WM_PROTOCOLS")]

    def wait_window(self, name="Tovira", timeout=20.0, mapped=None):
        """Waits for one client window with this title (and map state, when given)."""
        def found():
            for window_id in self.windows_named(name):
                window = Window(self, window_id)
                if mapped is None or window.is_mapped() == mapped:
                    return window
            return None
        state = "" if mapped is None else (" mapped" if mapped else " unmapped")
        return wait_until(found, timeout, message=f"a{state} window named {name!r}")

    def prop(self, window_id, name):
        result = self._run("xprop", "-id", str(window_id), "-notype", name, check=False)
        return result.stdout.strip() if result.returncode == 0 else ""

    def root_prop(self, name):
        result = self._run("xprop", "-root", "-notype", name, check=False)
        return result.stdout.strip() if result.returncode == 0 else ""

    def active_window(self):
        """The window the window manager reports as active (_NET_ACTIVE_WINDOW), or None."""
        match = re.search(r"window id # (0x[0-9a-f]+)", self.root_prop("_NET_ACTIVE_WINDOW"))
        value = int(match.group(1), 16) if match else 0
        return value or None

    def work_area(self):
        """The window manager's work area (_NET_WORKAREA of the first desktop) as
        (x, y, width, height), or None without a window manager."""
        numbers = [int(n) for n in re.findall(r"\d+", self.root_prop("_NET_WORKAREA").partition("=")[2])]
        return tuple(numbers[:4]) if len(numbers) >= 4 else None

    def record_creations(self):
        """Starts recording the size each new top-level window is created with."""
        return CreationRecorder(self)

    def add_panel(self, screen, height):
        """Puts a panel of that height along the bottom of the screen ((width, height))."""
        return Panel(self, screen, height)

    def window_manager_running(self):
        return "window id #" in self.root_prop("_NET_SUPPORTING_WM_CHECK")

    def screenshot(self, path):
        self._run("import", "-window", "root", path)

    def send_client_message(self, window_id, message_type, data):
        """Sends a 32-bit ClientMessage to the window, as a window manager does."""
        xlib = _xlib()
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_long, ctypes.POINTER(_XEvent)]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError(f"cannot open display {self.display}")
        try:
            event = _XEvent()
            event.xclient.type = _CLIENT_MESSAGE
            event.xclient.send_event = 1
            event.xclient.display = display
            event.xclient.window = window_id
            event.xclient.message_type = xlib.XInternAtom(display, message_type.encode(), 0)
            event.xclient.format = 32
            for index, value in enumerate(data):
                if isinstance(value, str):
                    value = xlib.XInternAtom(display, value.encode(), 0)
                event.xclient.data[index] = value
            if not xlib.XSendEvent(display, window_id, 0, 0, ctypes.byref(event)):
                raise RuntimeError("XSendEvent failed")
            xlib.XFlush(display)
        finally:
            xlib.XCloseDisplay(display)


_PROP_MODE_REPLACE = 0
_XA_ATOM = 4
_XA_CARDINAL = 6


def _xlib():
    """libX11 with the types of the calls that these helpers make."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                         ctypes.c_ulong, ctypes.c_ulong]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    xlib.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return xlib


class Panel:
    """A dock along the bottom of the screen that reserves its height there
    (_NET_WM_STRUT_PARTIAL), as a desktop's task bar does: a window manager leaves that
    strip out of the work area. It lasts until close() (or the X server's end)."""

    def __init__(self, x, screen, height):
        self.xlib = _xlib()
        self.display = self.xlib.XOpenDisplay(x.display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {x.display}")
        width, screen_height = screen
        xlib, display = self.xlib, self.display
        self.id = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0,
                                           screen_height - height, width, height, 0, 0, 0)

        def atom(name):
            return xlib.XInternAtom(display, name.encode(), 0)

        def set_property(name, kind, values):
            data = (ctypes.c_long * len(values))(*values)
            xlib.XChangeProperty(display, self.id, atom(name), kind, 32, _PROP_MODE_REPLACE,
                                 data, len(values))
        set_property("_NET_WM_WINDOW_TYPE", _XA_ATOM, [atom("_NET_WM_WINDOW_TYPE_DOCK")])
        # left, right, top, bottom, then the start and end of each along its edge
        set_property("_NET_WM_STRUT_PARTIAL", _XA_CARDINAL,
                     [0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1])
        set_property("_NET_WM_STRUT", _XA_CARDINAL, [0, 0, 0, height])
        xlib.XMapWindow(display, self.id)
        xlib.XFlush(display)

    def close(self):
        if self.display:
            self.xlib.XCloseDisplay(self.display)
            self.display = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class _XCreateWindowEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("override_redirect", ctypes.c_int)]


class _XAnyEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xcreatewindow", _XCreateWindowEvent),
                ("pad", ctypes.c_long * 24)]


_CREATE_NOTIFY = 16
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class CreationRecorder:
    """Records the size that every new top-level window is created with (CreateNotify on
    the root): the size a program asks of the X server before any window manager has a
    say. Runs on a thread of its own, which alone uses its connection. Use it in a with
    block: Xlib ends the whole process when the X server goes while it is connected."""

    def __init__(self, x):
        self._display_name = x.display.encode()
        self._created = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error or not self._ready.is_set():
            raise RuntimeError(self._error or "the recorder did not start")

    def _run(self):
        xlib = _xlib()
        xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        xlib.XPending.argtypes = [ctypes.c_void_p]
        xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XAnyEvent)]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        display = xlib.XOpenDisplay(self._display_name)
        if not display:
            self._error = "cannot open the display"
            self._ready.set()
            return
        try:
            xlib.XSelectInput(display, xlib.XDefaultRootWindow(display), _SUBSTRUCTURE_NOTIFY_MASK)
            xlib.XSync(display, 0)
            self._ready.set()
            event = _XAnyEvent()
            while not self._stop.is_set():
                while xlib.XPending(display):
                    xlib.XNextEvent(display, ctypes.byref(event))
                    if event.type == _CREATE_NOTIFY:
                        created = event.xcreatewindow
                        with self._lock:
                            self._created[created.window] = (created.width, created.height)
                time.sleep(0.01)
        finally:
            xlib.XCloseDisplay(display)

    def created_size(self, window_id):
        """(width, height) the window was created with, or None if it was not seen."""
        with self._lock:
            return self._created.get(window_id)

    def close(self):
        self._stop.set()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Window:
    def __init__(self, x, window_id):
        self.x = x
        self.id = window_id

    def __repr__(self):
        return f"Window(0x{self.id:x})"

    def info(self):
        """xwininfo's fields, by their label."""
        result = self.x._run("xwininfo", "-id", str(self.id), check=False)
        fields = {}
        for line in result.stdout.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key.strip()] = value.strip()
        return fields

    def exists(self):
        return bool(self.info())

    def is_mapped(self):
        """True when the window is viewable (mapped, and its frame too)."""
        return self.info().get("Map State") == "IsViewable"

    def geometry(self):
        """The client area: (x, y, width, height), position relative to the root."""
        info = self.info()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))

    def size(self):
        return self.geometry()[2:]

    def frame_extents(self):
        """(left, right, top, bottom) that the window manager's frame adds, or None while
        the window manager has not said (always None without one)."""
        value = self.x.prop(self.id, "_NET_FRAME_EXTENTS")
        numbers = [int(n) for n in re.findall(r"-?\d+", value.partition("=")[2])]
        return tuple(numbers) if len(numbers) == 4 else None

    def frame_geometry(self):
        x, y, width, height = self.geometry()
        left, right, top, bottom = self.frame_extents() or (0, 0, 0, 0)
        return (x - left, y - top, width + left + right, height + top + bottom)

    def net_wm_state(self):
        """The atoms of _NET_WM_STATE, such as _NET_WM_STATE_HIDDEN."""
        value = self.x.prop(self.id, "_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", value))

    def wm_state(self):
        """ICCCM WM_STATE: "Normal", "Iconic", "Withdrawn", or "" when not set."""
        match = re.search(r"window state:\s*(\w+)", self.x.prop(self.id, "WM_STATE"))
        return match.group(1) if match else ""

    def normal_hints(self):
        """WM_NORMAL_HINTS as a dict: "minimum size" -> (w, h), "maximum size", "base size"..."""
        value = self.x.prop(self.id, "WM_NORMAL_HINTS")
        hints = {}
        for key, width, height in re.findall(r"program specified ((?:\w+ )?size): (\d+) by (\d+)", value):
            hints[key] = (int(width), int(height))
        return hints

    def title(self):
        for name in ("_NET_WM_NAME", "WM_NAME"):
            match = re.search(r'"(.*)"', self.x.prop(self.id, name))
            if match:
                return match.group(1)
        return ""

    def is_blank(self):
        """True when the window's client area shows a single colour, as an empty page
        does; False once anything (text, an image) is drawn in it."""
        result = subprocess.run(["import", "-window", str(self.id), "-depth", "8", "rgb:-"],
                                env=self.x.env, capture_output=True, timeout=10)
        if result.returncode != 0:
            raise RuntimeError(f"import of {self} failed ({result.returncode}): "
                               f"{result.stderr.decode(errors='replace').strip()}")
        pixels = result.stdout
        return len(pixels) >= 3 and pixels == pixels[:3] * (len(pixels) // 3)

    def close(self):
        """Asks the window to close: the WM_DELETE_WINDOW message of the close button."""
        self.x.send_client_message(self.id, "WM_PROTOCOLS", ["WM_DELETE_WINDOW", 0])

    def close_by_window_manager(self):
        """Asks the window manager to close the window (_NET_CLOSE_WINDOW)."""
        self.x._run("wmctrl", "-i", "-c", hex(self.id))

    def minimize(self):
        """Iconifies the window through the window manager (needs one)."""
        self.x._run("xdotool", "windowminimize", str(self.id))

    def maximize(self):
        """Asks the window manager to maximise the window (needs one)."""
        self.x._run("wmctrl", "-i", "-r", hex(self.id), "-b", "add,maximized_vert,maximized_horz")

    def resize(self, width, height):
        self.x._run("xdotool", "windowsize", str(self.id), str(width), str(height))

    def wait_mapped(self, mapped=True, timeout=10.0):
        wait_until(lambda: self.is_mapped() == mapped, timeout,
                   message=f"{self} to be {'mapped' if mapped else 'unmapped'}")
