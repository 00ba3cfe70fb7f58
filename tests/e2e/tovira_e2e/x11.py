"""Looking at and acting on the program's windows through X11, as a user or a window
manager would: xdotool, xwininfo, xprop, and libX11 itself for client messages."""

import ctypes
import ctypes.util
import re
import subprocess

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

    def window_manager_running(self):
        return "window id #" in self.root_prop("_NET_SUPPORTING_WM_CHECK")

    def screenshot(self, path):
        self._run("import", "-window", "root", path)

    def send_client_message(self, window_id, message_type, data):
        """Sends a 32-bit ClientMessage to the window, as a window manager does."""
        xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                    ctypes.c_long, ctypes.POINTER(_XEvent)]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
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
