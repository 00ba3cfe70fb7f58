"""Peers of the program on the private session bus: a tray host and a notification server.

The peers run their own GLib main loop on a thread of their own, so that they answer
the program whatever the test's thread is doing. The test talks to the program from
its own thread over a separate connection (synchronous calls need no loop).
"""

import threading

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from .wait import wait_until  # noqa: E402

_FLAGS = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
          | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
_NAME_FLAG_DO_NOT_QUEUE = 4
_NAME_REPLY_PRIMARY_OWNER = 1


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(address, _FLAGS, None, None)


def request_name(connection, name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", (name, _NAME_FLAG_DO_NOT_QUEUE)),
                                 GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != _NAME_REPLY_PRIMARY_OWNER:
        raise RuntimeError(f"could not own {name} on the test bus")


def name_owner(connection, name):
    """The unique name owning name, or None."""
    try:
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner",
                                     GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                                     Gio.DBusCallFlags.NONE, 5000, None)
    except GLib.Error:
        return None
    return reply.unpack()[0]


def list_names(connection):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "ListNames", None,
                                 GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


class PeerLoop:
    """A thread running a GLib main loop on which the peers' objects are served."""

    def __init__(self, address):
        self.address = address
        self._context = GLib.MainContext()
        self._loop = GLib.MainLoop(self._context)
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, name="dbus-peers", daemon=True)
        self._thread.start()
        self._ready.wait()
        self.connection = self.run(lambda: connect(address))

    def _run(self):
        self._context.push_thread_default()
        self._ready.set()
        self._loop.run()
        self._context.pop_thread_default()

    def run(self, function):
        """Runs function on the peer thread and returns its result (or raises its error)."""
        done = threading.Event()
        outcome = {}

        def call(*_user_data):
            try:
                outcome["value"] = function()
            except BaseException as error:  # handed back to the caller's thread
                outcome["error"] = error
            done.set()
            return False

        source = GLib.idle_source_new()
        source.set_callback(call)
        source.attach(self._context)
        if not done.wait(10):
            raise RuntimeError("the D-Bus peer thread does not answer")
        if "error" in outcome:
            raise outcome["error"]
        return outcome.get("value")

    def close(self):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
        self._thread.join(5)


def _interface(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]


_WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>
"""

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


class TrayItem:
    """A registered StatusNotifierItem, driven from the test's thread."""

    def __init__(self, client, service, path):
        self._client = client
        self.service = service
        self.path = path

    def __repr__(self):
        return f"TrayItem({self.service} {self.path})"

    def _call(self, path, interface, method, args, reply_type):
        return self._client.call_sync(self.service, path, interface, method, args,
                                      GLib.VariantType(reply_type) if reply_type else None,
                                      Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def properties(self):
        """All org.kde.StatusNotifierItem properties as Python values."""
        return self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]

    def property(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")[0]

    def menu_path(self):
        return self.property("Menu")

    def menu(self):
        """The top-level entries of the item's menu, in order.

        Each entry is a dict: id, label, enabled, visible, type, and props (all
        properties as sent). dbusmenu leaves out properties that have their default
        value, so the defaults are filled in here.
        """
        revision, layout = self._call(self.menu_path(), MENU_INTERFACE, "GetLayout",
                                      GLib.Variant("(iias)", (0, 1, [])), "(u(ia{sv}av))")
        del revision
        entries = []
        for child in layout[2]:
            item_id, props, _children = child
            entries.append({
                "id": item_id,
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
                "type": props.get("type", "standard"),
                "props": props,
            })
        return entries

    def visible_labels(self):
        return [e["label"] for e in self.menu() if e["visible"] and e["type"] != "separator"]

    def entry(self, label):
        for entry in self.menu():
            if entry["label"] == label:
                return entry
        raise AssertionError(f"no menu entry {label!r} in {[e['label'] for e in self.menu()]}")

    def click(self, label):
        """Sends the dbusmenu "clicked" event for the top-level entry with this label."""
        entry = self.entry(label)
        self._call(self.menu_path(), MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)),
                   None)


