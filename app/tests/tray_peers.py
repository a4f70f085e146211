#!/usr/bin/python3
"""Desktop peers of the tray tests, on the session bus named by DBUS_SESSION_BUS_ADDRESS.

  tray_peers.py watcher RECORD        a status-notifier watcher that is also the host
  tray_peers.py notifications RECORD  a notification server
  tray_peers.py call NAME METHOD [ARG...]   calls a peer's test control (/Test,
                                            org.orva.TestPeer) and prints its answer

Each peer appends one JSON object per line to RECORD for everything it sees: the items that
register and what they show (properties and menu), the notifications. Runs with Debian's
python3 (python3-dbus, python3-gi).
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
NOTIFICATIONS = "org.freedesktop.Notifications"
CONTROL = "org.orva.TestPeer"

WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **event):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event, ensure_ascii=False) + "\n")


def plain(value):
    """dbus values as JSON-friendly Python values."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte,)):
        return int(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return repr(value)


def pixmaps(value):
    """a(iiay) as [[width, height, bytes], ...]."""
    return [[int(w), int(h), len(data)] for (w, h, data) in value]


class Watcher(dbus.service.Object):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.record = record
        self.items = []  # [(bus name, path)]
        self.last = None  # what the last item showed
        bus.add_signal_receiver(self.name_owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")

    @dbus.service.method(INTROSPECTABLE, out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items = [(n, p) for n, p in self.items if n != name] + [(name, path)]
        self.record(event="registered", service=name, path=path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.timeout_add(50, self.read, name, path, 5)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def name_owner_changed(self, name, old, new):
        if new == "" and any(n == name for n, _ in self.items):
            self.items = [(n, p) for n, p in self.items if n != name]
            self.record(event="unregistered", service=str(name))
            self.StatusNotifierItemUnregistered(str(name))

    def describe(self, name, path):
        obj = self.bus.get_object(name, path, introspect=False)
        props = obj.GetAll(ITEM, dbus_interface=PROPS, timeout=30)
        tip = props.get("ToolTip", ("", [], "", ""))
        shown = {
            "service": str(name),
            "Id": plain(props.get("Id", "")),
            "Title": plain(props.get("Title", "")),
            "Status": plain(props.get("Status", "")),
            "Category": plain(props.get("Category", "")),
            "IconName": plain(props.get("IconName", "")),
            "IconPixmap": pixmaps(props.get("IconPixmap", [])),
            "ToolTip": {"title": plain(tip[2]), "text": plain(tip[3]), "pixmaps": pixmaps(tip[1])},
            "Menu": plain(props.get("Menu", "")),
        }
        menu = []
        if shown["Menu"]:
            m = self.bus.get_object(name, shown["Menu"], introspect=False)
            _, layout = m.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU, timeout=30)
            for child in layout[2]:
                cid, cprops, _ = child
                menu.append({"id": int(cid), "label": plain(cprops.get("label", "")),
                             "type": plain(cprops.get("type", "standard")),
                             "enabled": plain(cprops.get("enabled", True))})
        shown["menu"] = menu
        return shown

    def read(self, name, path, tries):
        try:
            self.last = dict(self.describe(name, path), path=path)
            self.record(event="item", **self.last)
        except dbus.DBusException as e:
            self.record(event="item-error", service=str(name), error=str(e))
            if tries > 1 and any(n == name for n, _ in self.items):
                GLib.timeout_add(500, self.read, name, path, tries - 1)
        return False

    @dbus.service.method(CONTROL, out_signature="s")
    def Items(self):
        return json.dumps({"items": [n + p for n, p in self.items], "last": self.last}, ensure_ascii=False)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="s")
    def ClickMenu(self, label):
        if not self.items:
            return "no item"
        name, path = self.items[-1]
        shown = self.describe(name, path)
        for entry in shown["menu"]:
            if entry["label"] == label:
                m = self.bus.get_object(name, shown["Menu"], introspect=False)
                m.Event(dbus.Int32(entry["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                        dbus_interface=MENU, timeout=30)
                return "ok"
        return "no entry " + label

    @dbus.service.method(CONTROL, out_signature="s")
    def Activate(self):
        if not self.items:
            return "no item"
        name, path = self.items[-1]
        obj = self.bus.get_object(name, path, introspect=False)
        obj.Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=ITEM, timeout=30)
        return "ok"


class Notifications(dbus.service.Object):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.next_id = 0

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, sender=None):
        self.next_id += 1
        self.record(event="notify", id=self.next_id, sender=str(sender), app=str(app), replaces=int(replaces),
                    icon=str(icon), summary=str(summary), body=str(body), actions=[str(a) for a in actions],
                    hints=sorted(str(k) for k in hints.keys()), timeout=int(timeout))
        return dbus.UInt32(self.next_id)

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("orva-test-notifications", "OrvaDesk tests", "1.0", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(CONTROL, in_signature="u", out_signature="s")
    def Click(self, nid):
        """The user clicks notification `nid` (its default action)."""
        self.ActionInvoked(nid, "default")
        self.NotificationClosed(nid, 2)
        return "ok"


def serve(kind, record_path):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = Recorder(record_path)
    if kind == "watcher":
        peer = Watcher(bus, record)
        name = WATCHER
    else:
        peer = Notifications(bus, record)
        name = NOTIFICATIONS
    # The control methods are served at /Test too, for callers that know only that path.
    peer.add_to_connection(bus, "/Test")
    bus_name = dbus.service.BusName(name, bus, do_not_queue=True)
    if kind == "watcher":
        peer.StatusNotifierHostRegistered()
    record(event="ready", name=name)
    GLib.MainLoop().run()
    del bus_name


def call(name, method, args):
    bus = dbus.SessionBus()
    obj = bus.get_object(name, "/Test", introspect=False)
    typed = [dbus.UInt32(int(a)) if a.isdigit() else a for a in args]
    print(obj.get_dbus_method(method, CONTROL)(*typed, timeout=20))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] in ("watcher", "notifications"):
        serve(sys.argv[1], sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "call":
        call(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