class TrayHost:
    """Owns org.kde.StatusNotifierWatcher and records the items that register."""

    def __init__(self, peers, client):
        self._peers = peers
        self._client = client
        self._lock = threading.Lock()
        self._items = []         # (service, path), in order of registration
        self.unregistered = []   # (service, path) whose owner left the bus
        peers.run(self._start)

    def _start(self):
        connection = self._peers.connection
        self._registration = connection.register_object(
            WATCHER_PATH, _interface(_WATCHER_XML), self._on_call, self._on_get_property, None)
        connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                    Gio.DBusSignalFlags.NONE, self._on_name_owner_changed)
        request_name(connection, WATCHER_NAME)

    def _emit(self, signal, args):
        self._peers.connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, signal, args)

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (argument,) = parameters.unpack()
            # An object path names an item on the caller's connection; a bus name names
            # an item at the standard path.
            if argument.startswith("/"):
                service, item_path = sender, argument
            else:
                service, item_path = argument, "/StatusNotifierItem"
            with self._lock:
                if (service, item_path) not in self._items:
                    self._items.append((service, item_path))
            invocation.return_value(None)
            self._emit("StatusNotifierItemRegistered",
                       GLib.Variant("(s)", (f"{service}{item_path}",)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [f"{s}{p}" for s, p in self._items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def _on_name_owner_changed(self, connection, sender, path, interface, signal, parameters):
        name, _old, new = parameters.unpack()
        if new:
            return
        with self._lock:
            gone = [item for item in self._items if item[0] == name]
            self._items = [item for item in self._items if item[0] != name]
            self.unregistered.extend(gone)
        for service, item_path in gone:
            self._emit("StatusNotifierItemUnregistered",
                       GLib.Variant("(s)", (f"{service}{item_path}",)))

    def items(self):
        with self._lock:
            return [TrayItem(self._client, s, p) for s, p in self._items]

    def wait_item(self, timeout=15.0):
        """Waits for the first item to register and returns it."""
        return wait_until(lambda: (self.items() or [None])[0], timeout,
                          message="a StatusNotifierItem to register with the tray host")

    def wait_menu(self, labels, timeout=15.0):
        """Waits until the first item's menu shows exactly these labels; returns the item."""
        item = self.wait_item(timeout)
        seen = {}

        def ready():
            try:
                seen["labels"] = item.visible_labels()
            except GLib.Error as error:
                seen["labels"] = f"error: {error.message}"
                return False
            return seen["labels"] == list(labels)
        wait_until(ready, timeout, message=lambda: f"menu {list(labels)}, seen {seen.get('labels')}")
        return item


_NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg name="app_name" type="s" direction="in"/>
    <arg name="replaces_id" type="u" direction="in"/>
    <arg name="app_icon" type="s" direction="in"/>
    <arg name="summary" type="s" direction="in"/>
    <arg name="body" type="s" direction="in"/>
    <arg name="actions" type="as" direction="in"/>
    <arg name="hints" type="a{sv}" direction="in"/>
    <arg name="expire_timeout" type="i" direction="in"/>
    <arg name="id" type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg name="name" type="s" direction="out"/>
    <arg name="vendor" type="s" direction="out"/>
    <arg name="version" type="s" direction="out"/>
    <arg name="spec_version" type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
  <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
</interface></node>
"""

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
CAPABILITIES = ["body", "actions", "icon-static", "sound"]


class NotificationServer:
    """Owns org.freedesktop.Notifications and records every Notify call.

    capabilities: what GetCapabilities answers (CAPABILITIES unless given).
    replies: False for a stalled server, which records each Notify call and never
    answers it (the caller's call stays pending until its own timeout).
    """

    def __init__(self, peers, capabilities=None, replies=True):
        self._peers = peers
        self._lock = threading.Lock()
        self._notifications = []
        self.closed = []
        self._next_id = 1
        self.capabilities = list(CAPABILITIES if capabilities is None else capabilities)
        self.replies = replies
        self._unanswered = []    # kept, so that no reply is ever sent for them
        peers.run(self._start)

    def _start(self):
        connection = self._peers.connection
        connection.register_object(NOTIFICATIONS_PATH, _interface(_NOTIFICATIONS_XML),
                                   self._on_call, None, None)
        request_name(connection, NOTIFICATIONS_NAME)

    def _on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            (app_name, replaces_id, app_icon, summary, body, actions, hints,
             expire_timeout) = parameters.unpack()
            with self._lock:
                if replaces_id:
                    notification_id = replaces_id
                else:
                    notification_id = self._next_id
                    self._next_id += 1
                self._notifications.append({
                    "id": notification_id, "sender": sender, "app_name": app_name,
                    "replaces_id": replaces_id, "app_icon": app_icon, "summary": summary,
                    "body": body, "actions": list(actions), "hints": dict(hints),
                    "expire_timeout": expire_timeout,
                })
                if not self.replies:
                    self._unanswered.append(invocation)
                    return
            invocation.return_value(GLib.Variant("(u)", (notification_id,)))
        elif method == "CloseNotification":
            (notification_id,) = parameters.unpack()
            with self._lock:
                self.closed.append(notification_id)
            invocation.return_value(None)
            connection.emit_signal(sender, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                                   "NotificationClosed", GLib.Variant("(uu)", (notification_id, 3)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("tovira-e2e", "tests", "1.0", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def notifications(self):
        with self._lock:
            return [dict(n) for n in self._notifications]

    def wait_notifications(self, count=1, timeout=15.0):
        def enough():
            found = self.notifications()
            return found if len(found) >= count else None
        return wait_until(enough, timeout,
                          message=lambda: f"{count} notification(s); got {self.notifications()}")
